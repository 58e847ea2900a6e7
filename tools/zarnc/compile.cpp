// zarnc compile: compiles a graph written in the JSON graph format or an ONNX model.
#include "zarn/graph/compile.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "commands.h"
#include "graph_json.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "report.h"

namespace zarnc {
namespace {

// Filled by the options of add_compile_command before the callback runs. `tiles` starts at the
// compiler's own default tile count, which capture_default_str shows in the help. `dims` collects
// the repeated dimension option and reaches load_graph_file through import_options.
struct CompileArgs {
  std::string graph;
  std::uint16_t tiles = zarn::CompilerOptions{}.tile_count;
  std::string json;
  LoweringArgs lowering;
  std::vector<std::string> dims;
  MemoryArgs memory;
};

void run(const CompileArgs& args) {
  // Every output is checked before any work, so a bad path costs nothing.
  OutputFiles outputs({args.graph});
  outputs.declare("--json", args.json);
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
  // The graph is loaded only after every output path has been declared, so a bad path fails before
  // any parsing work.
  auto graph = load_graph_file(args.graph, import_options(args.dims));
  fmt::print("zarn compile: {} on {} tiles\n", args.graph, args.tiles);
  fmt::print("graph        {} tensors, {} operations\n", graph.tensors.size(), graph.ops.size());

  zarn::CompilerOptions options;
  options.tile_count = args.tiles;
  options.threads = args.lowering.threads;
  // The timer covers zarn::compile alone, not loading or lowering, so the time printed in the
  // summary is the compiler's own.
  const auto start = std::chrono::steady_clock::now();
  auto schedule = zarn::compile(graph, options);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!schedule) fail_compile(graph, options, schedule.error());
  fmt::print("{}", schedule_summary(*schedule, options, ms));
  // The exchange totals returned here become part of the memory report's header passed to
  // finish_outputs below.
  const auto exchange = validate_lower_and_verify(*schedule, args.lowering, outputs);
  // Unlike the encoder command, the JSON path is handed to finish_outputs rather than staged and
  // committed here.
  finish_outputs(*schedule, compiler_memory_map(options), tensor_names(graph), args.memory,
                 {fmt::format("zarn compile: {} on {} tiles", args.graph, args.tiles), exchange}, args.json, outputs);
}

}  // namespace

void add_compile_command(CLI::App& root) {
  auto args = std::make_shared<CompileArgs>();
  CLI::App* cmd = root.add_subcommand("compile", "Compile a graph: zarn's JSON graph format or an ONNX model.");
  cmd->footer(
      "Example: zarnc compile examples/encoder_layer.json --tiles 64 --json schedule.json\n"
      "The format is described in examples/README.md; ONNX models: examples/onnx/.");
  cmd->add_option("GRAPH", args->graph,
                  "The graph to compile (JSON or ONNX, told apart by content; '-' reads standard input)")
      ->required()
      ->type_name("FILE");
  cmd->add_option("--tiles", args->tiles, "Tiles available to the compiler (1..1472)")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  cmd->add_option("--json", args->json, "Write the whole schedule as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
  add_dim_option(*cmd, args->dims);
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  // The lambda holds its own copy of the shared_ptr, so the parsed arguments outlive this function
  // until CLI11 runs the callback after parsing.
  cmd->callback([args] { run(*args); });
}

}  // namespace zarnc
