// Partition of a shared per-tile address window (the exchange staging window)
// into passes in which every tile's regions fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarn/support/checked.h"
#include "zarn/support/error.h"

namespace zarn::placement {

/// The regions one operation needs on one tile inside the shared window.
struct WindowRequirement {
  std::uint16_t tile = 0;
  std::vector<std::uint32_t> regions;

  friend bool operator==(const WindowRequirement&, const WindowRequirement&) = default;
};

/// (value + alignment - 1) with the bits below the alignment cleared; nothing
/// when the alignment is not a power of two or the sum does not fit in 32 bits.
[[nodiscard]] constexpr std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) noexcept {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return std::nullopt;
  const auto bumped = checked::add<std::uint32_t>(value, alignment - 1);
  if (!bumped) return std::nullopt;
  return *bumped & ~(alignment - 1);
}

/// Splits the operations into successive passes so that inside one pass every
/// tile's regions, packed upward from `base` at the alignment, end at or below
/// `limit`. Each pass lists requirement positions in their original order, and
/// every requirement occurs in exactly one pass.
///
///   auto passes = partition_address_window(requirements, 2, 0x50000, 0x58000, 32);
///   // passes->at(0) = positions that fit together in the first pass, ...
///
/// Errors (all `Memory`): "invalid per-tile address-window requirements";
/// "address-window allocation overflow"; "one operation requires more than {}
/// bytes in tile {} address window".
[[nodiscard]] Result<std::vector<std::vector<std::size_t>>> partition_address_window(
    std::span<const WindowRequirement> requirements, std::uint16_t tile_count, std::uint32_t base, std::uint32_t limit,
    std::uint32_t alignment);

}  // namespace zarn::placement
