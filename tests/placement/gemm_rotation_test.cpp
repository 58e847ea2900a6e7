// The rotation that puts an appended GEMM's resident blocks on lightly loaded
// tiles: the load model's worked examples, the fast choice against the direct
// one, and the rotation of a plan's tile numbers.
#include "zarn/placement/gemm_rotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <variant>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/memory/memory_policy.h"

namespace zarn {
namespace {

using placement::choose_resident_tile_rotation_in_arenas;
using placement::choose_resident_tile_rotation_with_projection;
using placement::choose_rotation;
using placement::choose_rotation_direct;
using placement::RotationLoads;
using testing::alloc;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

// Builds a block with only tile and shape set; every other field keeps its default, which is all
// the rotation choosers here need.
BlockPlacement block_on(std::uint16_t tile, std::uint16_t rows, std::uint16_t columns) {
  BlockPlacement b;
  b.tile = tile;
  b.rows = rows;
  b.columns = columns;
  return b;
}

// One 128-byte resident sits on tile 0. Rotation 1 shifts the child blocks from tiles 0 and 1 to
// tiles 1 and 2, so neither lands on the loaded tile.
TEST(Placement, appended_gemm_rotation_avoids_resident_tile_pressure) {
  const Schedule parent = schedule_of(4, {}, {resident(1, 0, 0xa0000, 128)});
  const std::vector<BlockPlacement> child{block_on(0, 1, 32), block_on(1, 1, 32)};
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, MemoryPolicy::contiguous(0xa0000, 0xe8000)), 1);
}

TEST(Placement, resident_rotation_uses_static_activity_to_break_load_ties) {
  // No tile holds resident bytes, so every rotation carries the same load. Only the keyed
  // command's static activity separates them, and the test expects it to push the choice from 0 to
  // 1.
  const Schedule parent =
      schedule_of(4, {testing::compute_phase(0, {testing::command(0, 1, {}, testing::key("busy_tile"))})});
  const std::vector<BlockPlacement> child{block_on(0, 1, 32)};
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, MemoryPolicy::contiguous(0xa0000, 0xe8000)), 1);
}

TEST(Placement, transient_pressure_does_not_skew_resident_tile_balance) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xe8000);
  const std::vector<BlockPlacement> child{block_on(0, 1, 32), block_on(1, 1, 32)};
  Schedule parent = schedule_of(4, {testing::exchange_phase()}, {resident(1, 0, 0xa0000, 128)});
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, policy), 1);
  // A large transient on tile 1, live in phases 0 to 2, is added under the tiles that rotation 1
  // uses. The choice stays at 1, so transient bytes are kept out of the resident balance.
  parent.allocations.push(alloc(2, 1, 0xa1000, 0x20000, 0, 2));
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, policy), 1);
}

// The projection terms each steer the choice, and a malformed projection
// falls back to rotation 0 rather than reading past a list.
TEST(Placement, resident_rotation_adds_every_projected_load) {
  const Schedule parent = schedule_of(4);
  const std::vector<BlockPlacement> child{block_on(0, 1, 32)};
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xe8000);
  const std::vector<std::uint64_t> zeros(4, 0);
  const std::vector<std::uint64_t> busy_first_two{100, 100, 0, 0};
  // The busy list marks tiles 0 and 1. Rotation 2 is the smallest shift that moves the single
  // child block on tile 0 to an idle tile. The same result is expected whichever of the two list
  // arguments carries the load.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, child, 2, policy, busy_first_two, zeros, 1), 2);
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, child, 2, policy, zeros, busy_first_two, 1), 2);
  // Projected resident bytes fill tiles 0 to 2, so only rotation 3 reaches the empty tile 3.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(
                parent, child, 2, policy.with_projected_resident_bytes({100, 100, 100, 0}), zeros, zeros, 1),
            3);
  // When the final argument is 0, the same busy list no longer steers the choice and the result is
  // rotation 0.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, child, 2, policy, busy_first_two, zeros, 0), 0);
  // A three-entry list for four tiles is malformed, so the chooser falls back to rotation 0.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, child, 2, policy,
                                                          std::vector<std::uint64_t>{100, 100, 0}, zeros, 1),
            0);
  // Two projected entries for four tiles are malformed too, and they also give rotation 0.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(
                parent, child, 2, policy.with_projected_resident_bytes({100, 100}), busy_first_two, zeros, 1),
            0);
  // Resident bytes outside the resident arenas do not count.
  const Schedule outside = schedule_of(4, {}, {resident(1, 0, 0x60000, 4096)});
  // 0x60000 lies below the arena start of 0xa0000, so this resident adds no load and rotation 0
  // stays best.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(outside, child, 2, policy), 0);
}

