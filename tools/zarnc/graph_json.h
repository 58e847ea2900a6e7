// Reading the graph file a subcommand was given.
#pragma once

#include <string>

#include "zarn/graph/graph.h"

namespace zarnc {

/// Reads and parses a graph file ("-": standard input); fails the command (status 1) with the file
/// name and the problem when it cannot.
[[nodiscard]] zarn::Graph load_graph_file(const std::string& path);

}  // namespace zarnc
