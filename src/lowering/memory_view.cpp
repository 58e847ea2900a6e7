// What a schedule keeps in tile SRAM: live sets and the live bytes table.
#include "zarn/lowering/memory_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "zarn/support/checked.h"

namespace zarn {
namespace {

// The regions' union as sorted, disjoint ranges: arenas may overlap (a policy
// can offer one range to resident and transient storage alike).
std::vector<AddressGap> merged(std::vector<MemoryRegion> regions) {
  // Sorting by base, then limit, lets a single forward pass merge each region into the last output
  // range.
  std::sort(regions.begin(), regions.end(), [](const MemoryRegion& a, const MemoryRegion& b) {
    return std::pair(a.base, a.limit) < std::pair(b.base, b.limit);
  });
  std::vector<AddressGap> out;
  for (const MemoryRegion& r : regions) {
    // Empty or inverted regions add nothing to the union.
    if (r.base >= r.limit) continue;
    // Touching ranges also merge: [0x100, 0x200) and [0x200, 0x300) give [0x100, 0x300).
    if (!out.empty() && r.base <= out.back().limit) {
      out.back().limit = std::max(out.back().limit, r.limit);
    } else {
      out.push_back({r.base, r.limit});
    }
  }
  return out;
}

// `ranges` less every live allocation's bytes; `live` is in address order.
std::vector<AddressGap> free_ranges(const std::vector<AddressGap>& ranges, const std::vector<LiveAllocation>& live) {
  // For each range, a cursor walks the live allocations and emits the holes before each one. With
  // range [0, 100) and allocations [10, 20) and [15, 30), the gaps are [0, 10) and [30, 100). The
  // list restarts for every range.
  std::vector<AddressGap> gaps;
  for (const AddressGap& range : ranges) {
    std::uint32_t cursor = range.base;
    for (const LiveAllocation& l : live) {
      const Allocation& a = l.allocation;
      // Empty allocations and allocations that end at or below the cursor are passed over.
      if (a.size == 0 || a.end() <= cursor) continue;
      // Because `live` is sorted by address, nothing after this allocation can fall inside the
      // range.
      if (a.address >= range.limit) break;
      if (a.address > cursor) gaps.push_back({cursor, a.address});
      // Taking the maximum keeps the cursor from moving back when one allocation lies within
      // another.
      cursor = std::max(cursor, a.end());
      if (cursor >= range.limit) break;
    }
    if (cursor < range.limit) gaps.push_back({cursor, range.limit});
  }
  return gaps;
}

Result<LiveBytesTable> live_bytes_unguarded(const Schedule& schedule) {
  // The table is one row per tile and one column per phase, row-major, so a cell is tile * phases
  // + phase.
  LiveBytesTable table;
  table.tile_count = schedule.tile_count;
  table.phase_count = schedule.phases.size();
  const std::size_t phases = table.phase_count;
  // Tiles times phases can overflow size_t; that case is reported as the host running out rather
  // than wrapping.
  const auto cells = checked::mul<std::size_t>(phases, schedule.tile_count);
  if (!cells) return host_memory_error("live bytes table");
  // Differences first: +size at `live_from`, -size at `live_until`, summed
  // along each tile's row afterwards. Unsigned arithmetic wraps, and every
  // prefix sum is a true (non-negative) byte count, so the wrap cancels.
  table.bytes.assign(*cells, 0);
  for (const Allocation& a : schedule.allocations) {
    // Skipped: tiles outside the table, aliases (their bytes belong to their source), empty
    // allocations, allocations that start past the last phase, and empty live intervals.
    if (a.tile >= schedule.tile_count || a.kind.is_home_alias() || a.size == 0 || a.live_from >= phases ||
        a.live_from >= a.live_until) {
      continue;
    }
    const std::size_t row = static_cast<std::size_t>(a.tile) * phases;
    table.bytes[row + a.live_from] += a.size;
    // An allocation live past the last phase gets no subtraction and stays counted to the end of
    // the row. For size 64, live 2..5 and 8 phases, +64 lands at 2 and -64 at 5, so phases 2, 3
    // and 4 hold 64.
    if (a.live_until < phases) table.bytes[row + a.live_until] -= a.size;
  }
  table.peaks.reserve(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    // A tile that never holds bytes keeps peak {tile, 0, 0}. The strict `>` keeps the earliest
    // phase among equal maxima.
    TilePeak peak{tile, 0, 0};
    std::uint64_t running = 0;
    const std::size_t row = static_cast<std::size_t>(tile) * phases;
    for (std::size_t p = 0; p < phases; ++p) {
      running += table.bytes[row + p];
      table.bytes[row + p] = running;
      if (running > peak.bytes) peak = {tile, running, p};
    }
    table.peaks.push_back(peak);
  }
  return table;
}

}  // namespace

Result<TileMemoryMap> TileMemoryMap::make(std::uint32_t exchange_base, std::uint32_t exchange_limit,
                                          std::span<const MemoryArena> arenas) {
  // The exchange window must be non-empty and at least one arena must be given; the same error
  // covers an empty arena below.
  if (exchange_base >= exchange_limit || arenas.empty()) return configuration_error("invalid tile memory map");
  TileMemoryMap map;
  map.exchange_window = {"exchange window", exchange_base, exchange_limit};
  // The interleaved region is always the fixed address range named by these constants, whatever
  // arenas are passed.
  map.interleaved = {"interleaved", TOVEK_INTERLEAVED_MEMORY_BASE, TOVEK_INTERLEAVED_MEMORY_LIMIT};
  std::uint32_t low = exchange_base;
  std::uint32_t high = exchange_limit;
  for (std::size_t i = 0; i < arenas.size(); ++i) {
    const MemoryArena& a = arenas[i];
    if (a.base >= a.limit) return configuration_error("invalid tile memory map");
    map.arenas.push_back({fmt::format("arena {}", i), a.base, a.limit});
    low = std::min(low, a.base);
    high = std::max(high, a.limit);
  }
  // `usable` runs from the lowest base to the highest limit over the window and the arenas, so it
  // also spans any holes between them.
  map.usable = {"usable", low, high};
  return map;
}

std::uint64_t TileMemoryMap::arena_bytes() const {
  std::uint64_t total = 0;
  // Merging first counts overlapping arenas' bytes once.
  for (const AddressGap& r : merged(arenas)) total += r.bytes();
  return total;
}

// The exchange window first, then the arenas as given, unmerged; the interleaved and usable
// regions are not included.
std::vector<MemoryRegion> TileMemoryMap::allocatable() const {
  std::vector<MemoryRegion> out;
  out.reserve(arenas.size() + 1);
  out.push_back(exchange_window);
  out.insert(out.end(), arenas.begin(), arenas.end());
  return out;
}

std::uint32_t LiveSet::largest_gap() const noexcept {
  // Zero when there are no gaps.
  std::uint32_t largest = 0;
  for (const AddressGap& g : gaps) largest = std::max(largest, g.bytes());
  return largest;
}

Result<LiveSet> live_set(const Schedule& schedule, std::uint16_t tile, std::size_t phase, const TileMemoryMap& map,
                         std::span<const std::string> tensor_names) {
  if (tile >= schedule.tile_count) {
    return configuration_error(fmt::format("tile {} is outside the {}-tile schedule", tile, schedule.tile_count));
  }
  LiveSet set;
  set.tile = tile;
  set.phase = phase;
  // No allocation outlives `kLiveForever`, so nothing is live at that phase.
  const auto next = checked::add<std::size_t>(phase, 1);
  if (next) {
    for (const std::size_t position : schedule.allocations.overlapping_indices(phase, *next)) {
      const Allocation& a = schedule.allocations[position];
      if (a.tile != tile) continue;
      std::string name;
      // A tensor beyond the names list gets an empty name.
      if (a.tensor.value < tensor_names.size()) name = tensor_names[a.tensor.value];
      set.allocations.push_back({position, a, std::move(name)});
    }
  }
  // Sorted by address, with position breaking ties, so the order does not depend on the query.
  // free_ranges needs the address order.
  std::sort(set.allocations.begin(), set.allocations.end(), [](const LiveAllocation& x, const LiveAllocation& y) {
    return std::pair(x.allocation.address, x.position) < std::pair(y.allocation.address, y.position);
  });
  for (const LiveAllocation& l : set.allocations) {
    // Aliases are left out of live_bytes but still listed, and their addresses still take space
    // when the gaps are computed below.
    if (!l.allocation.kind.is_home_alias()) set.live_bytes += l.allocation.size;
  }
  // Free space is the union of the window and the arenas less every listed allocation, alias or
  // not.
  set.gaps = free_ranges(merged(map.allocatable()), set.allocations);
  for (const AddressGap& g : set.gaps) set.free_bytes += g.bytes();
  // Regions are listed in a fixed order: exchange window, interleaved, each arena, usable.
  set.regions.push_back(map.exchange_window);
  set.regions.push_back(map.interleaved);
  set.regions.insert(set.regions.end(), map.arenas.begin(), map.arenas.end());
  set.regions.push_back(map.usable);
  return set;
}

TilePeak LiveBytesTable::peak() const noexcept {
  // Strict `>` keeps the first of equal peaks, which is the lowest tile since peaks are pushed in
  // tile order. If every tile's peak is zero, the default TilePeak is returned.
  TilePeak best;
  for (const TilePeak& p : peaks) {
    if (p.bytes > best.bytes) best = p;
  }
  return best;
}

// A table of a huge schedule is reported as the host running out, never as an exception.
Result<LiveBytesTable> live_bytes_by_tile_and_phase(const Schedule& schedule) {
  // Both allocation failure and a vector length over its limit become the same host memory error.
  try {
    return live_bytes_unguarded(schedule);
  } catch (const std::bad_alloc&) {
    return host_memory_error("live bytes table");
  } catch (const std::length_error&) {
    return host_memory_error("live bytes table");
  }
}

}  // namespace zarn
