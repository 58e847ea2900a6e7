// Reading the model file a subcommand was given: a JSON graph or an ONNX model.
#include "graph_json.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"

namespace zarnc {
namespace {

// A JSON graph is small; an ONNX model carries its weights and may be large,
// up to what protobuf reads at all.
constexpr std::uintmax_t kMaxGraphFileBytes = 64U << 20;
constexpr std::uintmax_t kMaxModelFileBytes = (std::uintmax_t{1} << 31) - 1;

// The readers' graph errors carry the place in the file in their detail
// ("tensors[1]: duplicate key \"name\""); the file name goes in front.
zarn::Model parse_or_fail(const std::string& bytes, const std::string& path, const std::string& source,
                          const zarn::ImportOptions& options) {
  if (zarn::detect_model_format(bytes, path) == zarn::ModelFormat::Json && bytes.size() > kMaxGraphFileBytes) {
    fail(path == "-" ? std::string("standard input: larger than a graph file can be")
                     : fmt::format("{}: {} bytes is larger than a graph file can be", path, bytes.size()));
  }
  auto model = zarn::read_model(bytes, path, options);
  if (!model) {
    const zarn::CompileError& e = model.error();
    fail(fmt::format("{}: {}", source, e.kind() == zarn::CompileError::Kind::Graph ? e.detail() : e.message()));
  }
  return std::move(*model);
}

}  // namespace

zarn::Model load_model_file(const std::string& path, const zarn::ImportOptions& options) {
  if (path == "-") {
    // A pipe has no size to check first: read in chunks and stop past the limit.
    std::string bytes;
    char chunk[1 << 16];
    while (std::cin.read(chunk, sizeof chunk) || std::cin.gcount() > 0) {
      bytes.append(chunk, static_cast<std::size_t>(std::cin.gcount()));
      const bool json = zarn::detect_model_format(bytes, path) == zarn::ModelFormat::Json;
      if (bytes.size() > (json ? kMaxGraphFileBytes : kMaxModelFileBytes)) {
        fail("standard input: larger than a graph file can be");
      }
    }
    if (std::cin.bad()) fail("standard input: cannot read");
    return parse_or_fail(bytes, path, "standard input", options);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) fail(fmt::format("{}: cannot read: {}", path, ec.message()));
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(fmt::format("{}: cannot open", path));
  // The first bytes say the format, and so the size limit, before the whole is read.
  char head[16] = {};
  in.read(head, sizeof head);
  const auto head_size = static_cast<std::size_t>(in.gcount());
  const bool json = zarn::detect_model_format(std::string_view(head, head_size), path) == zarn::ModelFormat::Json;
  if (size > (json ? kMaxGraphFileBytes : kMaxModelFileBytes)) {
    fail(fmt::format("{}: {} bytes is larger than a graph file can be", path, size));
  }
  in.clear();
  in.seekg(0);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return parse_or_fail(bytes.str(), path, path, options);
}

zarn::Graph load_graph_file(const std::string& path, const zarn::ImportOptions& options) {
  return std::move(load_model_file(path, options).graph);
}

void add_dim_option(CLI::App& cmd, std::vector<std::string>& dims) {
  cmd.add_option("--dim", dims, "The value of an ONNX model's symbolic dimension, as NAME=VALUE (repeatable)")
      ->type_name("NAME=VALUE");
}

zarn::ImportOptions import_options(const std::vector<std::string>& dims) {
  zarn::ImportOptions options;
  for (const std::string& given : dims) {
    const auto eq = given.find('=');
    if (eq == std::string::npos || eq == 0) usage_error(fmt::format("--dim {}: expected NAME=VALUE", given));
    const std::string name = given.substr(0, eq);
    const std::string text = given.substr(eq + 1);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || text.empty()) {
      usage_error(fmt::format("--dim {}: VALUE must be a positive integer", given));
    }
    if (!options.dims.emplace(name, value).second) usage_error(fmt::format("--dim {} is given twice", name));
  }
  return options;
}

}  // namespace zarnc
