// Schedule composition: appending child schedules, repeated regions, and
// stripping profiling-only metadata.
#include "zarn/schedule/composition.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "zarn/schedule/command_rewrite.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

// True only for allocations live over the whole schedule, from phase 0 to the never-ending value.
[[nodiscard]] bool resident_from_start(const Allocation& a) noexcept {
  return a.live_from == 0 && a.live_until == kLiveForever;
}

/// The shifted lifetime and staging phase of one child allocation, or the
/// overflow's message.
Result<AllocationPhases> shift_allocation(const Allocation& a, std::size_t offset) {
  // Fields start unshifted and each is moved only when it holds a real phase. With offset 10: 3..7
  // becomes 13..17, 3..forever becomes 13..forever, and 0..forever stays 0..forever, since a
  // whole-schedule allocation keeps covering the parent's earlier phases too.
  AllocationPhases shifted{a.live_from, a.live_until, a.kind.phase};
  if (!resident_from_start(a)) {
    const auto from = checked::add(a.live_from, offset);
    if (!from) return configuration_error("allocation phase overflow");
    shifted.live_from = *from;
  }
  if (a.live_until != kLiveForever) {
    // A finite lifetime must stay finite: reaching the never-ending value
    // would silently turn the allocation resident.
    const auto until = checked::add(a.live_until, offset);
    if (!until || *until == kLiveForever) return configuration_error("allocation phase overflow");
    shifted.live_until = *until;
  }
  // Only exchange staging kinds carry a phase of their own; any other kind keeps its phase field
  // as it was.
  if (a.kind.is_exchange_staging()) {
    const auto phase = checked::add(a.kind.phase, offset);
    if (!phase) return configuration_error("staging phase overflow");
    shifted.staging_phase = *phase;
  }
  return shifted;
}

// Rejects a reversed range or one reaching past the last phase; an empty range (start == end)
// passes here.
Result<void> check_range(const Schedule& schedule, PhaseRange range, const char* what) {
  if (range.start > range.end || range.end > schedule.phases.size()) {
    return configuration_error(
        fmt::format("{} phase range {}..{} exceeds {} phases", what, range.start, range.end, schedule.phases.size()));
  }
  return {};
}

}  // namespace

// Moves the child's phases to the end of the parent, shifting allocation phases and operation IDs
// by the parent's phase count, then appends the child's allocations and merges its peak SRAM per
// tile. The child is left with no phases.
Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
  if (&parent == &child) return configuration_error("a schedule cannot be appended to itself");
  if (parent.tile_count != child.tile_count)
    return configuration_error("composed schedules have different tile counts");
  const std::size_t offset = parent.phases.size();

  // Check every shift first so that a failure changes neither schedule.
  std::vector<AllocationPhases> shifted;
  shifted.reserve(child.allocations.size());
  for (const Allocation& a : child.allocations) {
    ZARN_ASSIGN_OR_RETURN(const AllocationPhases s, shift_allocation(a, offset));
    shifted.push_back(s);
  }
  // Op IDs are gathered in compute-phase order so the move loop below can hand them out by
  // counting compute phases the same way.
  std::vector<OpId> ops;
  for (const Phase& phase : child.phases) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute == nullptr) continue;
    const auto op = checked::add(compute->op.value, offset);
    if (!op) return configuration_error("operation ID overflow");
    ops.emplace_back(*op);
  }

  // The child's allocations take parent phase numbering before they are appended.
  ZARN_TRY(child.allocations.set_all_phases(shifted));
  std::size_t next_op = 0;
  parent.phases.reserve(parent.phases.size() + child.phases.size());
  for (Phase& phase : child.phases) {
    if (auto* compute = std::get_if<ComputePhase>(&phase)) compute->op = ops[next_op++];
    parent.phases.push_back(std::move(phase));
  }
  // The moved-from phase objects are dropped so the child holds no phases.
  child.phases.clear();
  parent.allocations.append(child.allocations);
  // A tile known to both schedules keeps the larger peak.
  for (const auto& [tile, peak] : child.peak_sram) {
    auto [it, inserted] = parent.peak_sram.emplace(tile, peak);
    if (!inserted) it->second = std::max(it->second, peak);
  }
  return {};
}

