// GEMMs appended to a schedule whose left operand already lives there as A16
// activations: the argument encodings, the placement passes that gather row
// shards or blocks into the GEMM's left blocks, the staging they need, and
// the inputs that must be refused before anything changes.
#include "zarn/placement/a16_gemm_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "tests/support/staging_check.h"
#include "zarn/gemm/appended_gemm.h"
#include "zarn/rowwise/a16_gemm_input.h"
#include "zarn/rowwise/row_shards.h"

namespace zarn {
namespace {

using rowwise::RowShardPlacement;
using testing::FailsWith;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

/// Every composed schedule: the whole library pipeline, and staging clear of
/// storage live while the staged data is written and read.
void expect_sound(const Schedule& schedule) {
  // Run the schedule through lowering and verification, then check that no staged transfer lands
  // on storage that is live while the staged data is written and read.
  testing::expect_lowers_and_verifies(schedule);
  EXPECT_TRUE(testing::staging_avoids_live_storage(schedule));
}

// The output side is fixed at one 64-column block with 64-wide inner blocks, so cases differ only
// in rows, inner size, row blocking, tile count and element type; GEMM data stays within
// 0xb0000..0xe8000 on each tile.
BlockedGemmConfig gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t row_block, std::uint16_t tiles,
                       GemmDataType type) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0xb0000,
                           .data_limit = 0xe8000,
                           .data_type = type,
                           .retain_profile_metadata = true};
}

/// The placement commands: those of the compute phases before the GEMM's.
std::vector<const KernelCommand*> placement_commands(const Schedule& s) {
  // Commands are picked by their "copy_rows" metadata key rather than by position, in phase order
  // and then command order, so later tests can index them in schedule order.
  std::vector<const KernelCommand*> out;
  for (const Phase& p : s.phases) {
    if (const auto* c = std::get_if<ComputePhase>(&p)) {
      for (const KernelCommandRef& k : c->commands) {
        if (k->metadata.contains("copy_rows")) out.push_back(k.get());
      }
    }
  }
  return out;
}

/// A resident A16 source of `rows` × `columns` at `address`, with its allocation.
struct Sources {
  // Starts as an empty schedule of the given tile count; each add_* call extends it with one
  // resident source tensor.
  Schedule schedule;
  // Filled only by add_block, for the block-based placement entry points.
  std::vector<BlockPlacement> blocks;
  // Filled only by add_shard, for the row-shard entry points.
  std::vector<RowShardPlacement> shards;

  explicit Sources(std::uint16_t tiles) : schedule(schedule_of(tiles)) {}
  void add_block(std::uint16_t tile, std::uint32_t address, std::uint16_t row_start, std::uint16_t rows,
                 std::uint16_t block_row, std::uint16_t block_column, std::uint16_t columns) {
    // Each source gets a fresh tensor id, so sources never share storage identity even when they
    // share an address on different tiles.
    const TensorId t(schedule.allocations.next_tensor_id());
    // Size is rows x columns x 2 bytes, two bytes per A16 element; a 16 x 64 source takes 2048
    // bytes.
    schedule.allocations.push(resident(t.value, tile, address, std::uint32_t{rows} * columns * 2));
    // The block's first column is block_column x columns, so block column 2 of width 64 starts at
    // column 128.
    blocks.push_back(BlockPlacement{t, tile, address, block_row, block_column, row_start, rows,
                                    static_cast<std::uint16_t>(block_column * columns), columns});
  }
  void add_shard(std::uint16_t tile, std::uint32_t address, std::uint16_t row_start, std::uint16_t rows,
                 std::uint16_t columns) {
    const TensorId t(schedule.allocations.next_tensor_id());
    schedule.allocations.push(resident(t.value, tile, address, std::uint32_t{rows} * columns * 2));
    shards.push_back(RowShardPlacement{tile, row_start, rows, columns, t, address});
  }
};

