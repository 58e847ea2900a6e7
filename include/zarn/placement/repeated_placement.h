// Optimising the recorded resident placement of a repeated layer: the
// transient profile and resident slack of a probe schedule, the local search
// that moves each recorded decision on its own, and the global rotation that
// moves all of them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarn/memory/memory_policy.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::placement {

/// Per tile, the resident capacity left once every repetition is placed:
/// capacity − projected bytes. A negative entry means that tile is
/// overcommitted: the placement does not fit, however good its balance.
struct RepeatedResidentSlack {
  std::vector<std::int64_t> by_tile;

  /// True when no tile is overcommitted.
  [[nodiscard]] bool fits() const noexcept;
  /// The smallest slack, or nothing for no tiles.
  [[nodiscard]] std::optional<std::int64_t> minimum() const noexcept;
  /// Nothing when the placement fits; otherwise `Memory` "repeated resident
  /// placement overcommits tile {} by {} bytes" for the lowest tile with the
  /// smallest slack.
  [[nodiscard]] Result<void> require_fit() const;
};

/// Per tile, the most transient bytes (inside the policy's transient arenas)
/// live at once within `phases`. Resident storage, aliases and staging do not count.
///
/// Errors (`Memory`): "invalid transient-profile phase range {}..{} for {}
/// phases"; "transient-profile byte count exceeds i64".
[[nodiscard]] Result<std::vector<std::uint64_t>> transient_peak_bytes_by_tile(const MemoryPolicy& policy,
                                                                              const Schedule& schedule,
                                                                              PhaseRange phases);

/// Per tile, resident capacity minus the transient headroom, the resident
/// storage placed before `allocation_start` once, and the storage placed from
/// it on `repetitions` times.
///
/// Errors (`Memory`): "invalid repeated resident-capacity query"; "repeated
/// resident-capacity byte count overflow"; "repeated resident-capacity
/// aggregate overflow"; "repeated resident-capacity slack exceeds i64".
[[nodiscard]] Result<RepeatedResidentSlack> repeated_resident_slack_by_tile(
    const MemoryPolicy& policy, const Schedule& schedule, std::size_t allocation_start, std::size_t repetitions,
    std::span<const std::uint64_t> transient_headroom);

/// Local search over the template recorded into `probe`: each GEMM decision's
/// rotation and each owner decision's tile moves, one at a time in repeated
/// passes, while the move strictly lowers (peak load, sum of squared loads)
/// of the projected loads of all repetitions. Rewrites the template's
/// decisions and returns the slack of the result, which may be negative.
///
/// Errors (`Memory`), the template unchanged: "invalid repeated
/// resident-placement optimization"; "repeated resident-placement optimization
/// has no complete decisions"; "recorded resident-placement bytes exceed probe
/// resident storage"; "resident owner distribution index overflow"; "resident
/// owner distribution byte count overflow". After the write-back: "optimized
/// repeated-placement slack exceeds i64".
[[nodiscard]] Result<RepeatedResidentSlack> optimize_repeated_resident_placement(
    const MemoryPolicy& policy, const ResidentPlacementTemplate& placement_template, const Schedule& probe,
    std::size_t allocation_start, std::size_t repetitions, std::span<const std::uint64_t> transient_headroom);

/// `optimize_repeated_resident_global_rotation_with_transients` with no
/// transient headroom of either kind.
[[nodiscard]] Result<RepeatedResidentSlack> optimize_repeated_resident_global_rotation(
    const MemoryPolicy& policy, const ResidentPlacementTemplate& placement_template, const Schedule& probe,
    std::size_t allocation_start, std::size_t repetitions, std::span<const std::uint64_t> fixed_headroom,
    std::span<const std::uint64_t> role_headroom);

/// One tile offset added to every decision of the template, chosen among all
/// offsets: first those that keep room for the largest recorded resident
/// object on every tile, then those that fit the capacity, then any; among
/// them the smallest (working peak, combined peak, sum of squared combined
/// loads, offset). Emits "selected repeated resident global rotation",
/// rewrites the template and returns the slack of the combined loads.
///
/// Errors (`Memory`), the template unchanged: "invalid repeated resident
/// global-rotation optimization"; "global-rotation optimization has no
/// complete placement decisions"; "recorded resident-placement bytes exceed
/// probe resident storage"; "repeated resident global-rotation byte count
/// overflow"; "repeated resident global-rotation aggregate overflow". After
/// the write-back: "globally rotated repeated-placement slack exceeds i64".
[[nodiscard]] Result<RepeatedResidentSlack> optimize_repeated_resident_global_rotation_with_transients(
    const MemoryPolicy& policy, const ResidentPlacementTemplate& placement_template, const Schedule& probe,
    std::size_t allocation_start, std::size_t repetitions, std::span<const std::uint64_t> fixed_resident_headroom,
    std::span<const std::uint64_t> fixed_transient_headroom, std::span<const std::uint64_t> role_transient_headroom,
    std::span<const std::uint64_t> role_static_headroom);

}  // namespace zarn::placement
