// Region allocators: occupied-interval lists, gap searches inside arenas, and
// the constrained searches over a tile's allocations.
#include "zarn/memory/region_allocator.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "zarn/support/checked.h"

namespace zarn {
namespace {

// Rounds down to a multiple of a non-zero alignment: 0x1234 with 0x100 gives 0x1200. Unlike a
// mask, it also works for alignments that are not powers of two.
[[nodiscard]] constexpr std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) noexcept {
  return value - value % alignment;
}

/// The ranges of the allocations on `tile` whose lifetime overlaps the given
/// one, clipped to `base` .. `limit`, in normal form.
OccupiedIntervals tile_occupancy(std::span<const Allocation> allocations, std::uint16_t tile, std::size_t live_from,
                                 std::size_t live_until, std::uint32_t base, std::uint32_t limit) {
  OccupiedIntervals occupied;
  for (const Allocation& a : allocations) {
    if (a.tile != tile || !lifetimes_overlap(a.live_from, a.live_until, live_from, live_until)) continue;
    if (auto clipped = clip_interval({a.address, a.end()}, base, limit)) occupied.push_back(*clipped);
  }
  normalize_occupied_intervals(occupied);
  return occupied;
}

}  // namespace

// Brings a list to normal form: sorted by start, empty or inverted ranges dropped, and overlapping
// or touching ranges merged in place. {[8,12), [0,4), [4,6), [5,5)} sorts, loses [5,5), and
// becomes {[0,6), [8,12)}.
void normalize_occupied_intervals(OccupiedIntervals& occupied) {
  const bool sorted =
      std::is_sorted(occupied.begin(), occupied.end(),
                     [](const OccupiedInterval& a, const OccupiedInterval& b) { return a.first < b.first; });
  if (!sorted) std::sort(occupied.begin(), occupied.end());
  std::size_t kept = 0;
  for (const OccupiedInterval& range : occupied) {
    if (range.first >= range.second) continue;
    // "<=" also merges ranges that only touch, so kept ranges never share an end point.
    if (kept > 0 && range.first <= occupied[kept - 1].second) {
      occupied[kept - 1].second = std::max(occupied[kept - 1].second, range.second);
    } else {
      // kept never passes the read position, so the in-place write never overwrites a range still
      // to be read.
      occupied[kept++] = range;
    }
  }
  occupied.resize(kept);
}

void merge_occupied_intervals(std::vector<OccupiedIntervals>& lists) {
  for (OccupiedIntervals& list : lists) normalize_occupied_intervals(list);
}

void insert_occupied_interval(OccupiedIntervals& occupied, OccupiedInterval range) {
  // In normal form only the new range's neighbours can fold with it: a local
  // merge then gives what folding the whole list would, without moving the
  // ranges twice. Any other list is normalized whole.
  const auto in_normal_form = [&] {
    for (std::size_t i = 0; i < occupied.size(); ++i) {
      if (occupied[i].first >= occupied[i].second) return false;
      if (i > 0 && occupied[i].first <= occupied[i - 1].second) return false;
    }
    return true;
  };
  if (!in_normal_form()) {
    const auto at = std::find_if(occupied.begin(), occupied.end(),
                                 [&](const OccupiedInterval& r) { return r.first >= range.first; });
    occupied.insert(at, range);
    normalize_occupied_intervals(occupied);
    return;
  }
  if (range.first >= range.second) return;
  auto first = std::lower_bound(occupied.begin(), occupied.end(), range.first,
                                [](const OccupiedInterval& r, std::uint32_t start) { return r.first < start; });
  // The predecessor folds the range in when it reaches it.
  if (first != occupied.begin() && std::prev(first)->second >= range.first) {
    --first;
    range.first = first->first;
    range.second = std::max(range.second, first->second);
  }
  auto last = first;
  // Example: inserting [4,11) into {[0,4), [10,12), [14,20)}. lower_bound picks [10,12), and the
  // touching predecessor widens the range to [0,11). This loop absorbs [0,4) and [10,12), reaching
  // [0,12), and stops at [14,20).
  while (last != occupied.end() && last->first <= range.second) {
    range.second = std::max(range.second, last->second);
    ++last;
  }
  if (first == last) {
    occupied.insert(first, range);
    return;
  }
  *first = range;
  occupied.erase(std::next(first), last);
}

