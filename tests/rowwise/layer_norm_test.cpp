// Affine layer norm: the stand-alone plan, the appended norm (plain and fused
// with a residual add), its parameter owner and staging, and the epsilon
// encoding.
#include "zarn/rowwise/layer_norm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "tests/support/schedule_builders.h"
#include "tests/support/staging_check.h"
#include "zarn/exchange/topology.h"

namespace zarn::rowwise {
namespace {

using testing::FailsWith;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

// 1e-6 × 2^30 ≈ 1073.74, so this epsilon encodes to 1074, the last kernel argument expected below.
constexpr std::uint32_t kEpsilon1e6 = 0x358637BD;  // 1e-6f

// Epsilon travels as the raw bit pattern of a float, so it is built with bit_cast rather than a
// value conversion.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

/// The checks every composed schedule passes: validation, lowering and the
/// verifier through the pipeline, and staging clear of live storage.
void expect_sound(const Schedule& schedule) {
  EXPECT_THAT(testing::run_pipeline(schedule, exchange::Topology::pelm()), IsOk());
  EXPECT_TRUE(testing::staging_avoids_live_storage(schedule));
}

// Both helpers throw on an index out of range or a phase of the other kind, so a wrong schedule
// fails the test instead of reading the wrong phase.
const ComputePhase& compute_at(const Schedule& schedule, std::size_t phase) {
  return std::get<ComputePhase>(schedule.phases.at(phase));
}
const ExchangePhase& exchange_at(const Schedule& schedule, std::size_t phase) {
  return std::get<ExchangePhase>(schedule.phases.at(phase));
}

/// A shard with resident storage of its own in `schedule`.
RowShardPlacement placed_shard(Schedule& schedule, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                               std::uint16_t columns, std::size_t tensor, std::uint32_t address) {
  // Size is rows × columns × 2 FP16 bytes, so a 4 × 16 shard takes 128; pushing the allocation
  // first makes the planner see the shard's bytes as occupied.
  schedule.allocations.push(resident(tensor, tile, address, std::uint32_t{rows} * columns * 2));
  return RowShardPlacement{tile, row_start, rows, columns, TensorId(tensor), address};
}

// The tests below find the affine parameters in the resident arenas and norm outputs in the
// transient ones.
MemoryPolicy policy_of(std::vector<MemoryArena> resident_arenas, std::vector<MemoryArena> transient_arenas) {
  MemoryPolicy policy;
  policy.resident = std::move(resident_arenas);
  policy.transient = std::move(transient_arenas);
  return policy;
}

TEST(Rowwise, EpsilonEncodesAsRoundedFixedPoint) {
  // E = epsilon × 2^30, halves away from zero, saturated; usable when 1 <= E < 2^20.
  struct Case {
    const char* name;
    std::uint32_t bits;
    std::uint32_t encoded;
  };
  // One encoding unit; scaling by a power of two is exact, so 1.5 × 2^-30 is exactly 1.5 units.
  const float two_m30 = std::ldexp(1.0F, -30);
  // 2^-10 is exactly 2^20 units, one past the usable range; infinity and 4.0 = 2^32 units saturate
  // to all ones, while the largest float below 4, 4 − 2^-22, gives 2^32 − 2^8 = 4294967040; NaN
  // and negative values give 0.
  const Case cases[] = {
      {"1e-6", kEpsilon1e6, 1074},
      {"2^-31 is one half: rounds up to 1", bits(std::ldexp(1.0F, -31)), 1},
      {"just below one half", bits(std::nextafter(std::ldexp(1.0F, -31), 0.0F)), 0},
      {"1.5 units", bits(1.5F * two_m30), 2},
      {"2.5 units: away from zero, not to even", bits(2.5F * two_m30), 3},
      {"2^-10 - 2^-31 is 2^20 - 0.5: rounds up", bits(std::ldexp(1.0F, -10) - std::ldexp(1.0F, -31)), 0x100000},
      {"2^20 - 0.5625 units", bits((1048576.0F - 0.5625F) * two_m30), 0xFFFFF},
      {"2^-10", bits(std::ldexp(1.0F, -10)), 0x100000},
      {"zero", bits(0.0F), 0},
      {"negative zero", bits(-0.0F), 0},
      {"negative", bits(-1e-6F), 0},
      {"NaN", bits(std::numeric_limits<float>::quiet_NaN()), 0},
      {"infinity", bits(std::numeric_limits<float>::infinity()), 0xFFFFFFFF},
      {"4 saturates", bits(4.0F), 0xFFFFFFFF},
      {"largest below 4", bits(std::nextafter(4.0F, 0.0F)), 4294967040U},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_layer_norm_epsilon(c.bits), c.encoded);
  }
}

TEST(Rowwise, affine_layer_norm_balances_non_divisible_rows) {
  const AffineLayerNormConfig config{729, 1152, 12, 1472, 0xA0000, 0xE8000, kEpsilon1e6};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_affine_layer_norm_f16(config));
  // Sixty full shards of 12 rows cover 720 rows, and a 61st shard takes the last 9, hence 61
  // shards and a final one starting at row 720.
  ASSERT_EQ(plan.input.size(), 61U);
  ASSERT_EQ(plan.output.size(), 61U);
  EXPECT_EQ(std::accumulate(plan.input.begin(), plan.input.end(), 0,
                            [](int sum, const RowShardPlacement& s) { return sum + s.rows; }),
            729);
  EXPECT_EQ(plan.input.back().rows, 9);
  EXPECT_EQ(plan.input.back().row_start, 720);
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    // Outputs are 8-byte aligned and keep the tile and row count of their input shard.
    EXPECT_EQ(plan.output[i].address % 8, 0U);
    EXPECT_EQ(plan.output[i].tile, i);
    EXPECT_EQ(plan.output[i].rows, plan.input[i].rows);
  }
  // Every input tile carries its shard, so the first tile without load owns
  // the parameters and sends one pair of rows to each of the 61 input tiles.
  ASSERT_EQ(plan.affine.size(), 2U);
  EXPECT_EQ(plan.affine[0].tile, 61);
  // Each parameter row is 1152 × 2 = 2304 bytes, and the second row follows the first directly.
  EXPECT_EQ(plan.affine[1].address, plan.affine[0].address + 2304);
  // Two parameter rows for each of 61 tiles make 122 transfers.
  EXPECT_EQ(exchange_at(plan.schedule, 0).transfers.size(), 122U);
  const ComputePhase& compute = compute_at(plan.schedule, 1);
  EXPECT_EQ(compute.op, OpId(1));
  ASSERT_EQ(compute.commands.size(), 61U);
  // Arguments are rows, columns and the encoded epsilon: 12-row shards first, the 9-row remainder
  // in command 60.
  EXPECT_EQ(compute.commands[0]->arguments, (std::vector<std::uint32_t>{12, 1152, 1074}));
  EXPECT_EQ(compute.commands[60]->arguments, (std::vector<std::uint32_t>{9, 1152, 1074}));
  expect_sound(plan.schedule);
}

