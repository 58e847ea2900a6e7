// zarnc ffn: a feed-forward block appended to an empty schedule from resident
// A16 row shards (up GEMM, GeLU, down GEMM, reblocking back to row shards),
// validated, lowered and verified, with per-stage phases and the SRAM peak.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "report.h"
#include "zarn/placement/a16_gemm_input.h"
#include "zarn/rowwise/a16_gemm_input.h"
#include "zarn/rowwise/gelu.h"
#include "zarn/rowwise/row_reblock.h"
#include "zarn/rowwise/row_shards.h"

namespace zarnc {
namespace {

// The command-line values. The int sizes are range-checked by the options before run narrows them
// to 16 bits.
struct FfnArgs {
  int rows = 0;
  int hidden = 0;
  int feed_forward = 0;
  std::string dtype = "f16";
  int tiles = 1472;
  std::string json;
  LoweringArgs lowering;
  MemoryArgs memory;
};

/// Input shard i lies at kInputAddress on tile i; every stage's storage lies
/// above it, clear of the exchange window.
constexpr std::uint32_t kInputAddress = 0xA0000;
// The exclusive upper end of the SRAM used for stage storage, and the limit of every GEMM and
// arena below.
constexpr std::uint32_t kDataLimit = 0xE8000;
// Rows per input shard, which is also the row block of both GEMMs and the height the output is
// reblocked to.
constexpr std::uint16_t kRowBlock = 16;

// Collects the tensor of each block in block order, duplicates included, for ending their
// lifetimes.
std::vector<zarn::TensorId> tensors_of(const std::vector<zarn::BlockPlacement>& blocks) {
  std::vector<zarn::TensorId> out;
  out.reserve(blocks.size());
  for (const zarn::BlockPlacement& b : blocks) out.push_back(b.tensor);
  return out;
}

template <typename T>
T check(zarn::Result<T> result) {
  // Any library error ends the command with its message.
  if (!result) fail(result.error().message());
  return std::move(*result);
}

void check(const zarn::Result<void>& result) {
  if (!result) fail(result.error().message());
}

void run(const FfnArgs& args) {
  // Every requested output file is declared before any planning starts.
  OutputFiles outputs({});
  outputs.declare("--json", args.json);
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
  // f16 is the default. The two FP8 variants use fixed exponent scales, because this command
  // offers no options to set them.
  zarn::GemmDataType type = zarn::GemmDataType::f16();
  if (args.dtype == "f16-f8w") type = zarn::GemmDataType::f16_f8_weights(-7);
  if (args.dtype == "f8") type = zarn::GemmDataType::f8_f143(-4, -7);
  const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };  // range-checked by the options
  // Shards are counted by rounding up. For example, 130 rows make (130+15)/16 = 9 shards, the last
  // holding 2 rows.
  const std::size_t shards = (static_cast<std::size_t>(args.rows) + kRowBlock - 1) / kRowBlock;
  // Shard i is placed on tile i, so there must be at least as many tiles as shards.
  if (shards > static_cast<std::size_t>(args.tiles)) fail(fmt::format("{} row shards need {} tiles", shards, shards));
  // Sizes every shard as a full 16 rows of 2-byte elements, so the space is reserved for the
  // tallest shard. For example, hidden 768 gives 24576 bytes.
  const std::uint64_t shard_bytes = std::uint64_t{kRowBlock} * static_cast<std::uint64_t>(args.hidden) * 2;
  // Rounds the end of the input shard up to 64 bytes. For example, hidden 65 gives 2080 bytes, so
  // 0xA0820 rounds up to 0xA0840.
  const std::uint64_t data_base = (kInputAddress + shard_bytes + 63) / 64 * 64;
  if (data_base >= kDataLimit)
    fail(fmt::format("{}-byte input shards leave no room below 0x{:x}", shard_bytes, kDataLimit));
  fmt::print("zarn ffn: {} rows, hidden {}, feed-forward {}, {}, {} tiles\n", args.rows, args.hidden, args.feed_forward,
             fmt::format("{}", type), args.tiles);

