// Fuzzes the region allocators and the allocation store against full-scan
// and brute-force references written here, independently of the library:
// - occupied lists, gap searches and the arena allocators against a byte map
//   of a 4096-byte address space placed anywhere in the 32-bit range (at the
//   top too, where ends saturate and overflow);
// - the constrained searches over a tile's allocations the same way;
// - the allocation store, driven through random appends, lifetime edits,
//   moves, copies and filters, against a shadow list: every query must answer
//   what a scan of the list answers, including empty and reversed spans.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/memory/region_allocator.h"

namespace {

using zarn::OccupiedInterval;
using zarn::OccupiedIntervals;
using zarn::fuzz::check;
using zarn::fuzz::finding;

constexpr std::uint32_t kSpace = 4096;  // bytes of the address space one input works in
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

/// Which bytes of `origin` .. `origin` + kSpace are occupied.
struct ByteMap {
  // First address of the space. `draw_origin` keeps it at most kU32Max - kSpace, so `origin +
  // kSpace` (computed in 32 bits in `mark`) cannot wrap.
  std::uint32_t origin = 0;
  // One flag per byte, indexed by address minus `origin`.
  std::vector<bool> used = std::vector<bool>(kSpace, false);

  // Marks the half-open span start .. end after clipping it to the space; bytes outside the space
  // are never recorded. For example, with origin 0x50000, mark(0x4FFF0, 0x50010) sets only
  // used[0..15].
  void mark(std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t b = std::max<std::uint64_t>(start, origin); b < std::min<std::uint64_t>(end, origin + kSpace);
         ++b) {
      used[b - origin] = true;
    }
    // Drops the prefix counts so the next `free` rebuilds them; without this, `free` would answer
    // from the occupancy before the mark.
    counts_.clear();
  }
  /// True when no byte of start .. end inside the space is occupied.
  [[nodiscard]] bool free(std::uint64_t start, std::uint64_t end) const {
    // Rebuilds the prefix sums lazily, once per change. Each later query is then two lookups
    // instead of a scan over the span.
    if (counts_.empty()) {
      // counts_[i]: occupied bytes below origin + i.
      counts_.assign(kSpace + 1, 0);
      for (std::uint32_t i = 0; i < kSpace; ++i) counts_[i + 1] = counts_[i] + (used[i] ? 1 : 0);
    }
    // Both ends are clamped into the space, so bytes outside it count as free. For example, with
    // origin 0, start 5000 and end 6000 both become 4096 and the span is free.
    const std::uint64_t s = std::clamp<std::uint64_t>(start, origin, std::uint64_t{origin} + kSpace) - origin;
    const std::uint64_t e = std::clamp<std::uint64_t>(end, origin, std::uint64_t{origin} + kSpace) - origin;
    // An empty or reversed span is free. Otherwise the span is free when the count of occupied
    // bytes below its end equals the count below its start.
    return s >= e || counts_[e] == counts_[s];
  }
  /// The maximal runs of occupied bytes, in ascending order: the normal form.
  [[nodiscard]] OccupiedIntervals runs() const {
    // Each run starts at an occupied byte and ends at the first free byte after it. For example,
    // used bytes 3..5 give (origin + 3, origin + 6).
    OccupiedIntervals result;
    for (std::uint32_t i = 0; i < kSpace; ++i) {
      if (!used[i]) continue;
      const std::uint32_t start = i;
      while (i < kSpace && used[i]) ++i;
      result.emplace_back(origin + start, origin + i);
    }
    return result;
  }

 private:
  // Empty means stale. It is mutable so the const `free` can fill it.
  mutable std::vector<std::uint32_t> counts_;
};

