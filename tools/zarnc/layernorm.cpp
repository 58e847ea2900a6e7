// zarnc layernorm: plans an affine layer norm over FP16 row shards (or appends
// the fused residual add and norm to resident residual and addend shards),
// validates, lowers and verifies it, and reports the parameter owner, the
// shards, the exchange cost and the per-tile SRAM peak.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "report.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/rowwise/layer_norm.h"
#include "zarn/support/format.h"

namespace zarnc {
namespace {

// Holds the option values that CLI11 writes during parsing. The callback reads them afterwards.
struct LayerNormArgs {
  int rows = 0;
  int columns = 0;
  int row_block = 0;  ///< 0: the fewest rows per shard that the tiles allow
  int tiles = 1472;
  float epsilon = 1e-5F;
  bool residual = false;
  std::string json;
  MemoryArgs memory;
  LoweringArgs lowering;
};

/// Window every tile stores its shards, parameters and outputs in.
constexpr std::uint32_t kDataBase = 0xA0000;
// The residual-add path treats this address as exclusive: the two resident shards of a tile must
// end below it.
constexpr std::uint32_t kDataLimit = 0xE8000;

// Prints to stderr and exits with kExitUsage, which is the status for bad option combinations.
// This is kept apart from `fail`, which reports planning problems.
[[noreturn]] void layernorm_usage_error(std::string_view message) {
  fmt::print(stderr, "zarnc: usage error: {}\nRun 'zarnc layernorm --help' for the options.\n",
             zarn::printable_text(message));
  exit_with(kExitUsage);
}

// Measures the wall time since `since` on the steady clock, in milliseconds, as a fraction.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

/// What the run built: the schedule and the shards the report names.
struct Built {
  zarn::Schedule schedule;
  std::vector<zarn::rowwise::RowShardPlacement> input;
  std::vector<zarn::rowwise::RowShardPlacement> affine;
  std::vector<zarn::rowwise::RowShardPlacement> output;
};

/// The stand-alone norm.
Built plan_plain(const zarn::rowwise::AffineLayerNormConfig& config) {
  auto planned = zarn::rowwise::plan_affine_layer_norm_f16(config);
  if (!planned) fail(planned.error().message());
  return Built{std::move(planned->schedule), std::move(planned->input), std::move(planned->affine),
               std::move(planned->output)};
}

/// Residual and addend shards, resident side by side on tiles 0, 1, ..., then
/// the fused norm appended under the contiguous policy over the window above them.
Built plan_fused(const zarn::rowwise::AffineLayerNormConfig& config) {
  // Rounds the shard count up. For example, 1000 rows with a row block of 3 give (1000 + 2) / 3 =
  // 334 shards, and the last shard holds 1 row.
  const std::size_t shards = (std::size_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
  if (shards > config.tile_count) {
    fail(fmt::format("{} row shards need {} tiles but only {} are available", shards, shards, config.tile_count));
  }
  // The first shard is the tallest; residual and addend of each shard lie back to back.
  const std::uint64_t shard_bytes = std::uint64_t{config.row_block_dimension} * config.columns * 2;
  // Gives the first address above a tile's residual and addend. For example, 1 row of 1024 columns
  // gives shard_bytes 2048, so above = 0xA0000 + 0x1000 = 0xA1000.
  const std::uint64_t above = std::uint64_t{config.data_base} + 2 * shard_bytes;
  if (above >= config.data_limit) {
    fail(fmt::format("residual and addend shards of {} bytes each leave no room below 0x{:x}", shard_bytes,
                     config.data_limit));
  }
  Built built;
  built.schedule.tile_count = config.tile_count;
  std::vector<zarn::rowwise::RowShardPlacement> right;
  // Shard i goes on tile i. The tile-count check above keeps i within uint16_t.
  for (std::size_t i = 0; i < shards; ++i) {
    const auto t = static_cast<std::uint16_t>(i);
    const auto row_start = static_cast<std::uint16_t>(i * config.row_block_dimension);
    // The last shard takes the remaining rows. With 1000 rows in blocks of 3, shard 333 starts at
    // row 999 and gets min(3, 1) = 1 row.
    const auto rows = std::min<std::uint16_t>(config.row_block_dimension, config.rows - row_start);
    const auto bytes = static_cast<std::uint32_t>(std::uint32_t{rows} * config.columns * 2);  // below `above`
    // Even ids name residuals and odd ids name addends, so no two shards share a TensorId.
    const zarn::TensorId residual(2 * i);
    const zarn::TensorId addend(2 * i + 1);
    built.input.push_back({t, row_start, rows, config.columns, residual, config.data_base});
    right.push_back({t, row_start, rows, config.columns, addend, config.data_base + bytes});
    // Both shards are allocated from step 0 with kLiveForever. This keeps the appended norm's
    // allocations from reusing their bytes.
    built.schedule.allocations.push({residual, t, config.data_base, bytes, 0, zarn::kLiveForever, {}});
    built.schedule.allocations.push({addend, t, config.data_base + bytes, bytes, 0, zarn::kLiveForever, {}});
  }
  // Rounds up to a multiple of 8 bytes for the appended norm's window. For example, 0xA1004
  // becomes 0xA1008, while 0xA1000 stays as it is.
  const auto base = static_cast<std::uint32_t>((above + 7) / 8 * 8);
  const zarn::MemoryPolicy policy = zarn::MemoryPolicy::contiguous(base, config.data_limit);
  auto appended = zarn::rowwise::append_add_affine_layer_norm_f16_with_memory_policy(
      built.schedule, built.input, right, {base, config.data_limit, config.epsilon_bits}, policy);
  if (!appended) fail(appended.error().message());
  built.affine = std::move(appended->affine);
  built.output = std::move(appended->output);
  return built;
}

// Checks the options, plans the chosen variant, and prints the shard and parameter summary. It
// then validates, lowers and verifies the schedule, and hands it with the exchange totals to the
// output writers.
void run(const LayerNormArgs& args) {
  OutputFiles outputs({});
  outputs.declare("--json", args.json);
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
  // Enforces the multiple-of-16 rule that the help footer states for --columns.
  if (args.columns % 16 != 0) layernorm_usage_error(fmt::format("--columns {} must be a multiple of 16", args.columns));
  if (!std::isfinite(args.epsilon) || args.epsilon <= 0.0F) {
    layernorm_usage_error("--epsilon must be a positive finite number");
  }
  const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };  // range-checked by the options
  // With no --row-block, uses the ceiling of rows over tiles. For example, 384 rows on 1472 tiles
  // give 1 row per shard, and 3000 rows give 3.
  const int row_block = args.row_block != 0 ? args.row_block : (args.rows + args.tiles - 1) / args.tiles;
  // Passes the epsilon as its raw float bits. The banner prints them through
  // encode_layer_norm_epsilon to show the kernels' fixed-point value.
  const std::uint32_t epsilon_bits = std::bit_cast<std::uint32_t>(args.epsilon);
  const zarn::rowwise::AffineLayerNormConfig config{u16(args.rows), u16(args.columns), u16(row_block), u16(args.tiles),
                                                    kDataBase,      kDataLimit,        epsilon_bits};
  fmt::print(
      "zarn layernorm: {} x {} FP16{}, row block {}{}, {} tiles, epsilon {} (fixed point {}), window "
      "0x{:x}..0x{:x}\n",
      args.rows, args.columns, args.residual ? " with residual add" : "", row_block,
      args.row_block == 0 ? " (auto)" : "", args.tiles, args.epsilon,
      zarn::rowwise::encode_layer_norm_epsilon(epsilon_bits), kDataBase, kDataLimit);

  const auto start = std::chrono::steady_clock::now();
  // Only the fused path checks here that the shard count fits the tiles. The plain path relies on
  // plan_affine_layer_norm_f16 to report its own errors.
  const Built built = args.residual ? plan_fused(config) : plan_plain(config);
  const double plan_ms = elapsed_ms(start);

  // Starts at the largest uint16_t so that the first shard always lowers `shortest`.
  std::uint16_t shortest = UINT16_MAX;
  std::uint16_t tallest = 0;
  for (const auto& s : built.input) {
    shortest = std::min(shortest, s.rows);
    tallest = std::max(tallest, s.rows);
  }
  fmt::print("shards       {} of {}..{} rows on tiles {}..{}\n", built.input.size(), shortest, tallest,
             built.input.front().tile, built.input.back().tile);
  // Counts the input tiles other than the parameter owner, because those are the tiles the
  // parameters must reach over the exchange.
  std::set<std::uint16_t> receivers;
  for (const auto& s : built.input) {
    if (s.tile != built.affine.front().tile) receivers.insert(s.tile);
  }
  fmt::print("parameters   owner tile {} at 0x{:x}, {} bytes, sent to {} tiles\n", built.affine.front().tile,
             built.affine.front().address, std::uint32_t{built.affine.front().columns} * 4, receivers.size());
  fmt::print("planned      in {:.3f} ms\n", plan_ms);
  // Returns the exchange totals, which go into the report header passed to finish_outputs.
  const zarn::ExchangeTotals exchange = validate_lower_and_verify(built.schedule, args.lowering, outputs);
  print_sram_peak(built.schedule, args.lowering.threads);
  finish_outputs(built.schedule, window_memory_map(kDataBase, kDataLimit, "data window"), {}, args.memory,
                 {fmt::format("zarn layernorm: {} x {}", args.rows, args.columns), exchange}, args.json, outputs);
}

}  // namespace

// Keeps the arguments in a shared_ptr so the callback can still reach them after this function
// returns.
void add_layernorm_command(CLI::App& root) {
  auto args = std::make_shared<LayerNormArgs>();
  CLI::App* cmd = root.add_subcommand(
      "layernorm",
      "Plan, lower and verify an affine layer norm over FP16 row shards (or a fused residual add and norm).");
  cmd->footer(
      "Shard i of --row-block rows (the last takes the rest) sits on tile i; storage lies in 0xa0000..0xe8000.\n"
      "--columns is a multiple of 16; the epsilon encodes to 1..0xfffff in the kernels' fixed point\n"
      "(about 4.7e-10 up to just below 2^-10).\n"
      "\n"
      "Example: zarnc layernorm --rows 384 --columns 1024 --residual");
  // Limiting every dimension to 1..65535 is what makes the u16 casts in run lossless. The
  // automatic row block is at most --rows, so it fits as well.
  const auto dimension = CLI::Range(1, 65535);
  cmd->add_option("--rows", args->rows, "Matrix rows")->required()->check(dimension);
  cmd->add_option("--columns", args->columns, "Matrix columns (a multiple of 16)")->required()->check(dimension);
  cmd->add_option("--row-block", args->row_block, "Rows per shard (default: the fewest the tiles allow)")
      ->check(dimension);
  cmd->add_option("--tiles", args->tiles, "Tiles of the card to use (1..1472)")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  cmd->add_option("--epsilon", args->epsilon, "Epsilon added to the variance")->capture_default_str();
  cmd->add_flag("--residual", args->residual, "Append the fused residual add and norm to resident shards");
  cmd->add_option("--json", args->json, "Write the whole schedule as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  // CLI11 calls this only after it has parsed and checked all of this subcommand's options.
  cmd->callback([args] { run(*args); });
}

}  // namespace zarnc
