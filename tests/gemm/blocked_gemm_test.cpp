// The blocked GEMM planner: validation, block placement, waves, staging,
// kernel commands and evacuation.
#include "zarn/gemm/blocked_gemm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "zarn/gemm/row_block.h"

namespace zarn {
namespace {

using testing::commands_of;
using testing::expect_sound_blocked_gemm;
using testing::FailsWith;
using testing::IsOk;
using testing::starts_with;

// Same data window as the bias cases: homes are packed upward from kBase and bounded by kLimit.
constexpr std::uint32_t kBase = 0xa0000;
constexpr std::uint32_t kLimit = 0xe8000;

/// The worked example: 128 × 128 × 128 F32, column block 64, inner block 32, row block 64.
BlockedGemmConfig worked_config() {
  // 128 / 64 = 2 row shards, 128 / 32 = 4 inner blocks and 128 / 64 = 2 column blocks: 8 left, 8
  // right and 4 output blocks, far fewer than 1472 tiles.
  return BlockedGemmConfig{.rows = 128,
                           .inner_dimension = 128,
                           .columns = 128,
                           .block_dimension = 64,
                           .inner_block_dimension = 32,
                           .row_block_dimension = 64,
                           .tile_count = 1472,
                           .data_base = kBase,
                           .data_limit = kLimit,
                           .retain_profile_metadata = true};
}

// at() throws on a bad index and std::get throws bad_variant_access when the phase has the other
// kind, so a wrong phase layout fails the case outright.
const ExchangePhase& exchange_at(const Schedule& s, std::size_t p) { return std::get<ExchangePhase>(s.phases.at(p)); }
const ComputePhase& compute_at(const Schedule& s, std::size_t p) { return std::get<ComputePhase>(s.phases.at(p)); }

TEST(Compiler, blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies) {
  const BlockedGemmConfig config = worked_config();
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  EXPECT_FALSE(plan.left.empty());
  EXPECT_FALSE(plan.right.empty());
  EXPECT_FALSE(plan.output.empty());
  // Every output home lies inside the data window and never at the interleaved memory base.
  for (const BlockPlacement& out : plan.output) {
    EXPECT_GE(out.address, kBase);
    EXPECT_LT(out.address, kLimit);
    EXPECT_NE(out.address, TOVEK_INTERLEAVED_MEMORY_BASE);
  }
  // No allocation the planner makes is of the exchange-staging kind.
  for (const Allocation& a : plan.schedule.allocations) EXPECT_FALSE(a.kind.is_exchange_staging());

  const Schedule& s = plan.schedule;
  // Three exchange/compute pairs: two stage the four inner blocks two at a time, the third
  // evacuates the outputs.
  ASSERT_EQ(s.phases.size(), 6U);
  // Exchange phases sit at even indices, compute phases at odd ones.
  for (std::size_t p = 0; p < 6; ++p) EXPECT_EQ(is_exchange(s.phases[p]), p % 2 == 0) << p;
  for (std::size_t p = 0; p < 6; p += 2) {
    for (const Transfer& t : exchange_at(s, p).transfers) {
      // 16,592 bytes is the largest single transfer; worked operand blocks are 8,192.
      EXPECT_LE(t.bytes, 16592U);
      EXPECT_TRUE(t.staging_address.has_value());
    }
  }
  for (const KernelCommand* c : commands_of(s)) {
    const SpecializationKey& key = *c->specialization;
    EXPECT_EQ(c->inputs.size(), 2U);
    // retain_profile_metadata is set, so every command must carry these four keys.
    for (const char* name : {"label", "wave", "output_block_row", "output_block_column"}) {
      EXPECT_TRUE(c->metadata.contains(name)) << key.operation << " lacks " << name;
    }
    if (key.operation == "copy_u64") {
      ASSERT_EQ(key.shape.size(), 1U);
      const auto units = static_cast<std::uint32_t>(key.shape[0]);
      // The copy takes its u64 count and that count split by six: 2048 units give 341 and
      // remainder 2.
      EXPECT_EQ(c->arguments, (std::vector<std::uint32_t>{units, units / 6, units % 6}));
      continue;
    }
    ASSERT_TRUE(starts_with(key.operation, "gemm_f32_")) << key.operation;
    EXPECT_TRUE(c->arguments.empty());
    ASSERT_EQ(key.shape.size(), 3U);
    const auto r = static_cast<std::uint32_t>(key.shape[0]);
    const auto k = static_cast<std::uint32_t>(key.shape[1]);
    const auto n = static_cast<std::uint32_t>(key.shape[2]);
    // Byte sizes of output, left and right blocks at four bytes per F32 value: 64 × 64 × 4 =
    // 16384, 64 × 32 × 4 = 8192 and 32 × 64 × 4 = 8192 in the worked case.
    EXPECT_EQ(key.abi, KernelAbi::pace_with_left_access_tail(r * n * 4, r * k * 4, k * n * 4, 32, false));
    EXPECT_EQ(key.worker_count, 6);
    EXPECT_EQ(key.role, "blocked-gemm");
    EXPECT_EQ(key.alignment, 32U);
  }
  expect_sound_blocked_gemm(config, plan);
}

TEST(BlockedGemm, WorkedPlacementStoresOperandsAwayFromTheirConsumers) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(worked_config()));
  ASSERT_EQ(plan.left.size(), 8U);
  ASSERT_EQ(plan.right.size(), 8U);
  ASSERT_EQ(plan.output.size(), 4U);
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (std::uint16_t k = 0; k < 4; ++k) {
      // Left block (r, k) is tensor 4r + k on tile 2 + 4r + k, so left blocks fill tiles 2..9,
      // each at kBase.
      const BlockPlacement& b = plan.left[r * 4U + k];
      EXPECT_EQ(b, (BlockPlacement{TensorId(r * 4U + k), static_cast<std::uint16_t>(2 + 4 * r + k), kBase, r, k,
                                   static_cast<std::uint16_t>(64 * r), 64, static_cast<std::uint16_t>(32 * k), 32}));
    }
  }
  for (std::uint16_t k = 0; k < 4; ++k) {
    for (std::uint16_t q = 0; q < 2; ++q) {
      // Right block (k, q) is tensor 8 + 2k + q on tile 10 + 2k + q, filling tiles 10..17.
      const BlockPlacement& b = plan.right[k * 2U + q];
      EXPECT_EQ(b, (BlockPlacement{TensorId(8 + k * 2U + q), static_cast<std::uint16_t>(10 + 2 * k + q), kBase, k, q,
                                   static_cast<std::uint16_t>(32 * k), 32, static_cast<std::uint16_t>(64 * q), 64}));
    }
  }
  for (std::uint16_t i = 0; i < 4; ++i) {
    const BlockPlacement& b = plan.output[i];
    // Output i covers block (i / 2, i % 2), is tensor 16 + i and is stored on tile i + 1.
    const auto r = static_cast<std::uint16_t>(i / 2);
    const auto q = static_cast<std::uint16_t>(i % 2);
    // Tile 1 holds nothing else, so output 0 sits at kBase; tiles 2..4 already hold an 8,192-byte
    // left block, so the others follow at kBase + 8192.
    const std::uint32_t address = i == 0 ? kBase : kBase + 8192;
    EXPECT_EQ(b, (BlockPlacement{TensorId(16U + i), static_cast<std::uint16_t>(i + 1), address, r, q,
                                 static_cast<std::uint16_t>(64 * r), 64, static_cast<std::uint16_t>(64 * q), 64}));
  }
}

