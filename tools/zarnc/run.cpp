// zarnc run: runs a model on the host with the reference kernels, on inputs
// given as NumPy .npy files, the check that an import means what the model means.
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "commands.h"
#include "graph_json.h"
#include "output_files.h"
#include "zarn/frontend/interpreter.h"
#include "zarn/frontend/npy.h"
#include "zarn/support/format.h"

namespace zarnc {
namespace {

// Filled by the subcommand's options and read in the callback.
struct RunArgs {
  std::string model;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> dims;
};

// NAME=FILE, split at the last '=' so that names may hold one; a usage error otherwise.
std::pair<std::string, std::string> name_and_file(const char* option, const std::string& given) {
  // Splitting at the last '=' turns "a=b=c.npy" into name "a=b" and file "c.npy". An empty name or
  // an empty file is rejected.
  const auto eq = given.rfind('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == given.size()) {
    usage_error(fmt::format("{} {}: expected NAME=FILE", option, given));
  }
  return {given.substr(0, eq), given.substr(eq + 1)};
}

zarn::NpyArray read_npy_file(const std::string& name, const std::string& path) {
  std::error_code ec;
  // The size is checked before reading: files above 2^34 bytes (16 GiB) are refused outright.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) fail(fmt::format("--input {}: {}: cannot read: {}", name, path, ec.message()));
  if (size > (std::uintmax_t{1} << 34)) fail(fmt::format("--input {}: {}: too large", name, path));
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(fmt::format("--input {}: {}: cannot open", name, path));
  std::ostringstream bytes;
  // The whole file is read into memory, then parsed as one string.
  bytes << in.rdbuf();
  auto array = zarn::parse_npy(bytes.str());
  if (!array) fail(fmt::format("--input {}: {}: {}", name, path, array.error().detail()));
  return std::move(*array);
}

void run(const RunArgs& args) {
  // The model and every --input file count as inputs, so no --output may name any of them.
  std::vector<std::string> read = {args.model};
  std::map<std::string, std::string> input_files;
  for (const std::string& given : args.inputs) {
    auto [name, file] = name_and_file("--input", given);
    // std::map rejects a repeated name and later iterates the inputs in name order.
    if (!input_files.emplace(name, file).second) usage_error(fmt::format("--input {} is given twice", name));
    read.push_back(file);
  }
  OutputFiles outputs(read);
  std::map<std::string, std::string> output_files;
  for (const std::string& given : args.outputs) {
    auto [name, file] = name_and_file("--output", given);
    if (!output_files.emplace(name, file).second) usage_error(fmt::format("--output {} is given twice", name));
    // Output paths are declared before the model loads, so a bad path ends the run before any
    // work.
    outputs.declare("--output", file);
  }

  zarn::Model model = load_model_file(args.model, import_options(args.dims));
  const zarn::Graph& graph = model.graph;
  fmt::print("zarn run: {}\n", args.model);
  fmt::print("graph        {} tensors, {} operations\n", graph.tensors.size(), graph.ops.size());

  // Values by name for every tensor no operation computes: the file's weights,
  // then the files given (which may replace a weight).
  std::map<std::string, zarn::TensorId> unbound;
  for (const zarn::Tensor& t : graph.tensors) {
    // Tensors without a producer are the ones that need outside values. For a repeated name,
    // emplace keeps the first.
    if (!t.producer) unbound.emplace(t.name, t.id);
  }
  // The weights are moved out of the model, and --input values then overwrite or add entries.
  zarn::TensorValues values = std::move(model.weights);
  for (const auto& [name, file] : input_files) {
    const auto it = unbound.find(name);
    if (it == unbound.end()) fail(fmt::format("--input {}: the graph has no input or weight of that name", name));
    zarn::NpyArray array = read_npy_file(name, file);
    const zarn::Tensor& t = graph.tensors[it->second.value];
    if (array.shape != t.shape) {
      fail(fmt::format("--input {}: {} has shape {}, the graph's {} has shape {}", name, file,
                       zarn::bracketed(array.shape), zarn::describe(t), zarn::bracketed(t.shape)));
    }
    values[it->second] = std::move(array.values);
  }
  // After binding, every producer-less tensor must have a value, or the run stops with a hint
  // naming the option to give.
  for (const zarn::Tensor& t : graph.tensors) {
    if (!t.producer && values.count(t.id) == 0) {
      fail(fmt::format("no value for {} {}: give --input {}=FILE.npy",
                       t.kind == zarn::TensorKind::Weight ? "weight" : "input", zarn::describe(t), t.name));
    }
  }
  for (const auto& [name, file] : output_files) {
    bool found = false;
    // Output names are checked before interpreting, so a misspelt name fails before the model
    // runs.
    for (const zarn::TensorId id : graph.outputs) found = found || graph.tensors[id.value].name == name;
    if (!found) fail(fmt::format("--output {}: the graph has no output of that name", name));
  }

  auto results = zarn::interpret(graph, values);
  if (!results) fail(results.error().message());
  for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
    const zarn::Tensor& t = graph.tensors[graph.outputs[i].value];
    // The results line up with graph.outputs by index.
    const std::vector<float>& v = (*results)[i];
    // A float sum in order, so its rounding depends on element order. Any NaN or infinity also
    // makes the checksum non-finite.
    float checksum = 0.0F;
    std::size_t non_finite = 0;
    for (const float x : v) {
      checksum += x;
      if (!std::isfinite(x)) ++non_finite;
    }
    fmt::print("output       {} {}: {} values, checksum={} (f32 sum in order), {} non-finite\n",
               zarn::debug_string(t.name), zarn::bracketed(t.shape), v.size(), checksum, non_finite);
    // Only outputs named with --output are staged, under the file path that was declared.
    if (const auto it = output_files.find(t.name); it != output_files.end()) {
      outputs.stage(it->second, zarn::write_npy(zarn::NpyArray{t.shape, v}));
    }
  }
  // All staged files are written together here. A fail before this point leaves none of them.
  outputs.commit();
}

}  // namespace

void add_run_command(CLI::App& root) {
  // The shared pointer keeps the parsed values alive until the callback runs.
  auto args = std::make_shared<RunArgs>();
  CLI::App* cmd = root.add_subcommand(
      "run", "Run a model on the host with the reference kernels, on inputs given as NumPy .npy files.");
  cmd->footer(
      "Example: zarnc run examples/onnx/mlp_block.onnx --dim batch=16 --input x=x.npy --output y=y.npy\n"
      "Weights come from the model file (an ONNX model's initialisers); --input may give or replace one.\n"
      "Arrays are float32 in C order; GELU is computed in its tanh form.");
  cmd->add_option("MODEL", args->model, "The model to run (JSON graph or ONNX model; '-' reads standard input)")
      ->required()
      ->type_name("FILE");
  cmd->add_option("--input", args->inputs, "The value of an input or weight, as NAME=FILE.npy (repeatable)")
      ->type_name("NAME=FILE");
  cmd->add_option("--output", args->outputs, "Write a graph output to a .npy file, as NAME=FILE.npy (repeatable)")
      ->type_name("NAME=FILE");
  add_dim_option(*cmd, args->dims);
  cmd->callback([args] { run(*args); });
}

}  // namespace zarnc
