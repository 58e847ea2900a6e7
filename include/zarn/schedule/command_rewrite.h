// Copy-on-write rewriting of the kernel commands of a phase range.
//
// Commands are shared between schedules, plans and caches, so a pass that
// patches one (a scale, an argument, its metadata) must never write through
// the shared pointer: it builds a changed copy and swaps the copy into the
// phase. `rewrite_commands` is that loop, written once.
//
//   auto ok = rewrite_commands(schedule, {0, schedule.phases.size()},
//                              [](const KernelCommand& c) -> Result<std::optional<KernelCommand>> {
//                                if (c.metadata.empty()) return std::nullopt;  // keep it
//                                KernelCommand copy = c;
//                                copy.metadata.clear();
//                                return copy;
//                              });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// What a rewrite makes of one command: nothing to keep the shared original,
/// a value to replace it, or an error to stop.
using CommandRewrite = std::function<Result<std::optional<KernelCommand>>(const KernelCommand&)>;

/// Calls `rewrite` on every non-null command of the compute phases in
/// `range`, in phase and command order, and puts each returned value in place
/// of its command as a new shared command. The original command is never
/// changed, so every other holder of it keeps seeing the old value; commands
/// the rewrite keeps stay the same pointer. Exchange phases are skipped.
///
/// The first error of `rewrite` is returned as is; the commands rewritten
/// before it stay rewritten. Error (`Graph`): "command rewrite phase range
/// {}..{} exceeds {} phases" for a range outside the schedule (nothing
/// changes).
[[nodiscard]] Result<void> rewrite_commands(Schedule& schedule, PhaseRange range, const CommandRewrite& rewrite);

/// Moves the allocations, layout tiles, transfer ends and kernel commands of
/// `schedule` from each tile t to `map(t)`. Commands are copied before their
/// tile changes, as `rewrite_commands` does, since other owners may share
/// them. The peak-SRAM map is left to the caller, which knows whether two
/// keys may meet.
void remap_schedule_tiles(Schedule& schedule, const std::function<std::uint16_t(std::uint16_t)>& map);

}  // namespace zarn