TEST(Rowwise, PlannedNormHasTheKernelContract) {
  // Two shards of 16 columns on two tiles. Tile 1 carries the smaller shard,
  // so it owns the parameters and sends both rows to tile 0.
  const AffineLayerNormConfig config{6, 16, 4, 2, 0xA0000, 0xA1000, kEpsilon1e6};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_affine_layer_norm_f16(config));
  // Tile 1's 2-row input takes 2 × 16 × 2 = 64 bytes from 0xA0000, so the 32-byte parameter rows
  // sit at 0xA0040 and 0xA0060.
  const RowShardPlacement expected_affine[] = {{1, 0, 1, 16, TensorId(2), 0xA0040},
                                               {1, 1, 1, 16, TensorId(3), 0xA0060}};
  EXPECT_THAT(plan.affine, ::testing::ElementsAreArray(expected_affine));
  // Outputs start at 0xA0080 on both tiles: past the 128-byte 4-row input on tile 0, and past the
  // 64-byte input plus 64 parameter bytes on tile 1.
  const RowShardPlacement expected_output[] = {{0, 0, 4, 16, TensorId(4), 0xA0080},
                                               {1, 4, 2, 16, TensorId(5), 0xA0080}};
  EXPECT_THAT(plan.output, ::testing::ElementsAreArray(expected_output));
  // Both 32-byte rows go from tile 1 to tile 0, staged back to back at the window start so they
  // stay adjacent there too.
  EXPECT_EQ(exchange_at(plan.schedule, 0).transfers,
            (std::vector<Transfer>{{1, 0, TensorId(2), 32, 0x50000}, {1, 0, TensorId(3), 32, 0x50020}}));
  const KernelCommand& command = *compute_at(plan.schedule, 1).commands[1];
  EXPECT_EQ(command.tile, 1);
  EXPECT_EQ(command.output, TensorId(5));
  // The command names only the input shard and the first parameter row; the second row sits right
  // after it, and allocation 3 marks it as an alias of the first row's home.
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId(1), TensorId(2)}));
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{2, 16, 1074}));
  EXPECT_EQ(*command.specialization,
            (SpecializationKey{"layer_norm_affine_f16", {2, 16}, 6, "normalize", 8, KernelAbi::generic()}));
  EXPECT_EQ(command.metadata,
            (std::map<std::string, std::string>{
                {"label", "affine LayerNorm"}, {"row_start", "4"}, {"rows", "2"}, {"columns", "16"}}));
  // Allocations 0 and 1 are the inputs and 2 and 3 the parameter rows, so index 3 is the second
  // row.
  const Allocation& alias = plan.schedule.allocations[3];
  EXPECT_EQ(alias.kind, AllocationKind::home_alias(TensorId(2)));
  EXPECT_TRUE(alias.is_resident());
  expect_sound(plan.schedule);
}

