// The independent soundness check of an allocation list: tiles in range,
// addresses inside 32 bits, aliases backed by their source, and no two live
// allocations on one tile sharing a byte.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "zarn/memory/allocation.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn {

/// Names the users of a tensor in an overlap message (the schedule layer lists
/// the commands that read or write it). Called only when a check fails.
using TensorUsers = std::function<std::string(TensorId)>;

/// Checks `allocations` against a `tile_count`-tile schedule, with a sort of
/// lifetime events and an ordered sweep per tile; tiles are swept in parallel
/// on `threads` threads (0: the default). The first violation, in list order
/// for tiles, address overflow and aliases, then by ascending tile and phase
/// for overlaps, is returned as a `Memory` error naming both offenders; the
/// result does not depend on the thread count. `users` is called on the
/// calling thread only.
[[nodiscard]] Result<void> validate_allocation_list(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                                    const TensorUsers& users, int threads = 0);

}  // namespace zarn
