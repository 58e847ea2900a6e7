// Recording the resident placement of a repeated layer's first instance.
#include "zarn/placement/resident_placement.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace zarn::placement {

Result<MemoryPolicy> record_resident_placement(const MemoryPolicy& policy,
                                               const ResidentPlacementTemplate& placement_template,
                                               const Schedule& schedule, std::size_t repetitions) {
  // Records with zero transient headroom on every tile: one zero entry per tile in the schedule,
  // so the length check below always passes.
  return record_resident_placement_with_transient_headroom(policy, placement_template, schedule, repetitions,
                                                           std::vector<std::uint64_t>(schedule.tile_count, 0));
}

Result<MemoryPolicy> record_resident_placement_with_transient_headroom(
    const MemoryPolicy& policy, const ResidentPlacementTemplate& placement_template, const Schedule& schedule,
    std::size_t repetitions, std::vector<std::uint64_t> headroom) {
  // Zero repetitions fails before anything is touched, so the template and the caller's policy
  // stay as they were.
  if (repetitions == 0) return memory_error("resident placement template requires at least one instance");
  // Headroom must hold exactly one entry per tile. A length mismatch is reported rather than
  // padded or truncated.
  if (headroom.size() != schedule.tile_count) {
    return memory_error(fmt::format("repeated resident placement has {} transient-headroom entries for {} tiles",
                                    headroom.size(), schedule.tile_count));
  }
  placement_template.clear();
  // The session is attached to a copy that is returned, and the caller's policy is not modified.
  MemoryPolicy copy = policy;
  ResidentPlacementSession session;
  session.placement_template = placement_template;
  session.mode = ResidentPlacementMode::Record;
  session.allocation_start = schedule.allocations.size();
  session.repetitions = repetitions;
  // The headroom is moved into a shared immutable vector, so copies of the returned policy share
  // one list rather than each holding a separate vector.
  session.transient_headroom = std::make_shared<const std::vector<std::uint64_t>>(std::move(headroom));
  // Recording begins at instance 0, the first instance of the repeated layer.
  session.instance = 0;
  copy.resident_placement_session = std::move(session);
  return copy;
}

}  // namespace zarn::placement
