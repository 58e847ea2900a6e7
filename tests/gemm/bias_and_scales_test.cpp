// Bias add on C16 GEMM outputs and FP8 weight-scale patching.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/gemm/bias_add.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/gemm/f8_weight_scales.h"

namespace zarn {
namespace {

using testing::alloc;
using testing::command;
using testing::compute_phase;
using testing::FailsWith;
using testing::fp8_weight_config;
using testing::IsOk;
using testing::key;
using testing::resident;
using testing::schedule_of;

constexpr std::uint32_t kBase = 0xa0000;
constexpr std::uint32_t kLimit = 0xe8000;

/// An output block of `rows` × `columns` FP16 elements, resident on its tile.
struct Output {
  std::uint16_t tile, block_row, block_column, rows, columns;
};

/// The blocks packed per tile from 0xa0000 upward, in list order.
std::pair<Schedule, std::vector<BlockPlacement>> outputs_on(std::uint16_t tiles, const std::vector<Output>& blocks) {
  // Each helper call builds a fresh allocation list and placement list, so no state carries over
  // between calls.
  std::vector<Allocation> allocations;
  std::vector<BlockPlacement> placements;
  // Next free address per tile: a tile's first block starts at kBase and each later block on that
  // tile is packed right after the previous one.
  std::map<std::uint16_t, std::uint32_t> cursor;
  // Running row_start handed to each placement; only blocks in block column 0 advance it, by their
  // own row count, and only after they are placed.
  std::uint16_t row = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Output& o = blocks[i];
    // FP16 elements take two bytes, so a 12 × 64 block takes 12 × 64 × 2 = 1536 bytes, which is
    // why biases below land at kBase + 1536.
    const std::uint32_t bytes = std::uint32_t{o.rows} * o.columns * 2;
    // try_emplace stores kBase only the first time a tile is seen and otherwise leaves the stored
    // cursor alone, so address is the tile's current end.
    const std::uint32_t address = cursor.try_emplace(o.tile, kBase).first->second;
    cursor[o.tile] = address + bytes;
    // The list index doubles as the tensor id, so outputs are tensors 0 .. n−1 and anything the
    // bias add creates gets ids from n upward, as the TensorId(4 + q) expectations rely on.
    allocations.push_back(resident(i, o.tile, address, bytes));
    // column_start is block_column × columns, so equal-width blocks cover the columns without
    // gaps: block column 1 of 64-column blocks starts at column 64.
    placements.push_back(BlockPlacement{TensorId(i), o.tile, address, o.block_row, o.block_column, row, o.rows,
                                        static_cast<std::uint16_t>(o.block_column * o.columns), o.columns});
    if (o.block_column == 0) row = static_cast<std::uint16_t>(row + o.rows);
  }
  // The schedule starts with no phases, so the bias add's own exchange and compute phases sit at
  // indices 0 and 1.
  return {schedule_of(tiles, {}, std::move(allocations)), std::move(placements)};
}

TEST(Compiler, c16_bias_is_stored_once_per_column_block_and_shared_across_rows) {
  // Two block rows by two block columns, one block per tile: tiles 0 and 1 hold row 0, tiles 2 and
  // 3 hold row 1.
  auto [schedule, output] = outputs_on(4, {{0, 0, 0, 12, 64}, {1, 0, 1, 12, 64}, {2, 1, 0, 12, 64}, {3, 1, 1, 12, 64}});
  ZARN_ASSERT_OK_AND_ASSIGN(biases, append_bias_f16_c16(schedule, output, kBase, kLimit));
  // One bias per block column, not per block: four blocks but only two distinct columns.
  ASSERT_EQ(biases.size(), 2U);
  for (std::uint16_t q = 0; q < 2; ++q) {
    // Bias q sits on tile q, the tile of its column's first block, right after that tile's
    // 1536-byte output, as a 1 × 64 row starting at column 64 × q.
    EXPECT_EQ(biases[q],
              (BlockPlacement{TensorId(4U + q), q, kBase + 1536, 0, q, 0, 1, static_cast<std::uint16_t>(64 * q), 64}));
  }
  ASSERT_EQ(schedule.phases.size(), 2U);
  const auto& transfers = std::get<ExchangePhase>(schedule.phases[0]).transfers;
  // Tiles 0 and 1 already hold their column's bias, so only tiles 2 and 3 receive one: 64 FP16
  // values, 128 bytes each, staged at 0x50000.
  EXPECT_EQ(transfers, (std::vector<Transfer>{{0, 2, TensorId(4), 128, 0x50000}, {1, 3, TensorId(5), 128, 0x50000}}));
  const auto& compute = std::get<ComputePhase>(schedule.phases[1]);
  // The op id is the phase count before appending plus one: zero phases here, so 1; the
  // planned-GEMM case checks the same rule with phases + 1.
  EXPECT_EQ(compute.op, OpId(1));
  ASSERT_EQ(compute.commands.size(), 4U);
  for (std::size_t i = 0; i < 4; ++i) {
    const KernelCommand& c = *compute.commands[i];
    EXPECT_EQ(c.tile, output[i].tile);
    EXPECT_EQ(c.output, output[i].tensor);
    // The block is both input and output, so the add runs in place, and the second input is the
    // bias of the block's own column.
    EXPECT_EQ(c.inputs, (std::vector<TensorId>{output[i].tensor, biases[output[i].block_column].tensor}));
    // 12 rows; the second argument packs two 16-bit halves, 2 low and 4 high for these 64-column
    // blocks, while the 32-column blocks of a later case carry 2 high.
    EXPECT_EQ(c.arguments, (std::vector<std::uint32_t>{12, 2 + 4 * 65536, 0}));
    EXPECT_EQ(c.specialization->operation, "add_bias_f16_c16");
    EXPECT_EQ(c.specialization->shape, (std::vector<std::size_t>{12, 64}));
    EXPECT_EQ(c.specialization->role, "blocked-bias");
    EXPECT_EQ(c.specialization->alignment, 8U);
    EXPECT_EQ(c.metadata.at("label"), "blocked bias add");
    // column_start is recorded as a decimal string, for example "64" for block column 1.
    EXPECT_EQ(c.metadata.at("column_start"), std::to_string(output[i].column_start));
  }
  // The memory plan and the lowered schedule must both still verify once the resident biases are
  // added.
  EXPECT_THAT(validate_allocations(schedule), IsOk());
  testing::expect_lowers_and_verifies(schedule);
}

TEST(BiasAdd, AppendsToAPlannedGemmWhoseColumnsRevisitTiles) {
  // 8 output blocks on 4 tiles: column 0's blocks 0, 2, 4, 6 are stored on tiles 1, 3, 1, 3, so
  // tile 3 receives column 0's bias once for two blocks.
  const auto config = BlockedGemmConfig{.rows = 48,
                                        .inner_dimension = 64,
                                        .columns = 128,
                                        .block_dimension = 64,
                                        .inner_block_dimension = 64,
                                        .row_block_dimension = 12,
                                        .tile_count = 4,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .data_type = GemmDataType::f16(),
                                        .retain_profile_metadata = true};
  // The bias add is appended to the finished plan, so the planner's phases stay in front of the
  // two new ones.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  // Phase count before appending: the new exchange phase lands at this index and the compute phase
  // right after it.
  const std::size_t phases = plan.schedule.phases.size();
  ZARN_ASSERT_OK_AND_ASSIGN(biases, append_bias_f16_c16(plan.schedule, plan.output, kBase, kLimit));
  ASSERT_EQ(biases.size(), 2U);
  // Column 0's bias sits on tile 1, where the first of column 0's blocks is stored.
  EXPECT_EQ(biases[0].tile, 1);
  const auto& staging = std::get<ExchangePhase>(plan.schedule.phases[phases]).transfers;
  // Tile 3 holds two blocks of column 0 yet receives column 0's bias only once, and tile 1, which
  // already owns it, receives none.
  EXPECT_EQ(
      std::count_if(staging.begin(), staging.end(), [&](const Transfer& t) { return t.tensor == biases[0].tensor; }),
      1);
  // One add command per output block, all in the last phase.
  EXPECT_EQ(std::get<ComputePhase>(plan.schedule.phases.back()).commands.size(), plan.output.size());
  EXPECT_EQ(std::get<ComputePhase>(plan.schedule.phases.back()).op, OpId(phases + 1));
  EXPECT_THAT(validate_allocations(plan.schedule), IsOk());
  testing::expect_lowers_and_verifies(plan.schedule);
}

TEST(BiasAdd, StagesABiasOncePerTileWhenSeveralBlocksOfItsColumnShareTheTile) {
  // All three 32-column blocks are in column 0: one on tile 0, then 12-row and 13-row blocks on
  // tile 1.
  auto [schedule, output] = outputs_on(2, {{0, 0, 0, 12, 32}, {1, 1, 0, 12, 32}, {1, 2, 0, 13, 32}});
  ZARN_ASSERT_OK_AND_ASSIGN(biases, append_bias_f16_c16(schedule, output, kBase, kLimit));
  const auto& transfers = std::get<ExchangePhase>(schedule.phases[0]).transfers;
  ASSERT_EQ(transfers.size(), 1U);
  // Tile 1's two blocks share one staged bias of 32 × 2 = 64 bytes at 0x50000, sent from tile 0
  // where the bias lives.
  EXPECT_EQ(transfers[0], (Transfer{0, 1, biases[0].tensor, 64, 0x50000}));
  const auto& commands = std::get<ComputePhase>(schedule.phases[1]).commands;
  ASSERT_EQ(commands.size(), 3U);
  // The 13-row block carries 13, then 2 in both halves for 32 columns, and 1 as the third argument
  // where the 12-row blocks of the first case carried 0.
  EXPECT_EQ(commands[2]->arguments, (std::vector<std::uint32_t>{13, 2 + 2 * 65536, 1}));
  testing::expect_lowers_and_verifies(schedule);
}

TEST(BiasAdd, SecondStagedBiasMayEndAtTheExchangeWindowLimit) {
  // Tile 1 receives both 16,384-byte biases: 0x50000..0x54000 and 0x54000..0x58000.
  auto [schedule, output] =
      outputs_on(2, {{0, 0, 0, 1, 8192}, {0, 0, 1, 1, 8192}, {1, 1, 0, 1, 8192}, {1, 1, 1, 1, 8192}});
  // Each bias is 8192 × 2 = 16384 bytes and both live on tile 0, which holds row 0's two blocks;
  // tile 1 holds row 1's blocks of both columns.
  ZARN_ASSERT_OK_AND_ASSIGN(biases, append_bias_f16_c16(schedule, output, kBase, kLimit));
  ASSERT_EQ(biases.size(), 2U);
  EXPECT_EQ(
      std::get<ExchangePhase>(schedule.phases[0]).transfers,
      (std::vector<Transfer>{{0, 1, biases[0].tensor, 16384, 0x50000}, {0, 1, biases[1].tensor, 16384, 0x54000}}));
  EXPECT_THAT(validate_allocations(schedule), IsOk());
  testing::expect_lowers_and_verifies(schedule);
}

TEST(BiasAdd, BiasIsResidentEightByteAlignedAndClearOfEveryLiveAllocation) {
  // A 128-byte transient right after the output block, live in the schedule's
  // only phase: the resident bias, live from phase 0, must not reuse its bytes.
  Schedule schedule =
      schedule_of(1, {compute_phase(0)}, {resident(0, 0, kBase, 1536), alloc(1, 0, kBase + 0x600, 128, 0, 1)});
  const std::vector<BlockPlacement> output = {{TensorId(0), 0, kBase, 0, 0, 0, 12, 0, 64}};
  ZARN_ASSERT_OK_AND_ASSIGN(biases, append_bias_f16_c16(schedule, output, kBase, kLimit));
  ASSERT_EQ(biases.size(), 1U);
  // The bias skips both: 0x600 + 0x80 = 0x680, itself a multiple of 8, and it takes the next
  // tensor id, 2.
  EXPECT_EQ(biases[0], (BlockPlacement{TensorId(2), 0, kBase + 0x680, 0, 0, 0, 1, 0, 64}));
  // The new allocation is a 128-byte home on tile 0, live from phase 0 with no end.
  EXPECT_EQ(schedule.allocations.values().back(),
            (Allocation{TensorId(2), 0, kBase + 0x680, 128, 0, kLiveForever, AllocationKind::home()}));
  EXPECT_THAT(validate_allocations(schedule), IsOk());
  testing::expect_lowers_and_verifies(schedule);

  // Eight-byte alignment: a window starting at 0xb0008 is used from its first byte.
  auto [aligned, block] = outputs_on(1, {{0, 0, 0, 12, 64}});
  ZARN_ASSERT_OK_AND_ASSIGN(bias, append_bias_f16_c16(aligned, block, 0xb0008, 0xb1000));
  ASSERT_EQ(bias.size(), 1U);
  EXPECT_EQ(bias[0].address, 0xb0008U);
  EXPECT_THAT(validate_allocations(aligned), IsOk());
  testing::expect_lowers_and_verifies(aligned);
}

TEST(BiasAdd, Rejections) {
  // Shared by the layout cases; the remaining cases carry their own messages.
  const std::string layout =
      "invalid configuration: C16 bias add requires 16-column-aligned output blocks and aligned SRAM";
  struct Case {
    const char* name;
    std::vector<Output> blocks;
    std::uint32_t base, limit;
    std::string message;
  };
  // 24 is not a multiple of 16; zero columns and an empty output list fail the same check; kBase +
  // 4 is not 8-aligned; base = limit leaves no SRAM. The missing-column case has only block column
  // 1; kBase .. kBase + 1536 is filled exactly by the output, leaving no room for a 128-byte bias;
  // 32,768-byte biases put tile 1's second one past the 0x58000 end the previous case fills
  // exactly.
  const std::vector<Case> cases = {
      {"24 columns", {{0, 0, 0, 12, 24}}, kBase, kLimit, layout},
      {"zero columns", {{0, 0, 0, 12, 0}}, kBase, kLimit, layout},
      {"unaligned base", {{0, 0, 0, 12, 64}}, kBase + 4, kLimit, layout},
      {"empty SRAM", {{0, 0, 0, 12, 64}}, kBase, kBase, layout},
      {"no output", {}, kBase, kLimit, layout},
      {"missing column block",
       {{0, 0, 1, 12, 64}},
       kBase,
       kLimit,
       "invalid configuration: C16 output has a missing column block"},
      {"tile outside the schedule",
       {{0, 0, 0, 12, 64}, {2, 1, 0, 12, 64}},
       kBase,
       kLimit,
       "invalid configuration: C16 output block on tile 2 lies outside the 2-tile schedule"},
      {"no room for the bias",
       {{0, 0, 0, 12, 64}},
       kBase,
       kBase + 1536,
       "SRAM allocation failed: no arena can hold a 128-byte SRAM allocation"},
      {"staging beyond the window",
       {{0, 0, 0, 1, 16384}, {0, 0, 1, 1, 16384}, {1, 1, 0, 1, 16384}, {1, 1, 1, 1, 16384}},
       kBase,
       kLimit,
       "SRAM allocation failed: C16 bias staging exhausts tile 1 exchange window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh two-tile schedule per case, so one rejection cannot affect the next.
    auto [schedule, output] = outputs_on(2, c.blocks);
    EXPECT_THAT(append_bias_f16_c16(schedule, output, c.base, c.limit), FailsWith(c.message));
    // A rejected call must not leave any partial phases behind.
    EXPECT_TRUE(schedule.phases.empty());
  }
  // The data base is the lowest base of all arenas, here not a multiple of 8.
  auto [schedule, output] = outputs_on(2, {{0, 0, 0, 12, 64}});
  // 0x9fff4 is the lower of the two bases and 0x9fff4 mod 8 = 4, so the check fails even though
  // 0xa0000 is aligned.
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0xa0000, 0xe8000), MemoryArena::low(0x9fff4, 0x9fffc)};
  EXPECT_THAT(append_bias_f16_c16_in_arenas(schedule, output, arenas), FailsWith(layout));
  EXPECT_TRUE(schedule.phases.empty());
}

