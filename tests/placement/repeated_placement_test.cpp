// Optimising a recorded layer's resident placement over its repetitions: the
// transient profile and slack queries, the local search and the global
// rotation on their worked examples, and callers that see an overcommitted tile.
#include "zarn/placement/repeated_placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/placement/gemm_relocation.h"
#include "zarn/placement/gemm_rotation.h"
#include "zarn/placement/resident_placement.h"
#include "zarn/support/diagnostics.h"

namespace zarn {
namespace {

using placement::optimize_repeated_resident_global_rotation;
using placement::optimize_repeated_resident_global_rotation_with_transients;
using placement::optimize_repeated_resident_placement;
using testing::alloc;
using testing::FailsWith;
using testing::HasValue;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

using Slack = std::vector<std::int64_t>;
using Bytes = std::vector<std::uint64_t>;

// Builds a decision with a default key, the given rotation, and its per-tile recorded bytes held
// in a shared, immutable vector.
ResidentPlacementDecision decision(Bytes bytes, std::uint16_t rotation = 0) {
  return ResidentPlacementDecision{ResidentPlacementKey{}, rotation,
                                   std::make_shared<const std::vector<std::uint64_t>>(std::move(bytes))};
}

// Builds a template by replacing its placement and owner decisions wholesale, so each test states
// its whole recorded layer in a single call.
ResidentPlacementTemplate template_of(std::vector<ResidentPlacementDecision> decisions,
                                      std::vector<ResidentOwnerDecision> owners = {}) {
  ResidentPlacementTemplate t;
  t.replace_decisions(std::move(decisions));
  t.replace_owner_decisions(std::move(owners));
  return t;
}

// On an error result it prints the error message and fails. Otherwise it compares the per-tile
// slack exactly, element by element.
MATCHER_P(SlackIs, expected, "has the slack " + ::testing::PrintToString(expected)) {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  *result_listener << "slack " << ::testing::PrintToString(arg->by_tile);
  return arg->by_tile == expected;
}

// On tile 0 the resident of 100 bytes is excluded, and the 80-byte transient (phases 1 to 4)
// overlaps the 120-byte one from phase 3 on. That gives a peak of 200. On tile 1 the only entry is
// the 64-byte transient.
TEST(Placement, transient_profile_measures_peak_owned_storage_per_tile) {
  const Schedule schedule = schedule_of(2, std::vector<Phase>(6, testing::compute_phase(0)),
                                        {resident(1, 0, 0xA0000, 100), alloc(2, 0, 0xA0100, 80, 1, 4),
                                         alloc(3, 0, 0xA0200, 120, 3, kLiveForever), alloc(4, 1, 0xA0300, 64, 2, 3)});
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  // An arena of 0xA0200..0xA0240 holds 64 bytes. The 120-byte allocation at 0xA0200 counts only
  // the 64 bytes inside it, and tile 1's allocation at 0xA0300 falls outside, so it counts 0.
  EXPECT_THAT(placement::transient_peak_bytes_by_tile(policy, schedule, {1, 5}), HasValue(Bytes{200, 64}));
  // Bytes outside the transient arenas do not count.
  EXPECT_THAT(placement::transient_peak_bytes_by_tile(MemoryPolicy::contiguous(0xA0200, 0xA0240), schedule, {1, 5}),
              HasValue(Bytes{64, 0}));
  // An empty range such as 3..3 and a range past the six phases are both rejected.
  EXPECT_THAT(placement::transient_peak_bytes_by_tile(policy, schedule, {3, 3}),
              FailsWith("SRAM allocation failed: invalid transient-profile phase range 3..3 for 6 phases"));
  EXPECT_THAT(placement::transient_peak_bytes_by_tile(policy, schedule, {1, 7}),
              FailsWith("SRAM allocation failed: invalid transient-profile phase range 1..7 for 6 phases"));
}

// The capacity is 4096. The expected slack matches allocation 0 counted once and allocations 1
// onward counted three times. Tile 0 gives 4096 - 100 - 3*40 - 10 = 3866, and tile 1 gives 4096 -
// 3*20 - 30 = 4006.
TEST(Placement, repeated_resident_capacity_accounts_for_baseline_and_replicas) {
  const Schedule schedule =
      schedule_of(2, {}, {resident(1, 0, 0xA0000, 100), resident(2, 0, 0xA0100, 40), resident(3, 1, 0xA0000, 20)});
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xA0000, 0xA1000);
  const Bytes headroom{10, 30};
  EXPECT_THAT(placement::repeated_resident_slack_by_tile(policy, schedule, 1, 3, headroom), SlackIs(Slack{3866, 4006}));
  // The rejected queries are: a start past the three allocations, zero repetitions, and a
  // one-entry headroom for two tiles.
  for (const auto& [start, repetitions, entries] : {std::tuple{4, 3, 2}, {1, 0, 2}, {1, 3, 1}}) {
    EXPECT_THAT(placement::repeated_resident_slack_by_tile(policy, schedule, static_cast<std::size_t>(start),
                                                           static_cast<std::size_t>(repetitions),
                                                           Bytes(static_cast<std::size_t>(entries), 0)),
                FailsWith("SRAM allocation failed: invalid repeated resident-capacity query"));
  }
}

// The single owner's 100 bytes land on tiles 1 and 3 across the two repetitions instead of twice
// on tile 1. The zero-byte decision adds nothing.
TEST(Placement, repeated_resident_optimizer_projects_distributed_owners) {
  const ResidentPlacementTemplate layer =
      template_of({decision({0, 0, 0, 0})}, {{ResidentOwnerKey::affine_layer_norm(100), 1}});
  const Schedule probe = schedule_of(4, {}, {resident(1, 1, 0, 100)});
  EXPECT_THAT(optimize_repeated_resident_placement(MemoryPolicy::contiguous(0, 1000), layer, probe, 0, 2, Bytes(4, 0)),
              SlackIs(Slack{1000, 900, 1000, 900}));
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{0, 1}));
}

