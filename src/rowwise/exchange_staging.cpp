// Exchange window checks for direct staging.
#include "exchange_staging.h"

#include <fmt/format.h>

#include "zarn/exchange/constants.h"
#include "zarn/support/checked.h"

namespace zarn::rowwise::detail {

Result<void> reject_arenas_in_exchange_window(std::span<const MemoryArena> arenas) {
  // Arenas are checked in order and the first one that overlaps is reported. An empty list passes.
  for (const MemoryArena& arena : arenas) {
    if (overlaps_exchange_window(arena.base, arena.limit)) {
      return memory_error(fmt::format("SRAM arena 0x{:x}..0x{:x} intersects the exchange window 0x{:x}..0x{:x}",
                                      arena.base, arena.limit, EXCHANGE_WINDOW_BASE, kExchangeWindowEnd));
    }
  }
  return {};
}

// Occupancy is collected only for phases exchange_phase up to exchange_phase + 2, with a
// saturating end so a huge phase cannot wrap. It is also limited to window addresses, so check
// needs no phase or address filtering of its own.
StagingWindow::StagingWindow(const Schedule& schedule, std::size_t exchange_phase)
    : phase_(exchange_phase),
      occupied_(schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, exchange_phase,
                                                                checked::saturating_add<std::size_t>(exchange_phase, 2),
                                                                EXCHANGE_WINDOW_BASE, kExchangeWindowEnd)) {}

Result<void> StagingWindow::check(std::uint16_t tile, std::uint32_t begin, std::uint32_t end) const {
  // An empty range with begin equal to end passes this test. A reversed range or one reaching past
  // the window fails.
  if (begin < EXCHANGE_WINDOW_BASE || end > kExchangeWindowEnd || begin > end) {
    return memory_error(
        fmt::format("exchange staging 0x{:x}..0x{:x} on tile {} lies outside the exchange window", begin, end, tile));
  }
  // occupied_ is indexed by tile with no bounds test here, so the caller must pass a tile below
  // the schedule's tile count.
  for (const OccupiedInterval& range : occupied_[tile]) {
    // Half-open overlap test. For example, storage 0x100..0x140 and staging 0x140..0x180 only
    // touch, so they pass.
    if (range.first < end && begin < range.second) {
      return memory_error(
          fmt::format("exchange staging 0x{:x}..0x{:x} on tile {} overlaps storage live at phases {}..{}", begin, end,
                      tile, phase_, checked::saturating_add<std::size_t>(phase_, 2)));
    }
  }
  return {};
}

}  // namespace zarn::rowwise::detail