/// The lowest (`Low`) or highest (`High`) multiple of the alignment at which
/// `size` bytes lie inside base .. limit without touching an occupied byte.
std::optional<std::uint32_t> brute_force_fit(const ByteMap& map, std::uint32_t size, const zarn::MemoryConstraint& c) {
  // A zero alignment or a zero size never fits.
  if (c.alignment == 0 || size == 0) return std::nullopt;
  // The bounds are widened to 64 bits so base + align - 1 and a + size cannot wrap near the top of
  // the 32-bit range.
  const std::uint64_t align = c.alignment;
  const std::uint64_t base = c.base;
  const std::uint64_t limit = c.limit;
  if (c.placement == zarn::MemoryPlacement::Low) {
    // Rounds base up to the alignment and tries each multiple whose end stays within limit. For
    // example, base 5 and alignment 4 start at 8; the alignment need not be a power of two.
    for (std::uint64_t a = (base + align - 1) / align * align; a + size <= limit; a += align) {
      if (map.free(a, a + size)) return static_cast<std::uint32_t>(a);
    }
    return std::nullopt;
  }
  // Nothing fits when limit < size, and this check also keeps limit - size from underflowing.
  if (limit < size) return std::nullopt;
  // Starts at the highest aligned start whose end is within limit. For example, limit 100, size 10
  // and alignment 16 start at 90 / 16 * 16 = 80. The counter is signed so that stepping below a
  // base of 0 ends the loop instead of wrapping.
  for (std::int64_t a = static_cast<std::int64_t>((limit - size) / align * align); a >= static_cast<std::int64_t>(base);
       a -= static_cast<std::int64_t>(align)) {
    const auto start = static_cast<std::uint64_t>(a);
    // Candidates partly or wholly outside the space count as free because `free` clamps, which
    // matches a list that only knows the occupied bytes.
    if (map.free(start, start + size)) return static_cast<std::uint32_t>(start);
  }
  return std::nullopt;
}

/// An address of the space, or just outside it.
std::uint32_t draw_address(FuzzedDataProvider& in, std::uint32_t origin) {
  // The offset range includes kSpace, so one address just past the space is drawn too.
  return origin + in.ConsumeIntegralInRange<std::uint32_t>(0, kSpace);
}

std::uint32_t draw_origin(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return 0;
    case 1:
      return 0x50000;
    case 2:
      return static_cast<std::uint32_t>(kU32Max - kSpace);  // the space ends at the largest address
    default:
      // The upper bound keeps the whole space inside the 32-bit range.
      return in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(kU32Max - kSpace));
  }
}

std::uint32_t draw_alignment(FuzzedDataProvider& in) {
  // One draw in eight gives any alignment from 0 to 100, including zero and values that are not
  // powers of two; the rest give powers of two from 1 to 256.
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeIntegralInRange<std::uint32_t>(0, 100);
  return 1U << in.ConsumeIntegralInRange(0, 8);
}

std::uint32_t draw_size(FuzzedDataProvider& in) {
  // One draw in eight gives zero and one in eight gives any 32-bit size; the rest give 1 .. 2048.
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return 0;
    case 1:
      return in.ConsumeIntegral<std::uint32_t>();
    default:
      return in.ConsumeIntegralInRange<std::uint32_t>(1, kSpace / 2);
  }
}

zarn::MemoryPlacement draw_placement(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? zarn::MemoryPlacement::Low : zarn::MemoryPlacement::High;
}

void expect_error(const zarn::Result<std::uint32_t>& result, const std::string& text, const std::string& call) {
  // A success where a failure was expected is reported with the returned address.
  if (result) finding(fmt::format("{} returned 0x{:x}, expected \"{}\"", call, *result, text));
  // The library's message must be exactly the expected text behind the prefix "SRAM allocation
  // failed: ".
  check(result.error().message() == "SRAM allocation failed: " + text,
        fmt::format("{} failed with \"{}\", expected \"{}\"", call, result.error().message(), text));
}

void expect_address(const zarn::Result<std::uint32_t>& result, std::uint32_t address, const std::string& call) {
  // A failure where an address was expected is reported with the library's message.
  if (!result) finding(fmt::format("{} failed with \"{}\", expected 0x{:x}", call, result.error().message(), address));
  check(*result == address, fmt::format("{} returned 0x{:x}, expected 0x{:x}", call, *result, address));
}

// ---- Occupied lists and the arena allocators ----