// Two owners with the same key, over two repetitions, make four 100-byte placements. A slack of
// 900 on every tile means one placement per tile.
TEST(Placement, repeated_resident_optimizer_separates_owner_sequences) {
  const ResidentOwnerKey key = ResidentOwnerKey::affine_layer_norm(100);
  const ResidentPlacementTemplate layer = template_of({decision({0, 0, 0, 0})}, {{key, 1}, {key, 1}});
  const Schedule probe = schedule_of(4, {}, {resident(1, 1, 0, 100), resident(2, 1, 100, 100)});
  EXPECT_THAT(optimize_repeated_resident_placement(MemoryPolicy::contiguous(0, 1000), layer, probe, 0, 2, Bytes(4, 0)),
              SlackIs(Slack{900, 900, 900, 900}));
  const std::vector<ResidentOwnerDecision> owners = layer.owner_decisions();
  EXPECT_NE(owners[0].tile, owners[1].tile);
}

// A 1 x 100 FP16 weight block is 200 bytes. Both calls on the same recording session are expected
// to choose the same rotation, which stacks the two weights on one tile.
TEST(Placement, repeated_resident_optimizer_coordinates_recorded_operations) {
  const BlockedGemmConfig config{.rows = 64,
                                 .inner_dimension = 64,
                                 .columns = 64,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 64,
                                 .tile_count = 4,
                                 .data_base = 0xA0000,
                                 .data_limit = 0xB0000,
                                 .data_type = GemmDataType::f16()};
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  const Schedule parent = schedule_of(4);
  BlockPlacement weights;
  weights.rows = 1;
  weights.columns = 100;  // 200 bytes on planned tile 0
  ResidentPlacementTemplate layer;
  ZARN_ASSERT_OK_AND_ASSIGN(recording, placement::record_resident_placement(policy, layer, parent, 2));
  ZARN_ASSERT_OK_AND_ASSIGN(first, placement::resident_tile_rotation(parent, config, {&weights, 1}, recording));
  ZARN_ASSERT_OK_AND_ASSIGN(second, placement::resident_tile_rotation(parent, config, {&weights, 1}, recording));
  EXPECT_EQ(first, second);

  Schedule probe = parent;
  // The probe holds what the recording placed: both 200-byte weights on the chosen tile.
  probe.allocations.push(resident(1, first, 0xAFF00, 200));
  probe.allocations.push(resident(2, second, 0xAFE00, 200));
  ZARN_ASSERT_OK_AND_ASSIGN(slack, optimize_repeated_resident_placement(policy, layer, probe, 0, 2, Bytes(4, 0)));
  // After optimisation the decisions use rotations 1 and 0. Over two repetitions, tiles 1 and 0
  // each carry 2 * 200 = 400 bytes, which is 65536 - 65136.
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{1, 0}));
  EXPECT_EQ(slack.by_tile, (Slack{65136, 65136, 65536, 65536}));
  EXPECT_TRUE(slack.fits());
}

