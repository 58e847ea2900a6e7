// Moving an appended GEMM into a running schedule's free SRAM: the rotation
// fallback, resident blocks kept off ended transients, scratch storage held
// fixed, failed attempts that leave the plan alone, and recorded layers
// replayed through the whole library pipeline.
#include "zarn/placement/gemm_relocation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/placement/gemm_rotation.h"
#include "zarn/placement/resident_placement.h"
#include "zarn/support/diagnostics.h"

namespace zarn {
namespace {

using placement::append_blocked_gemm_with_memory_policy;
using placement::plan_appended_blocked_gemm_with_memory_policy;
using placement::relocate_appended_blocked_gemm;
using testing::alloc;
using testing::expect_lowers_and_verifies;
using testing::FailsWith;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

/// 64 × 64 × 64 FP16, all blocks 64: one left, one right and one output block.
/// Unrotated, tile 0 computes (accumulator at 0x80000, 8192 bytes), the left
/// and output blocks live on tile 1 and the weight block on tile 2.
BlockedGemmConfig single_block(std::uint16_t tiles, std::uint32_t base = 0xa0000, std::uint32_t limit = 0xb0000) {
  return BlockedGemmConfig{.rows = 64,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 64,
                           .tile_count = tiles,
                           .data_base = base,
                           .data_limit = limit,
                           .data_type = GemmDataType::f16()};
}

std::set<std::uint16_t> block_tiles(const BlockedGemmPlan& plan) {
  std::set<std::uint16_t> tiles;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *blocks) tiles.insert(b.tile);
  }
  return tiles;
}

/// Collects the events emitted while it lives.
struct EventLog {
  std::shared_ptr<diagnostics::CollectingSink> sink = std::make_shared<diagnostics::CollectingSink>();
  diagnostics::ScopedSink scope{sink};
  [[nodiscard]] std::vector<diagnostics::Event> named(const std::string& message) const {
    std::vector<diagnostics::Event> out;
    for (const diagnostics::Event& e : sink->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
};

TEST(Placement, appended_gemm_uses_a_feasible_rotation_when_the_preference_is_full) {
  const BlockedGemmConfig config{.rows = 64,
                                 .inner_dimension = 64,
                                 .columns = 64,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 32,
                                 .row_block_dimension = 64,
                                 .tile_count = 2,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xb0000,
                                 .data_type = GemmDataType::f16()};
  Schedule parent = schedule_of(2, {}, {resident(1, 0, 0xa0000, 0x10000)});
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xb0000);
  EventLog log;
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_appended_blocked_gemm_with_memory_policy(parent, config, policy));
  EXPECT_EQ(block_tiles(plan), (std::set<std::uint16_t>{1}));
  EXPECT_TRUE(log.named("rotated GEMM placement to satisfy tile memory").empty());
  ZARN_ASSERT_OK_AND_ASSIGN(appended, append_blocked_gemm_with_memory_policy(parent, config, policy));
  EXPECT_EQ(appended.rotation, 0);
  expect_lowers_and_verifies(parent);
}