  zarn::Schedule s;
  s.tile_count = u16(args.tiles);
  std::vector<zarn::rowwise::RowShardPlacement> input;
  // Each shard uses tensor id i on tile i. The allocation and the shard record describe the same
  // bytes at kInputAddress.
  for (std::size_t i = 0; i < shards; ++i) {
    const auto row_start = static_cast<std::uint16_t>(i * kRowBlock);
    // The last shard takes whatever rows remain. For 130 rows, shard 8 starts at row 128 and holds
    // 2 rows.
    const auto rows = std::min<std::uint16_t>(kRowBlock, static_cast<std::uint16_t>(args.rows - row_start));
    const zarn::TensorId t(i);
    const auto bytes = static_cast<std::uint32_t>(std::uint32_t{rows} * u16(args.hidden) * 2);
    // The input stays resident from phase 0 with no end, so later stages never reuse its bytes.
    s.allocations.push({t, static_cast<std::uint16_t>(i), kInputAddress, bytes, 0, zarn::kLiveForever, {}});
    input.push_back({static_cast<std::uint16_t>(i), row_start, rows, u16(args.hidden), t, kInputAddress});
  }
  // Builds the GEMM configuration for one stage. The up GEMM maps hidden to feed_forward and the
  // down GEMM maps feed_forward back to hidden, both with 64-wide blocks and the 16-row shard
  // height.
  const auto config = [&](int inner, int columns) {
    return zarn::BlockedGemmConfig{.rows = u16(args.rows),
                                   .inner_dimension = u16(inner),
                                   .columns = u16(columns),
                                   .block_dimension = 64,
                                   .inner_block_dimension = 64,
                                   .row_block_dimension = kRowBlock,
                                   .tile_count = u16(args.tiles),
                                   .data_base = static_cast<std::uint32_t>(data_base),
                                   .data_limit = kDataLimit,
                                   .data_type = type};
  };
  // One arena covers the stage storage. It is passed as a one-element span to the GeLU and
  // reblocking steps.
  const zarn::MemoryArena arena = zarn::MemoryArena::low(static_cast<std::uint32_t>(data_base), kDataLimit);
  // Holds the phase count at the end of the previous stage. stage() prints the range added since
  // then and moves it forward.
  std::size_t before = s.phases.size();
  const auto stage = [&](const char* name) {
    fmt::print("stage        {:<8} phases {}..{}\n", name, before, s.phases.size());
    before = s.phases.size();
  };
  const auto up =
      check(zarn::rowwise::append_blocked_gemm_f16_with_a16_input(s, input, config(args.hidden, args.feed_forward)));
  stage("up");
  // Reads the up GEMM's C16 output blocks and writes GeLU'd A16 blocks into the arena.
  const auto activated =
      check(zarn::rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, up.output, std::span(&arena, 1)));
  // The up outputs are ended only after GeLU has been appended to read them. Their storage can
  // then be reused by the down GEMM.
  check(zarn::rowwise::end_tensor_lifetimes(s, tensors_of(up.output)));
  stage("gelu");
  const auto down = check(
      zarn::placement::append_blocked_gemm_f16_with_a16_blocks(s, activated, config(args.feed_forward, args.hidden)));
  // The activated blocks are ended once the down GEMM that reads them has been appended.
  check(zarn::rowwise::end_tensor_lifetimes(s, tensors_of(activated)));
  stage("down");
  // Turns the down GEMM's output blocks back into row shards, hidden columns wide and 16 rows
  // high.
  const auto out = check(zarn::rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
      s, down.output, u16(args.hidden), kRowBlock, std::span(&arena, 1)));
  check(zarn::rowwise::end_tensor_lifetimes(s, tensors_of(down.output)));
  stage("reblock");
  fmt::print("output       {} row shards\n", out.size());
  // Validates, lowers and verifies the finished schedule, returning the exchange totals used for
  // the report.
  const zarn::ExchangeTotals exchange = validate_lower_and_verify(s, args.lowering, outputs);
  print_sram_peak(s, args.lowering.threads);
  // The memory map shows the window from the input shards up to kDataLimit.
  finish_outputs(s, window_memory_map(kInputAddress, kDataLimit, "data window"), {}, args.memory,
                 {fmt::format("zarn ffn: {} x {} x {}", args.rows, args.hidden, args.feed_forward), exchange},
                 args.json, outputs);
}

}  // namespace

void add_ffn_command(CLI::App& root) {
  auto args = std::make_shared<FfnArgs>();
  CLI::App* cmd = root.add_subcommand(
      "ffn", "Append a feed-forward block (up GEMM, GeLU, down GEMM, reblocking) to resident A16 row shards.");
  cmd->footer(
      "Input shard i of 16 rows sits on tile i at 0xa0000; stages use the SRAM above it.\n\n"
      "Example: zarnc ffn --rows 128 --hidden 768 --feed-forward 3072");
  // Every size option must fit in 16 bits, which makes the u16 casts in run exact.
  const auto dimension = CLI::Range(1, 65535);
  cmd->add_option("--rows", args->rows, "Activation rows")->required()->check(dimension);
  cmd->add_option("--hidden", args->hidden, "Hidden size (a multiple of 64)")->required()->check(dimension);
  cmd->add_option("--feed-forward", args->feed_forward, "Feed-forward size (a multiple of 64)")
      ->required()
      ->check(dimension);
  cmd->add_option("--dtype", args->dtype, "f16, f16-f8w (FP8 weights) or f8")
      ->check(CLI::IsMember({"f16", "f16-f8w", "f8"}))
      ->capture_default_str();
  // Limits --tiles to the card, so the tile count also fits in 16 bits.
  cmd->add_option("--tiles", args->tiles, "Tiles of the card to use (1..1472)")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  // Must not be empty. '-' selects standard output.
  cmd->add_option("--json", args->json, "Write the whole schedule as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  cmd->callback([args] { run(*args); });
}

}  // namespace zarnc
