// The copy-on-write loop over the commands of a phase range.
#include "zarn/schedule/command_rewrite.h"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/support/try.h"

namespace zarn {

// Walks every compute phase in [start, end) and swaps in a new command wherever the callback
// returns one; exchange phases and null commands are skipped, and an empty range succeeds with no
// change. A callback error stops the walk at once, so replacements already made in earlier
// commands stay in place.
Result<void> rewrite_commands(Schedule& schedule, PhaseRange range, const CommandRewrite& rewrite) {
  if (range.start > range.end || range.end > schedule.phases.size()) {
    return configuration_error(fmt::format("command rewrite phase range {}..{} exceeds {} phases", range.start,
                                           range.end, schedule.phases.size()));
  }
  for (std::size_t p = range.start; p < range.end; ++p) {
    auto* compute = std::get_if<ComputePhase>(&schedule.phases[p]);
    if (compute == nullptr) continue;
    for (KernelCommandRef& command : compute->commands) {
      if (!command) continue;
      ZARN_ASSIGN_OR_RETURN(std::optional<KernelCommand> replacement, rewrite(*command));
      // Only this slot is pointed at the new object; the old command is never written, so any
      // other holder of the old pointer still sees it unchanged.
      if (replacement) command = std::make_shared<const KernelCommand>(std::move(*replacement));
    }
  }
  return {};
}

// Passes every tile number in allocations, layouts, exchange transfers and kernel commands through
// `map`, rebuilding the allocation store from its remapped values.
void remap_schedule_tiles(Schedule& schedule, const std::function<std::uint16_t(std::uint16_t)>& map) {
  std::vector<Allocation> allocations = schedule.allocations.values();
  for (Allocation& a : allocations) a.tile = map(a.tile);
  schedule.allocations = AllocationStore(std::move(allocations));
  for (Layout& layout : schedule.layouts) {
    for (std::uint16_t& t : layout.tiles) t = map(t);
  }
  for (Phase& phase : schedule.phases) {
    if (auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (Transfer& t : exchange->transfers) {
        t.source_tile = map(t.source_tile);
        t.destination_tile = map(t.destination_tile);
      }
      continue;
    }
    // Any phase that is not an exchange is taken to be a compute phase here.
    for (KernelCommandRef& command : std::get<ComputePhase>(phase).commands) {
      const std::uint16_t tile = map(command->tile);
      if (tile == command->tile) continue;  // unchanged: keep sharing it
      auto copy = std::make_shared<KernelCommand>(*command);
      copy->tile = tile;
      command = std::move(copy);
    }
  }
}

}  // namespace zarn