TEST(Compiler, a16_reblock_count_encodes_full_column_span) {
  // The same count and column span pack differently with and without a scale, so both forms are
  // checked.
  EXPECT_THAT(pack_a16_reblock_count(17, 128, std::nullopt), testing::HasValue(0x80011U));
  EXPECT_THAT(pack_a16_reblock_count(17, 128, std::int8_t{-4}), testing::HasValue(0x4f011U));
  // With a scale the column span must divide by 32; 80 does not, although it divides by 16.
  EXPECT_THAT(pack_a16_reblock_count(17, 80, std::int8_t{-4}),
              FailsWith("invalid graph: A16 reblocking requires columns divisible by 32"));
  // Zero columns are refused with the message for the unscaled divisibility rule.
  EXPECT_THAT(pack_a16_reblock_count(17, 0, std::nullopt),
              FailsWith("invalid graph: A16 reblocking requires columns divisible by 16"));
  EXPECT_THAT(pack_a16_reblock_count(1024, 128, std::nullopt),
              FailsWith("invalid graph: row reblocking supports copy counts below 1024"));
  EXPECT_THAT(pack_a16_reblock_count(1023, 16, std::nullopt), testing::HasValue(0x103ffU));
  // The pair packs as first + second x 1024, so (15, 10) gives 10255.
  EXPECT_THAT(pack_reblock_row_pair(15, 10), testing::HasValue(10U * 1024 + 15));
  EXPECT_THAT(pack_reblock_row_pair(1023, 1023), testing::HasValue(1023U * 1024 + 1023));
  // Each field is checked on its own at 1024, the first value that no longer fits below 1024.
  for (const auto& [first, second] : {std::pair<std::uint16_t, std::uint16_t>{1024, 0}, {0, 1024}}) {
    EXPECT_THAT(pack_reblock_row_pair(first, second),
                FailsWith("invalid graph: row reblocking supports per-shard dimensions and offsets below 1024"));
  }
}

TEST(Compiler, distributed_a16_gemm_reblocks_mismatched_row_shards) {
  struct Case {
    GemmDataType type;
    const char* operation;
    const char* role;
  };
  for (const Case& c : {Case{GemmDataType::f16(), "reblock_f16_a16_to_a16", "row-sharded A16 GEMM input placement"},
                        Case{GemmDataType::f8_f143(-4, -7), "quantize_reblock_a16_to_a32_f143",
                             "row-sharded A16 to native FP8 GEMM input placement"}}) {
    SCOPED_TRACE(c.operation);
    Sources in(4);
    // Three 10-row shards on tiles 0..2 at the same address give rows 0..30; each tile has its own
    // memory, so the shared address does not clash.
    for (std::uint16_t b = 0; b < 3; ++b) in.add_shard(b, 0xa0000, static_cast<std::uint16_t>(10 * b), 10, 64);
    // The 30 GEMM rows come out as two blocks, 0..15 and 15..30, which the copies below show: each
    // block draws on two shards, so four placement commands.
    const BlockedGemmConfig config = gemm(30, 64, 16, 4, c.type);
    ZARN_ASSERT_OK_AND_ASSIGN(appended,
                              rowwise::append_blocked_gemm_f16_with_a16_input(in.schedule, in.shards, config));
    EXPECT_EQ(appended.output.size(), 2U);
    const auto commands = placement_commands(in.schedule);
    // Rows 0..15 come from shards 0 and 1, rows 15..30 from shards 1 and 2.
    ASSERT_EQ(commands.size(), 4U);
    std::vector<std::string> copies;
    for (const KernelCommand* k : commands) {
      EXPECT_EQ(k->specialization->operation, c.operation);
      EXPECT_EQ(k->specialization->role, c.role);
      EXPECT_EQ(k->arguments.size(), 3U);
      // row_start in the metadata is the first row of the target GEMM block, not of the source
      // shard, which is why both copies into the second block report 15.
      copies.push_back(k->metadata.at("row_start") + "+" + k->metadata.at("copy_rows"));
    }
    EXPECT_THAT(copies, ::testing::ElementsAre("0+10", "0+5", "15+5", "15+10"));
    // The second fragment of the first block: source rows 10, block rows 15,
    // written from block row 10, 5 rows of 64 columns.
    const std::uint32_t groups = c.type.input_scale() ? 2 : 4;
    // Only the FP8 case carries a scale field: 0xfc is the byte of -4, the first value passed to
    // f8_f143, and masking keeps its low six bits.
    const std::uint32_t scale_bits = c.type.input_scale() ? (0xfcU & 0x3fU) : 0;
    // The first word is pack_reblock_row_pair(10, 15), and the second holds block row 10 above bit
    // 10; the third holds 5 copied rows, the scale bits above bit 10 and the group count above bit
    // 16.
    EXPECT_EQ(commands[1]->arguments,
              (std::vector<std::uint32_t>{15U * 1024 + 10, 10U * 1024, 5 + scale_bits * 1024 + groups * 65536}));
    expect_sound(in.schedule);
  }
}

