// What a schedule keeps in tile SRAM: the live set of one tile at one phase,
// and the live bytes of every tile at every phase with each tile's peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// A named address range `base` .. `limit` of a tile's SRAM.
struct MemoryRegion {
  std::string name;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;

  [[nodiscard]] std::uint64_t bytes() const noexcept { return limit > base ? std::uint64_t{limit} - base : 0; }
  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

/// The named ranges a schedule was planned against. Every tile has the same map.
///
/// Invariant (`make` establishes it): every region has base < limit; `usable`
/// spans from the lowest base to the highest limit of the exchange window and
/// the arenas.
///
///   auto map = TileMemoryMap::make(0x50000, 0x58000, options.data_arenas);
struct TileMemoryMap {
  MemoryRegion exchange_window;
  /// Informational: planners may or may not place data there.
  MemoryRegion interleaved;
  /// The data arenas, in the order the planner tries them.
  std::vector<MemoryRegion> arenas;
  MemoryRegion usable;

  /// A map of the exchange window and `arenas` (named "arena 0", "arena 1", ...),
  /// with the target's interleaved region.
  ///
  /// Error (`Configuration`): "invalid tile memory map" when a range is empty or
  /// reversed, or there is no arena.
  [[nodiscard]] static Result<TileMemoryMap> make(std::uint32_t exchange_base, std::uint32_t exchange_limit,
                                                  std::span<const MemoryArena> arenas);

  /// Bytes of the arenas, counting bytes that several arenas share once.
  [[nodiscard]] std::uint64_t arena_bytes() const;
  /// The window and the arenas: the ranges allocations are placed in.
  [[nodiscard]] std::vector<MemoryRegion> allocatable() const;
};

/// One allocation live in a `LiveSet`.
struct LiveAllocation {
  std::size_t position = 0;  ///< in the schedule's allocation list
  Allocation allocation;
  std::string name;  ///< the tensor's graph name; empty when unknown

  friend bool operator==(const LiveAllocation&, const LiveAllocation&) = default;
};

/// A free address range.
struct AddressGap {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;

  [[nodiscard]] std::uint32_t bytes() const noexcept { return limit - base; }
  friend bool operator==(const AddressGap&, const AddressGap&) = default;
};

/// What one tile holds at one phase.
///
/// Invariant: `live_bytes` is the sum of the sizes of `allocations` except
/// in-place aliases, whose bytes are their source's; `gaps` are the ranges of
/// the allocatable regions (merged) that no live allocation touches, in address order.
struct LiveSet {
  std::uint16_t tile = 0;
  std::size_t phase = 0;
  /// Ascending address, then list position.
  std::vector<LiveAllocation> allocations;
  std::vector<AddressGap> gaps;
  std::vector<MemoryRegion> regions;  ///< window, interleaved region, arenas, usable span
  std::uint64_t live_bytes = 0;
  std::uint64_t free_bytes = 0;  ///< sum of `gaps`

  /// The largest gap's bytes; 0 when there is none.
  [[nodiscard]] std::uint32_t largest_gap() const noexcept;
};

/// The allocations of `tile` live at `phase` (`live_from` <= phase < `live_until`),
/// found through the store's lifetime index. `tensor_names[t]` names tensor t
/// where the list reaches it.
///
/// Error (`Configuration`): "tile {} is outside the {}-tile schedule".
[[nodiscard]] Result<LiveSet> live_set(const Schedule& schedule, std::uint16_t tile, std::size_t phase,
                                       const TileMemoryMap& map, std::span<const std::string> tensor_names = {});

/// A tile's largest live bytes and the earliest phase they occur at.
struct TilePeak {
  std::uint16_t tile = 0;
  std::uint64_t bytes = 0;
  std::size_t phase = 0;

  friend bool operator==(const TilePeak&, const TilePeak&) = default;
};

/// Live bytes (as `LiveSet::live_bytes` counts them) of every tile at every
/// phase of the schedule, tile-major, and each tile's peak.
struct LiveBytesTable {
  std::uint16_t tile_count = 0;
  std::size_t phase_count = 0;
  std::vector<std::uint64_t> bytes;  ///< `at(tile, phase)` = bytes[tile * phase_count + phase]
  std::vector<TilePeak> peaks;       ///< one per tile; phase 0 and 0 bytes for a schedule without phases

  [[nodiscard]] std::uint64_t at(std::uint16_t tile, std::size_t phase) const {
    return bytes[static_cast<std::size_t>(tile) * phase_count + phase];
  }
  /// The tile with the largest peak (the lowest such tile); a zero peak for no tiles.
  [[nodiscard]] TilePeak peak() const noexcept;
};

/// The table for every tile and phase of `schedule`, in one pass over the
/// allocations. Allocations on tiles outside the schedule are left out.
///
/// Error (`HostMemory`): "live bytes table" when tiles x phases does not fit.
[[nodiscard]] Result<LiveBytesTable> live_bytes_by_tile_and_phase(const Schedule& schedule);

}  // namespace zarn
