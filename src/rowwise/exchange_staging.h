// Checks shared by the row-wise operations that stage data directly in the
// exchange window, where no allocation records it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zarn/memory/allocation.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::rowwise::detail {

/// Fails when an arena reaches into the exchange window: storage placed there
/// would be overwritten by staging that no allocation shows.
[[nodiscard]] Result<void> reject_arenas_in_exchange_window(std::span<const MemoryArena> arenas);

/// The occupancy of every tile's exchange window during an exchange phase and
/// the compute phase that reads what it staged.
class StagingWindow {
 public:
  /// The window as it stands in `schedule` during phases `exchange_phase` and
  /// `exchange_phase` + 1.
  StagingWindow(const Schedule& schedule, std::size_t exchange_phase);

  /// Fails when `begin` .. `end` on `tile` lies outside the window or meets
  /// storage live during the two phases.
  [[nodiscard]] Result<void> check(std::uint16_t tile, std::uint32_t begin, std::uint32_t end) const;

 private:
  std::size_t phase_;
  TileOccupancy occupied_;
};

}  // namespace zarn::rowwise::detail