TEST(Rowwise, PlanRejectsBadConfigurations) {
  const char* const shape =
      "invalid configuration: FP16 affine layer norm requires nonzero dimensions, columns "
      "divisible by 16, tiles, and aligned SRAM";
  struct Case {
    AffineLayerNormConfig config;
    std::string message;
  };
  // In order: zero rows, zero columns, 24 columns, zero rows per shard, zero tiles, an empty SRAM
  // range, an unaligned base; then 9 rows in shards of 4 need 3 tiles; a 128-byte first shard ends
  // at 0xA0080, past 0xA007F; a zero epsilon; and an arena that crosses into the window.
  const Case cases[] = {
      {{0, 16, 4, 2, 0xA0000, 0xA1000, kEpsilon1e6}, shape},
      {{8, 0, 4, 2, 0xA0000, 0xA1000, kEpsilon1e6}, shape},
      {{8, 24, 4, 2, 0xA0000, 0xA1000, kEpsilon1e6}, shape},
      {{8, 16, 0, 2, 0xA0000, 0xA1000, kEpsilon1e6}, shape},
      {{8, 16, 4, 0, 0xA0000, 0xA1000, kEpsilon1e6}, shape},
      {{8, 16, 4, 2, 0xA1000, 0xA1000, kEpsilon1e6}, shape},
      {{8, 16, 4, 2, 0xA0004, 0xA1000, kEpsilon1e6}, shape},
      {{9, 16, 4, 2, 0xA0000, 0xA1000, kEpsilon1e6},
       "invalid configuration: FP16 affine layer norm needs 3 tiles for its row shards but only 2 are available"},
      {{8, 16, 4, 2, 0xA0000, 0xA007F, kEpsilon1e6},
       "SRAM allocation failed: FP16 affine layer norm shard 0 exceeds 0xa007f"},
      {{8, 16, 4, 2, 0xA0000, 0xA1000, 0},
       "invalid configuration: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon"},
      {{2, 16, 1, 2, 0x4FF00, 0x60000, kEpsilon1e6},
       "SRAM allocation failed: SRAM arena 0x4ff00..0x60000 intersects the exchange window 0x50000..0x58000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(plan_affine_layer_norm_f16(c.config), FailsWith(c.message));
  }
}

TEST(Rowwise, affine_layer_norm_selects_a_feasible_parameter_owner) {
  Schedule schedule = schedule_of(2);
  // Both inputs are 1 × 64 × 2 = 128 bytes at 0xB0000, inside the transient arena.
  const RowShardPlacement input[] = {placed_shard(schedule, 0, 0, 1, 64, 0, 0xB0000),
                                     placed_shard(schedule, 1, 1, 1, 64, 1, 0xB0000)};
  // Tile 0: pieces with an empty lifetime carry no load but occupy their
  // bytes, leaving no 256-byte gap. Tile 1: a 640-byte resident block.
  for (std::uint32_t k = 0; k < 4; ++k)
    schedule.allocations.push(testing::alloc(2 + k, 0, 0xC0000 + k * 0x100, 128, 1, 1));
  // Tile 1's 640 bytes end at 0xC0280, leaving 384 bytes before 0xC0400, enough for both rows.
  schedule.allocations.push(resident(6, 1, 0xC0000, 640));
  const MemoryPolicy policy = policy_of({MemoryArena::low(0xC0000, 0xC0400)}, {MemoryArena::low(0xB0000, 0xB1000)});
  ZARN_ASSERT_OK_AND_ASSIGN(
      norm, append_affine_layer_norm_f16_with_memory_policy(schedule, input, {0xB0000, 0xC0400, kEpsilon1e6}, policy));
  // Tile 1 owns the parameters even though it carries load, since tile 0 has no gap for them.
  EXPECT_EQ(norm.affine[0], (RowShardPlacement{1, 0, 1, 64, TensorId(7), 0xC0280}));
  EXPECT_EQ(norm.affine[1], (RowShardPlacement{1, 1, 1, 64, TensorId(8), 0xC0300}));
  // Tile 0's output follows its 128-byte input in the transient arena.
  EXPECT_EQ(norm.output[0].address, 0xB0080U);
  // The two rows are sent to tile 0.
  EXPECT_EQ(exchange_at(schedule, 0).transfers.size(), 2U);
  expect_sound(schedule);
}

TEST(Rowwise, colocated_residual_layer_norm_uses_one_fused_compute_phase) {
  Schedule schedule = schedule_of(1);
  // Residual and right are 8 × 64 × 2 = 1024-byte shards on the same tile.
  const RowShardPlacement residual[] = {placed_shard(schedule, 0, 0, 8, 64, 0, 0xA0000)};
  const RowShardPlacement right[] = {placed_shard(schedule, 0, 0, 8, 64, 1, 0xA1000)};
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xC0000, 0xE8000)}, {MemoryArena::low(0xB0000, 0xC0000)});
  ZARN_ASSERT_OK_AND_ASSIGN(norm, append_add_affine_layer_norm_f16_with_memory_policy(
                                      schedule, residual, right, {0xB0000, 0xE8000, kEpsilon1e6}, policy));
  ASSERT_EQ(norm.output.size(), 1U);
  // The output takes the lowest address of the low transient arena.
  EXPECT_EQ(norm.output[0], (RowShardPlacement{0, 0, 8, 64, TensorId(4), 0xB0000}));
  ASSERT_EQ(schedule.phases.size(), 2U);
  // Both operands and the parameter owner are on the single tile, so the exchange phase carries
  // nothing, yet it is still appended before the compute phase.
  EXPECT_TRUE(exchange_at(schedule, 0).transfers.empty());
  const ComputePhase& compute = compute_at(schedule, 1);
  ASSERT_EQ(compute.commands.size(), 1U);
  const KernelCommand& command = *compute.commands[0];
  EXPECT_EQ(command.specialization->operation, "add_layer_norm_affine_f16");
  EXPECT_EQ(command.specialization->role, "add-and-normalize");
  // Inputs are the residual, the right operand and the first parameter allocation.
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId(0), TensorId(1), TensorId(2)}));
  EXPECT_EQ(command.metadata.at("label"), "fused residual add and LayerNorm");
  const Allocation& first = schedule.allocations[2];
  const Allocation& second = schedule.allocations[3];
  // The high resident arena fills from its top: one 256-byte home for both 128-byte rows ends at
  // 0xE8000, and the second row is an alias of that home 128 bytes in, at 0xE7F80.
  EXPECT_EQ(first, (Allocation{TensorId(2), 0, 0xE7F00, 256, 0, kLiveForever, AllocationKind::home()}));
  EXPECT_EQ(second,
            (Allocation{TensorId(3), 0, 0xE7F80, 128, 0, kLiveForever, AllocationKind::home_alias(TensorId(2))}));
  expect_sound(schedule);
}