TEST(BlockedGemm, WorkedScheduleStagesPairsPerSlotAndEvacuatesToTheNextTile) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(worked_config()));
  const Schedule& s = plan.schedule;
  ASSERT_EQ(s.phases.size(), 6U);
  // Inner block 0 in slot 0 (left at 0x50000, right 8,192 higher), inner block 1 in slot 1.
  const auto t = [](std::uint16_t from, std::uint16_t to, std::size_t tensor, std::uint32_t address) {
    // Every worked operand block is 64 × 32 or 32 × 64 F32 values, 8,192 bytes.
    return Transfer{from, to, TensorId(tensor), 8192, address};
  };
  // Block tensor b sits on tile 2 + b, so computing tile j gets left block 4·(j / 2) + inner and
  // right block 8 + 2·inner + j % 2, at 0x50000 + 0x4000·inner and 8,192 bytes above.
  const std::vector<Transfer> first_exchange = {
      t(2, 0, 0, 0x50000), t(10, 0, 8, 0x52000),  t(2, 1, 0, 0x50000), t(11, 1, 9, 0x52000),
      t(6, 2, 4, 0x50000), t(10, 2, 8, 0x52000),  t(6, 3, 4, 0x50000), t(11, 3, 9, 0x52000),
      t(3, 0, 1, 0x54000), t(12, 0, 10, 0x56000), t(3, 1, 1, 0x54000), t(13, 1, 11, 0x56000),
      t(7, 2, 5, 0x54000), t(12, 2, 10, 0x56000), t(7, 3, 5, 0x54000), t(13, 3, 11, 0x56000),
  };
  EXPECT_EQ(exchange_at(s, 0).transfers, first_exchange);

  std::map<std::uint16_t, std::vector<std::string>> kernels;
  // Grouping by tile keeps each tile's commands in schedule order.
  for (const auto& c : compute_at(s, 1).commands) kernels[c->tile].push_back(c->specialization->operation);
  ASSERT_EQ(kernels.size(), 4U);
  for (const auto& [tile, names] : kernels) {
    // Two inner blocks per compute phase: the first starts the accumulator, the second adds into
    // it.
    EXPECT_EQ(names, (std::vector<std::string>{"gemm_f32_init_small_rows", "gemm_f32_accumulate_small_rows"})) << tile;
  }
  // Accumulators are tensors 20 + i on tile i; evacuation chunks 28 + 2i.
  for (const auto& c : compute_at(s, 1).commands) EXPECT_EQ(c->output, TensorId(20U + c->tile));

  std::vector<Transfer> evacuation;
  for (std::uint16_t i = 0; i < 4; ++i) {
    // A 64 × 64 F32 accumulator is 16,384 bytes, within one transfer, so it moves whole from
    // computing tile i to storing tile i + 1.
    evacuation.push_back(Transfer{i, static_cast<std::uint16_t>(i + 1), TensorId(28U + 2 * i), 16384, 0x50000});
  }
  EXPECT_EQ(exchange_at(s, 4).transfers, evacuation);
  const auto& copies = compute_at(s, 5).commands;
  ASSERT_EQ(copies.size(), 4U);
  for (std::uint16_t i = 0; i < 4; ++i) {
    const KernelCommand& c = *copies[i];
    EXPECT_EQ(c.tile, i + 1);
    EXPECT_EQ(c.output, TensorId(28U + 2 * i));
    // 16384 / 8 = 2048 u64 units, split as 341 × 6 + 2.
    EXPECT_EQ(c.arguments, (std::vector<std::uint32_t>{2048, 341, 2}));
    EXPECT_EQ(c.specialization->role, "output-wave-0-rows-0..64");
    EXPECT_EQ(c.specialization->shape, (std::vector<std::size_t>{2048}));
    EXPECT_EQ(c.metadata.at("label"), fmt::format("store GEMM block ({}, {}) rows 0..64", i / 2, i % 2));
  }
  // Accumulator lives through the evacuation; chunk aliases one phase each.
  const auto& allocations = s.allocations.values();
  const auto accumulator = std::find_if(allocations.begin(), allocations.end(),
                                        [](const Allocation& a) { return a.tensor == TensorId(20); });
  ASSERT_NE(accumulator, allocations.end());
  // Tile 0's accumulator sits at 0x80000 and lives from phase 0 until 5, so it still exists during
  // the evacuation exchange at phase 4.
  EXPECT_EQ(*accumulator, (Allocation{TensorId(20), 0, 0x80000, 16384, 0, 5, AllocationKind::home()}));
  std::vector<Allocation> chunk;
  std::copy_if(allocations.begin(), allocations.end(), std::back_inserter(chunk),
               [](const Allocation& a) { return a.tensor == TensorId(28); });
  // The chunk is two aliases: on tile 0 over the accumulator for the exchange phase, on tile 1
  // over output 16's home at kBase for the copy phase, which is what the copy writes.
  EXPECT_EQ(chunk,
            (std::vector<Allocation>{{TensorId(28), 0, 0x80000, 16384, 4, 5, AllocationKind::home_alias(TensorId(20))},
                                     {TensorId(28), 1, kBase, 16384, 5, 6, AllocationKind::home_alias(TensorId(16))}}));
}

