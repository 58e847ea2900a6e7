// The JSON graph format: a graph's inputs, weights, operations and outputs as text.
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
// kinds and their fields: "matmul", "add", "mul" (two inputs; the second of an
// add or mul may be a per-column row, shape [columns], such as a bias); "gelu"
// (one); "layer_norm" (the tensor, then optionally a per-column scale and after
// it a per-column bias; optional "epsilon", default 1e-5); "softmax" (one;
// "axis"); "transpose" (one; "permutation"). Names are unique across tensors
// and operations and are referred to before use. Unknown fields and repeated keys
// are errors.
#pragma once

#include <string_view>

#include "zarn/graph/graph.h"
#include "zarn/support/error.h"

namespace zarn {

/// Parses the text of a JSON graph and builds it through the graph builders.
/// A graph error's detail names the JSON path, for example
/// `operations[2].inputs[1]: unknown tensor "q"`.
[[nodiscard]] Result<Graph> parse_graph_json(std::string_view text);

}  // namespace zarn