TEST(Compiler, distributed_a16_prelude_assigns_disjoint_staging_ranges) {
  Sources in(2);
  for (std::uint16_t t = 0; t < 6; ++t) {
    // Tensors 0..2 form row block 0 and tensors 3..5 form row block 1, each split into three
    // 64-column blocks, giving a 24 x 192 input; tiles alternate 1, 0, 1, ... so neighbouring
    // blocks sit on different tiles.
    const auto row_block = static_cast<std::uint16_t>(t / 3);
    in.add_block(static_cast<std::uint16_t>(1 - t % 2), 0xa0000 + 0x800U * t,
                 static_cast<std::uint16_t>(12 * row_block), 12, row_block, static_cast<std::uint16_t>(t % 3), 64);
  }
  ASSERT_THAT(placement::append_blocked_gemm_f16_with_a16_blocks(in.schedule, in.blocks,
                                                                 gemm(24, 192, 12, 2, GemmDataType::f16())),
              IsOk());
  std::size_t staged = 0;
  for (const Phase& p : in.schedule.phases) {
    const auto* x = std::get_if<ExchangePhase>(&p);
    if (x == nullptr) continue;
    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> ranges;
    for (const Transfer& t : x->transfers) {
      // Only staged transfers can clash; direct transfers write straight to their destination.
      if (!t.staging_address) continue;
      ranges[t.destination_tile].emplace_back(*t.staging_address, *t.staging_address + t.bytes);
    }
    for (auto& [tile, list] : ranges) {
      // Once sorted by start, each staged range must end at or before the next one starts on the
      // same destination tile within one exchange phase.
      std::sort(list.begin(), list.end());
      staged += list.size();
      for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].second, list[i].first) << "tile " << tile;
    }
  }
  // Half of the six inputs sit on the other tile of the left block they feed.
  EXPECT_GE(staged, 3U);
  expect_sound(in.schedule);
}

TEST(Compiler, distributed_a16_blocks_feed_gemm_without_a_full_row_shard) {
  Sources in(2);
  // A single 12 x 64 block on tile 1 covers the whole GEMM input.
  in.add_block(1, 0xa0000, 0, 12, 0, 0, 64);
  ZARN_ASSERT_OK_AND_ASSIGN(appended, placement::append_blocked_gemm_f16_with_a16_blocks(
                                          in.schedule, in.blocks, gemm(12, 64, 12, 2, GemmDataType::f16())));
  ASSERT_EQ(appended.output.size(), 1U);
  // The exchange phase is still emitted but moves nothing, since the source already sits on the
  // tile that needs it.
  ASSERT_TRUE(std::holds_alternative<ExchangePhase>(in.schedule.phases.at(0)));
  EXPECT_TRUE(std::get<ExchangePhase>(in.schedule.phases[0]).transfers.empty());
  const auto& placed = std::get<ComputePhase>(in.schedule.phases.at(1));
  ASSERT_EQ(placed.commands.size(), 1U);
  const KernelCommand& copy = *placed.commands[0];
  EXPECT_EQ(copy.tile, 1);
  EXPECT_EQ(copy.specialization->operation, "copy_u64");
  // 1536 bytes are 192 units of 8 bytes, 32 for each of the six workers.
  EXPECT_EQ(copy.arguments, (std::vector<std::uint32_t>{192, 32, 0}));
  std::size_t homes = 0;
  for (const Allocation& a : in.schedule.allocations) {
    if (a.tensor != copy.output || !a.kind.is_home()) continue;
    ++homes;
    EXPECT_GT(a.live_from, 0U);
    EXPECT_NE(a.live_until, kLiveForever);
  }
  EXPECT_GT(homes, 0U);
  std::vector<TensorId> outputs;
  for (const BlockPlacement& b : appended.output) outputs.push_back(b.tensor);
  // After the outputs' lifetimes are ended, any home allocation overlapping the output's bytes on
  // its tile must have a finite end, so nothing resident is left covering that storage.
  ASSERT_THAT(rowwise::end_tensor_lifetimes(in.schedule, outputs), IsOk());
  const BlockPlacement& out = appended.output[0];
  const std::uint32_t out_end = out.address + std::uint32_t{out.rows} * out.columns * 2;
  for (const Allocation& a : in.schedule.allocations) {
    if (a.kind.is_home() && a.tile == out.tile && a.address < out_end && out.address < a.end()) {
      EXPECT_NE(a.live_until, kLiveForever) << "tensor " << a.tensor.value;
    }
  }
  expect_sound(in.schedule);
}

