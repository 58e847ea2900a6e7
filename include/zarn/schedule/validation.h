// Allocation validation of a whole schedule: the last line of defence of
// every planner's memory plan, naming both offenders when it fails.
#pragma once

#include <string>

#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn {

/// The same check as `Schedule::validate_allocations`: tiles below the
/// schedule's tile count, allocation ends inside 32 bits, every `HomeAlias`
/// inside one of its source's homes on the tile for its whole life, and no two
/// `Home` or `ExchangeStaging` allocations of one tile live in the same phase
/// on a shared byte. One sort plus an ordered sweep per tile.
///
/// Errors (`Memory`): "tensor {} is allocated on tile {}, outside the {}-tile
/// schedule"; "tensor {} allocation address overflows on tile {}"; "tensor {}
/// alias ... is not backed by source tensor {} (local: ...; global: ...)";
/// "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: ...".
/// Tiles are swept on `threads` threads (0: all cores); the result does not
/// depend on it.
[[nodiscard]] Result<void> validate_allocations(const Schedule& schedule, int threads = 0);

/// The commands that write or read `tensor`, over the compute phases in order,
/// as "phase:operation:role", at most three, joined with ", ".
[[nodiscard]] std::string tensor_users(const Schedule& schedule, TensorId tensor);

}  // namespace zarn