// Searches a start-sorted list for a size-byte slot inside base .. limit, clipping each range to
// that window first. Low takes the first aligned slot from base upward; High takes the highest
// slot that fits under the top of a gap. A zero alignment finds nothing.
std::optional<std::uint32_t> find_unoccupied_address(const OccupiedIntervals& occupied, std::uint32_t size,
                                                     const MemoryConstraint& constraint) {
  const std::uint32_t base = constraint.base;
  const std::uint32_t limit = constraint.limit;
  const std::uint32_t alignment = constraint.alignment;
  if (alignment == 0) return std::nullopt;

  if (constraint.placement == MemoryPlacement::Low) {
    // A candidate fits below `bound` when its end exists in 32 bits and does not pass it.
    const auto fits_below = [&](std::uint32_t cursor, std::uint32_t bound) -> std::optional<std::uint32_t> {
      const auto candidate = align_u32(cursor, alignment);
      if (!candidate) return std::nullopt;
      const auto end = checked::add(*candidate, size);
      if (!end || *end > bound) return std::nullopt;
      return candidate;
    };
    // Example with base 0, limit 100, alignment 16, size 20 and occupied {[0,10), [40,60)}: the
    // cursor moves to 10, and the gap before 40 yields 16, which ends at 36.
    std::uint32_t cursor = base;
    for (const OccupiedInterval& range : occupied) {
      const auto clipped = clip_interval(range, base, limit);
      if (!clipped) continue;
      if (cursor < clipped->first) {
        if (auto found = fits_below(cursor, clipped->first)) return found;
      }
      cursor = std::max(cursor, clipped->second);
    }
    return fits_below(cursor, limit);
  }

  std::uint32_t cursor = limit;
  for (auto it = occupied.rbegin(); it != occupied.rend(); ++it) {
    const auto clipped = clip_interval(*it, base, limit);
    if (!clipped) continue;
    // cursor >= size keeps cursor - size from wrapping. With High placement in the same example,
    // the gap above [40,60) gives align_down(80, 16) = 80, which is at or above 60, so 80 is
    // returned.
    if (clipped->second < cursor && cursor >= size) {
      const std::uint32_t candidate = align_down(cursor - size, alignment);
      if (candidate >= clipped->second) return candidate;
    }
    cursor = std::min(cursor, clipped->first);
  }
  if (cursor < size) return std::nullopt;
  const std::uint32_t candidate = align_down(cursor - size, alignment);
  if (candidate < base) return std::nullopt;
  return candidate;
}

// Normalizes occupied even when the search then fails. On success the block is recorded in
// occupied, so the next call on this list sees it taken.
Result<std::uint32_t> allocate_from_occupied(OccupiedIntervals& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
  normalize_occupied_intervals(occupied);
  const auto address = find_unoccupied_address(occupied, size, constraint);
  if (!address) return memory_error(fmt::format("no {}-byte region in SRAM arena", size));
  // The search only returns candidates whose end fits in 32 bits.
  insert_occupied_interval(occupied, {*address, *address + size});
  return *address;
}

// Tries the arenas in the given order and takes the first with room, even when a later arena would
// give a lower address. size must be non-zero, alignment a power of two, and each arena non-empty.
Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedIntervals& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas, std::uint32_t alignment) {
  const bool arenas_valid =
      std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) { return a.base < a.limit; });
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) || !arenas_valid) {
    return memory_error("invalid SRAM arena allocation");
  }
  normalize_occupied_intervals(occupied);
  std::optional<std::uint32_t> address;
  for (const MemoryArena& arena : arenas) {
    address = find_unoccupied_address(occupied, size, {arena.base, arena.limit, alignment, arena.placement});
    if (address) break;
  }
  if (!address) return memory_error(fmt::format("no arena can hold a {}-byte SRAM allocation", size));
  const auto end = checked::add(*address, size);
  if (!end) return memory_error("SRAM arena allocation overflow");
  insert_occupied_interval(occupied, {*address, *end});
  return *address;
}