TEST(Rowwise, FusedNormRequiresColocatedMatchingShards) {
  Schedule base = schedule_of(2);
  const RowShardPlacement residual[] = {placed_shard(base, 0, 0, 4, 16, 0, 0xA0000),
                                        placed_shard(base, 1, 4, 4, 16, 1, 0xA0000)};
  // The same tiles and rows as the residual, listed in reverse order.
  const RowShardPlacement right_ok[] = {placed_shard(base, 1, 4, 4, 16, 2, 0xA1000),
                                        placed_shard(base, 0, 0, 4, 16, 3, 0xA1000)};
  // Claims rows 4..8 on tile 0, where the residual holds rows 0..4 only.
  const RowShardPlacement right_moved[] = {right_ok[1], {0, 4, 4, 16, TensorId(2), 0xA1000}};
  // Rows 4..8 on the right tile, but with twice the columns.
  const RowShardPlacement right_wider[] = {right_ok[1], {1, 4, 4, 32, TensorId(2), 0xA1000}};
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xC0000, 0xC1000)}, {MemoryArena::low(0xB0000, 0xB1000)});
  const AppendAffineLayerNormConfig config{0xB0000, 0xC1000, kEpsilon1e6};
  const char* const message = "invalid configuration: fused residual LayerNorm requires matching colocated row shards";
  struct Case {
    const char* name;
    std::span<const RowShardPlacement> residual;
    std::span<const RowShardPlacement> right;
  };
  const Case cases[] = {{"empty", {}, {}},
                        {"lengths differ", residual, std::span(right_ok).first(1)},
                        {"right on another tile", residual, right_moved},
                        {"columns differ", residual, right_wider}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so each refusal is checked against base alone.
    Schedule schedule = base;
    EXPECT_THAT(append_add_affine_layer_norm_f16_with_memory_policy(schedule, c.residual, c.right, config, policy),
                FailsWith(message));
    EXPECT_EQ(schedule, base);
  }
  // Pairs are found by tile and rows, whatever the order of the right list.
  Schedule schedule = base;
  ZARN_ASSERT_OK_AND_ASSIGN(
      norm, append_add_affine_layer_norm_f16_with_memory_policy(schedule, residual, right_ok, config, policy));
  // Command 1 serves residual shard 1 on tile 1; its right operand is tensor 2, the first entry of
  // right_ok.
  EXPECT_EQ(compute_at(schedule, 1).commands[1]->inputs[1], TensorId(2));
  expect_sound(schedule);
}