TEST(BlockedGemm, TwoTileGemmStoresEveryBlockOnTheTileThatDoesNotCompute) {
  const auto config = BlockedGemmConfig{.rows = 64,
                                        .inner_dimension = 64,
                                        .columns = 64,
                                        .block_dimension = 64,
                                        .inner_block_dimension = 32,
                                        .row_block_dimension = 64,
                                        .tile_count = 2,
                                        .data_base = 0xa0000,
                                        .data_limit = 0xb0000,
                                        .data_type = GemmDataType::f16(),
                                        .retain_profile_metadata = true};
  // F16 halves the worked sizes: 64 × 32 × 2 = 4096 = 0x1000 bytes per operand block and 8,192
  // bytes for the single output.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  std::vector<std::pair<std::uint16_t, std::uint32_t>> homes;
  for (const auto& list : {plan.left, plan.right, plan.output}) {
    for (const BlockPlacement& b : list) homes.emplace_back(b.tile, b.address);
  }
  // Only tile 0 computes; all five homes go to tile 1, packed 0x1000 apart in left, right, output
  // order.
  EXPECT_EQ(homes, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                       {1, 0xa0000}, {1, 0xa1000}, {1, 0xa2000}, {1, 0xa3000}, {1, 0xa4000}}));
  expect_sound_blocked_gemm(config, plan);
}

TEST(BlockedGemm, OperandsThatEveryTileComputesWithGoToTheLeastFilledThenLowestTile) {
  // One 12-row shard, two column blocks on two tiles: both tiles compute with
  // every left block, so the rule falls back to the least-filled tile, ties to
  // the lowest number. Each right block is used by one tile and goes to the other.
  const auto config = BlockedGemmConfig{.rows = 12,
                                        .inner_dimension = 64,
                                        .columns = 64,
                                        .block_dimension = 32,
                                        .inner_block_dimension = 32,
                                        .row_block_dimension = 12,
                                        .tile_count = 2,
                                        .data_base = 0xa0000,
                                        .data_limit = 0xb0000,
                                        .data_type = GemmDataType::f16(),
                                        .retain_profile_metadata = true};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  // Left blocks are 12 × 32 × 2 = 768 = 0x300 bytes; with both tiles empty, left 0 takes tile 0
  // and left 1 then takes the less-filled tile 1.
  EXPECT_EQ(plan.left, (std::vector<BlockPlacement>{{TensorId(0), 0, 0xa0000, 0, 0, 0, 12, 0, 32},
                                                    {TensorId(1), 1, 0xa0000, 0, 1, 0, 12, 32, 32}}));
  // Right blocks are 32 × 32 × 2 = 2048 = 0x800 bytes; each sits on the tile that does not compute
  // its column, at 0xa0300 and then 0xa0b00.
  EXPECT_EQ(plan.right, (std::vector<BlockPlacement>{{TensorId(2), 1, 0xa0300, 0, 0, 0, 32, 0, 32},
                                                     {TensorId(3), 0, 0xa0300, 0, 1, 0, 32, 32, 32},
                                                     {TensorId(4), 1, 0xa0b00, 1, 0, 32, 32, 0, 32},
                                                     {TensorId(5), 0, 0xa0b00, 1, 1, 32, 32, 32, 32}}));
  // Outputs follow at 0xa0b00 + 0x800 = 0xa1300, again on the tile other than the one computing
  // them.
  EXPECT_EQ(plan.output, (std::vector<BlockPlacement>{{TensorId(6), 1, 0xa1300, 0, 0, 0, 12, 0, 32},
                                                      {TensorId(7), 0, 0xa1300, 0, 1, 0, 12, 32, 32}}));
  expect_sound_blocked_gemm(config, plan);
}

