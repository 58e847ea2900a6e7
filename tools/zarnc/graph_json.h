// Reading the model file a subcommand was given: a JSON graph or an ONNX model.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "zarn/frontend/model.h"
#include "zarn/graph/graph.h"

namespace zarnc {

/// Reads and parses a model file ("-": standard input), its format chosen by its
/// content; fails the command (status 1) with the file name and the problem when it cannot.
[[nodiscard]] zarn::Model load_model_file(const std::string& path, const zarn::ImportOptions& options);

/// `load_model_file` for the subcommands that need only the graph.
[[nodiscard]] zarn::Graph load_graph_file(const std::string& path, const zarn::ImportOptions& options);

/// Adds `--dim NAME=VALUE` (repeatable) to a subcommand that reads a model.
void add_dim_option(CLI::App& cmd, std::vector<std::string>& dims);

/// The import options the `--dim` values give; a malformed one is a usage error (status 2).
[[nodiscard]] zarn::ImportOptions import_options(const std::vector<std::string>& dims);

}  // namespace zarnc
