// Allocation validation of a whole schedule.
#include "zarn/schedule/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "zarn/memory/allocation_validation.h"

namespace zarn {
namespace {
// Caps how many users `tensor_users` lists, so each validation message names at most three
// commands.
constexpr std::size_t kListedUsers = 3;
}  // namespace

// Scans compute phases in order and collects "phase:operation:role" for each command whose output
// or inputs include `tensor`. Both loops stop once three entries exist, and null commands are
// skipped. A command without a specialization still counts, with empty operation and role, e.g.
// "2::".
std::string tensor_users(const Schedule& schedule, TensorId tensor) {
  std::vector<std::string> users;
  for (std::size_t phase = 0; phase < schedule.phases.size() && users.size() < kListedUsers; ++phase) {
    const auto* compute = std::get_if<ComputePhase>(&schedule.phases[phase]);
    if (compute == nullptr) continue;
    for (const KernelCommandRef& command : compute->commands) {
      if (users.size() == kListedUsers) break;
      if (!command) continue;
      const bool uses = command->output == tensor ||
                        std::find(command->inputs.begin(), command->inputs.end(), tensor) != command->inputs.end();
      if (!uses) continue;
      const SpecializationKey* key = command->specialization.get();
      users.push_back(
          fmt::format("{}:{}:{}", phase, key ? key->operation : std::string(), key ? key->role : std::string()));
    }
  }
  // Joins with ", ". If no command uses the tensor, the result is an empty string.
  return fmt::format("{}", fmt::join(users, ", "));
}

// The lambda captures `schedule` by reference, so it must only be called during this call.
Result<void> validate_allocations(const Schedule& schedule, int threads) {
  return validate_allocation_list(
      schedule.allocations.values(), schedule.tile_count,
      [&](TensorId tensor) { return tensor_users(schedule, tensor); }, threads);
}

// Forwards to the free function, leaving `threads` at its declared default.
Result<void> Schedule::validate_allocations() const { return zarn::validate_allocations(*this); }

}  // namespace zarn