TEST(Compiler, blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment) {
  for (const std::uint16_t d : std::vector<std::uint16_t>{64, 128, 256, 1024, 1920, 2048, 2304, 4096}) {
    SCOPED_TRACE(d);
    // Each square size must get a row block from the chooser before it is planned.
    const auto row_block = choose_gemm_row_block(
        {.rows = d, .inner_block_dimension = 32, .columns = d, .block_dimension = 64, .tile_count = 1472});
    ASSERT_TRUE(row_block.has_value());
    const auto config = BlockedGemmConfig{.rows = d,
                                          .inner_dimension = d,
                                          .columns = d,
                                          .block_dimension = 64,
                                          .inner_block_dimension = 32,
                                          .row_block_dimension = *row_block,
                                          .tile_count = 1472,
                                          .data_base = kBase,
                                          .data_limit = kLimit};
    ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
    std::size_t next_row = 0;
    std::uint16_t smallest = UINT16_MAX;
    std::uint16_t largest = 0;
    for (const BlockPlacement& out : plan.output) {
      // Only block column 0 is walked: every row shard appears there exactly once.
      if (out.block_column != 0) continue;
      // Shards must follow each other with no gap and no overlap.
      EXPECT_EQ(out.row_start, next_row);
      next_row = out.row_start + std::size_t{out.rows};
      smallest = std::min(smallest, out.rows);
      largest = std::max(largest, out.rows);
    }
    EXPECT_EQ(next_row, d);
    // Balanced shards differ by at most one row.
    EXPECT_LE(largest - smallest, 1);

    // No tile runs more GEMMs in one compute phase than exchange slots fit the window.
    const std::uint32_t slot = (std::uint32_t{largest} * 128 + 8192 + 31) / 32 * 32;
    // With 32,768 window bytes, 16,384-byte slots allow two GEMMs per tile and phase.
    const std::size_t bound = 32768 / slot;
    for (const Phase& p : plan.schedule.phases) {
      const auto* compute = std::get_if<ComputePhase>(&p);
      if (compute == nullptr) continue;
      std::map<std::uint16_t, std::size_t> per_tile;
      for (const auto& c : compute->commands) {
        // Only GEMM kernels are counted; copy commands take no operand slot.
        if (starts_with(c->specialization->operation, "gemm_f32_")) ++per_tile[c->tile];
      }
      for (const auto& [tile, count] : per_tile) EXPECT_LE(count, bound) << "tile " << tile;
    }
    // The whole-plan check is quadratic-free but heavy in debug builds; the
    // largest plan gets the memory-plan check alone.
    if (d <= 1024) {
      expect_sound_blocked_gemm(config, plan);
    } else {
      EXPECT_THAT(validate_allocations(plan.schedule), IsOk());
    }
  }
}

TEST(Compiler, blocked_f16_gemm_supports_rectangular_output_blocks) {
  const auto config = BlockedGemmConfig{.rows = 96,
                                        .inner_dimension = 128,
                                        .columns = 128,
                                        .block_dimension = 32,
                                        .inner_block_dimension = 64,
                                        .row_block_dimension = 24,
                                        .tile_count = 1472,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .data_type = GemmDataType::f16(),
                                        .retain_profile_metadata = true};
  // 96 / 24 = 4 shards and 128 / 32 = 4 column blocks, so output blocks are 24 × 32.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  for (const BlockPlacement& out : plan.output) {
    EXPECT_EQ(out.rows, 24);
    EXPECT_EQ(out.columns, 32);
  }
  for (const KernelCommand* c : commands_of(plan.schedule)) {
    const SpecializationKey& key = *c->specialization;
    if (key.operation == "copy_u64") continue;
    EXPECT_TRUE(starts_with(key.operation, "gemm_f16_")) << key.operation;
    // Kernel shape is rows × inner block × columns: 24, 64, 32.
    EXPECT_EQ(key.shape, (std::vector<std::size_t>{24, 64, 32}));
  }
  expect_sound_blocked_gemm(config, plan);
}

TEST(Compiler, native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs) {
  const auto config = BlockedGemmConfig{.rows = 128,
                                        .inner_dimension = 128,
                                        .columns = 128,
                                        .block_dimension = 64,
                                        .inner_block_dimension = 64,
                                        .row_block_dimension = 64,
                                        .tile_count = 1472,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .data_type = GemmDataType::f8_f143(-6, -9),
                                        .retain_profile_metadata = true};
  // The product scale is −6 + −9 = −15.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  // Size of a tensor's home allocation, or 0 when it has none, which fails the size checks below.
  const auto home_size = [&](TensorId tensor) {
    for (const Allocation& a : plan.schedule.allocations) {
      if (a.tensor == tensor && a.kind.is_home()) return a.size;
    }
    return 0U;
  };
  // FP8 operands take one byte per element; outputs are FP16, two bytes each.
  for (const BlockPlacement& b : plan.left) EXPECT_EQ(home_size(b.tensor), std::uint32_t{b.rows} * b.columns);
  for (const BlockPlacement& b : plan.right) EXPECT_EQ(home_size(b.tensor), std::uint32_t{b.rows} * b.columns);
  for (const BlockPlacement& b : plan.output) EXPECT_EQ(home_size(b.tensor), std::uint32_t{b.rows} * b.columns * 2);
  std::size_t gemms = 0;
  for (const KernelCommand* c : commands_of(plan.schedule)) {
    if (c->specialization->operation == "copy_u64") continue;
    ++gemms;
    EXPECT_TRUE(starts_with(c->specialization->operation, "gemm_f8_"));
    EXPECT_EQ(c->arguments, (std::vector<std::uint32_t>{49}));  // low six bits of -15
    // The left access tail of the 16-bit family applies to FP8 as well.
    EXPECT_EQ(c->specialization->abi, KernelAbi::pace_with_left_access_tail(64 * 64 * 2, 64 * 64, 64 * 64, 16, false));
  }
  // 2 row shards × 2 column blocks × 2 inner blocks of 64 = 8 GEMM commands.
  EXPECT_EQ(gemms, 8U);
  expect_sound_blocked_gemm(config, plan);
}

