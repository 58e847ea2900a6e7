// Region allocators: occupied-interval lists, gap searches inside arenas, and
// the constrained searches over a tile's allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/support/error.h"

namespace zarn {

/// A half-open byte range `first` .. `second` that is in use on one tile.
using OccupiedInterval = std::pair<std::uint32_t, std::uint32_t>;

/// A list of occupied ranges. In normal form it is sorted by start and merged:
/// no range is empty and each range ends strictly before the next one starts.
using OccupiedIntervals = std::vector<OccupiedInterval>;

/// One window to search: `base` .. `limit`, with an alignment (a power of two)
/// and the end of the window the search fills first.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;

  friend constexpr bool operator==(const MemoryConstraint&, const MemoryConstraint&) = default;
};

/// True when `value` is a power of two (0 is not).
[[nodiscard]] constexpr bool is_power_of_two(std::uint32_t value) noexcept {
  return value != 0 && (value & (value - 1)) == 0;
}

/// Brings `occupied` into normal form: sorts it by (start, end) when some range
/// starts before its predecessor, then folds overlapping and touching ranges.
/// Empty ranges occupy nothing and are dropped.
void normalize_occupied_intervals(OccupiedIntervals& occupied);

/// Normalizes every list.
void merge_occupied_intervals(std::vector<OccupiedIntervals>& lists);

/// Inserts `range` into a list in normal form, before the first range whose
/// start is not below its start, and normalizes the result.
void insert_occupied_interval(OccupiedIntervals& occupied, OccupiedInterval range);

/// The address a `size`-byte region gets inside the constraint's window around
/// the occupied ranges (list in normal form; ranges are clipped to the window):
/// the lowest aligned fit for `Low`, the highest for `High`. Nothing when no
/// gap fits or the alignment is 0.
[[nodiscard]] std::optional<std::uint32_t> find_unoccupied_address(const OccupiedIntervals& occupied,
                                                                   std::uint32_t size,
                                                                   const MemoryConstraint& constraint);

/// Normalizes `occupied`, finds an address for `size` bytes in the constraint's
/// window and records the new range in the list.
///
/// Errors: "no {size}-byte region in SRAM arena" (also for an alignment of 0).
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied(OccupiedIntervals& occupied, std::uint32_t size,
                                                           const MemoryConstraint& constraint);

/// Tries the arenas in order, each searched with its own placement and the
/// occupied ranges clipped to it, so that a region never straddles two arenas
/// and a full arena spills into the next. Records the new range in the list.
///
/// Errors: "invalid SRAM arena allocation" (size 0, no arena, alignment not a
/// power of two, or an arena with base >= limit); "no arena can hold a
/// {size}-byte SRAM allocation"; "SRAM arena allocation overflow".
[[nodiscard]] Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedIntervals& occupied, std::uint32_t size,
                                                                  std::span<const MemoryArena> arenas,
                                                                  std::uint32_t alignment);

/// The address of a `size`-byte region on `tile` that no allocation live during
/// `live_from` .. `live_until` touches, inside the constraint's window.
///
/// Errors: "invalid allocation constraint"; "no {}-byte region for tile {} in
/// 0x{base}..0x{limit}: {} live bytes, {}-byte largest gap".
[[nodiscard]] Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                                     std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                                     const MemoryConstraint& constraint);

/// As `find_free_region`, searching the arenas in order of preference
/// (`allocate_from_occupied_arenas` over the tile's occupancy during the lifetime).
///
/// Errors: "allocation requires an SRAM arena", then those of
/// `allocate_from_occupied_arenas`.
[[nodiscard]] Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                               std::uint16_t tile, std::uint32_t size,
                                                               std::size_t live_from, std::size_t live_until,
                                                               std::span<const MemoryArena> arenas,
                                                               std::uint32_t alignment);

/// Full scan: for each tile below `tile_count`, the merged ranges, clipped to
/// `base` .. `limit`, of every allocation whose lifetime overlaps `live_from` ..
/// `live_until`. Allocations on tiles at or above `tile_count` lie outside the
/// question and are left out. An empty or reversed span occupies nothing.
[[nodiscard]] std::vector<OccupiedIntervals> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                                        std::uint16_t tile_count, std::size_t live_from,
                                                                        std::size_t live_until, std::uint32_t base,
                                                                        std::uint32_t limit);

/// A range tagged with the tile it occupies, as collected before the ranges are
/// grouped into per-tile lists.
struct TileInterval {
  std::uint16_t tile = 0;
  OccupiedInterval range;
};

/// Groups tagged ranges into `tile_count` lists in normal form, with one
/// allocation per non-empty list. Every tile must be below `tile_count`.
[[nodiscard]] std::vector<OccupiedIntervals> group_intervals_by_tile(std::span<const TileInterval> ranges,
                                                                     std::uint16_t tile_count);

/// `range` clipped to `base` .. `limit`; nothing when the clipped range is empty.
[[nodiscard]] constexpr std::optional<OccupiedInterval> clip_interval(OccupiedInterval range, std::uint32_t base,
                                                                      std::uint32_t limit) noexcept {
  const std::uint32_t start = range.first > base ? range.first : base;
  const std::uint32_t end = range.second < limit ? range.second : limit;
  if (start >= end) return std::nullopt;
  return OccupiedInterval{start, end};
}

}  // namespace zarn