TEST(Compiler, distributed_native_fp8_input_reblocks_mismatched_row_fragments) {
  Sources in(8);
  // Source rows break at 16 and 32, and the 12-row GEMM blocks break at 12, 24 and 36, so the
  // fragments split at every one of these boundaries.
  for (std::uint16_t b = 0; b < 3; ++b) in.add_block(b, 0xa0000, static_cast<std::uint16_t>(16 * b), 16, b, 0, 64);
  ASSERT_THAT(placement::append_blocked_gemm_f16_with_a16_blocks(in.schedule, in.blocks,
                                                                 gemm(48, 64, 12, 8, GemmDataType::f8_f143(-4, -7))),
              IsOk());
  std::vector<std::pair<int, int>> fragments;
  for (const KernelCommand* k : placement_commands(in.schedule)) {
    EXPECT_EQ(k->specialization->operation, "quantize_reblock_a16_to_a32_f143");
    EXPECT_EQ(k->specialization->role, "distributed A16 to native FP8 GEMM input placement");
    EXPECT_EQ(k->metadata.at("label"), "place distributed GEMM input");
    // arguments[1] / 1024 is the write offset inside the target block, so adding it to the block's
    // row_start gives the fragment's absolute first row.
    const int start = std::stoi(k->metadata.at("row_start")) + static_cast<int>(k->arguments[1] / 1024);
    fragments.emplace_back(start, start + std::stoi(k->metadata.at("copy_rows")));
  }
  std::sort(fragments.begin(), fragments.end());
  EXPECT_THAT(fragments, ::testing::ElementsAre(std::pair{0, 12}, std::pair{12, 16}, std::pair{16, 24},
                                                std::pair{24, 32}, std::pair{32, 36}, std::pair{36, 48}));
  expect_sound(in.schedule);
}

TEST(Compiler, distributed_a16_gemm_partitions_input_placement_across_exchange_windows) {
  Sources in(2);
  for (std::uint16_t b = 0; b < 8; ++b) {
    // Each 16 x 512 shard is 16384 bytes, 0x4000, so a tile's four shards lie back to back from
    // 0xa0000.
    in.add_shard(static_cast<std::uint16_t>(b % 2), 0xa0000 + (b / 2) * 0x4000U, static_cast<std::uint16_t>(16 * b), 16,
                 512);
  }
  const BlockedGemmConfig config = gemm(128, 512, 16, 2, GemmDataType::f16());
  ASSERT_THAT(rowwise::append_blocked_gemm_f16_with_a16_input(in.schedule, in.shards, config), IsOk());
  std::size_t placement_phases = 0;
  for (const Phase& p : in.schedule.phases) {
    const auto* c = std::get_if<ComputePhase>(&p);
    // The placement prelude ends at the first compute phase whose first command is not a row copy,
    // or that has no commands at all.
    if (c != nullptr && (c->commands.empty() || !c->commands[0]->metadata.contains("copy_rows"))) break;
    // Placement alternates exchange and compute, starting with an exchange, so staged data is
    // consumed before the next window reuses it.
    EXPECT_EQ(is_exchange(p), placement_phases % 2 == 0) << "phase " << placement_phases;
    ++placement_phases;
    if (const auto* x = std::get_if<ExchangePhase>(&p)) {
      for (const Transfer& t : x->transfers) {
        ASSERT_TRUE(t.staging_address.has_value());
        // Each staged transfer must end within the exchange window, which ends at 0x58000.
        EXPECT_LE(*t.staging_address + t.bytes, 0x58000U);
      }
    }
  }
  // More than one exchange/compute pair shows the input was split across several windows rather
  // than staged at once.
  EXPECT_GT(placement_phases, 2U);
  expect_sound(in.schedule);
}