TEST(Compiler, blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels) {
  const auto f32 = BlockedGemmConfig{.rows = 128,
                                     .inner_dimension = 128,
                                     .columns = 128,
                                     .block_dimension = 64,
                                     .inner_block_dimension = 64,
                                     .row_block_dimension = 64,
                                     .tile_count = 1472,
                                     .data_base = kBase,
                                     .data_limit = kLimit,
                                     .retain_profile_metadata = true};
  const auto f16 = BlockedGemmConfig{.rows = 128,
                                     .inner_dimension = 128,
                                     .columns = 128,
                                     .block_dimension = 64,
                                     .inner_block_dimension = 64,
                                     .row_block_dimension = 64,
                                     .tile_count = 1472,
                                     .data_base = kBase,
                                     .data_limit = kLimit,
                                     .data_type = GemmDataType::f16(),
                                     .retain_profile_metadata = true};
  ZARN_ASSERT_OK_AND_ASSIGN(wide, plan_blocked_gemm(f32));
  ZARN_ASSERT_OK_AND_ASSIGN(half, plan_blocked_gemm(f16));
  const auto& a = wide.schedule.allocations.values();
  const auto& b = half.schedule.allocations.values();
  // Both data types yield the same allocations in the same order, tensor and tile alike; only
  // sizes halve.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].tensor, b[i].tensor);
    EXPECT_EQ(a[i].tile, b[i].tile);
    EXPECT_EQ(b[i].size * 2, a[i].size) << i;
  }
  for (const KernelCommand* c : commands_of(half.schedule)) {
    const std::string& op = c->specialization->operation;
    EXPECT_TRUE(op == "copy_u64" || starts_with(op, "gemm_f16_")) << op;
    // Plain F16 must not select the FP8-weight GEMM variant.
    EXPECT_FALSE(starts_with(op, "gemm_f16_f8w_"));
  }
  expect_sound_blocked_gemm(f16, half);
}

TEST(Compiler, fp8_weight_expansion_batches_independent_inner_blocks) {
  const auto config = BlockedGemmConfig{.rows = 64,
                                        .inner_dimension = 256,
                                        .columns = 128,
                                        .block_dimension = 128,
                                        .inner_block_dimension = 64,
                                        .row_block_dimension = 64,
                                        .tile_count = 64,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .data_type = GemmDataType::f16_f8_weights(0),
                                        .retain_profile_metadata = true};
  // 256 / 64 = 4 inner blocks in one 128-wide column block: four FP8 right blocks, each expanded
  // before use.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  std::size_t phases_with_expansion = 0;
  std::size_t most_expansions = 0;
  for (const Phase& p : plan.schedule.phases) {
    const auto* compute = std::get_if<ComputePhase>(&p);
    if (compute == nullptr) continue;
    const auto& commands = compute->commands;
    const auto expansions = static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [](auto& c) {
      return c->specialization->operation == "expand_f8_f143_to_f16";
    }));
    // Phases without expansions, such as evacuation copies, are skipped.
    if (expansions == 0) continue;
    ++phases_with_expansion;
    most_expansions = std::max(most_expansions, expansions);
    // Commands come as expand-then-GEMM pairs, both on one tile.
    ASSERT_EQ(commands.size() % 2, 0U);
    for (std::size_t i = 0; i < commands.size(); i += 2) {
      const KernelCommand& expand = *commands[i];
      const KernelCommand& gemm = *commands[i + 1];
      EXPECT_EQ(expand.specialization->operation, "expand_f8_f143_to_f16");
      EXPECT_TRUE(starts_with(gemm.specialization->operation, "gemm_f16_f8w_"));
      EXPECT_EQ(expand.tile, gemm.tile);
      EXPECT_EQ(gemm.inputs.at(1), expand.output);  // the GEMM reads what was just expanded
      // The GEMM reads the expanded weights in interleaved form.
      EXPECT_TRUE(gemm.specialization->abi.pace().interleaved_right);
    }
  }
  // Four expansions fit into two phases, so at least one phase runs several at once.
  EXPECT_EQ(phases_with_expansion, 2U);
  EXPECT_LT(phases_with_expansion, plan.right.size());
  EXPECT_GT(most_expansions, 1U);
  expect_sound_blocked_gemm(config, plan);
}

TEST(BlockedGemm, ExpandedWeightsLiveOnePhaseInTheInterleavedRegion) {
  const auto config = testing::fp8_weight_config();
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  ASSERT_EQ(plan.output.size(), 5U);  // two waves on four tiles
  EXPECT_EQ(plan.schedule.phases.size(), 8U);
  std::size_t expanded = 0;
  for (const Allocation& a : plan.schedule.allocations) {
    // Expanded right tensors are ids 6 + 2·5 = 16 up to but not including 6 + 3·5 = 21.
    if (a.tensor.value < 6 + 2 * 5 || a.tensor.value >= 6 + 3 * 5) continue;  // expanded right tensors
    ++expanded;
    // A 64 × 64 block expanded to FP16 is 8,192 bytes.
    EXPECT_EQ(a.size, 64U * 64 * 2);
    EXPECT_GE(a.address, TOVEK_INTERLEAVED_MEMORY_BASE);
    EXPECT_LE(a.address + a.size, TOVEK_INTERLEAVED_MEMORY_LIMIT);
    // Each expansion lives only for the phase whose GEMM reads it.
    EXPECT_EQ(a.live_until, a.live_from + 1);
  }
  EXPECT_EQ(expanded, 5U);
  expect_sound_blocked_gemm(config, plan);
}

TEST(BlockedGemm, WithoutMetadataCommandsCarryFixedRolesAndNoShapes) {
  const auto config = BlockedGemmConfig{.rows = 128,
                                        .inner_dimension = 128,
                                        .columns = 128,
                                        .block_dimension = 64,
                                        .inner_block_dimension = 64,
                                        .row_block_dimension = 64,
                                        .tile_count = 16,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .data_type = GemmDataType::f16_f8_weights(3)};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  // Pointers, not values, so the check counts distinct key objects.
  std::set<const SpecializationKey*> copy_keys;
  for (const KernelCommand* c : commands_of(plan.schedule)) {
    EXPECT_TRUE(c->metadata.empty());
    const SpecializationKey& key = *c->specialization;
    if (key.operation == "copy_u64") {
      EXPECT_EQ(key.role, "gemm-output");
      EXPECT_TRUE(key.shape.empty());
      copy_keys.insert(&key);
    } else if (key.operation == "expand_f8_f143_to_f16") {
      EXPECT_TRUE(key.shape.empty());
      EXPECT_EQ(key.role, "weight-expansion");
      // 64 × 64 elements, then the scale byte 3.
      EXPECT_EQ(c->arguments, (std::vector<std::uint32_t>{64 * 64, 3}));
    } else {
      EXPECT_EQ(key.shape.size(), 3U);  // GEMM shapes are kept: they select the kernel
    }
  }
  EXPECT_EQ(copy_keys.size(), 1U);  // one shared key
}

