// Schedule composition, repeated regions and profile metadata.
#include "zarn/schedule/composition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"

namespace zarn {
namespace {

using testing::alloc;
using testing::command;
using testing::compute_phase;
using ::testing::ElementsAre;
using testing::exchange_phase;
using testing::FailsWith;
using testing::HasValue;
using ::testing::IsEmpty;
using testing::IsOk;
using testing::key;
using ::testing::Pair;
using testing::resident;
using testing::schedule_of;

TEST(Compiler, composing_a_schedule_offsets_every_finite_lifetime) {
  // The parent has one phase, so each finite child lifetime, staging phase and operation id moves
  // up by one.
  Schedule parent = schedule_of(4, {exchange_phase()});
  Schedule child = schedule_of(4, {compute_phase(0, {command(0, 1, {2}, key("k"))})},
                               {resident(0, 0, 0x60000, 256), alloc(1, 0, 0x60100, 256, 0, 1),
                                alloc(2, 0, 0x60200, 256, 0, 1, AllocationKind::exchange_staging(0))});
  child.peak_sram = {{0, 768}, {2, 5}};
  parent.peak_sram = {{0, 100}, {1, 7}};
  (void)child.allocations.next_tensor_id();  // an index the shift must not leave stale
  ASSERT_THAT(append_child_schedule(parent, child), IsOk());

  ASSERT_EQ(parent.allocations.size(), 3U);
  // The resident allocation is not shifted: it stays live from phase 0 forever.
  EXPECT_EQ(parent.allocations[0], resident(0, 0, 0x60000, 256));
  EXPECT_EQ(parent.allocations[1], alloc(1, 0, 0x60100, 256, 1, 2));
  EXPECT_EQ(parent.allocations[2], alloc(2, 0, 0x60200, 256, 1, 2, AllocationKind::exchange_staging(1)));
  ASSERT_EQ(parent.phases.size(), 2U);
  EXPECT_EQ(std::get<ComputePhase>(parent.phases[1]).op, OpId(1));
  // Tile 0 reads the child's 768 instead of the parent's 100, tile 1 keeps the parent's 7 and tile
  // 2 gains the child's 5.
  EXPECT_THAT(parent.peak_sram, ElementsAre(Pair(0, 768U), Pair(1, 7U), Pair(2, 5U)));
  // The append moves the child's allocations and phases out, leaving the child empty.
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_TRUE(child.phases.empty());
  EXPECT_THAT(parent.validate_allocations(), IsOk());
  const TensorId staged[] = {TensorId(2)};
  // The tensor lookup must find the appended staging entry at position 2.
  EXPECT_THAT(parent.allocations.indices_for_tensors(staged), ElementsAre(2U));
}

TEST(Composition, ResidentsThatStartLateAreShiftedFromTheirStart) {
  Schedule parent = schedule_of(1, {exchange_phase(), exchange_phase()});
  Schedule child = schedule_of(1, {exchange_phase()}, {alloc(1, 0, 0x100, 16, 1, kLiveForever)});
  ASSERT_THAT(append_child_schedule(parent, child), IsOk());
  // An allocation starting at phase 1 that never ends keeps its endless lifetime, but its start
  // moves by the parent's two phases, to 3.
  EXPECT_EQ(parent.allocations[0], alloc(1, 0, 0x100, 16, 3, kLiveForever));
}

TEST(Composition, FailedAppendsLeaveBothSchedulesUnchanged) {
  struct Case {
    const char* name;
    Schedule child;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"different tile counts", schedule_of(3, {exchange_phase()}, {alloc(1, 0, 0, 16, 0, 1)}),
                   "composed schedules have different tile counts"});
  // kLiveForever - 2 is a finite end; shifting it by the parent's two phases would make it equal
  // kLiveForever and so turn it resident, and the append refuses instead.
  cases.push_back(
      {"finite lifetime that would become resident",
       schedule_of(4, {exchange_phase()}, {alloc(1, 0, 0, 16, 0, 1), alloc(2, 0, 0, 16, 0, kLiveForever - 2)}),
       "allocation phase overflow"});
  // Shifting a start of kLiveForever - 1 by two phases is refused as overflow; the staging-phase
  // and operation-id cases below are the same shift applied to those fields.
  cases.push_back({"start past the machine word",
                   schedule_of(4, {}, {alloc(1, 0, 0, 16, kLiveForever - 1, kLiveForever)}),
                   "allocation phase overflow"});
  cases.push_back({"staging phase",
                   schedule_of(4, {}, {alloc(1, 0, 0, 16, 0, 1, AllocationKind::exchange_staging(kLiveForever - 1))}),
                   "staging phase overflow"});
  cases.push_back({"operation number", schedule_of(4, {compute_phase(kLiveForever - 1)}, {alloc(1, 0, 0, 16, 0, 1)}),
                   "operation ID overflow"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case appends to a two-phase parent holding one allocation, so every shift is two and
    // both schedules can be compared with their copies afterwards.
    Schedule parent = schedule_of(4, {exchange_phase(), exchange_phase()}, {alloc(9, 0, 0x100, 16, 0, 2)});
    const Schedule parent_before = parent;
    const Schedule child_before = c.child;
    EXPECT_THAT(append_child_schedule(parent, c.child), FailsWith(std::string("invalid configuration: ") + c.message));
    EXPECT_EQ(parent, parent_before);
    EXPECT_EQ(c.child, child_before);
  }
  Schedule self = schedule_of(1, {exchange_phase()});
  // Appending a schedule to itself is refused before anything moves, so its single phase is still
  // there.
  EXPECT_THAT(append_child_schedule(self, self),
              FailsWith("invalid configuration: a schedule cannot be appended to itself"));
  EXPECT_EQ(self.phases.size(), 1U);
}

/// Exchange, compute, exchange, compute, exchange, compute on 4 tiles; the
/// compute phases run 2, 2 and 1 "test_kernel" commands whose ABIs differ.
Schedule six_phase_schedule() {
  // Both keys name the same kernel body and shape and differ only in ABI, so matching commands in
  // different instances can carry different ABIs.
  const auto generic = key("test_kernel", "body", {4}, 6, 32);
  const auto pace = key("test_kernel", "body", {4}, 6, 32, KernelAbi::pace_with_left_access_tail(64, 64, 64, 16, true));
  return schedule_of(4, {exchange_phase(), compute_phase(1, {command(0, 1, {}, generic), command(1, 2, {}, generic)}),
                         exchange_phase(), compute_phase(3, {command(2, 3, {}, pace), command(3, 4, {}, generic)}),
                         exchange_phase(), compute_phase(5, {command(0, 5, {}, pace)})});
}

TEST(Compiler, repeated_region_aligns_changed_command_abis) {
  const Schedule schedule = six_phase_schedule();
  ZARN_ASSERT_OK_AND_ASSIGN(region, RepeatedRegion::create("block", schedule, {0, 2}));
  EXPECT_THAT(region.shape, ElementsAre(RepeatedPhaseShape::Exchange, RepeatedPhaseShape::Compute));
  ASSERT_THAT(region.push_instance(schedule, {2, 4}), IsOk());
  // A region's shape records only whether each phase is exchange or compute: instance 4..6 has one
  // command against two in 0..2 and is still compatible.
  EXPECT_TRUE(region.is_compatible(schedule, {4, 6}));
  ASSERT_THAT(region.push_instance(schedule, {4, 6}), IsOk());
  EXPECT_THAT(region.phase_instances, ElementsAre(PhaseRange{0, 2}, PhaseRange{2, 4}, PhaseRange{4, 6}));
}

TEST(Composition, RepeatedRegionsRejectBadRangesShapeFirst) {
  const Schedule schedule = six_phase_schedule();
  ZARN_ASSERT_OK_AND_ASSIGN(region, RepeatedRegion::create("block", schedule, {2, 4}));
  const RepeatedRegion before = region;
  // 0..2 has the region's shape but comes before the existing 2..4, so the order error is
  // reported.
  EXPECT_THAT(region.push_instance(schedule, {0, 2}),
              FailsWith("invalid configuration: instances of repeated region block overlap or are out of order"));
  EXPECT_THAT(region.push_instance(schedule, {3, 5}),
              FailsWith("invalid configuration: instance 1 of repeated region block has a different phase structure"));
  // 1..3 also starts before 2..4, yet the error names the structure: the shape is checked before
  // the order.
  EXPECT_THAT(region.push_instance(schedule, {1, 3}),
              FailsWith("invalid configuration: instance 1 of repeated region block has a different phase structure"));
  EXPECT_THAT(region.push_instance(schedule, {6, 8}),
              FailsWith("invalid configuration: repeated region phase range 6..8 exceeds 6 phases"));
  EXPECT_EQ(region, before);
  // 5..7 runs past the six phases and 3..5 starts with a compute phase, so neither is compatible.
  EXPECT_FALSE(region.is_compatible(schedule, {5, 7}));
  EXPECT_FALSE(region.is_compatible(schedule, {3, 5}));

  // An empty range is refused outright, and a reversed range 4..2 is reported as exceeding the
  // phase count.
  EXPECT_THAT(repeated_region_shape(schedule, {3, 3}),
              FailsWith("invalid configuration: repeated region must contain at least one phase"));
  EXPECT_THAT(repeated_region_shape(schedule, {4, 2}),
              FailsWith("invalid configuration: repeated region phase range 4..2 exceeds 6 phases"));
  EXPECT_THAT(repeated_region_shape(schedule, {5, 6}), HasValue(ElementsAre(RepeatedPhaseShape::Compute)));
  // Two empty shapes are compatible; shapes of different lengths are not.
  EXPECT_TRUE(repeated_shapes_compatible(std::vector<RepeatedPhaseShape>{}, std::vector<RepeatedPhaseShape>{}));
  EXPECT_FALSE(repeated_shapes_compatible(std::vector{RepeatedPhaseShape::Compute},
                                          std::vector{RepeatedPhaseShape::Compute, RepeatedPhaseShape::Exchange}));
}

TEST(Compiler, discarding_profile_metadata_interns_kernel_specializations) {
  const std::map<std::string, std::string> label = {{"label", "sum"}};
  Schedule schedule =
      schedule_of(2, {compute_phase(0, {command(0, 1, {}, key("add_u32", "left", {1, 2}, 6, 4), label),
                                        command(1, 2, {}, key("add_u32", "right", {1, 2}, 6, 4), label)})});
  ASSERT_THAT(schedule.discard_profile_metadata({0, 1}), IsOk());
  const auto& commands = std::get<ComputePhase>(schedule.phases[0]).commands;
  EXPECT_EQ(commands[0]->specialization, commands[1]->specialization) << "one shared key";
  EXPECT_THAT(commands[0]->metadata, IsEmpty());
  EXPECT_THAT(commands[1]->metadata, IsEmpty());
  // The stripped key has an empty shape and an empty string where "left", "right" and {1, 2}
  // stood, so both commands collapse to one key that keeps the operation, the 6 and 4 fields and
  // the ABI.
  EXPECT_EQ(*commands[0]->specialization, (SpecializationKey{"add_u32", {}, 6, "", 4, KernelAbi::generic()}));

  // Interning spans the whole range, not one phase at a time.
  Schedule two_phases =
      schedule_of(1, {compute_phase(0, {command(0, 1, {}, key("add_u32", "left", {1, 2}, 6, 4), label)}),
                      compute_phase(1, {command(0, 2, {}, key("add_u32", "right", {3}, 6, 4), label)})});
  ASSERT_THAT(two_phases.discard_profile_metadata({0, 2}), IsOk());
  EXPECT_EQ(std::get<ComputePhase>(two_phases.phases[0]).commands[0]->specialization,
            std::get<ComputePhase>(two_phases.phases[1]).commands[0]->specialization);
}

TEST(Composition, DiscardingMetadataCopiesSharedCommandsAndStaysInItsRange) {
  const std::map<std::string, std::string> label = {{"label", "x"}};
  const KernelCommandRef shared = command(0, 1, {}, key("matmul", "body", {8}), label);
  const KernelCommandRef other = command(
      0, 3, {}, key("gelu", "body", {8}, 6, 16, KernelAbi::pace_with_left_access_tail(1, 2, 3, 4, false)), label);
  Schedule schedule = schedule_of(
      1, {compute_phase(0, {shared}), exchange_phase(), compute_phase(2, {shared, other}), compute_phase(3, {shared})});
  // Range {1, 3} covers the exchange phase 1 and compute phase 2, so only phase 2's commands are
  // stripped; phases 0 and 3 keep the shared pointer.
  ASSERT_THAT(discard_profile_metadata(schedule, {1, 3}), IsOk());

  EXPECT_EQ(shared->metadata, label) << "the shared original is never changed";
  EXPECT_EQ(shared->specialization->shape, std::vector<std::size_t>{8});
  EXPECT_EQ(std::get<ComputePhase>(schedule.phases[0]).commands[0], shared);
  EXPECT_EQ(std::get<ComputePhase>(schedule.phases[3]).commands[0], shared);
  const auto& stripped = std::get<ComputePhase>(schedule.phases[2]).commands;
  EXPECT_NE(stripped[0], shared);
  EXPECT_THAT(stripped[0]->metadata, IsEmpty());
  // The matmul and gelu keys still differ after stripping, so they are not interned together.
  EXPECT_NE(stripped[0]->specialization, stripped[1]->specialization) << "different kernels stay apart";
  EXPECT_TRUE(stripped[1]->specialization->abi.is_pace());

  // An out-of-range request leaves phase 3, which it would have touched, still on the shared
  // original.
  EXPECT_THAT(discard_profile_metadata(schedule, {3, 5}),
              FailsWith("invalid configuration: profile metadata phase range 3..5 exceeds 4 phases"));
  EXPECT_EQ(std::get<ComputePhase>(schedule.phases[3]).commands[0], shared);
}

}  // namespace
}  // namespace zarn
