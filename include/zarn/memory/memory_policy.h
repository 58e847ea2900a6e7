// Memory policies: where schedule-appending operations may put resident and
// transient storage, and the named SRAM map of the Tovek tile.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/support/error.h"

namespace zarn {

/// The three allocatable regions of the Tovek tile SRAM map.
enum class TovekMemoryRegion : std::uint8_t {
  OrdinaryLow = 0,   ///< allocatable base .. TOVEK_INTERLEAVED_MEMORY_BASE; always packs downward
  Interleaved = 1,   ///< TOVEK_INTERLEAVED_MEMORY_BASE .. TOVEK_INTERLEAVED_MEMORY_LIMIT
  OrdinaryHigh = 2,  ///< TOVEK_INTERLEAVED_MEMORY_LIMIT .. allocatable limit
};

/// The arena of `region` under the given allocatable bounds. `OrdinaryLow` is
/// always placed `High`, whatever is requested; the others take `placement`.
/// Pure: the bounds are not checked (`MemoryPolicy::tovek` checks them).
[[nodiscard]] constexpr MemoryArena arena(TovekMemoryRegion region, std::uint32_t allocatable_base,
                                          std::uint32_t allocatable_limit, MemoryPlacement placement) noexcept {
  switch (region) {
    case TovekMemoryRegion::OrdinaryLow:
      return MemoryArena::high(allocatable_base, TOVEK_INTERLEAVED_MEMORY_BASE);
    case TovekMemoryRegion::Interleaved:
      return {TOVEK_INTERLEAVED_MEMORY_BASE, TOVEK_INTERLEAVED_MEMORY_LIMIT, placement};
    case TovekMemoryRegion::OrdinaryHigh:
      break;
  }
  return {TOVEK_INTERLEAVED_MEMORY_LIMIT, allocatable_limit, placement};
}

/// True when `regions` is not empty and names no region twice.
[[nodiscard]] bool unique_tovek_regions(std::span<const TovekMemoryRegion> regions) noexcept;

/// Whether consumers that place resident blocks may rotate their tiles to
/// balance resident bytes (`Balanced`) or keep their planner's tiles (`Fixed`).
enum class ResidentTileAssignment : std::uint8_t { Balanced = 0, Fixed = 1 };

/// The state that lets a repeated layer record and replay its resident
/// placement decisions. Resident placement recording fills this in; until then
/// no policy carries a session.
struct ResidentPlacementSession {
  friend constexpr bool operator==(const ResidentPlacementSession&, const ResidentPlacementSession&) = default;
};

/// Where schedule-appending operations may put storage: resident storage from
/// `resident`, transient storage from `transient`, each list tried in order of
/// preference. Copies share the projected-bytes list (and, later, the session's
/// shared state), so a policy handed on by value keeps one view of them.
///
///   auto policy = MemoryPolicy::tovek(0x68000, 0xe8000,
///                                     {TovekMemoryRegion::OrdinaryHigh, TovekMemoryRegion::OrdinaryLow},
///                                     {TovekMemoryRegion::OrdinaryHigh});
struct MemoryPolicy {
  std::vector<MemoryArena> resident;
  std::vector<MemoryArena> transient;
  ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced;
  /// Per tile, resident bytes expected from work not yet in the schedule; null
  /// or empty means none.
  std::shared_ptr<const std::vector<std::uint64_t>> projected_resident_bytes;
  std::optional<ResidentPlacementSession> resident_placement_session;

  /// One range for both kinds: resident storage fills it from the top,
  /// transient storage from the bottom. Not validated (see `validate`).
  [[nodiscard]] static MemoryPolicy contiguous(std::uint32_t base, std::uint32_t limit);

  /// The policy for the Tovek SRAM map: resident arenas placed `High`, transient
  /// ones `Low` (the ordinary low region always `High`), in the given orders.
  ///
  /// Errors: `Memory` "invalid allocatable TOVEK SRAM bounds" when the base is
  /// not below 0x80000, the limit not above 0x88000 or above 0xE8000, or a
  /// region list is empty or names a region twice.
  [[nodiscard]] static Result<MemoryPolicy> tovek(std::uint32_t allocatable_base, std::uint32_t allocatable_limit,
                                                  std::span<const TovekMemoryRegion> resident_regions,
                                                  std::span<const TovekMemoryRegion> transient_regions);

  /// Both lists non-empty and every arena with base < limit; otherwise
  /// `Memory` "invalid tile-memory policy". Arenas may overlap.
  [[nodiscard]] Result<void> validate() const;

  /// The projected resident bytes, indexed by tile; empty when none.
  [[nodiscard]] std::span<const std::uint64_t> projected_bytes() const noexcept {
    if (!projected_resident_bytes) return {};
    return *projected_resident_bytes;
  }

  /// A copy whose projection is `bytes`, shared by every later copy.
  [[nodiscard]] MemoryPolicy with_projected_resident_bytes(std::vector<std::uint64_t> bytes) const;
};

}  // namespace zarn

template <>
struct fmt::formatter<zarn::TovekMemoryRegion> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::TovekMemoryRegion r, Ctx& ctx) const {
    std::string_view name = "OrdinaryHigh";
    if (r == zarn::TovekMemoryRegion::OrdinaryLow) name = "OrdinaryLow";
    if (r == zarn::TovekMemoryRegion::Interleaved) name = "Interleaved";
    return fmt::formatter<std::string_view>::format(name, ctx);
  }
};