TEST(BlockedGemm, TallBlocksEvacuateInTwoChunks) {
  // 128-row shards of 64 F32 columns: 32,768-byte accumulators, two 64-row chunks.
  const auto config = BlockedGemmConfig{.rows = 256,
                                        .inner_dimension = 64,
                                        .columns = 128,
                                        .block_dimension = 64,
                                        .inner_block_dimension = 8,
                                        .row_block_dimension = 128,
                                        .tile_count = 8,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .retain_profile_metadata = true};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  // Evacuation is the second-to-last phase; the copies form the last.
  const auto& evacuation = exchange_at(plan.schedule, plan.schedule.phases.size() - 2).transfers;
  // 2 row shards × 2 column blocks = 4 outputs, two chunks each.
  ASSERT_EQ(evacuation.size(), 8U);
  EXPECT_EQ(evacuation[0], (Transfer{0, 1, evacuation[0].tensor, 16384, 0x50000}));
  // A block's second chunk takes the next tensor id and the next 16,384-byte staging slot,
  // 0x54000.
  EXPECT_EQ(evacuation[1], (Transfer{0, 1, TensorId(evacuation[0].tensor.value + 1), 16384, 0x54000}));
  const auto& copies = compute_at(plan.schedule, plan.schedule.phases.size() - 1).commands;
  // The second copy writes rows 64..128 of the first block.
  EXPECT_EQ(copies[1]->specialization->role, "output-wave-0-rows-64..128");
  EXPECT_EQ(copies[1]->metadata.at("row_start"), "64");
  expect_sound_blocked_gemm(config, plan);
}

TEST(BlockedGemm, EvacuationCarriesUpToAWholeTransferInOneChunk) {
  // 129 rows × 64 F16 columns = 16,512 bytes: within one 16,592-byte transfer.
  const auto config = BlockedGemmConfig{.rows = 129,
                                        .inner_dimension = 64,
                                        .columns = 64,
                                        .block_dimension = 64,
                                        .inner_block_dimension = 64,
                                        .row_block_dimension = 129,
                                        .tile_count = 2,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .data_type = GemmDataType::f16(),
                                        .retain_profile_metadata = true};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  // One staging exchange and its compute for the single 64-wide inner block, then evacuation and
  // copy.
  ASSERT_EQ(plan.schedule.phases.size(), 4U);
  // The whole 16,512-byte block moves as one transfer.
  EXPECT_EQ(exchange_at(plan.schedule, 2).transfers, (std::vector<Transfer>{{0, 1, TensorId(5), 16512, 0x50000}}));
  const auto& copies = compute_at(plan.schedule, 3).commands;
  ASSERT_EQ(copies.size(), 1U);
  // 16512 / 8 = 2064 units = 344 × 6 with no remainder.
  EXPECT_EQ(copies[0]->arguments, (std::vector<std::uint32_t>{2064, 344, 0}));
  EXPECT_EQ(copies[0]->specialization->role, "output-wave-0-rows-0..129");
  expect_sound_blocked_gemm(config, plan);
}

TEST(BlockedGemm, ExpansionCommandsCarryTheScaleByteAndTheExpandedBlock) {
  // 64 × 128 FP8 weight blocks: 8,192 elements, expanded to 16,384 bytes.
  for (const bool metadata : {true, false}) {
    SCOPED_TRACE(metadata ? "with metadata" : "without metadata");
    const auto config = BlockedGemmConfig{.rows = 64,
                                          .inner_dimension = 256,
                                          .columns = 128,
                                          .block_dimension = 128,
                                          .inner_block_dimension = 64,
                                          .row_block_dimension = 64,
                                          .tile_count = 64,
                                          .data_base = kBase,
                                          .data_limit = kLimit,
                                          .data_type = GemmDataType::f16_f8_weights(-7),
                                          .retain_profile_metadata = metadata};
    ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
    std::size_t expansions = 0;
    for (const KernelCommand* c : commands_of(plan.schedule)) {
      if (c->specialization->operation != "expand_f8_f143_to_f16") continue;
      ++expansions;
      // 64 × 128 = 8192 elements; scale −7 is sent as 256 − 7 = 249.
      EXPECT_EQ(c->arguments, (std::vector<std::uint32_t>{8192, 249}));
      if (metadata) {
        EXPECT_EQ(c->specialization->shape, (std::vector<std::size_t>{64, 128}));
        // Expanded size is 8192 × 2 bytes.
        EXPECT_EQ(c->metadata.at("bytes"), "16384");
      } else {
        EXPECT_TRUE(c->specialization->shape.empty());
        EXPECT_TRUE(c->metadata.empty());
      }
    }
    // 256 / 64 = 4 inner blocks, one right block and one expansion each.
    EXPECT_EQ(expansions, 4U);
    expect_sound_blocked_gemm(config, plan);
  }
}

