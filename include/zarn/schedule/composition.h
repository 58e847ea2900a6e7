// Schedule composition: appending a child schedule to a parent, recording
// repeated regions of phases, and stripping profiling-only metadata.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <vector>

#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// The kind of one phase of a repeated region.
enum class RepeatedPhaseShape { Exchange, Compute };

/// Appends `child` to `parent`: every phase-numbered field of the child
/// (finite lifetimes, staging phases, compute-phase operation numbers) is
/// shifted by the parent's phase count, then the child's allocations and
/// phases move to the end of the parent's; per-tile peaks merge by maximum.
/// The child's layouts stay with it. Allocations resident from the start
/// (`live_from` 0, `live_until` `kLiveForever`) are not shifted.
///
/// Every shift is checked before anything changes, so on error both schedules
/// are left as they were. Errors (`Graph`): "composed schedules have different
/// tile counts"; "allocation phase overflow" (also when a shifted finite
/// `live_until` would reach the never-ending value); "staging phase overflow";
/// "operation ID overflow"; "a schedule cannot be appended to itself".
[[nodiscard]] Result<void> append_child_schedule(Schedule& parent, Schedule& child);

/// The kind of each phase of `range`.
///
/// Errors (`Graph`): "repeated region phase range {}..{} exceeds {} phases"
/// (also for a reversed range); "repeated region must contain at least one phase".
[[nodiscard]] Result<std::vector<RepeatedPhaseShape>> repeated_region_shape(const Schedule& schedule, PhaseRange range);

/// True when both shape lists are equal element by element.
[[nodiscard]] bool repeated_shapes_compatible(std::span<const RepeatedPhaseShape> a,
                                              std::span<const RepeatedPhaseShape> b) noexcept;

/// A named list of phase ranges with the same sequence of phase kinds, which
/// later stages may emit once and replay. Instances may differ in transfers,
/// command counts, kernels and ABIs; only the phase kinds must match.
///
///   auto region = RepeatedRegion::create("block", schedule, {0, 2});
///   if (region) auto ok = region->push_instance(schedule, {2, 4});
struct RepeatedRegion {
  std::string name;
  /// The instances, increasing and non-overlapping.
  std::vector<PhaseRange> phase_instances;
  /// The phase kinds of one instance, fixed by the first.
  std::vector<RepeatedPhaseShape> shape;

  /// A region whose only instance is `range`; errors of `repeated_region_shape`.
  [[nodiscard]] static Result<RepeatedRegion> create(std::string name, const Schedule& schedule, PhaseRange range);

  /// Records `range` as the next instance; the region changes only on success.
  ///
  /// Errors (`Graph`), the shape checked first: those of
  /// `repeated_region_shape`; "instance {} of repeated region {} has a
  /// different phase structure"; "instances of repeated region {} overlap or
  /// are out of order".
  [[nodiscard]] Result<void> push_instance(const Schedule& schedule, PhaseRange range);

  /// True when the shape of `range` can be computed and equals the region's.
  [[nodiscard]] bool is_compatible(const Schedule& schedule, PhaseRange range) const;

  friend bool operator==(const RepeatedRegion&, const RepeatedRegion&) = default;
};

/// As `Schedule::discard_profile_metadata`: for each command of the compute
/// phases of `range`, a private copy of the command and its specialization
/// with the specialization's `shape` and `role` and the command's `metadata`
/// cleared; commands whose keys are then equal share one key. Other phases
/// are untouched. Error (`Graph`): "profile metadata phase range {}..{}
/// exceeds {} phases" for a range outside the schedule (nothing changes).
[[nodiscard]] Result<void> discard_profile_metadata(Schedule& schedule, PhaseRange range);

}  // namespace zarn

template <>
struct fmt::formatter<zarn::RepeatedPhaseShape> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::RepeatedPhaseShape s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s == zarn::RepeatedPhaseShape::Exchange ? "Exchange" : "Compute",
                                                    ctx);
  }
};