// The capacity is 1000, and one 200-byte decision sits on tile 0. The event reports a packing
// headroom of 200, equal to that one object, and a resident packing limit of 800.
TEST(Placement, global_role_rotation_keeps_one_resident_object_of_packing_slack) {
  const ResidentPlacementTemplate layer = template_of({decision({200, 0})});
  const Schedule probe = schedule_of(2, {}, {resident(1, 0, 0, 200)});
  auto sink = std::make_shared<diagnostics::CollectingSink>();
  const diagnostics::ScopedSink scope(sink);
  EXPECT_THAT(optimize_repeated_resident_global_rotation(MemoryPolicy::contiguous(0, 1000), layer, probe, 0, 1,
                                                         Bytes{800, 0}, Bytes{0, 900}),
              SlackIs(Slack{-700, 800}));
  // The selected offset 1 moves the 200 bytes to tile 1, whose slack becomes 1000 - 200 = 800.
  // Tile 0 reports a combined maximum of 1700, which is 700 over capacity.
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{1}));
  const std::vector<diagnostics::Event> events = sink->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target, "zarn_compiler::placement");
  EXPECT_EQ(events[0].message, "selected repeated resident global rotation");
  // The rendered string fixes the target, level, field names and field order all at once, so
  // changing any of them fails this check.
  EXPECT_EQ(events[0].to_string(),
            "zarn_compiler::placement info selected repeated resident global rotation capacity=1000 "
            "packing_headroom=200 resident_packing_limit=800 packing_feasible_offsets=1 resident_feasible_offsets=2 "
            "selected_offset=1 selected_working_maximum=800 selected_combined_maximum=1700");
}

// The capacity test goes before load, and the slack it returns shows the
// caller an overcommitted tile instead of a success to trust.
TEST(Placement, global_role_rotation_preserves_resident_feasibility) {
  // Keeping the 800-byte decision on tile 0 leaves that tile exactly full, 1000 - 800 - 200 = 0.
  // Tile 1 then carries 300 + 900, which is 200 over.
  const ResidentPlacementTemplate layer = template_of({decision({800, 0})});
  const Schedule probe = schedule_of(2, {}, {resident(1, 0, 0, 800)});
  const auto slack = optimize_repeated_resident_global_rotation(MemoryPolicy::contiguous(0, 1000), layer, probe, 0, 1,
                                                                Bytes{200, 300}, Bytes{0, 900});
  EXPECT_THAT(slack, SlackIs(Slack{0, -200}));
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{0}));
  ASSERT_TRUE(slack.has_value());
  EXPECT_FALSE(slack->fits());
  // minimum() reports the most negative tile slack, here tile 1's -200, and require_fit turns it
  // into an error that names that tile.
  EXPECT_EQ(slack->minimum(), -200);
  EXPECT_THAT(slack->require_fit(),
              FailsWith("SRAM allocation failed: repeated resident placement overcommits tile 1 by 200 bytes"));
}

// Tile 0 carries two 900-byte transient entries. A slack of 1000 - 100 - 900 = 0 means the two are
// counted once, as storage that can be reused, rather than summed.
TEST(Placement, global_role_rotation_reuses_fixed_and_repeated_transient_lifetimes) {
  const ResidentPlacementTemplate layer = template_of({decision({100, 0})});
  const Schedule probe = schedule_of(2, {}, {resident(1, 0, 0, 100)});
  EXPECT_THAT(optimize_repeated_resident_global_rotation_with_transients(MemoryPolicy::contiguous(0, 1000), layer,
                                                                         probe, 0, 1, Bytes{0, 0}, Bytes{900, 0},
                                                                         Bytes{900, 0}, Bytes{0, 0}),
              SlackIs(Slack{0, 1000}));
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{0}));
}

// A caller of the local search sees the overcommitted tile as well.
TEST(Placement, local_search_reports_overcommitted_tiles_to_its_caller) {
  // Both repetitions of the 600-byte decision stay on tile 0, giving 1200 bytes against 1000. The
  // result still returns the slack, and require_fit reports the 200-byte overcommit.
  const ResidentPlacementTemplate layer = template_of({decision({600, 0})});
  const Schedule probe = schedule_of(2, {}, {resident(1, 0, 0, 600)});
  const auto slack =
      optimize_repeated_resident_placement(MemoryPolicy::contiguous(0, 1000), layer, probe, 0, 2, Bytes(2, 0));
  EXPECT_THAT(slack, SlackIs(Slack{-200, 1000}));
  ASSERT_TRUE(slack.has_value());
  EXPECT_THAT(slack->require_fit(),
              FailsWith("SRAM allocation failed: repeated resident placement overcommits tile 0 by 200 bytes"));
}