// The occupancy transient blocks are placed against holds only what outlives
// the parent's last phase: a transient block may reuse the bytes of a
// transient that has ended, a resident one may not, and neither touches a
// resident allocation.
TEST(Placement, appended_resident_occupancy_excludes_dead_transients) {
  const std::vector<Allocation> held{alloc(1, 2, 0xb0000, 4096, 0, 1), resident(2, 2, 0xc0000, 4096)};
  const Schedule parent = schedule_of(4, {testing::exchange_phase()}, held);
  const TileOccupancy occupied = parent.allocations.occupied_intervals_by_tile(4, 1, kLiveForever, 0xa0000, 0xe8000);
  EXPECT_THAT(occupied[2], ::testing::ElementsAre(OccupiedInterval{0xc0000, 0xc1000}));

  // The resident on tile 2 turns the weight block onto tile 3 (rotation 1),
  // which puts the left and output blocks on tile 2.
  Schedule appended_to = parent;
  ZARN_ASSERT_OK_AND_ASSIGN(appended,
                            append_blocked_gemm_with_memory_policy(appended_to, single_block(4, 0xb0000, 0xc1000),
                                                                   MemoryPolicy::contiguous(0xb0000, 0xc1000)));
  EXPECT_EQ(appended.rotation, 1);
  ASSERT_EQ(appended.left.front().tile, 2);
  EXPECT_EQ(appended.left.front().address, 0xb0000U);  // over the ended transient
  EXPECT_EQ(appended.output.front().address, 0xb2000U);
  ASSERT_EQ(appended.right.front().tile, 3);
  EXPECT_EQ(appended.right.front().address, 0xbf000U);  // high, on a tile without a resident
  expect_lowers_and_verifies(appended_to);

  // Resident blocks on tile 2 stay off both the resident and the ended transient.
  ZARN_ASSERT_OK_AND_ASSIGN(moved, plan_blocked_gemm(single_block(4, 0xb0000, 0xc1000)));
  Schedule tight = parent;
  tight.allocations.push(resident(3, 2, 0xb1000, 0xf000));  // tile 2 is now full apart from the ended transient
  const auto failed = relocate_appended_blocked_gemm(tight, moved, single_block(4, 0xb0000, 0xc1000),
                                                     MemoryPolicy::contiguous(0xb0000, 0xc1000));
  EXPECT_THAT(failed, FailsWith("SRAM allocation failed: cannot place 8192-byte resident GEMM tensor 1 on tile 2: no "
                                "arena can hold a 8192-byte SRAM allocation"));
}

// A resident block lives from phase 0: placed over storage of a transient that
// has ended, it would share bytes with it while it was live.
TEST(Placement, appended_resident_blocks_avoid_bytes_of_ended_transients) {
  std::vector<Allocation> ended;
  for (std::uint16_t tile = 0; tile < 4; ++tile) ended.push_back(alloc(10 + tile, tile, 0xa8000, 0x8000, 0, 1));
  Schedule parent = schedule_of(4, {testing::exchange_phase()}, ended);
  ZARN_ASSERT_OK_AND_ASSIGN(appended, append_blocked_gemm_with_memory_policy(
                                          parent, single_block(4), MemoryPolicy::contiguous(0xa0000, 0xb0000)));
  ASSERT_EQ(appended.right.size(), 1U);
  EXPECT_EQ(appended.right.front().address, 0xa6000U);  // the highest free bytes below the ended transient
  EXPECT_EQ(appended.left.front().address, 0xa0000U);
  EXPECT_EQ(appended.output.front().address, 0xa2000U);
  EXPECT_THAT(parent.validate_allocations(), IsOk());
  expect_lowers_and_verifies(parent);
}

TEST(Placement, appended_gemm_rejects_a_plan_with_another_tile_count) {
  const Schedule parent = schedule_of(4);
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xb0000);
  EXPECT_THAT(plan_appended_blocked_gemm_with_memory_policy(parent, single_block(2), policy),
              FailsWith("invalid configuration: composed schedules have different tile counts"));
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(single_block(8)));
  EXPECT_THAT(relocate_appended_blocked_gemm(parent, plan, single_block(8), policy),
              FailsWith("invalid configuration: composed schedules have different tile counts"));
}

TEST(Placement, appended_gemm_arenas_must_keep_out_of_the_exchange_window) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(single_block(4)));
  MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xb0000);
  policy.transient.push_back(MemoryArena::low(0x40000, 0x50800));
  EXPECT_THAT(relocate_appended_blocked_gemm(schedule_of(4), plan, single_block(4), policy),
              FailsWith("SRAM allocation failed: appended GEMM SRAM arena 0x40000..0x50800 overlaps the exchange "
                        "window"));
}

/// A parent whose tiles in `blocked` hold a resident allocation where the
/// GEMM's accumulator goes, in a policy that lists the interleaved region
/// among its transient arenas.
struct ScratchFixture {
  Schedule parent;
  MemoryPolicy policy;
  explicit ScratchFixture(std::initializer_list<std::uint16_t> blocked) {
    std::vector<Allocation> held;
    for (const std::uint16_t tile : blocked) held.push_back(resident(100 + tile, tile, 0x80000, 0x100));
    parent = schedule_of(4, {testing::exchange_phase()}, held);
    const TovekMemoryRegion resident_regions[] = {TovekMemoryRegion::OrdinaryHigh};
    const TovekMemoryRegion transient_regions[] = {TovekMemoryRegion::Interleaved, TovekMemoryRegion::OrdinaryHigh};
    policy = *MemoryPolicy::tovek(0x68000, 0xe8000, resident_regions, transient_regions);
  }
};

