// zarnc mlp: plans a blocked MLP (a stack of square GEMM + GeLU layers with
// their weights resident at once), validates, lowers and verifies it, and
// reports its layers, phases and memory.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "output_files.h"
#include "report.h"
#include "zarn/gemm/row_block.h"
#include "zarn/mlp/blocked_mlp.h"
#include "zarn/support/format.h"

namespace zarnc {
namespace {

// Options of zarnc mlp, filled by CLI11 before run. batch, width and layers are required. block,
// tiles, dtype and window keep these defaults when they are not given.
struct MlpArgs {
  int batch = 0;
  int width = 0;
  int layers = 0;
  int block = 64;
  int tiles = 1472;
  std::string dtype = "f32";
  int weight_scale = 0;
  // Kept as text and parsed by parse_window in mlp_config, which rejects a base that is not below
  // the limit.
  std::string window = "0xa0000:0xe8000";
  std::string json;
  MemoryArgs memory;
  LoweringArgs lowering;
};

// Prints the message and the help hint on standard error, then exits with kExitUsage; it never
// returns, so callers need no path after it.
[[noreturn]] void mlp_usage_error(std::string_view message) {
  fmt::print(stderr, "zarnc: usage error: {}\nRun 'zarnc mlp --help' for the options.\n",
             zarn::printable_text(message));
  exit_with(kExitUsage);
}

/// "BASE:LIMIT", each a decimal or 0x-prefixed hexadecimal 32-bit number.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_window(const std::string& text) {
  // Splits at the first colon, so "1:2:3" fails: the limit text "2:3" stops parsing at its colon
  // and leaves characters unused.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto number = [](const std::string& s) -> std::optional<std::uint32_t> {
    // stoull would accept a minus sign and negate the value, so a leading '-' is refused before
    // parsing.
    if (s.empty() || s.front() == '-') return std::nullopt;
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
      // Base 0 lets stoull read "0x" as hexadecimal, and also reads a leading 0 as octal, so "010"
      // gives 8.
      value = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Trailing characters such as "0xa0000z" leave used short of the size. Values above 32 bits
    // are also refused.
    if (used != s.size() || value > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  };
  const auto base = number(text.substr(0, colon));
  const auto limit = number(text.substr(colon + 1));
  if (!base || !limit) return std::nullopt;
  return std::make_pair(*base, *limit);
}

// The --dtype check allows only four names, so the final f32 return covers "f32" alone.
// weight_scale matters only to the two FP8-weight types.
zarn::GemmDataType data_type(const MlpArgs& args) {
  if (args.dtype == "f16") return zarn::GemmDataType::f16();
  if (args.dtype == "f16-f8w") return zarn::GemmDataType::f16_f8_weights(static_cast<std::int8_t>(args.weight_scale));
  // Native FP8 is passed on so that the planner says why it cannot compose it.
  if (args.dtype == "f8") return zarn::GemmDataType::f8_f143(0, static_cast<std::int8_t>(args.weight_scale));
  return zarn::GemmDataType::f32();
}

/// The planner's configuration from the options, the row block chosen by the
/// GEMM cost model for one layer's shape.
std::pair<zarn::mlp::BlockedMlpConfig, std::uint16_t> mlp_config(const MlpArgs& args) {
  // Checks run in order, and each one exits on failure: the window parses, the window is
  // non-empty, then width divides by block. For example, width 1000 with block 64 leaves 40 and is
  // refused.
  const auto window = parse_window(args.window);
  if (!window) {
    mlp_usage_error(fmt::format("--window must be BASE:LIMIT, for example 0xa0000:0xe8000, not '{}'", args.window));
  }
  if (window->first >= window->second) {
    mlp_usage_error(fmt::format("--window {} is empty: BASE 0x{:x} must be below LIMIT 0x{:x}", args.window,
                                window->first, window->second));
  }
  if (args.width % args.block != 0) {
    mlp_usage_error(fmt::format("--width {} must be a multiple of --block {}", args.width, args.block));
  }
  // The option ranges (1..65535 for dimensions, 1..1472 for tiles) keep every value within
  // uint16_t, so the unchecked cast is exact.
  const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };  // range-checked by the options
  const zarn::GemmDataType type = data_type(args);
  // The row block is chosen for one layer: batch rows times width inner times width columns. Every
  // layer has this same square shape.
  const auto row_block = zarn::choose_gemm_row_block_for_shape({.rows = u16(args.batch),
                                                                .inner_dimension = u16(args.width),
                                                                .inner_block_dimension = u16(args.block),
                                                                .columns = u16(args.width),
                                                                .block_dimension = u16(args.block),
                                                                .tile_count = u16(args.tiles),
                                                                .data_type = type});
  if (!row_block) {
    fail(fmt::format("a batch of {} rows cannot be cut into row shards for --block {}", args.batch, args.block));
  }
  // The inner and column blocks are both --block. The data window is the parsed BASE and LIMIT.
  return {zarn::mlp::BlockedMlpConfig{.batch = u16(args.batch),
                                      .width = u16(args.width),
                                      .layers = u16(args.layers),
                                      .block_dimension = u16(args.block),
                                      .inner_block_dimension = u16(args.block),
                                      .row_block_dimension = *row_block,
                                      .tile_count = u16(args.tiles),
                                      .data_base = window->first,
                                      .data_limit = window->second,
                                      .data_type = type},
          *row_block};
}