// The fast choice touches only the tiles that hold child load; it must pick
// exactly what evaluating every tile for every rotation picks, ties included.
TEST(Placement, fast_rotation_choice_matches_the_direct_form) {
  struct Case {
    std::size_t tiles;
    std::size_t child_tiles;
    std::uint64_t max_load;
    std::uint64_t max_activity;
  };
  const Case cases[] = {
      {1, 1, 10, 3},
      {2, 1, 3, 2},
      {7, 3, 4, 2},
      {16, 16, 3, 1},
      {64, 5, 1000, 50},
      {97, 40, 2, 2},
      {300, 1, 0, 5},
      {1472, 12, 1 << 20, 200},
      {1472, 1472, 8, 3},
      {50, 10, std::uint64_t{1} << 60, 3},
      {40, 4, 10, std::uint64_t{1} << 50},
  };
  // A fixed seed makes every round repeatable, so a mismatch can be reproduced exactly.
  std::mt19937_64 rng(0x5eed1472);
  for (const Case& c : cases) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(::testing::Message() << c.tiles << " tiles, " << c.child_tiles << " child tiles, round " << round);
      RotationLoads loads;
      std::uniform_int_distribution<std::uint64_t> load(0, c.max_load);
      std::uniform_int_distribution<std::uint64_t> activity(0, c.max_activity);
      // Every case has at least one tile, so the range 0..tiles-1 is never empty.
      std::uniform_int_distribution<std::size_t> tile(0, c.tiles - 1);
      for (std::size_t t = 0; t < c.tiles; ++t) {
        loads.base.push_back(load(rng));
        loads.activity.push_back(activity(rng));
      }
      loads.child.assign(c.tiles, 0);
      // Child tiles are drawn with replacement, so repeats overwrite each other and child_tiles is
      // only an upper bound. The +1 makes every drawn child load nonzero, even in the case where
      // max_load is 0.
      for (std::size_t k = 0; k < c.child_tiles; ++k) loads.child[tile(rng)] = load(rng) + 1;
      // The cases cover one tile, all tiles holding child load, and base or activity values up to
      // 2^60 and 2^50. Both forms must agree there as well as on small values.
      EXPECT_EQ(choose_rotation(loads), choose_rotation_direct(loads));
    }
  }
  // Empty loads choose rotation 0.
  EXPECT_EQ(choose_rotation({}), 0);
  // The three lists have lengths 2, 1 and 2. Lists of unequal length also choose rotation 0.
  EXPECT_EQ(choose_rotation({{1, 2}, {1}, {0, 0}}), 0);
}

// A 128-cubed GEMM cut into 64-wide blocks gives several blocks per operand, so a rotation moves
// many tiles, not just one.
BlockedGemmConfig gemm_config(std::uint16_t tiles) {
  return BlockedGemmConfig{.rows = 128,
                           .inner_dimension = 128,
                           .columns = 128,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 64,
                           .tile_count = tiles,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = GemmDataType::f16(),
                           .retain_profile_metadata = true};
}

// Tiles are gathered in a fixed order: blocks, then allocations, then transfer ends and command
// tiles phase by phase. This lets two plans of the same shape be compared entry by entry.
std::vector<std::uint16_t> plan_tiles(const BlockedGemmPlan& plan) {
  std::vector<std::uint16_t> tiles;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *blocks) tiles.push_back(b.tile);
  }
  for (const Allocation& a : plan.schedule.allocations) tiles.push_back(a.tile);
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (const Transfer& t : exchange->transfers) {
        tiles.push_back(t.source_tile);
        tiles.push_back(t.destination_tile);
      }
    } else {
      for (const KernelCommandRef& command : std::get<ComputePhase>(phase).commands) tiles.push_back(command->tile);
    }
  }
  return tiles;
}

TEST(Placement, rotating_a_plan_moves_every_tile_and_rotating_back_restores_it) {
  constexpr std::uint16_t kTiles = 6;
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(gemm_config(kTiles)));
  const BlockedGemmPlan original = plan;
  const std::vector<std::uint16_t> before = plan_tiles(plan);

  // A rotation of 0 must leave the plan exactly as it was.
  ASSERT_THAT(placement::rotate_gemm_plan_tiles(plan, 0), IsOk());
  EXPECT_EQ(plan.schedule, original.schedule);
  EXPECT_EQ(plan.right, original.right);

  ASSERT_THAT(placement::rotate_gemm_plan_tiles(plan, 4), IsOk());
  const std::vector<std::uint16_t> after = plan_tiles(plan);
  ASSERT_EQ(after.size(), before.size());
  // Each tile moves forward by 4 modulo 6, so for example tile 3 becomes 1 and tile 5 becomes 3.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], (before[i] + 4) % kTiles);
  // The rotated plan is a valid schedule in its own right.
  testing::expect_lowers_and_verifies(plan.schedule);

  // 4 + (6 - 4) = 6, which is 0 modulo 6, so the second rotation brings every tile back to where
  // it started.
  ASSERT_THAT(placement::rotate_gemm_plan_tiles(plan, kTiles - 4), IsOk());
  EXPECT_EQ(plan.schedule, original.schedule);
  EXPECT_EQ(plan.left, original.left);
  EXPECT_EQ(plan.right, original.right);
  EXPECT_EQ(plan.output, original.output);

  // peak_sram is keyed by tile, so its keys must rotate too.
  plan.schedule.peak_sram = {{1, 10}, {5, 20}};
  ASSERT_THAT(placement::rotate_gemm_plan_tiles(plan, 2), IsOk());
  // Rotating by 2 over 6 tiles sends key 1 to 3 and key 5 to 7 mod 6 = 1, which gives {1: 20, 3:
  // 10}.
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{1, 20}, {3, 10}}));
}

}  // namespace
}  // namespace zarn