// Accumulators keep their interleaved addresses; a rotation whose accumulator
// tile is taken is skipped, the event names the extra rotation, and the
// transient blocks that land in the interleaved region keep clear of it.
TEST(Placement, appended_gemm_scratch_stays_fixed_and_must_be_free) {
  ScratchFixture fixture({0});
  EventLog log;
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_appended_blocked_gemm_with_memory_policy(
                                      fixture.parent, single_block(4, 0xa0000, 0xe8000), fixture.policy));
  const auto events = log.named("rotated GEMM placement to satisfy tile memory");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].field_text("preferred_rotation"), "0");
  EXPECT_EQ(events[0].field_text("additional_rotation"), "1");
  EXPECT_EQ(plan.left.front().tile, 2);
  EXPECT_EQ(plan.left.front().address, 0x80000U);  // interleaved, but not on the accumulator's tile
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.kind.is_home() && a.tile == 1 && a.live_until != kLiveForever) {
      EXPECT_EQ(a.address, 0x80000U);
    }
  }

  Schedule parent = fixture.parent;
  ASSERT_THAT(append_blocked_gemm_with_memory_policy(parent, single_block(4, 0xa0000, 0xe8000), fixture.policy),
              IsOk());
  expect_lowers_and_verifies(parent);

  ScratchFixture full({0, 1, 2, 3});
  const auto failed =
      plan_appended_blocked_gemm_with_memory_policy(full.parent, single_block(4, 0xa0000, 0xe8000), full.policy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              ::testing::MatchesRegex("SRAM allocation failed: no tile rotation can place appended GEMM: GEMM scratch "
                                      "tensor [0-9]+ at 0x80000..0x82000 on tile 3 is not free after phase 1"));
}

TEST(Placement, failed_relocation_leaves_the_plan_unchanged) {
  ScratchFixture fixture({0});
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(single_block(4, 0xa0000, 0xe8000)));
  const BlockedGemmPlan original = plan;
  ASSERT_FALSE(relocate_appended_blocked_gemm(fixture.parent, plan, single_block(4, 0xa0000, 0xe8000), fixture.policy)
                   .has_value());
  EXPECT_EQ(plan.schedule, original.schedule);
  EXPECT_EQ(plan.left, original.left);
  EXPECT_EQ(plan.right, original.right);
  EXPECT_EQ(plan.output, original.output);

  // A block that cannot be placed fails late, after others were placed.
  Schedule crowded = schedule_of(4, {}, {resident(1, 2, 0xa0000, 0x10000)});
  ASSERT_FALSE(
      relocate_appended_blocked_gemm(crowded, plan, single_block(4), MemoryPolicy::contiguous(0xa0000, 0xb0000))
          .has_value());
  EXPECT_EQ(plan.schedule, original.schedule);
  EXPECT_EQ(plan.right, original.right);
}

// Recording keeps the rotation the GEMM was placed with, not the preference;
// replay uses exactly that rotation and says so when it does not fit.
TEST(Placement, recorded_rotation_is_the_rotation_used_and_replay_uses_only_it) {
  ScratchFixture fixture({0});
  const BlockedGemmConfig config = single_block(4, 0xa0000, 0xe8000);
  ResidentPlacementTemplate layer;
  ZARN_ASSERT_OK_AND_ASSIGN(recording, placement::record_resident_placement(fixture.policy, layer, fixture.parent, 2));
  Schedule recorded = fixture.parent;
  ZARN_ASSERT_OK_AND_ASSIGN(first, append_blocked_gemm_with_memory_policy(recorded, config, recording));
  EXPECT_EQ(first.rotation, 1);
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{1}));
  EXPECT_THAT(recording.finish_resident_placement(), IsOk());

  ZARN_ASSERT_OK_AND_ASSIGN(replaying, fixture.policy.replay_resident_placement_instance(layer, 1, 2));
  ZARN_ASSERT_OK_AND_ASSIGN(second, append_blocked_gemm_with_memory_policy(recorded, config, replaying));
  EXPECT_EQ(second.rotation, 1);
  EXPECT_THAT(replaying.finish_resident_placement(), IsOk());
  expect_lowers_and_verifies(recorded);

  ScratchFixture other({1});
  ZARN_ASSERT_OK_AND_ASSIGN(blocked_replay, other.policy.replay_resident_placement(layer));
  const auto failed = plan_appended_blocked_gemm_with_memory_policy(other.parent, config, blocked_replay);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(),
              ::testing::MatchesRegex("SRAM allocation failed: replayed GEMM rotation 1 cannot place appended GEMM: "
                                      "GEMM scratch tensor [0-9]+ at 0x80000..0x82000 on tile 1 is not free after "
                                      "phase 1"));
}