BlockedGemmPlan fp8_weight_plan() {
  auto plan = plan_blocked_gemm(fp8_weight_config());
  // ASSERT macros cannot be used in a function that returns a value, so a planning failure is
  // reported with EXPECT_TRUE.
  EXPECT_TRUE(plan.has_value());
  return std::move(*plan);
}

std::vector<const KernelCommand*> expansions(const Schedule& s) {
  std::vector<const KernelCommand*> out;
  for (const KernelCommand* c : testing::commands_of(s)) {
    // Expansion commands are picked by operation name; GEMM and copy commands are skipped.
    if (c->specialization->operation == "expand_f8_f143_to_f16") out.push_back(c);
  }
  return out;
}

TEST(Compiler, fp8_weight_storage_expands_transiently_before_fp16_gemm) {
  BlockedGemmPlan plan = fp8_weight_plan();
  const Schedule before = plan.schedule;  // shares its commands with the plan
  for (const KernelCommand* c : testing::commands_of(plan.schedule)) {
    const std::string& op = c->specialization->operation;
    // rfind(prefix, 0) == 0 is a prefix test, so only copies, expansions and the gemm_f16_f8w_
    // GEMM family may appear.
    EXPECT_TRUE(op == "copy_u64" || op == "expand_f8_f143_to_f16" || op.rfind("gemm_f16_f8w_", 0) == 0) << op;
  }
  // One scale per right (weight) block, all −7.
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  ASSERT_THAT(set_f8_weight_block_scales(plan.schedule, plan.right, scales), IsOk());
  const auto patched = expansions(plan.schedule);
  ASSERT_EQ(patched.size(), 5U);
  for (const KernelCommand* c : patched) {
    // The scale travels as its two's-complement byte: 256 − 7 = 249.
    EXPECT_EQ(c->arguments.at(1), 249U);
    // The metadata keeps the scale signed and in decimal.
    EXPECT_EQ(c->metadata.at("f143_scale"), "-7");
  }
  // The snapshot's expansions still read 0, so patching did not alter command objects the snapshot
  // shares with the plan.
  for (const KernelCommand* c : expansions(before)) EXPECT_EQ(c->arguments.at(1), 0U);  // copies were patched
  testing::expect_sound_blocked_gemm(fp8_weight_config(), plan);
}