/// Phases by kind and the GeLU transitions among the compute phases.
void print_phases(const zarn::Schedule& s) {
  // Any phase that is not a ComputePhase counts as an exchange. A compute phase counts as a GeLU
  // transition when its first command's operation starts with "gelu_".
  std::size_t exchanges = 0;
  std::size_t gelus = 0;
  std::size_t commands = 0;
  for (const zarn::Phase& p : s.phases) {
    const auto* compute = std::get_if<zarn::ComputePhase>(&p);
    if (compute == nullptr) {
      ++exchanges;
      continue;
    }
    commands += compute->commands.size();
    // The emptiness test comes first because front() on an empty command list is undefined.
    if (!compute->commands.empty() && compute->commands.front()->specialization->operation.starts_with("gelu_")) {
      ++gelus;
    }
  }
  fmt::print("phases       {} ({} exchange, {} compute, {} GeLU transitions), {} commands\n", s.phases.size(),
             exchanges, s.phases.size() - exchanges, gelus, commands);
}

/// Allocations, and the busiest tile's resident bytes in the data window.
void print_memory(const zarn::mlp::BlockedMlpConfig& config, const zarn::Schedule& s) {
  // Sums the bytes of resident allocations per tile. An allocation whose tile is not below
  // tile_count is skipped rather than indexed out of range.
  std::vector<std::uint64_t> resident(config.tile_count, 0);
  for (const zarn::Allocation& a : s.allocations) {
    if (a.is_resident() && a.tile < resident.size()) resident[a.tile] += a.size;
  }
  // Among equal maxima, max_element returns the first, so a tie reports the lowest tile. The end()
  // guard prints 0 if the vector were empty.
  const auto busiest = std::max_element(resident.begin(), resident.end());
  fmt::print("allocations  {}; resident data max {} bytes (tile {}) of a {}-byte window\n", s.allocations.size(),
             busiest == resident.end() ? 0 : *busiest, busiest - resident.begin(),
             config.data_limit - config.data_base);
}

// Outputs are declared before any work. A bad option therefore exits before planning starts, and
// nothing is written until finish_outputs writes the staged files.
void run(const MlpArgs& args) {
  OutputFiles outputs({});
  outputs.declare("--json", args.json);
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
  const auto [config, row_block] = mlp_config(args);
  fmt::print("zarn mlp: {} layers of {} x {} {}, block {}, row block {} (auto), {} tiles, window 0x{:x}..0x{:x}\n",
             config.layers, config.batch, config.width, config.data_type, config.block_dimension, row_block,
             config.tile_count, config.data_base, config.data_limit);

  const auto start = std::chrono::steady_clock::now();
  auto planned = zarn::mlp::plan_blocked_mlp(config);
  // Only plan_blocked_mlp is timed. On failure, fail ends the command before the time is printed.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!planned) fail(planned.error().message());
  const zarn::mlp::BlockedMlpPlan& plan = *planned;
  fmt::print("blocks       {} input, {} weight blocks per layer, {} output\n", plan.input.size(),
             plan.weights.front().size(), plan.output.size());
  print_phases(plan.schedule);
  print_memory(config, plan.schedule);
  fmt::print("time         planned in {:.3f} ms\n", ms);
  // The exchange totals returned by lowering and verification go into the memory report's context.
  const zarn::ExchangeTotals exchange = validate_lower_and_verify(plan.schedule, args.lowering, outputs);
  // The report is measured against the data window's map and passed no tensor names.
  finish_outputs(plan.schedule, window_memory_map(config.data_base, config.data_limit, "data window"), {}, args.memory,
                 {fmt::format("zarn mlp: {} layers of {} x {}", config.layers, config.batch, config.width), exchange},
                 args.json, outputs);
}

}  // namespace

void add_mlp_command(CLI::App& root) {
  // Held in a shared_ptr so that the callback, which runs after this function returns, still owns
  // the fields the options write into.
  auto args = std::make_shared<MlpArgs>();
  CLI::App* cmd = root.add_subcommand(
      "mlp", "Plan, lower and verify a blocked MLP: --layers square GEMM + GeLU layers over a batch of rows.");
  cmd->footer(
      "Every layer is a blocked GEMM with --block column and inner blocks and the row block the GEMM cost\n"
      "model chooses; its weights stay resident in its own slice of --window. Every layer but the last must\n"
      "fit in one wave (at most --tiles output blocks). f8 (native FP8) is refused: no GeLU kernel writes\n"
      "FP8 activations.\n"
      "\n"
      "Example: zarnc mlp --batch 128 --width 1024 --layers 8");
  // Keeps every dimension within uint16_t, which mlp_config relies on when it casts.
  const auto dimension = CLI::Range(1, 65535);
  cmd->add_option("--batch", args->batch, "Rows of every activation")->required()->check(dimension);
  cmd->add_option("--width", args->width, "Width of every layer (a multiple of --block)")->required()->check(dimension);
  cmd->add_option("--layers", args->layers, "GEMM + GeLU layers")->required()->check(dimension);
  cmd->add_option("--block", args->block, "Column and inner block of every layer")
      ->check(dimension)
      ->capture_default_str();
  cmd->add_option("--tiles", args->tiles, "Tiles of the card to use (1..1472)")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  cmd->add_option("--dtype", args->dtype, "Element types")
      ->check(CLI::IsMember({"f32", "f16", "f16-f8w", "f8"}))
      ->capture_default_str();
  // The range matches the int8_t cast in data_type.
  cmd->add_option("--weight-scale", args->weight_scale, "FP8 weight exponent scale (f16-f8w)")
      ->check(CLI::Range(-128, 127));
  cmd->add_option("--window", args->window, "Per-tile SRAM window for every layer's blocks, BASE:LIMIT")
      ->capture_default_str();
  cmd->add_option("--json", args->json, "Write the whole schedule as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  // CLI11 runs this after parsing, with every option already stored in args.
  cmd->callback([args] { run(*args); });
}

}  // namespace zarnc
