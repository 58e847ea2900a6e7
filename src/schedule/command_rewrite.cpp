// The copy-on-write loop over the commands of a phase range.
#include "zarn/schedule/command_rewrite.h"

#include <memory>
#include <utility>
#include <variant>

#include "zarn/support/try.h"

namespace zarn {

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
      if (replacement) command = std::make_shared<const KernelCommand>(std::move(*replacement));
    }
  }
  return {};
}

}  // namespace zarn
