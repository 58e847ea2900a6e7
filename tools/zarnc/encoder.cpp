// zarnc encoder: builds, compiles and summarises the built-in transformer-encoder layer.
#include "zarn/graph/encoder.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "commands.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "report.h"
#include "zarn/graph/compile.h"

namespace zarnc {
namespace {

// Options write straight into `config`. When `model` is set, apply_model then overwrites every
// dimension not given on the command line, and `tiles` as well unless --tiles was given.
struct EncoderArgs {
  zarn::EncoderConfig config;
  std::string model;  ///< a preset for the dimensions; explicit options override it
  std::uint16_t tiles = zarn::CompilerOptions{}.tile_count;
  std::string json;
  LoweringArgs lowering;
  MemoryArgs memory;
  bool reference = false;
};

// Every tile of the card; a model preset compiles for all of them.
constexpr std::uint16_t kCardTiles = 1472;

// The host reference is a plain triple loop; refuse configurations it would take hours on.
constexpr double kMaxReferenceMultiplyAdds = 2e10;

// Computed in double so that large products cannot overflow an integer. The per-layer sum is
// s·(4h² + 2sh + 2hf). For bert-base (s 128, h 768, f 3072, 12 layers) each layer costs 7,274,496
// × 128 ≈ 9.31e8, about 1.12e10 in total, under the limit. For bert-large (h 1024, f 4096, 24
// layers) the total is about 3.95e10, so --reference is refused.
double reference_multiply_adds(const zarn::EncoderConfig& c) {
  const auto s = static_cast<double>(c.sequence);
  const auto h = static_cast<double>(c.hidden);
  const auto f = static_cast<double>(c.feed_forward);
  return static_cast<double>(c.layers) * s * (4 * h * h + 2 * s * h + 2 * h * f);
}

// A reproducible input: values spread over [-0.75, 0.75] in steps of 1/64.
std::vector<float> deterministic_input(const zarn::EncoderConfig& c) {
  // One layer's activation matrix. The pattern repeats every 97 elements, so with hidden 768 each
  // row starts 89 values further along it than the last.
  std::vector<float> input(c.sequence * c.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 97) - 48.0F) / 64.0F;
  return input;
}

// Ends the subcommand with status 1 through fail when the estimate exceeds the limit. A
// configuration at or below the limit passes.
void check_reference_size(const zarn::EncoderConfig& c) {
  const double work = reference_multiply_adds(c);
  if (work > kMaxReferenceMultiplyAdds) {
    fail(fmt::format("--reference supports at most {:.0e} multiply-adds; this configuration needs {:.2e}",
                     kMaxReferenceMultiplyAdds, work));
  }
}

void run_reference(const zarn::EncoderConfig& c) {
  const auto start = std::chrono::steady_clock::now();
  // The weights of a large stack take gigabytes; a host without them gets an
  // error, not an abort.
  std::vector<zarn::EncoderWeights> weights;
  std::vector<float> input;
  // std::length_error is caught as well as std::bad_alloc, since a requested size past a vector's
  // max_size throws it rather than failing the allocation. Both are reported as the same
  // host-memory error.
  try {
    weights = zarn::EncoderWeights::deterministic_layers(c);
    input = deterministic_input(c);
  } catch (const std::bad_alloc&) {
    fail(zarn::CompileError::host_memory("encoder reference weights").message());
  } catch (const std::length_error&) {
    fail(zarn::CompileError::host_memory("encoder reference weights").message());
  }
  const auto output = zarn::encoder_reference(c, input, weights);
  if (!output) fail(output.error().message());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Summed in f32 in output order, so the checksum is comparable only between runs that sum in the
  // same order. The non-finite count is printed on its own because a single NaN or infinity makes
  // the checksum itself non-finite.
  float checksum = 0.0F;
  std::size_t non_finite = 0;
  for (const float v : *output) {
    checksum += v;
    if (!std::isfinite(v)) ++non_finite;
  }
  fmt::print("reference    {} outputs, checksum={} (f32 sum in order), {} non-finite, {:.3f} ms\n", output->size(),
             checksum, non_finite, ms);
}

// Order: the reference size check, then output declarations, graph construction, compilation,
// lowering and verification, memory outputs, the optional reference run, and finally the JSON,
// which is staged and committed last.
void run(const EncoderArgs& args) {
  const auto& c = args.config;
  if (args.reference) check_reference_size(c);  // before compiling, so a refused run costs nothing
  OutputFiles outputs({});
  outputs.declare("--json", args.json);
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
  // The layer count appears only when it differs from 1. The memory-report title below always
  // includes it.
  fmt::print("zarn encoder: sequence {}, hidden {}, heads {}, feed-forward {}{} on {} tiles\n", c.sequence, c.hidden,
             c.heads, c.feed_forward, c.layers == 1 ? std::string() : fmt::format(", {} layers", c.layers), args.tiles);
  auto graph = zarn::encoder_graph(c);
  if (!graph) fail(graph.error().message());
  fmt::print("graph        {} tensors, {} operations\n", graph->tensors.size(), graph->ops.size());

  zarn::CompilerOptions options;
  options.tile_count = args.tiles;
  options.threads = args.lowering.threads;
  const auto start = std::chrono::steady_clock::now();
  auto schedule = zarn::compile(*graph, options);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!schedule) fail_compile(*graph, options, schedule.error());
  fmt::print("{}", schedule_summary(*schedule, options, ms));
  const auto exchange = validate_lower_and_verify(*schedule, args.lowering, outputs);
  write_memory_outputs(
      *schedule, compiler_memory_map(options), tensor_names(*graph), args.memory,
      {fmt::format("zarn encoder: sequence {}, hidden {}, heads {}, feed-forward {}, {} layers on {} tiles", c.sequence,
                   c.hidden, c.heads, c.feed_forward, c.layers, args.tiles),
       exchange},
      outputs);
  // Runs after every compile output has been written, so a slow reference does not delay the
  // schedule summary.
  if (args.reference) run_reference(c);
  if (!args.json.empty()) outputs.stage(args.json, json_file_text(schedule_json(*schedule)));
  outputs.commit();
  keep_until_exit(std::move(*schedule));
}