TEST(BlockedGemm, ManyWavesReuseTilesAndKeepUnevenShardsApart) {
  // 100 rows in 7 shards (2 of 15, 5 of 14), 4 column blocks, 6 tiles: 5 waves.
  const auto config = BlockedGemmConfig{.rows = 100,
                                        .inner_dimension = 96,
                                        .columns = 128,
                                        .block_dimension = 32,
                                        .inner_block_dimension = 32,
                                        .row_block_dimension = 15,
                                        .tile_count = 6,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .data_type = GemmDataType::f16(),
                                        .retain_profile_metadata = true};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  // ceil(100 / 15) = 7 shards, 100 = 2 × 15 + 5 × 14; with 128 / 32 = 4 column blocks that is 28
  // outputs, and 28 / 6 rounds up to 5 waves.
  EXPECT_EQ(plan.output.size(), 28U);
  std::set<std::string> kernels;
  for (const KernelCommand* c : commands_of(plan.schedule)) kernels.insert(c->specialization->operation);
  // The plan uses both the small-rows and large-rows variant of each GEMM kernel.
  EXPECT_EQ(kernels,
            (std::set<std::string>{"copy_u64", "gemm_f16_accumulate_large_rows", "gemm_f16_accumulate_small_rows",
                                   "gemm_f16_init_large_rows", "gemm_f16_init_small_rows"}));
  expect_sound_blocked_gemm(config, plan);
}

/// 128 × 128 × 128 F32 on four tiles, changed by name in the fields a case is about.
template <typename Change>
BlockedGemmConfig small_gemm(Change change) {
  // Baseline: 2 shards, 4 inner blocks and 2 column blocks on 4 tiles; each case overrides only
  // the fields it is about.
  BlockedGemmConfig c{.rows = 128,
                      .inner_dimension = 128,
                      .columns = 128,
                      .block_dimension = 64,
                      .inner_block_dimension = 32,
                      .row_block_dimension = 64,
                      .tile_count = 4,
                      .data_base = kBase,
                      .data_limit = kLimit,
                      .retain_profile_metadata = true};
  // change edits the config in place before it is returned.
  change(c);
  return c;
}

TEST(BlockedGemm, RejectsConfigurationsInValidationOrder) {
  struct Case {
    const char* name;
    BlockedGemmConfig config;
    std::string message;
  };
  using C = BlockedGemmConfig;
  const GemmDataType f16 = GemmDataType::f16();
  // The message ends in the data type's inner-block divisor: 8 for F32, 16 for F16, 32 for FP8, as
  // the cases show.
  const std::string shape =
      "invalid configuration: blocked GEMM requires a supported column block and inner blocks divisible by ";
  const std::string tovek = "SRAM allocation failed: GEMM operands do not fit their required TOVEK memory elements";
  // The FP8 product scale is the sum of the two exponents given to f8_f143 and must lie in
  // −32..31.
  const std::string scale =
      "invalid configuration: native FP8 GEMM product scale is outside the hardware's signed six-bit range";
  const std::string divisors = "invalid configuration: blocked GEMM requires a non-zero row block and tile count";
  // Where a config breaks several rules the earlier check wins, so zero rows and an empty window
  // both report the shape message.
  const std::vector<Case> cases = {
      {"zero rows", small_gemm([](C& c) {
         c.rows = 0;
         c.inner_dimension = 64;
         c.columns = 64;
       }),
       shape + "8"},
      {"F32 column block 128", small_gemm([](C& c) { c.block_dimension = 128; }), shape + "8"},
      {"FP8 inner block 48", small_gemm([](C& c) {
         c.inner_dimension = 96;
         c.inner_block_dimension = 48;
         // 48 is not a multiple of FP8's 32.
         c.data_type = GemmDataType::f8_f143(0, 0);
       }),
       shape + "32"},
      {"zero inner block", small_gemm([](C& c) { c.inner_block_dimension = 0; }), shape + "8"},
      {"columns not a multiple", small_gemm([](C& c) { c.columns = 96; }), shape + "8"},
      {"inner not a multiple", small_gemm([&](C& c) {
         c.inner_dimension = 96;
         // 96 is not a multiple of 64; with F16 the message names 16.
         c.inner_block_dimension = 64;
         c.data_type = f16;
       }),
       shape + "16"},
      {"empty window", small_gemm([](C& c) { c.data_limit = kBase; }), shape + "8"},
      {"product scale -33", small_gemm([](C& c) {
         c.inner_block_dimension = 64;
         // −20 + −13 = −33, one below the range.
         c.data_type = GemmDataType::f8_f143(-20, -13);
       }),
       scale},
      {"product scale 32", small_gemm([](C& c) {
         c.inner_block_dimension = 64;
         // 16 + 16 = 32, one above it.
         c.data_type = GemmDataType::f8_f143(16, 16);
       }),
       scale},
      {"zero row block", small_gemm([](C& c) { c.row_block_dimension = 0; }), divisors},
      {"zero tiles", small_gemm([](C& c) { c.tile_count = 0; }), divisors},
      {"11-row shard", small_gemm([](C& c) {
         c.rows = 23;
         c.inner_dimension = 64;
         c.columns = 64;
         // 23 rows in 12-row blocks split into shards of 12 and 11.
         c.row_block_dimension = 12;
       }),
       "invalid configuration: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"32 KiB right block", small_gemm([&](C& c) {
         c.block_dimension = 128;
         c.inner_block_dimension = 128;
         // A 128 × 128 F16 right block is 32,768 bytes, over one transfer.
         c.data_type = f16;
       }),
       "invalid configuration: 32768-byte GEMM blocks exceed one exchange transfer"},
      {"slot beyond the exchange window", small_gemm([](C& c) {
         c.rows = 256;
         c.columns = 64;
         c.inner_block_dimension = 64;
         // A 256-row left block of 64 F32 values is 65,536 bytes, twice the 32,768-byte window,
         // before any right block is added.
         c.row_block_dimension = 256;
       }),
       "SRAM allocation failed: one GEMM operand pair and its scratch do not fit on a tile"},
      {"unaligned data base", small_gemm([](C& c) { c.data_base = kBase + 16; }), tovek},
      {"window below one operand pair", small_gemm([](C& c) { c.data_limit = kBase + 0x3000; }), tovek},
      {"accumulator beyond the interleaved region", small_gemm([](C& c) {
         c.rows = 144;
         c.inner_dimension = 64;
         c.columns = 64;
         c.inner_block_dimension = 8;
         // A 144 × 64 F32 accumulator is 36,864 bytes.
         c.row_block_dimension = 144;
       }),
       tovek},
      {"operands on the accumulator", small_gemm([](C& c) { c.data_base = 0x7f000; }), tovek},
      {"expanded weights beyond the interleaved region", small_gemm([](C& c) {
         c.inner_dimension = 64;
         c.block_dimension = 128;
         c.inner_block_dimension = 64;
         c.row_block_dimension = 128;
         c.data_type = GemmDataType::f16_f8_weights(0);
       }),
       tovek},
      {"window exhausted", small_gemm([](C& c) {
         c.tile_count = 2;
         // 8 left, 8 right and 4 output F32 blocks total 3 × 65,536 = 0x30000 bytes across two
         // tiles, but each window is only 0x8000 bytes.
         c.data_limit = kBase + 0x8000;
       }),
       "SRAM allocation failed: GEMM resident data exhausts tile 0: 0xb8000 exceeds 0xa8000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(plan_blocked_gemm(c.config), FailsWith(c.message));
  }
}

