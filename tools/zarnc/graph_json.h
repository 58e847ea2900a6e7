// The JSON graph format that `zarnc compile` reads.
//
//   {
//     "tensors":    [{"name": "x", "shape": [32, 64], "kind": "input"},
//                    {"name": "w", "shape": [64, 64], "kind": "weight"}],
//     "operations": [{"name": "y", "kind": "matmul", "inputs": ["x", "w"]},
//                    {"name": "z", "kind": "gelu", "inputs": ["y"]}],
//     "outputs":    ["z"]
//   }
//
// Tensors are the graph's inputs and weights ("kind": "input" or "weight").
// Each operation's output is a new tensor named like the operation. Operation
// kinds and their fields: "matmul", "add", "mul" (two inputs); "gelu" (one);
// "layer_norm" (one; optional "epsilon", default 1e-5); "softmax" (one;
// "axis"); "transpose" (one; "permutation"). Names are unique across tensors
// and operations and are referred to before use. Unknown fields and repeated keys
// are errors.
#pragma once

#include <string>

#include "zarn/graph/graph.h"
#include "zarn/support/error.h"

namespace zarnc {

/// Parses the text of a JSON graph and builds it through the graph builders.
/// Errors name the JSON path, for example `operations[2].inputs[1]: unknown tensor "q"`.
[[nodiscard]] tl::expected<zarn::Graph, std::string> parse_graph_json(const std::string& text);

/// Reads and parses a graph file ("-": standard input); fails the command (status 1) with the file
/// name and the problem when it cannot.
[[nodiscard]] zarn::Graph load_graph_file(const std::string& path);

}  // namespace zarnc