TEST(Placement, remapping_gemm_tensors_shifts_every_tensor_or_nothing) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(single_block(4)));
  const BlockedGemmPlan original = plan;
  ASSERT_THAT(placement::remap_gemm_tensors(plan, 1000), IsOk());
  for (std::size_t i = 0; i < original.schedule.allocations.size(); ++i) {
    const Allocation& before = original.schedule.allocations[i];
    const Allocation& after = plan.schedule.allocations[i];
    EXPECT_EQ(after.tensor.value, before.tensor.value + 1000);
    if (before.kind.is_home_alias()) {
      EXPECT_EQ(after.kind.source.value, before.kind.source.value + 1000);
    }
  }
  EXPECT_EQ(plan.right.front().tensor.value, original.right.front().tensor.value + 1000);
  const auto commands = testing::commands_of(plan.schedule);
  const auto original_commands = testing::commands_of(original.schedule);
  ASSERT_EQ(commands.size(), original_commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i]->output.value, original_commands[i]->output.value + 1000);
    for (std::size_t k = 0; k < commands[i]->inputs.size(); ++k) {
      EXPECT_EQ(commands[i]->inputs[k].value, original_commands[i]->inputs[k].value + 1000);
    }
  }
  expect_lowers_and_verifies(plan.schedule);

  BlockedGemmPlan overflowing = original;
  EXPECT_THAT(placement::remap_gemm_tensors(overflowing, std::numeric_limits<std::size_t>::max() - 2),
              FailsWith("invalid configuration: GEMM tensor ID overflow"));
  EXPECT_EQ(overflowing.schedule, original.schedule);
}

// A layer of two GEMMs recorded once and replayed twice: every instance uses
// the recorded rotations and the grown schedule passes the whole pipeline.
TEST(Placement, recorded_layer_replays_through_the_pipeline) {
  const BlockedGemmConfig up{.rows = 128,
                             .inner_dimension = 128,
                             .columns = 256,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = 64,
                             .tile_count = 8,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = GemmDataType::f16()};
  BlockedGemmConfig down = up;
  down.inner_dimension = 256;
  down.columns = 128;
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xe8000);
  Schedule schedule = schedule_of(8);
  ResidentPlacementTemplate layer;
  std::vector<std::vector<std::uint16_t>> rotations;
  for (std::size_t instance = 0; instance < 3; ++instance) {
    SCOPED_TRACE(instance);
    const auto session = instance == 0 ? placement::record_resident_placement(policy, layer, schedule, 3)
                                       : policy.replay_resident_placement_instance(layer, instance, 3);
    ASSERT_THAT(session, IsOk());
    std::vector<std::uint16_t> used;
    for (const BlockedGemmConfig& config : {up, down}) {
      ZARN_ASSERT_OK_AND_ASSIGN(appended, append_blocked_gemm_with_memory_policy(schedule, config, *session));
      used.push_back(appended.rotation);
    }
    EXPECT_THAT(session->finish_resident_placement(), IsOk());
    rotations.push_back(used);
  }
  EXPECT_EQ(rotations[0], layer.rotation_signature());
  EXPECT_EQ(rotations[1], rotations[0]);
  EXPECT_EQ(rotations[2], rotations[0]);
  EXPECT_THAT(schedule.validate_allocations(), IsOk());
  expect_lowers_and_verifies(schedule);
}

}  // namespace
}  // namespace zarn