TEST(Rowwise, appended_norm_reuses_storage_after_tensor_lifetime_ends) {
  Schedule schedule = schedule_of(1, {testing::exchange_phase()}, {resident(0, 0, 0xA0000, 128)});
  const TensorId ended[] = {TensorId(0)};
  ASSERT_THAT(end_tensor_lifetimes(schedule, ended), IsOk());
  const RowShardPlacement input[] = {placed_shard(schedule, 0, 0, 4, 16, 1, 0xB0000)};
  // The 192-byte range 0xA0000..0xA00C0 holds the 128-byte output and two 32-byte parameter rows
  // only because the output reuses tensor 0's bytes.
  ZARN_ASSERT_OK_AND_ASSIGN(norm, append_affine_layer_norm_f16(schedule, input, {0xA0000, 0xA00C0, kEpsilon1e6}));
  // The parameters are resident, so they keep clear of tensor 0, which was
  // live in phase 0; the output, live from phase 2, takes tensor 0's bytes.
  EXPECT_EQ(norm.affine[0].address, 0xA0080U);
  EXPECT_EQ(norm.affine[1].address, 0xA00A0U);
  EXPECT_EQ(norm.output[0].address, 0xA0000U);
  expect_sound(schedule);
}

TEST(Rowwise, AppendedNormRejectsBadShardsPoliciesAndEpsilonsUnchanged) {
  Schedule base = schedule_of(2);
  const RowShardPlacement good = placed_shard(base, 0, 0, 4, 16, 0, 0xB0000);
  const AppendAffineLayerNormConfig config{0xA0000, 0xA1000, kEpsilon1e6};
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xA0000, 0xA1000)}, {MemoryArena::low(0xA0000, 0xA1000)});
  const char* const incompatible =
      "invalid configuration: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
  // Only the epsilon changes; the bounds stay 0xA0000..0xA1000.
  auto with_epsilon = [&](float e) { return AppendAffineLayerNormConfig{0xA0000, 0xA1000, bits(e)}; };
  auto shard = [&](std::uint16_t tile, std::uint16_t rows, std::uint16_t columns, std::uint32_t address) {
    // Pairs the good shard on tile 0, rows 0..4, with a second shard at row 4 whose tile, rows,
    // columns or address each case spoils.
    return std::vector<RowShardPlacement>{good, {tile, 4, rows, columns, TensorId(0), address}};
  };
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> input;
    AppendAffineLayerNormConfig config;
    MemoryPolicy policy;
    std::string message;
  };
  // The epsilon cases break 1 ≤ E < 2^20: 2^-10 encodes to 2^20, and 2^-32 is a quarter unit,
  // which rounds to 0. The parameters need 2 × 16 × 2 = 64 bytes against a 32-byte resident arena,
  // and the output 4 × 16 × 2 = 128 bytes against a 64-byte transient arena.
  const Case cases[] = {
      {"no shards", {}, config, policy, incompatible},
      {"zero epsilon", {good}, with_epsilon(0.0F), policy, incompatible},
      {"negative epsilon", {good}, with_epsilon(-1e-6F), policy, incompatible},
      {"NaN epsilon", {good}, with_epsilon(std::numeric_limits<float>::quiet_NaN()), policy, incompatible},
      {"infinite epsilon", {good}, with_epsilon(std::numeric_limits<float>::infinity()), policy, incompatible},
      {"epsilon 2^-10", {good}, with_epsilon(std::ldexp(1.0F, -10)), policy, incompatible},
      {"epsilon below 2^-31", {good}, with_epsilon(std::ldexp(1.0F, -32)), policy, incompatible},
      {"tile outside", shard(2, 4, 16, 0xB0000), config, policy, incompatible},
      {"unaligned shard", shard(1, 4, 16, 0xB0004), config, policy, incompatible},
      {"columns differ", shard(1, 4, 32, 0xB0000), config, policy, incompatible},
      {"zero rows", shard(1, 0, 16, 0xB0000), config, policy, incompatible},
      {"columns not a multiple of 16", {{0, 0, 4, 24, TensorId(0), 0xB0000}}, config, policy, incompatible},
      {"unaligned base", {good}, {0xA0004, 0xA1000, kEpsilon1e6}, policy, incompatible},
      {"empty bounds", {good}, {0xA1000, 0xA1000, kEpsilon1e6}, policy, incompatible},
      {"invalid policy",
       {good},
       config,
       policy_of({}, {MemoryArena::low(0xA0000, 0xA1000)}),
       "SRAM allocation failed: invalid tile-memory policy"},
      {"resident arena in the window",
       {good},
       config,
       policy_of({MemoryArena::high(0x57000, 0x60000)}, {MemoryArena::low(0xA0000, 0xA1000)}),
       "SRAM allocation failed: SRAM arena 0x57000..0x60000 intersects the exchange window 0x50000..0x58000"},
      {"transient arena in the window",
       {good},
       config,
       policy_of({MemoryArena::high(0xA0000, 0xA1000)}, {MemoryArena::low(0x40000, 0x50008)}),
       "SRAM allocation failed: SRAM arena 0x40000..0x50008 intersects the exchange window 0x50000..0x58000"},
      {"no room for the parameters",
       {good},
       config,
       policy_of({MemoryArena::high(0xA0000, 0xA0020)}, {MemoryArena::low(0xA1000, 0xA2000)}),
       "SRAM allocation failed: no tile can hold the 64-byte affine LayerNorm parameters"},
      {"no room for an output",
       {good},
       config,
       policy_of({MemoryArena::high(0xA0000, 0xA1000)}, {MemoryArena::low(0xA1000, 0xA1040)}),
       "SRAM allocation failed: cannot place 128-byte LayerNorm output on tile 0 for rows 0..4 at phase 1 (0 "
       "occupied bytes across 0 ranges): SRAM allocation failed: no arena can hold a 128-byte SRAM allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = base;
    EXPECT_THAT(append_affine_layer_norm_f16_with_memory_policy(schedule, c.input, c.config, c.policy),
                FailsWith(c.message));
    // Every refusal leaves the copied schedule equal to base.
    EXPECT_EQ(schedule, base);
  }
}