// Records, for each phase of the range in order, only whether it is an exchange or a compute
// phase; an empty range is an error.
Result<std::vector<RepeatedPhaseShape>> repeated_region_shape(const Schedule& schedule, PhaseRange range) {
  ZARN_TRY(check_range(schedule, range, "repeated region"));
  if (range.empty()) return configuration_error("repeated region must contain at least one phase");
  std::vector<RepeatedPhaseShape> shape;
  shape.reserve(range.end - range.start);
  for (std::size_t p = range.start; p < range.end; ++p) {
    shape.push_back(is_exchange(schedule.phases[p]) ? RepeatedPhaseShape::Exchange : RepeatedPhaseShape::Compute);
  }
  return shape;
}

// Compatible means the same length and the same kind at every position.
bool repeated_shapes_compatible(std::span<const RepeatedPhaseShape> a, std::span<const RepeatedPhaseShape> b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The range becomes both the first instance and the pattern later instances must match.
Result<RepeatedRegion> RepeatedRegion::create(std::string name, const Schedule& schedule, PhaseRange range) {
  ZARN_ASSIGN_OR_RETURN(auto shape, repeated_region_shape(schedule, range));
  return RepeatedRegion{std::move(name), {range}, std::move(shape)};
}

Result<void> RepeatedRegion::push_instance(const Schedule& schedule, PhaseRange range) {
  ZARN_ASSIGN_OR_RETURN(const auto instance_shape, repeated_region_shape(schedule, range));
  if (!repeated_shapes_compatible(instance_shape, shape)) {
    return configuration_error(
        fmt::format("instance {} of repeated region {} has a different phase structure", phase_instances.size(), name));
  }
  // Instances must come in phase order without overlap; an instance starting exactly where the
  // previous one ends is allowed.
  if (!phase_instances.empty() && range.start < phase_instances.back().end) {
    return configuration_error(fmt::format("instances of repeated region {} overlap or are out of order", name));
  }
  phase_instances.push_back(range);
  return {};
}

// An invalid range counts as incompatible here instead of returning an error.
bool RepeatedRegion::is_compatible(const Schedule& schedule, PhaseRange range) const {
  const auto instance_shape = repeated_region_shape(schedule, range);
  return instance_shape && repeated_shapes_compatible(*instance_shape, shape);
}

// In the range's compute commands, drops the metadata labels and clears shape and role from each
// specialization; commands whose stripped keys are equal end up sharing one key object.
Result<void> discard_profile_metadata(Schedule& schedule, PhaseRange range) {
  ZARN_TRY(check_range(schedule, range, "profile metadata"));
  // Keys by value; the map only interns, it never drives output order.
  std::unordered_map<SpecializationKey, SpecializationRef> interned;
  return rewrite_commands(
      schedule, range, [&interned](const KernelCommand& command) -> Result<std::optional<KernelCommand>> {
        // Built field by field: copying the labels only to drop them would
        // cost an allocation for each.
        KernelCommand copy{command.tile, command.output, command.inputs, command.arguments, command.specialization, {}};
        // For example, two commands whose keys differ only in role find the same stripped key and
        // point at one shared object.
        if (copy.specialization) {
          SpecializationKey key = *copy.specialization;
          key.shape.clear();
          key.role.clear();
          const auto found = interned.find(key);
          if (found != interned.end()) {
            copy.specialization = found->second;
          } else {
            auto shared = std::make_shared<const SpecializationKey>(std::move(key));
            // The map holds its own copy of the key as the lookup value next to the shared
            // pointer.
            interned.emplace(*shared, shared);
            copy.specialization = std::move(shared);
          }
        }
        return copy;
      });
}

// Member form of the free function, over the same range checks.
Result<void> Schedule::discard_profile_metadata(PhaseRange range) {
  return zarn::discard_profile_metadata(*this, range);
}

}  // namespace zarn