TEST(F8WeightScales, PatchLeavesEmptyMetadataEmpty) {
  const BlockedGemmConfig config = fp8_weight_config(false);
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  ASSERT_THAT(set_f8_weight_block_scales(plan.schedule, plan.right, scales), IsOk());
  const auto patched = expansions(plan.schedule);
  ASSERT_EQ(patched.size(), 5U);
  for (const KernelCommand* c : patched) {
    EXPECT_EQ(c->arguments.at(1), 249U);
    // The scale argument is set, but no f143_scale entry is added where the plan kept no metadata.
    EXPECT_TRUE(c->metadata.empty());
  }
  testing::expect_sound_blocked_gemm(config, plan);
}

TEST(F8WeightScales, PatchesOnlyThePhaseRangeAndReportsBadRequests) {
  BlockedGemmPlan plan = fp8_weight_plan();
  const std::vector<std::int8_t> one = {5};
  // The first wave occupies phases 0 .. 4.
  ASSERT_THAT(set_f8_weight_block_scales_in_phases(plan.schedule, {0, 4}, plan.right, one), IsOk());
  const auto patched = expansions(plan.schedule);
  // Only the four expansions inside phases 0..4 get scale 5; the fifth, later expansion is left
  // alone.
  EXPECT_EQ(std::count_if(patched.begin(), patched.end(), [](auto* c) { return c->arguments[1] == 5; }), 4);

  // The same block twice, so counts match and the uniqueness check is the one that fails.
  const std::vector<BlockPlacement> twice = {plan.right[0], plan.right[0]};
  const std::vector<std::int8_t> two = {1, 2};
  // Two scales against plan.right's five blocks.
  EXPECT_THAT(set_f8_weight_block_scales(plan.schedule, plan.right, two),
              FailsWith("invalid configuration: FP8 weight block and scale counts differ"));
  EXPECT_THAT(set_f8_weight_block_scales(plan.schedule, twice, two),
              FailsWith("invalid configuration: FP8 weight block tensors are not unique"));
  // The plan has 8 phases, so an end of 9 is out of range; {3, 2} is reversed and fails the same
  // way.
  EXPECT_THAT(set_f8_weight_block_scales_in_phases(plan.schedule, {0, 9}, plan.right, one),
              FailsWith("invalid configuration: FP8 scale patch phase range is outside the schedule"));
  EXPECT_THAT(set_f8_weight_block_scales_in_phases(plan.schedule, {3, 2}, plan.right, one),
              FailsWith("invalid configuration: FP8 scale patch phase range is outside the schedule"));
  // Left blocks are never expanded, so no expansion command exists for them.
  const std::vector<BlockPlacement> left = {plan.left[0]};
  EXPECT_THAT(set_f8_weight_block_scales(plan.schedule, left, one),
              FailsWith("invalid configuration: some FP8 weight blocks have no expansion command"));
  // Phase 4 alone holds no expansion for the right blocks.
  EXPECT_THAT(set_f8_weight_block_scales_in_phases(plan.schedule, {4, 4}, plan.right, one),
              FailsWith("invalid configuration: some FP8 weight blocks have no expansion command"));

  // A one-phase schedule whose only expansion command has no scale argument, so the patch gets
  // past matching tensor 7 and fails on the missing argument.
  Schedule bare = schedule_of(1, {compute_phase(0, {command(0, 2, {7, 7}, key("expand_f8_f143_to_f16"))})});
  const std::vector<BlockPlacement> seven = {BlockPlacement{TensorId(7)}};
  EXPECT_THAT(set_f8_weight_block_scales(bare, seven, one),
              FailsWith("invalid configuration: FP8 expansion command has no scale argument"));
}

}  // namespace
}  // namespace zarn
