// Reading the graph file a subcommand was given.
#include "graph_json.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "zarn/frontend/graph_json.h"

namespace zarnc {
namespace {

// The reader's graph errors carry the place in the file in their detail
// ("tensors[1]: duplicate key \"name\""); the file name goes in front.
zarn::Graph parse_or_fail(const std::string& text, const std::string& source) {
  auto graph = zarn::parse_graph_json(text);
  if (!graph) {
    const zarn::CompileError& e = graph.error();
    fail(fmt::format("{}: {}", source, e.kind() == zarn::CompileError::Kind::Graph ? e.detail() : e.message()));
  }
  return std::move(*graph);
}

}  // namespace

zarn::Graph load_graph_file(const std::string& path) {
  // Graph files are small; refuse anything that is clearly not one before reading it whole.
  constexpr std::uintmax_t kMaxGraphFileBytes = 64U << 20;
  if (path == "-") {
    // A pipe has no size to check first: read in chunks and stop past the limit.
    std::string text;
    char chunk[1 << 16];
    while (std::cin.read(chunk, sizeof chunk) || std::cin.gcount() > 0) {
      text.append(chunk, static_cast<std::size_t>(std::cin.gcount()));
      if (text.size() > kMaxGraphFileBytes) fail("standard input: larger than a graph file can be");
    }
    if (std::cin.bad()) fail("standard input: cannot read");
    return parse_or_fail(text, "standard input");
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) fail(fmt::format("{}: cannot read: {}", path, ec.message()));
  if (size > kMaxGraphFileBytes) fail(fmt::format("{}: {} bytes is larger than a graph file can be", path, size));
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(fmt::format("{}: cannot open", path));
  std::ostringstream text;
  text << in.rdbuf();
  return parse_or_fail(text.str(), path);
}

}  // namespace zarnc