// Moves are scored only on the tiles they touch unless the loads are large
// enough to risk overflow, where every tile is rescanned; both must choose the
// same rotations and owner tiles, so a fault in either scoring shows here.
TEST(Placement, local_search_chooses_the_same_moves_at_any_load_magnitude) {
  const ResidentOwnerKey key = ResidentOwnerKey::affine_layer_norm(100);
  const Schedule probe = schedule_of(5, {}, {resident(1, 0, 0, 400), resident(2, 1, 0, 200), resident(3, 2, 0, 100)});
  std::vector<std::uint16_t> signatures[2];
  std::vector<std::uint16_t> owner_tiles[2];
  // The large offset is added to every tile's headroom alike, so the differences between tiles,
  // and so the best moves, do not change.
  const std::uint64_t offsets[2] = {0, std::uint64_t{1} << 58};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const ResidentPlacementTemplate layer =
        template_of({decision({300, 0, 100, 0, 0}), decision({0, 200, 0, 0, 0})}, {{key, 0}});
    Bytes headroom{0, 50, 0, 10, 70};
    for (std::uint64_t& h : headroom) h += offsets[run];
    ASSERT_THAT(optimize_repeated_resident_placement(MemoryPolicy::contiguous(0, 1000), layer, probe, 0, 3, headroom),
                IsOk());
    signatures[run] = layer.rotation_signature();
    for (const ResidentOwnerDecision& o : layer.owner_decisions()) owner_tiles[run].push_back(o.tile);
  }
  EXPECT_EQ(signatures[0], signatures[1]);
  EXPECT_EQ(owner_tiles[0], owner_tiles[1]);
  // The search must actually move something; otherwise the two runs would agree trivially.
  EXPECT_NE(signatures[0], (std::vector<std::uint16_t>{0, 0}));
}

// The two incomplete templates are: no placement decisions at all, and a decision with one byte
// entry for a two-tile probe.
TEST(Placement, repeated_placement_optimizers_reject_incomplete_templates_unchanged) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0, 1000);
  const Schedule probe = schedule_of(2, {}, {resident(1, 0, 0, 100)});
  const ResidentOwnerDecision owner{ResidentOwnerKey::affine_layer_norm(100), 1};
  const std::vector<ResidentPlacementTemplate> templates{template_of({}, {owner}),
                                                         template_of({decision({100})}, {owner})};
  for (const ResidentPlacementTemplate& layer : templates) {
    const std::vector<std::uint16_t> before = layer.rotation_signature();
    EXPECT_THAT(
        optimize_repeated_resident_placement(policy, layer, probe, 0, 1, Bytes(2, 0)),
        FailsWith("SRAM allocation failed: repeated resident-placement optimization has no complete decisions"));
    EXPECT_THAT(optimize_repeated_resident_global_rotation(policy, layer, probe, 0, 1, Bytes(2, 0), Bytes(2, 0)),
                FailsWith("SRAM allocation failed: global-rotation optimization has no complete placement decisions"));
    // A rejected template keeps the rotations it came in with.
    EXPECT_EQ(layer.rotation_signature(), before);
  }
  // The probe must hold what the decisions say the recorded instance placed.
  const ResidentPlacementTemplate layer = template_of({decision({100, 0})});
  // An empty probe cannot hold the 100 bytes the decision records.
  EXPECT_THAT(optimize_repeated_resident_placement(policy, layer, schedule_of(2), 0, 1, Bytes(2, 0)),
              FailsWith("SRAM allocation failed: recorded resident-placement bytes exceed probe resident storage"));
  EXPECT_THAT(optimize_repeated_resident_global_rotation(policy, layer, schedule_of(2), 0, 1, Bytes(2, 0), Bytes(2, 0)),
              FailsWith("SRAM allocation failed: recorded resident-placement bytes exceed probe resident storage"));
  // A start of 2 with one repetition is rejected as an invalid range.
  EXPECT_THAT(optimize_repeated_resident_placement(policy, layer, probe, 2, 1, Bytes(2, 0)),
              FailsWith("SRAM allocation failed: invalid repeated resident-placement optimization"));
  // Zero repetitions are rejected by the global rotation.
  EXPECT_THAT(optimize_repeated_resident_global_rotation(policy, layer, probe, 0, 0, Bytes(2, 0), Bytes(2, 0)),
              FailsWith("SRAM allocation failed: invalid repeated resident global-rotation optimization"));
}