// Every refusal comes before the schedule changes, and the texts name what
// went wrong: an arena the staging could overwrite, shards of the wrong
// width, sources that cover a row twice or not at all (an overlap must not
// hide a gap), and staging that would land on storage live in the window.
TEST(Compiler, a16_gemm_refuses_bad_inputs_and_leaves_the_schedule_unchanged) {
  struct Case {
    const char* name = "";
    // With 8 + 8 = 16 rows, the "overlap hides gap" case matches the block size by simple sum and
    // must still be refused.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> shards = {};  // (row_start, rows), shard i on tile i
    std::uint16_t columns = 64;
    GemmDataType type = GemmDataType::f16();
    std::optional<MemoryArena> arena = std::nullopt;
    bool window_in_use = false;
    const char* error = "";
  };
  const std::vector<Case> cases{
      {.name = "f32",
       .shards = {{0, 16}},
       .type = GemmDataType::f32(),
       .error = "A16 composition requires an FP16 GEMM"},
      {.name = "arena in window",
       .shards = {{0, 16}},
       .arena = MemoryArena::low(0x40000, 0x51000),
       .error = "A16 GEMM input arena 0x40000..0x51000 overlaps the exchange window 0x50000..0x58000"},
      {.name = "columns", .shards = {{0, 16}}, .columns = 128, .error = "A16 input columns do not all match 64"},
      {.name = "overlap hides gap",
       .shards = {{0, 8}, {4, 8}},
       .error = "GEMM row block 0..16 has only 12 A16 source rows"},
      {.name = "row twice", .shards = {{0, 16}, {8, 8}}, .error = "GEMM row block 0..16 has only 24 A16 source rows"},
      {.name = "gap", .shards = {{0, 8}}, .error = "GEMM row block 0..16 has only 8 A16 source rows"},
      {.name = "window in use",
       .shards = {{0, 8}, {8, 8}},
       .window_in_use = true,
       .error = "A16 GEMM input staging at 0x50000..0x50400 on tile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources in(4);
    for (std::uint16_t i = 0; i < c.shards.size(); ++i) {
      in.add_shard(i, 0xa0000, c.shards[i].first, c.shards[i].second, c.columns);
    }
    if (c.window_in_use) {
      // A 64-byte resident at 0x50000 on every tile occupies the start of the window; the 8 x 64
      // shard stages 1024 bytes, 0x50000..0x50400, onto it.
      for (std::uint16_t t = 0; t < 4; ++t) in.schedule.allocations.push(resident(100 + t, t, 0x50000, 64));
    }
    // Every refusal is checked against this copy, so a failed call must leave the schedule exactly
    // as it found it.
    const Schedule before = in.schedule;
    const BlockedGemmConfig config = gemm(16, 64, 16, 4, c.type);
    // Only the arena case uses the explicit-arena entry point, with a one-element span over the
    // optional's value.
    const auto result = c.arena ? rowwise::append_blocked_gemm_f16_with_a16_input_in_arenas(
                                      in.schedule, in.shards, config, std::span(&*c.arena, 1))
                                : rowwise::append_blocked_gemm_f16_with_a16_input(in.schedule, in.shards, config);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(in.schedule, before);
  }
}

}  // namespace
}  // namespace zarn