TEST(Rowwise, ParametersAreSentOncePerTileAndMustFitTheWindow) {
  // Inputs outside the resident arena give every tile a load of 0, so tile 0,
  // the lowest input tile, owns the parameters. Tile 1 holds two shards and
  // receives the parameters once.
  Schedule schedule = schedule_of(3);
  // Tile 1 holds rows 1 and 2 as two shards; tile 2 holds none.
  const RowShardPlacement input[] = {placed_shard(schedule, 0, 0, 1, 16, 0, 0x90000),
                                     placed_shard(schedule, 1, 1, 1, 16, 1, 0x90000),
                                     placed_shard(schedule, 1, 2, 1, 16, 2, 0x90100)};
  const MemoryPolicy policy = policy_of({MemoryArena::high(0xA0000, 0xA1000)}, {MemoryArena::low(0xB0000, 0xB1000)});
  ZARN_ASSERT_OK_AND_ASSIGN(
      norm, append_affine_layer_norm_f16_with_memory_policy(schedule, input, {0xA0000, 0xB1000, kEpsilon1e6}, policy));
  EXPECT_EQ(norm.affine[0].tile, 0);
  // Tile 0 sends each 32-byte parameter row once to tile 1, staged back to back; tile 2 gets
  // nothing.
  EXPECT_EQ(exchange_at(schedule, 0).transfers,
            (std::vector<Transfer>{{0, 1, TensorId(3), 32, 0x50000}, {0, 1, TensorId(4), 32, 0x50020}}));
  // One command per input shard, so tile 1 runs two.
  EXPECT_EQ(compute_at(schedule, 1).commands.size(), 3U);
  expect_sound(schedule);

  // 8208 columns: both rows take 32832 bytes, more than the window holds.
  // Colocated with the owner they need no staging; elsewhere they fail.
  Schedule wide = schedule_of(2);
  // 8208 × 2 = 16416 bytes per row, 32832 for both, 64 more than the 32768-byte window.
  const RowShardPlacement one_tile[] = {placed_shard(wide, 0, 0, 1, 8208, 0, 0x90000)};
  const RowShardPlacement two_tiles[] = {one_tile[0], placed_shard(wide, 1, 1, 1, 8208, 1, 0x90000)};
  const MemoryPolicy roomy = policy_of({MemoryArena::high(0xA0000, 0xC0000)}, {MemoryArena::low(0xC0000, 0xE0000)});
  const AppendAffineLayerNormConfig config{0xA0000, 0xE0000, kEpsilon1e6};
  const Schedule before = wide;
  EXPECT_THAT(append_affine_layer_norm_f16_with_memory_policy(wide, two_tiles, config, roomy),
              FailsWith("SRAM allocation failed: 32832-byte affine LayerNorm parameters for tile 1 do not fit the "
                        "32768-byte exchange window"));
  // The failed call left wide unchanged, so the same schedule can still take the one-tile norm.
  EXPECT_EQ(wide, before);
  // With only tile 0, the owner is also the only user, and no parameters are staged.
  EXPECT_THAT(append_affine_layer_norm_f16_with_memory_policy(wide, one_tile, config, roomy), IsOk());
  expect_sound(wide);
}

TEST(Rowwise, NormRefusesToStageOverLiveStorage) {
  // Tile 1 holds storage in its exchange window that outlives the norm's
  // phases; staging the parameters there would overwrite it unseen.
  Schedule schedule = schedule_of(2);
  const RowShardPlacement input[] = {placed_shard(schedule, 0, 0, 1, 16, 0, 0xB0000),
                                     placed_shard(schedule, 1, 1, 1, 16, 1, 0xB0000)};
  // These 16 bytes at 0x50010 lie inside 0x50000..0x50040, the 64 bytes that the two 32-byte
  // parameter rows would take in tile 1's window.
  schedule.allocations.push(resident(2, 1, 0x50010, 16));
  const Schedule before = schedule;
  EXPECT_THAT(append_affine_layer_norm_f16(schedule, input, {0xA0000, 0xA1000, kEpsilon1e6}),
              FailsWith("SRAM allocation failed: exchange staging 0x50000..0x50040 on tile 1 overlaps storage live "
                        "at phases 0..2"));
  EXPECT_EQ(schedule, before);
}

}  // namespace
}  // namespace zarn::rowwise
