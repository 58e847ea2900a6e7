// zarnc verify: compiles a workload, lowers it and proves the timing, sizes and
// addresses of every exchange program with the independent verifier.
#include <fmt/format.h>

#include <memory>

#include "commands.h"
#include "graph_json.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"

namespace zarnc {
namespace {

// Implements the verify subcommand: command-line parsing fills one VerifyArgs, and the registered
// callback passes it to run. run builds a graph from the encoder settings when no GRAPH path is
// given, or otherwise loads the file with any dimension overrides. It then compiles the graph for
// the requested tile count, lowers and verifies the exchange programs, and writes memory reports
// labelled with the run's banner line. Every output file is declared before any work starts, and
// the files are committed as the last step.
struct VerifyArgs {
  std::string graph;
  zarn::EncoderConfig encoder;
  std::uint16_t tiles = zarn::CompilerOptions{}.tile_count;
  LoweringArgs lowering;
  std::vector<std::string> dims;
  MemoryArgs memory;
};

// The same title string is printed first and later passed into the memory reports together with
// the exchange result.
void run(const VerifyArgs& args) {
  OutputFiles outputs({args.graph});
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
  zarn::Graph graph;
  std::string title;
  // An empty GRAPH selects the built-in encoder; the encoder dimension options are only read on
  // this branch.
  if (args.graph.empty()) {
    const auto& c = args.encoder;
    title = fmt::format("zarn verify: encoder sequence {}, hidden {}, heads {}, feed-forward {} on {} tiles",
                        c.sequence, c.hidden, c.heads, c.feed_forward, args.tiles);
    fmt::print("{}\n", title);
    auto built = zarn::encoder_graph(c);
    if (!built) fail(built.error().message());
    graph = std::move(*built);
  } else {
    title = fmt::format("zarn verify: {} on {} tiles", args.graph, args.tiles);
    fmt::print("{}\n", title);
    graph = load_graph_file(args.graph, import_options(args.dims));
  }
  zarn::CompilerOptions options;
  options.tile_count = args.tiles;
  options.threads = args.lowering.threads;
  auto schedule = zarn::compile(graph, options);
  if (!schedule) fail_compile(graph, options, schedule.error());
  // The exchange result from lowering is needed later as input to the memory reports, so the order
  // of these calls matters.
  const auto exchange = validate_lower_and_verify(*schedule, args.lowering, outputs);
  write_memory_outputs(*schedule, compiler_memory_map(options), tensor_names(graph), args.memory, {title, exchange},
                       outputs);
  outputs.commit();
}

}  // namespace

void add_verify_command(CLI::App& root) {
  // The struct is shared because the options bind to fields inside it and the callback copies the
  // pointer, which keeps it alive until parsing runs.
  auto args = std::make_shared<VerifyArgs>();
  CLI::App* cmd = root.add_subcommand(
      "verify",
      "Compile and lower a workload (the encoder, or a JSON graph or ONNX model) and verify every exchange program.");
  cmd->footer("Examples: zarnc verify --sequence 64 --hidden 128\n          zarnc verify examples/mlp_block.json");
  cmd->add_option("GRAPH", args->graph,
                  "A JSON graph or ONNX model to verify instead of the built-in encoder ('-' reads standard input)")
      ->type_name("FILE");
  // Each encoder dimension is limited to the range 1 through 2^20, which is 1048576.
  auto dims = [&](const char* name, std::size_t& field, const char* help) {
    cmd->add_option(name, field, help)->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))->capture_default_str();
  };
  dims("--sequence", args->encoder.sequence, "Encoder rows");
  dims("--hidden", args->encoder.hidden, "Encoder model width");
  dims("--heads", args->encoder.heads, "Encoder attention heads");
  dims("--feed-forward", args->encoder.feed_forward, "Encoder feed-forward width");
  cmd->add_option("--tiles", args->tiles, "Tiles available to the compiler (1..1472)")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  add_dim_option(*cmd, args->dims);
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  cmd->callback([args] { run(*args); });
}

}  // namespace zarnc