// Only blocks on the same tile whose lifetimes overlap live_from .. live_until count as occupied.
// The gaps of base .. limit are listed, then the lowest fitting gap is taken for Low placement, or
// the highest for High.
Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
                                       std::size_t live_from, std::size_t live_until,
                                       const MemoryConstraint& constraint) {
  const std::uint32_t base = constraint.base;
  const std::uint32_t limit = constraint.limit;
  const std::uint32_t alignment = constraint.alignment;
  if (size == 0 || live_from >= live_until || !is_power_of_two(alignment) || base >= limit || limit - base < size) {
    return memory_error("invalid allocation constraint");
  }
  const OccupiedIntervals occupied = tile_occupancy(allocations, tile, live_from, live_until, base, limit);

  OccupiedIntervals gaps;
  std::uint32_t cursor = base;
  for (const OccupiedInterval& range : occupied) {
    if (cursor < range.first) gaps.emplace_back(cursor, range.first);
    cursor = std::max(cursor, range.second);
  }
  if (cursor < limit) gaps.emplace_back(cursor, limit);

  if (constraint.placement == MemoryPlacement::Low) {
    for (const OccupiedInterval& gap : gaps) {
      const auto candidate = align_u32(gap.first, alignment);
      if (!candidate) continue;
      const auto end = checked::add(*candidate, size);
      if (end && *end <= gap.second) return *candidate;
    }
  } else {
    for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
      if (it->second < size) continue;
      const std::uint32_t candidate = align_down(it->second - size, alignment);
      if (candidate >= it->first) return candidate;
    }
  }

  // The error shows whether the window is full or fragmented. Gaps [0x100,0x300) and [0x800,0x900)
  // in 0x0 .. 0x1000 report 3328 live bytes and a 512-byte largest gap.
  std::uint32_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
  for (const OccupiedInterval& gap : gaps) {
    free_bytes += gap.second - gap.first;  // gaps are disjoint inside base .. limit
    largest_gap = std::max(largest_gap, gap.second - gap.first);
  }
  const std::uint32_t live_bytes = (limit - base) - free_bytes;
  return memory_error(fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap",
                                  size, tile, base, limit, live_bytes, largest_gap));
}

// Occupancy spans the lowest arena base to the highest limit, so it covers each arena:
// [0x100,0x200) and [0x800,0x900) give 0x100 .. 0x900. occupied is local, so only the address
// survives the call.
Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                                 std::span<const MemoryArena> arenas, std::uint32_t alignment) {
  if (arenas.empty()) return memory_error("allocation requires an SRAM arena");
  std::uint32_t base = arenas.front().base;
  std::uint32_t limit = arenas.front().limit;
  for (const MemoryArena& arena : arenas) {
    base = std::min(base, arena.base);
    limit = std::max(limit, arena.limit);
  }
  OccupiedIntervals occupied = tile_occupancy(allocations, tile, live_from, live_until, base, limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment);
}

// Buckets ranges by tile and normalizes each bucket on its own. Each range's tile must be below
// tile_count, because it indexes counts and result directly.
std::vector<OccupiedIntervals> group_intervals_by_tile(std::span<const TileInterval> ranges, std::uint16_t tile_count) {
  // Counting first sizes every list exactly: queries over many tiles are
  // dominated by list allocations otherwise.
  std::vector<std::uint32_t> counts(tile_count, 0);
  for (const TileInterval& r : ranges) ++counts[r.tile];
  std::vector<OccupiedIntervals> result(tile_count);
  for (std::size_t tile = 0; tile < result.size(); ++tile) {
    if (counts[tile] > 0) result[tile].reserve(counts[tile]);
  }
  for (const TileInterval& r : ranges) result[r.tile].push_back(r.range);
  merge_occupied_intervals(result);
  return result;
}

// Returns tile_count lists of clipped address ranges, one per tile. Allocations on tiles at or
// above tile_count are skipped.
std::vector<OccupiedIntervals> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                          std::uint16_t tile_count, std::size_t live_from,
                                                          std::size_t live_until, std::uint32_t base,
                                                          std::uint32_t limit) {
  // A span without a phase has nothing live in it, whatever the allocations'
  // own lifetimes; the overlap test alone would count those that straddle it.
  if (live_from >= live_until) return std::vector<OccupiedIntervals>(tile_count);
  std::vector<TileInterval> ranges;
  for (const Allocation& a : allocations) {
    if (a.tile >= tile_count || !lifetimes_overlap(live_from, live_until, a.live_from, a.live_until)) continue;
    if (auto clipped = clip_interval({a.address, a.end()}, base, limit)) ranges.push_back({a.tile, *clipped});
  }
  return group_intervals_by_tile(ranges, tile_count);
}

}  // namespace zarn