void fuzz_occupied_lists(FuzzedDataProvider& in) {
  ByteMap map;
  map.origin = draw_origin(in);
  // Up to 12 raw intervals, which may overlap, touch, be empty or be reversed.
  OccupiedIntervals occupied(in.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (OccupiedInterval& r : occupied) {
    r = {draw_address(in, map.origin), draw_address(in, map.origin)};  // empty and reversed ones too
    // Only forward intervals occupy bytes, so empty and reversed ones must disappear from the
    // normal form.
    if (r.first < r.second) map.mark(r.first, r.second);
  }
  // The raw list is formatted before normalizing, so failure messages show what the library was
  // given.
  const std::string listed = fmt::format("{}", fmt::join(occupied, ", "));
  OccupiedIntervals normal = occupied;
  zarn::normalize_occupied_intervals(normal);
  check(normal == map.runs(), "normalize_occupied_intervals of [" + listed + "] is not the merged occupancy");

  // Inserting into an already normalized list must give the runs of the map with the extra span
  // added; an empty or reversed extra changes nothing.
  if (in.ConsumeBool()) {
    const OccupiedInterval extra{draw_address(in, map.origin), draw_address(in, map.origin)};
    OccupiedIntervals inserted = normal;
    zarn::insert_occupied_interval(inserted, extra);
    ByteMap after = map;
    if (extra.first < extra.second) after.mark(extra.first, extra.second);
    check(inserted == after.runs(), "insert_occupied_interval does not give the merged occupancy");
  }

  const std::uint32_t size = draw_size(in);
  const zarn::MemoryConstraint constraint{draw_address(in, map.origin), draw_address(in, map.origin),
                                          draw_alignment(in), draw_placement(in)};
  const std::string window = fmt::format("{} bytes in 0x{:x}..0x{:x} at {} {}", size, constraint.base, constraint.limit,
                                         constraint.alignment, constraint.placement);
  // The search runs over the normalized list, while `allocate_from_occupied` below gets the raw
  // list.
  const auto found = zarn::find_unoccupied_address(normal, size, constraint);
  // With size zero, only the arena call further down is checked.
  if (size > 0) {
    const auto expected = brute_force_fit(map, size, constraint);
    check(found == expected, fmt::format("find_unoccupied_address({}) over [{}] is {}, expected {}", window, listed,
                                         found ? fmt::format("0x{:x}", *found) : "nothing",
                                         expected ? fmt::format("0x{:x}", *expected) : "nothing"));

    // Allocation from the raw list must pick the brute-force address and leave the list in normal
    // form with the new block merged in. On failure, the list must still come back normalized.
    OccupiedIntervals list = occupied;
    const auto allocated = zarn::allocate_from_occupied(list, size, constraint);
    const std::string call = "allocate_from_occupied(" + window + ")";
    ByteMap after = map;
    if (expected) {
      expect_address(allocated, *expected, call);
      // Widened so the end of a block placed at the top of the 32-bit range does not wrap.
      after.mark(*expected, std::uint64_t{*expected} + size);
    } else {
      expect_error(allocated, fmt::format("no {}-byte region in SRAM arena", size), call);
    }
    check(list == after.runs(), call + " leaves an occupied list other than the merged occupancy");
  }

  // Arenas tried in order, each with the list clipped to it.
  std::vector<zarn::MemoryArena> arenas(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (zarn::MemoryArena& arena : arenas) {
    arena = {draw_address(in, map.origin), draw_address(in, map.origin), draw_placement(in)};
    // Three in four reversed arenas are put in order; the rest stay reversed so that refusal is
    // exercised. An arena with base equal to limit is also invalid.
    if (arena.base > arena.limit && in.ConsumeIntegralInRange(0, 3) != 0) std::swap(arena.base, arena.limit);
  }
  const std::uint32_t alignment = draw_alignment(in);
  OccupiedIntervals list = occupied;
  const auto allocated = zarn::allocate_from_occupied_arenas(list, size, arenas, alignment);
  const std::string call =
      fmt::format("allocate_from_occupied_arenas({} bytes, {} arenas, alignment {})", size, arenas.size(), alignment);
  // Validity here also requires the alignment to pass `is_power_of_two`, a test the single-window
  // call above does not get from the checks shown.
  const bool valid = size > 0 && !arenas.empty() && zarn::is_power_of_two(alignment) &&
                     std::all_of(arenas.begin(), arenas.end(), [](const auto& a) { return a.base < a.limit; });
  if (!valid) {
    expect_error(allocated, "invalid SRAM arena allocation", call);
    // A refused request must leave the list exactly as given, not even normalized.
    check(list == occupied, call + " changed the list of an invalid request");
    return;
  }
  std::optional<std::uint32_t> expected;
  // Arenas are tried in order, and the first one with any fit decides the address.
  for (const zarn::MemoryArena& arena : arenas) {
    expected = brute_force_fit(map, size, {arena.base, arena.limit, alignment, arena.placement});
    if (expected) break;
  }
  ByteMap after = map;
  if (expected) {
    expect_address(allocated, *expected, call);
    after.mark(*expected, std::uint64_t{*expected} + size);
  } else {
    expect_error(allocated, fmt::format("no arena can hold a {}-byte SRAM allocation", size), call);
  }
  check(list == after.runs(), call + " leaves an occupied list other than the merged occupancy");
}

// ---- Searches over a tile's allocations ----

std::size_t draw_phase(FuzzedDataProvider& in) {
  // One phase in ten is kLiveForever; the rest are 0 .. 8.
  return in.ConsumeIntegralInRange(0, 9) == 0 ? zarn::kLiveForever : in.ConsumeIntegralInRange<std::size_t>(0, 8);
}

// Half-open lifetimes: [1, 3) and [3, 5) do not meet, while [1, 4) and [3, 5) do.
bool lifetimes_meet(std::size_t a_from, std::size_t a_until, std::size_t b_from, std::size_t b_until) {
  return a_from < b_until && b_from < a_until;
}

void fuzz_free_regions(FuzzedDataProvider& in) {
  const std::uint32_t origin = draw_origin(in);
  // Up to 12 allocations spread over tiles 0..2 with tensor numbers 0..4, so allocations share
  // tiles and tensors.
  std::vector<zarn::Allocation> allocations(in.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (zarn::Allocation& a : allocations) {
    a.tensor = zarn::TensorId(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    a.tile = in.ConsumeIntegralInRange<std::uint16_t>(0, 2);
    a.address = draw_address(in, origin);
    // One size in sixteen is any 32-bit value, so an allocation can run past the top of the
    // address range.
    a.size = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<std::uint32_t>()
                                                   : in.ConsumeIntegralInRange<std::uint32_t>(0, 1024);
    a.live_from = draw_phase(in);
    a.live_until = draw_phase(in);
  }
  const auto tile = in.ConsumeIntegralInRange<std::uint16_t>(0, 2);
  const std::uint32_t size = draw_size(in);
  const std::size_t from = draw_phase(in);
  const std::size_t until = draw_phase(in);
  ByteMap map;
  map.origin = origin;
  for (const zarn::Allocation& a : allocations) {
    // The reference occupancy holds only allocations on the queried tile whose lifetime meets from
    // .. until.
    if (a.tile == tile && lifetimes_meet(a.live_from, a.live_until, from, until)) {
      // The end saturates at kU32Max; the space never reaches past that address, so nothing
      // occupied is lost.
      map.mark(a.address, std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, kU32Max));
    }
  }

  // Half of the inputs test the single-window search and return; the rest test the arena search.
  if (in.ConsumeBool()) {
    const zarn::MemoryConstraint c{draw_address(in, origin), draw_address(in, origin), draw_alignment(in),
                                   draw_placement(in)};
    const std::string call = fmt::format("find_free_region(tile {}, {} bytes, phases {}..{}, 0x{:x}..0x{:x} at {} {})",
                                         tile, size, from, until, c.base, c.limit, c.alignment, c.placement);
    const auto found = zarn::find_free_region(allocations, tile, size, from, until, c);
    // These invalid requests must be refused before any search: zero size, an empty or reversed
    // phase span, a bad alignment, an empty or reversed window, or a window smaller than the size.
    if (size == 0 || from >= until || !zarn::is_power_of_two(c.alignment) || c.base >= c.limit ||
        c.limit - c.base < size) {
      return expect_error(found, "invalid allocation constraint", call);
    }
    if (const auto expected = brute_force_fit(map, size, c)) return expect_address(found, *expected, call);
    // The expected failure message counts the live bytes in the window and its longest free run,
    // byte by byte. For example, a window 0..8 with bytes 2 and 3 live gives 2 live bytes and a
    // 4-byte largest gap (bytes 4..7).
    std::uint32_t live = 0;
    std::uint32_t gap = 0;
    std::uint32_t largest = 0;
    for (std::uint64_t b = c.base; b < c.limit; ++b) {
      if (!map.free(b, b + 1)) {
        ++live;
        gap = 0;
      } else {
        largest = std::max(largest, ++gap);
      }
    }
    return expect_error(
        found,
        fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap", size, tile,
                    c.base, c.limit, live, largest),
        call);
  }

  std::vector<zarn::MemoryArena> arenas(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (zarn::MemoryArena& arena : arenas) {
    arena = {draw_address(in, origin), draw_address(in, origin), draw_placement(in)};
    // Every reversed arena is put in order here, so only an arena with base equal to limit is
    // malformed.
    if (arena.base > arena.limit) std::swap(arena.base, arena.limit);
  }
  const std::uint32_t alignment = draw_alignment(in);
  const std::string call = fmt::format("find_free_region_in_arenas(tile {}, {} bytes, phases {}..{}, {} arenas, {})",
                                       tile, size, from, until, arenas.size(), alignment);
  const auto found = zarn::find_free_region_in_arenas(allocations, tile, size, from, until, arenas, alignment);
  // An empty arena list has its own message, which takes precedence over the other validity
  // checks.
  if (arenas.empty()) return expect_error(found, "allocation requires an SRAM arena", call);
  const bool valid = size > 0 && zarn::is_power_of_two(alignment) &&
                     std::all_of(arenas.begin(), arenas.end(), [](const auto& a) { return a.base < a.limit; });
  if (!valid) return expect_error(found, "invalid SRAM arena allocation", call);
  // As in the occupied-list test, the first arena with a fit decides the address.
  for (const zarn::MemoryArena& arena : arenas) {
    if (const auto expected = brute_force_fit(map, size, {arena.base, arena.limit, alignment, arena.placement})) {
      return expect_address(found, *expected, call);
    }
  }
  expect_error(found, fmt::format("no arena can hold a {}-byte SRAM allocation", size), call);
}

// ---- The allocation store against a shadow list ----

/// Every allocation live at some phase of from .. until, per tile below
/// `tiles`, clipped to the window, sorted and merged. An empty or reversed
/// span has no phase, so nothing is live in it.
std::vector<OccupiedIntervals> scan_occupancy(const std::vector<zarn::Allocation>& list, std::uint16_t tiles,
                                              std::size_t from, std::size_t until, std::uint32_t base,
                                              std::uint32_t limit) {
  // One list per tile below `tiles`; tiles without a live allocation keep an empty list.
  std::vector<OccupiedIntervals> result(tiles);
  if (from >= until) return result;
  for (const zarn::Allocation& a : list) {
    // Allocations on tiles at or past `tiles` are ignored, as are those whose half-open lifetime
    // misses from .. until.
    if (a.tile >= tiles || !(a.live_from < until && a.live_until > from)) continue;
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, kU32Max));
    // Clipping to base .. limit can leave an empty span, which is then dropped.
    const std::uint32_t start = std::max(a.address, base);
    const std::uint32_t stop = std::min(end, limit);
    if (start < stop) result[a.tile].emplace_back(start, stop);
  }
  for (OccupiedIntervals& ranges : result) {
    std::sort(ranges.begin(), ranges.end());
    OccupiedIntervals merged;
    for (const OccupiedInterval& r : ranges) {
      // Touching spans merge as well as overlapping ones: (0, 4) and (4, 6) become (0, 6).
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges = std::move(merged);
  }
  return result;
}

// Takes its argument by value and returns it sorted, so store answers are compared without
// depending on their order.
std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Applies each random edit both to the store under test and to `shadow_`, a plain vector. Every
// answer of the store must then match a scan of that vector.
class StoreFuzz {
 public:
  explicit StoreFuzz(FuzzedDataProvider& in) : in_(in) {}

  void run() {
    origin_ = draw_origin(in_);
    // Up to 48 steps, ending early once the input is used up.
    const int steps = in_.ConsumeIntegralInRange(1, 48);
    for (int step = 0; step < steps && in_.remaining_bytes() > 0; ++step) {
      apply(in_.ConsumeIntegralInRange(0, 13));
      // The whole list is compared after every step. This also proves that a refused edit changed
      // nothing.
      check(store_.values() == shadow_, fmt::format("step {}: the store's list differs from the shadow list", step));
    }
    query();
  }

 private:
  zarn::Allocation draw_allocation() {
    zarn::Allocation a;
    // Now and then a number past the dense per-tensor lists, up to the largest
    // (numbers just below that limit would only make every index build slow).
    a.tensor =
        zarn::TensorId(in_.ConsumeIntegralInRange(0, 15) == 0
                           ? in_.ConsumeIntegralInRange<std::size_t>(zarn::AllocationStoreIndex::kDenseTensorLimit,
                                                                     std::numeric_limits<std::size_t>::max())
                           : in_.ConsumeIntegralInRange<std::size_t>(0, 24));
    // Tiles 0..5 are used, while queries ask for up to 7 tiles, so some allocations fall outside
    // the requested tiles.
    a.tile = in_.ConsumeIntegralInRange<std::uint16_t>(0, 5);
    a.address = draw_address(in_, origin_);
    a.size = in_.ConsumeIntegralInRange(0, 15) == 0 ? in_.ConsumeIntegral<std::uint32_t>()
                                                    : in_.ConsumeIntegralInRange<std::uint32_t>(0, 512);
    a.live_from = draw_phase(in_);
    // Half of the allocations live forever.
    a.live_until = in_.ConsumeBool() ? zarn::kLiveForever : draw_phase(in_);
    // Draw 0 keeps the default kind; draw 1 makes a home alias of a tensor from 0..24; draw 2
    // makes exchange staging at a drawn phase.
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 1:
        a.kind = zarn::AllocationKind::home_alias(zarn::TensorId(in_.ConsumeIntegralInRange<std::size_t>(0, 24)));
        break;
      case 2:
        a.kind = zarn::AllocationKind::exchange_staging(draw_phase(in_));
        break;
      default:
        break;
    }
    return a;
  }

  /// Positions, now and then one past the list (which the editors must refuse).
  std::vector<std::size_t> draw_positions() {
    // Up to six positions, and duplicates are possible.
    std::vector<std::size_t> positions(in_.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (std::size_t& p : positions) {
      // One position in sixteen is forced to the list size, which is out of range, and the uniform
      // draw can also reach the size.
      p = in_.ConsumeIntegralInRange(0, 15) == 0 ? shadow_.size()
                                                 : in_.ConsumeIntegralInRange<std::size_t>(0, shadow_.size());
      // When the list is not empty, three in four out-of-range positions are moved to 0, so most
      // batches stay valid. On an empty list every position is out of range.
      if (!shadow_.empty() && p == shadow_.size() && in_.ConsumeIntegralInRange(0, 3) != 0) p = 0;
    }
    return positions;
  }

  [[nodiscard]] bool in_range(std::span<const std::size_t> positions) const {
    // An empty batch counts as valid.
    return std::all_of(positions.begin(), positions.end(), [&](std::size_t p) { return p < shadow_.size(); });
  }

  void expect_edit(const zarn::Result<void>& result, bool valid, const char* editor) {
    // The edit must succeed exactly when every position is in the list.
    check(result.has_value() == valid, fmt::format("{} {} positions that are {}in the list", editor,
                                                   valid ? "refused" : "accepted", valid ? "" : "not "));
  }

  void apply(int op) {
    switch (op) {
      case 0:
      case 1:
      // Three of the fourteen operations append, so lists grow over a run.
      case 2: {
        const zarn::Allocation a = draw_allocation();
        store_.push(a);
        shadow_.push_back(a);
        break;
      }
      case 3: {
        const auto positions = draw_positions();
        const std::size_t value = draw_phase(in_);
        const bool valid = in_range(positions);
        expect_edit(store_.set_live_from(positions, value), valid, "set_live_from");
        // The shadow copies the edit only when the store must accept it.
        if (valid) {
          for (const std::size_t p : positions) shadow_[p].live_from = value;
        }
        break;
      }
      case 4:
      case 5: {
        const auto positions = draw_positions();
        // The new end of life is kLiveForever half of the time.
        const std::size_t value = in_.ConsumeBool() ? zarn::kLiveForever : draw_phase(in_);
        const bool valid = in_range(positions);
        expect_edit(store_.set_live_until(positions, value), valid, "set_live_until");
        if (valid) {
          for (const std::size_t p : positions) shadow_[p].live_until = value;
        }
        break;
      }
      case 6: {
        const auto positions = draw_positions();
        const bool valid = in_range(positions);
        expect_edit(store_.set_resident(positions), valid, "set_resident");
        if (valid) {
          for (const std::size_t p : positions) {
            // Resident means live from phase 0 forever.
            shadow_[p].live_from = 0;
            shadow_[p].live_until = zarn::kLiveForever;
          }
        }
        break;
      }
      case 7: {
        // Every allocation leaves residency and comes back, many times over:
        // the resident list grows past its compaction threshold.
        std::vector<std::size_t> all(shadow_.size());
        for (std::size_t p = 0; p < all.size(); ++p) all[p] = p;
        const int rounds = in_.ConsumeIntegralInRange(1, 40);
        // A finite end of life in 1..8; kLiveForever % 8 + 1 also lands in that range.
        const std::size_t finite = draw_phase(in_) % 8 + 1;
        for (int r = 0; r < rounds; ++r) {
          // Every position is in the list, so both edits must succeed even on an empty list.
          expect_edit(store_.set_live_until(all, finite), true, "set_live_until");
          expect_edit(store_.set_resident(all), true, "set_resident");
        }
        // After the last round every allocation is resident again.
        for (zarn::Allocation& a : shadow_) {
          a.live_from = 0;
          a.live_until = zarn::kLiveForever;
        }
        break;
      }
      case 8: {
        // The range includes the list size, so one out-of-range position is possible.
        const std::size_t position = in_.ConsumeIntegralInRange<std::size_t>(0, shadow_.size());
        const std::uint32_t address = draw_address(in_, origin_);
        // A one-element array, so that `in_range` can judge the single position.
        const std::size_t positions[] = {position};
        const bool valid = in_range(positions);
        expect_edit(store_.set_address(position, address), valid, "set_address");
        if (valid) shadow_[position].address = address;
        break;
      }
      case 9: {
        // One draw in eight adds an extra entry, and a list whose length differs from the store
        // must be refused.
        std::vector<zarn::AllocationPhases> phases(shadow_.size() + (in_.ConsumeIntegralInRange(0, 7) == 0 ? 1 : 0));
        for (auto& p : phases) p = {draw_phase(in_), draw_phase(in_), draw_phase(in_)};
        const bool valid = phases.size() == shadow_.size();
        expect_edit(store_.set_all_phases(phases), valid, "set_all_phases");
        if (valid) {
          for (std::size_t i = 0; i < shadow_.size(); ++i) {
            shadow_[i].live_from = phases[i].live_from;
            shadow_[i].live_until = phases[i].live_until;
            // Only staging allocations take the staging phase; other kinds ignore it.
            if (shadow_[i].kind.is_exchange_staging()) shadow_[i].kind.phase = phases[i].staging_phase;
          }
        }
        break;
      }
      case 10: {
        const std::uint16_t dropped = in_.ConsumeIntegralInRange<std::uint16_t>(0, 5);
        // The store keeps what the predicate accepts, while the shadow erases the complement, so
        // both drop the same tile.
        store_.retain([&](const zarn::Allocation& a) { return a.tile != dropped; });
        std::erase_if(shadow_, [&](const zarn::Allocation& a) { return a.tile == dropped; });
        break;
      }
      case 11: {
        zarn::AllocationStore other;
        const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, 8);
        // The appended store sometimes has an index built first, so append is tested from both
        // states.
        if (in_.ConsumeBool()) (void)other.maximum_tensor_id();  // with an index
        for (std::size_t i = 0; i < n; ++i) {
          const zarn::Allocation a = draw_allocation();
          other.push(a);
          shadow_.push_back(a);
        }
        store_.append(other);
        check(other.empty(), "append leaves allocations in the appended store");
        // The emptied store must answer six empty lists over every phase and the full address
        // range.
        check(other.occupied_intervals_by_tile(6, 0, zarn::kLiveForever, 0, std::numeric_limits<std::uint32_t>::max())
                      .to_lists() == std::vector<OccupiedIntervals>(6),
              "the emptied store still answers with ranges");
        break;
      }
      case 12: {
        // A copy has no index, a moved-to store keeps it.
        if (in_.ConsumeBool()) {
          zarn::AllocationStore copy(store_);
          // Move-assigns from a fresh copy of the store.
          store_ = std::move(copy);
        } else {
          zarn::AllocationStore copy;
          // Copy-assigns in both directions; the next comparison in `run` checks the result.
          copy = store_;
          store_ = copy;
        }
        break;
      }
      default:
        query();
        break;
    }
  }

  void query() {
    const std::string at = fmt::format("after {} allocations", shadow_.size());
    std::optional<std::size_t> largest;
    // The largest tensor number, or none for an empty list.
    for (const zarn::Allocation& a : shadow_) largest = std::max(largest.value_or(0), a.tensor.value);
    check(store_.maximum_tensor_id() == largest, "maximum_tensor_id " + at);
    // The next id is the largest plus one, saturating at the largest size_t. For example, ids {3,
    // 7} give 8, and an empty list gives 1.
    const std::size_t next =
        largest ? (*largest == std::numeric_limits<std::size_t>::max() ? *largest : *largest + 1) : 1;
    check(store_.next_tensor_id() == next, "next_tensor_id " + at);

    std::vector<zarn::TensorId> tensors(in_.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (auto& t : tensors) {
      // Half of the tensors are taken from the list so that matches occur; with an empty list all
      // of them are drawn at random.
      t = shadow_.empty() || in_.ConsumeBool()
              ? zarn::TensorId(in_.ConsumeIntegralInRange<std::size_t>(0, 24))
              : shadow_[in_.ConsumeIntegralInRange<std::size_t>(0, shadow_.size() - 1)].tensor;
    }
    // The start can equal the list size, which leaves no home positions.
    const std::size_t start = in_.ConsumeIntegralInRange<std::size_t>(0, shadow_.size());
    std::vector<std::size_t> of_tensors;
    std::vector<std::size_t> homes_since;
    for (std::size_t p = 0; p < shadow_.size(); ++p) {
      // A tensor named twice in the query still counts each position once.
      if (std::find(tensors.begin(), tensors.end(), shadow_[p].tensor) == tensors.end()) continue;
      of_tensors.push_back(p);
      // Home positions are those at or after start whose kind has a home address.
      if (p >= start && shadow_[p].kind.has_home_address()) homes_since.push_back(p);
    }
    check(sorted(store_.indices_for_tensors(tensors)) == of_tensors, "indices_for_tensors " + at);
    check(sorted(store_.home_indices_for_tensors_since(tensors, start)) == homes_since,
          "home_indices_for_tensors_since " + at);

    const std::size_t from = draw_phase(in_);
    const std::size_t until = in_.ConsumeBool() ? zarn::kLiveForever : draw_phase(in_);
    std::vector<std::size_t> overlapping;
    // An empty or reversed phase span overlaps nothing, so the loop stops at once.
    for (std::size_t p = 0; p < shadow_.size() && from < until; ++p) {
      if (shadow_[p].live_from < until && shadow_[p].live_until > from) overlapping.push_back(p);
    }
    const auto indices = store_.overlapping_indices(from, until);
    check(sorted(indices) == overlapping,
          fmt::format("overlapping_indices({}, {}) {} is not each overlapping position once", from, until, at));
    const auto allocations = store_.overlapping_allocations(from, until);
    check(allocations.size() == indices.size(), "overlapping_allocations differs from overlapping_indices");
    // `overlapping_allocations` must pair position by position with `overlapping_indices`, in the
    // same order.
    for (std::size_t i = 0; i < indices.size(); ++i) {
      check(allocations[i] == shadow_[indices[i]], "overlapping_allocations differs from overlapping_indices");
    }

    if (!shadow_.empty()) {
      const zarn::Allocation& some = shadow_[in_.ConsumeIntegralInRange<std::size_t>(0, shadow_.size() - 1)];
      const std::size_t phase = draw_phase(in_);
      const bool live = std::any_of(shadow_.begin(), shadow_.end(), [&](const zarn::Allocation& a) {
        // Live at a phase means some allocation of that tensor on that tile has live_from ≤ phase
        // < live_until.
        return a.tensor == some.tensor && a.tile == some.tile && a.live_from <= phase && phase < a.live_until;
      });
      check(store_.is_live_at(some.tensor, some.tile, phase) == live, "is_live_at " + at);
    }

    const auto tiles = in_.ConsumeIntegralInRange<std::uint16_t>(0, 7);
    std::uint32_t base = draw_address(in_, origin_);
    std::uint32_t limit = draw_address(in_, origin_);
    // Half of the windows span the whole 32-bit range.
    if (in_.ConsumeBool()) {
      base = 0;
      limit = std::numeric_limits<std::uint32_t>::max();
    }
    const auto expected = scan_occupancy(shadow_, tiles, from, until, base, limit);
    const std::string call = fmt::format("occupied_intervals_by_tile({} tiles, phases {}..{}, 0x{:x}..0x{:x}) {}",
                                         tiles, from, until, base, limit, at);
    check(store_.occupied_intervals_by_tile(tiles, from, until, base, limit).to_lists() == expected,
          "the store's " + call);
    // The buffer keeps its earlier lists, and any new ones are filled with a dummy span (1, 2).
    // The into-variant must replace both the count and the contents.
    reused_.resize(in_.ConsumeIntegralInRange<std::size_t>(0, 8), OccupiedIntervals{{1, 2}});
    store_.occupied_intervals_by_tile_into(reused_, tiles, from, until, base, limit);
    check(reused_ == expected, "the store's reused-buffer " + call);
    // The free full-scan function over the shadow vector must agree with the store.
    check(zarn::occupied_intervals_by_tile(shadow_, tiles, from, until, base, limit) == expected,
          "the full-scan " + call);
  }

  // The provider belongs to the caller and outlives the run.
  FuzzedDataProvider& in_;
  std::uint32_t origin_ = 0;
  zarn::AllocationStore store_;
  // Mirror of the store's list, kept in push order.
  std::vector<zarn::Allocation> shadow_;
  // Kept across queries, so each into-call sees the lists left by the one before.
  std::vector<OccupiedIntervals> reused_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The first draw picks one of the three test groups; each input exercises exactly one.
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      fuzz_occupied_lists(in);
      break;
    case 1:
      fuzz_free_regions(in);
      break;
    default:
      StoreFuzz(in).run();
      break;
  }
  return 0;
}
