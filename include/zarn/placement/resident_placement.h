// Recording the resident placement of a repeated layer's first instance: the
// schedule-level half of the session a memory policy carries (replay, owner
// selection and the final check need no schedule and live with the policy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarn/memory/memory_policy.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::placement {

/// `record_resident_placement_with_transient_headroom` with no headroom (one 0
/// per tile of `schedule`).
[[nodiscard]] Result<MemoryPolicy> record_resident_placement(const MemoryPolicy& policy,
                                                             const ResidentPlacementTemplate& placement_template,
                                                             const Schedule& schedule, std::size_t repetitions);

/// A copy of `policy` whose session records every placement decision of the
/// operations it is handed into `placement_template`, which is cleared first.
/// The session remembers where the parent's allocations end (later repetitions
/// will place every allocation after that again), the repetition count and,
/// per tile, the transient bytes to keep free beside resident storage.
///
///   ResidentPlacementTemplate layer;
///   ZARN_ASSIGN_OR_RETURN(MemoryPolicy recording, record_resident_placement(base, layer, schedule, 24));
///   ... append the first instance with `recording` ...
///   ZARN_TRY(recording.finish_resident_placement());
///
/// Errors (`Memory`), checked before the template is cleared: "resident
/// placement template requires at least one instance"; "repeated resident
/// placement has {} transient-headroom entries for {} tiles".
[[nodiscard]] Result<MemoryPolicy> record_resident_placement_with_transient_headroom(
    const MemoryPolicy& policy, const ResidentPlacementTemplate& placement_template, const Schedule& schedule,
    std::size_t repetitions, std::vector<std::uint64_t> headroom);

}  // namespace zarn::placement