TEST(BlockedGemm, AcceptsTheLimitsOfEachCheck) {
  using C = BlockedGemmConfig;
  // Each config sits exactly on a limit that the previous case crosses by one step.
  const std::vector<BlockedGemmConfig> accepted = {
      // Product scale -32.
      small_gemm([](C& c) {
        c.inner_block_dimension = 64;
        // −20 + −12 = −32, the lowest accepted product scale.
        c.data_type = GemmDataType::f8_f143(-20, -12);
      }),
      // Product scale 31.
      small_gemm([](C& c) {
        c.inner_block_dimension = 64;
        // 16 + 15 = 31, the highest.
        c.data_type = GemmDataType::f8_f143(16, 15);
      }),
      // Two 12-row shards.
      small_gemm([](C& c) {
        c.rows = 24;
        c.inner_dimension = 64;
        c.columns = 64;
        // 24 rows in 12-row blocks give two full 12-row shards.
        c.row_block_dimension = 12;
      }),
      // 16,384-byte F32 right blocks.
      small_gemm([](C& c) { c.inner_block_dimension = 64; }),
  };
  for (const BlockedGemmConfig& config : accepted) {
    // fmt prints the data type so a failure names the config.
    SCOPED_TRACE(fmt::format("{} rows, {}", config.rows, config.data_type));
    ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
    expect_sound_blocked_gemm(config, plan);
  }
}

TEST(BlockedGemm, RejectsHomeBlocksThatReachTheInterleavedRegionOrTheExchangeWindow) {
  // One operand pair fits below 0x80000, but the packed blocks of a tile grow past it.
  EXPECT_THAT(plan_blocked_gemm(BlockedGemmConfig{.rows = 128,
                                                  .inner_dimension = 512,
                                                  .columns = 128,
                                                  .block_dimension = 64,
                                                  .inner_block_dimension = 32,
                                                  .row_block_dimension = 64,
                                                  .tile_count = 2,
                                                  .data_base = 0x78000,
                                                  .data_limit = kLimit,
                                                  .retain_profile_metadata = true}),
              FailsWith("SRAM allocation failed: GEMM operands do not fit their required TOVEK memory elements"));
  // Staging lands at 0x50000 on every computing tile.
  EXPECT_THAT(plan_blocked_gemm(BlockedGemmConfig{.rows = 128,
                                                  .inner_dimension = 128,
                                                  .columns = 128,
                                                  .block_dimension = 64,
                                                  .inner_block_dimension = 32,
                                                  .row_block_dimension = 64,
                                                  .tile_count = 16,
                                                  .data_base = 0x4c000,
                                                  .data_limit = 0x60000,
                                                  .retain_profile_metadata = true}),
              FailsWith("SRAM allocation failed: GEMM operands do not fit their required TOVEK memory elements"));
  // The same problem with a window clear of both plans.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(BlockedGemmConfig{.rows = 128,
                                                                      .inner_dimension = 128,
                                                                      .columns = 128,
                                                                      .block_dimension = 64,
                                                                      .inner_block_dimension = 32,
                                                                      .row_block_dimension = 64,
                                                                      .tile_count = 16,
                                                                      .data_base = 0x58000,
                                                                      .data_limit = 0x80000,
                                                                      .retain_profile_metadata = true}));
  // This window starts past 0x50000 + 32,768 and ends at 0x80000, the accumulator address seen in
  // the worked schedule.
  EXPECT_THAT(validate_allocations(plan.schedule), IsOk());
}

TEST(BlockedGemm, PlanningIsDeterministic) {
  // 300 / 25 = 12 shards × 4 column blocks = 48 outputs on 20 tiles, plus FP8 expansion, so waves
  // and expansions are both exercised.
  const auto config = BlockedGemmConfig{.rows = 300,
                                        .inner_dimension = 256,
                                        .columns = 256,
                                        .block_dimension = 64,
                                        .inner_block_dimension = 32,
                                        .row_block_dimension = 25,
                                        .tile_count = 20,
                                        .data_base = kBase,
                                        .data_limit = kLimit,
                                        .data_type = GemmDataType::f16_f8_weights(-2),
                                        .retain_profile_metadata = true};
  ZARN_ASSERT_OK_AND_ASSIGN(first, plan_blocked_gemm(config));
  ZARN_ASSERT_OK_AND_ASSIGN(second, plan_blocked_gemm(config));
  // Two runs on one config must agree in every phase, allocation and placement.
  EXPECT_EQ(first.schedule, second.schedule);
  EXPECT_EQ(first.left, second.left);
  EXPECT_EQ(first.right, second.right);
  EXPECT_EQ(first.output, second.output);
  expect_sound_blocked_gemm(config, first);
}

}  // namespace
}  // namespace zarn