/// The most resident bytes any tile of `s` holds.
std::uint64_t peak_resident_bytes(const Schedule& s) {
  // Only home allocations live from phase 0 for ever count here, so transients never raise the
  // peak.
  std::vector<std::uint64_t> bytes(s.tile_count, 0);
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home() && a.live_from == 0 && a.live_until == kLiveForever) bytes[a.tile] += a.size;
  }
  return *std::max_element(bytes.begin(), bytes.end());
}

// The whole life of a repeated layer: two identical GEMMs recorded into a
// probe with fixed tiles stack their weights on the same tiles; the local
// search moves one of them, and every instance replayed from the rewritten
// template keeps the weights apart and passes the pipeline.
TEST(Placement, optimised_template_replays_every_instance_through_the_pipeline) {
  // A 64 x 64 x 128 GEMM with 64-wide blocks has two 64 x 64 FP16 weight blocks of 8192 bytes
  // each. Fixed resident tile assignment makes both recorded GEMMs choose the same tiles.
  constexpr std::size_t kRepetitions = 3;
  const BlockedGemmConfig config{.rows = 64,
                                 .inner_dimension = 64,
                                 .columns = 128,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 64,
                                 .tile_count = 8,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::f16()};
  MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xe8000);
  policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  const Schedule parent = schedule_of(8);

  // Replays the template into a fresh copy of the parent, one instance at a time, with that
  // instance's index. Each instance appends the two GEMMs and then closes its session.
  const auto replay_all = [&](const ResidentPlacementTemplate& layer) -> Schedule {
    Schedule schedule = parent;
    for (std::size_t instance = 0; instance < kRepetitions; ++instance) {
      const auto replaying = policy.replay_resident_placement_instance(layer, instance, kRepetitions);
      EXPECT_THAT(replaying, IsOk());
      for (int gemm = 0; gemm < 2; ++gemm) {
        EXPECT_THAT(placement::append_blocked_gemm_with_memory_policy(schedule, config, *replaying), IsOk());
      }
      EXPECT_THAT(replaying->finish_resident_placement(), IsOk());
    }
    return schedule;
  };

  Schedule probe = parent;
  ResidentPlacementTemplate layer;
  ZARN_ASSERT_OK_AND_ASSIGN(recording, placement::record_resident_placement(policy, layer, probe, kRepetitions));
  for (int gemm = 0; gemm < 2; ++gemm) {
    ASSERT_THAT(placement::append_blocked_gemm_with_memory_policy(probe, config, recording), IsOk());
  }
  ASSERT_THAT(recording.finish_resident_placement(), IsOk());
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{0, 0}));
  // The optimiser rewrites the rotations that `layer` reports, so the snapshot keeps the recorded
  // {0, 0} to replay for comparison.
  const ResidentPlacementTemplate recorded = layer.snapshot();

  ZARN_ASSERT_OK_AND_ASSIGN(slack,
                            optimize_repeated_resident_placement(policy, layer, probe, 0, kRepetitions, Bytes(8, 0)));
  EXPECT_TRUE(slack.fits());
  const std::vector<std::uint16_t> optimised = layer.rotation_signature();
  EXPECT_NE(optimised[0], optimised[1]);

  const Schedule stacked = replay_all(recorded);
  const Schedule spread = replay_all(layer);
  // Two weight blocks of 8192 bytes per GEMM, three instances.
  EXPECT_EQ(peak_resident_bytes(stacked), 2U * 3 * 8192);
  EXPECT_EQ(peak_resident_bytes(spread), 3U * 8192);
  // The arena spans 0xe8000 - 0xa0000 = 0x48000 bytes. The fullest tile holds three 8192-byte
  // weight blocks, which leaves 0x48000 - 24576.
  EXPECT_EQ(*slack.minimum(), 0x48000 - 3 * 8192);
  testing::expect_lowers_and_verifies(spread);
}

}  // namespace
}  // namespace zarn