// The dimensions of the published BERT encoders.
zarn::EncoderConfig model_preset(const std::string& model) {
  // Values in the order of EncoderConfig's fields: sequence, hidden, heads, feed-forward, layers.
  // Any name other than bert-large gets bert-base, and the option check admits only these two.
  if (model == "bert-large") return {128, 1024, 16, 4096, 24};
  return {128, 768, 12, 3072, 12};
}

// Options given on the command line win over the preset's values. A preset
// is a full-size model, far beyond the default tile count's SRAM, so it also
// takes the whole card unless --tiles says otherwise.
void apply_model(EncoderArgs& args, const CLI::App& cmd) {
  // Without a preset, the configuration is left exactly as the options and their defaults set it.
  if (args.model.empty()) return;
  const zarn::EncoderConfig preset = model_preset(args.model);
  zarn::EncoderConfig& c = args.config;
  auto given = [&cmd](const char* name) { return cmd.get_option(name)->count() > 0; };
  if (!given("--sequence")) c.sequence = preset.sequence;
  if (!given("--hidden")) c.hidden = preset.hidden;
  if (!given("--heads")) c.heads = preset.heads;
  if (!given("--feed-forward")) c.feed_forward = preset.feed_forward;
  if (!given("--layers")) c.layers = preset.layers;
  // --tiles given with a preset keeps its value. Otherwise the whole card is used.
  if (!given("--tiles")) args.tiles = kCardTiles;
}

}  // namespace

void add_encoder_command(CLI::App& root) {
  auto args = std::make_shared<EncoderArgs>();
  CLI::App* cmd =
      root.add_subcommand("encoder", "Compile the built-in transformer-encoder layer and print the schedule summary.");
  cmd->footer("Example: zarnc encoder --sequence 64 --hidden 128 --heads 8 --feed-forward 512 --reference");
  cmd->add_option("--sequence", args->config.sequence, "Rows of the activation matrix")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->capture_default_str();
  cmd->add_option("--hidden", args->config.hidden, "Model width; a multiple of --heads")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->capture_default_str();
  cmd->add_option("--heads", args->config.heads,
                  "Attention heads; must divide --hidden. Only --reference splits attention into heads: the "
                  "compiled layer attends as one head, so its schedule does not depend on --heads")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->capture_default_str();
  cmd->add_option("--feed-forward", args->config.feed_forward, "Width of the feed-forward layer")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->capture_default_str();
  cmd->add_option("--layers", args->config.layers,
                  "Stacked encoder layers, each with its own weights, each reading the previous layer's output")
      ->check(CLI::Range(std::size_t{1}, std::size_t{4096}))
      ->capture_default_str();
  cmd->add_option("--model", args->model,
                  "Dimension preset: bert-base (sequence 128, hidden 768, heads 12, feed-forward 3072, 12 layers) "
                  "or bert-large (128, 1024, 16, 4096, 24 layers), compiled on all 1472 tiles; the options above and "
                  "--tiles override its values")
      ->check(CLI::IsMember({"bert-base", "bert-large"}));
  // The bounds are written as std::uint16_t so that the range matches the type of the `tiles`
  // field.
  cmd->add_option("--tiles", args->tiles, "Tiles available to the compiler (1..1472; 1472 with --model)")
      ->check(CLI::Range(std::uint16_t{1}, kCardTiles))
      ->capture_default_str();
  cmd->add_option("--json", args->json, "Write the whole schedule as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
  cmd->add_flag("--reference", args->reference,
                "Also run the host reference on deterministic weights and input and print its checksum");
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  // apply_model must run inside the callback, after parsing, because it asks each option whether
  // it was given, and before run, which reads the final configuration.
  cmd->callback([args, cmd] {
    apply_model(*args, *cmd);
    run(*args);
  });
}

}  // namespace zarnc
