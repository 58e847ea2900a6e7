// Region allocators: occupied lists, gap searches, arena spilling and the
// constrained searches over allocations.
#include "zarn/memory/region_allocator.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/memory/allocation_store.h"

namespace zarn {
namespace {

using testing::alloc;
using ::testing::ElementsAre;
using testing::FailsWith;
using testing::HasValue;
using ::testing::Pair;
using testing::resident;

/// True when the list is in normal form: non-empty ranges, sorted, neither
/// overlapping nor touching.
bool is_normal(const OccupiedIntervals& list) {
  // Each index checks its own range for emptiness and, past the first, that the previous range
  // ends strictly before this one starts. Touching ranges such as {0, 4}, {4, 8} fail, {0, 4}, {5,
  // 8} pass, and an empty list passes.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].first >= list[i].second) return false;
    if (i > 0 && list[i - 1].second >= list[i].first) return false;
  }
  return true;
}

TEST(RegionAllocator, NormalizeSortsMergesAndDropsEmptyRanges) {
  struct Case {
    const char* name;
    OccupiedIntervals input;
    OccupiedIntervals expected;
  };
  // Ranges are half-open: {10, 10} and the reversed {30, 20} hold no byte and vanish, while {0,
  // 16} and {16, 32} share only the boundary 16 and still merge.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"touching ranges merge", {{0, 16}, {16, 32}}, {{0, 32}}},
      {"unsorted overlapping", {{40, 60}, {0, 10}, {5, 20}, {50, 55}}, {{0, 20}, {40, 60}}},
      {"contained range", {{0, 100}, {10, 20}}, {{0, 100}}},
      {"empty range occupies nothing", {{10, 10}, {0, 4}, {30, 20}}, {{0, 4}}},
      {"gap of one byte stays", {{0, 4}, {5, 8}}, {{0, 4}, {5, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OccupiedIntervals list = c.input;
    normalize_occupied_intervals(list);
    EXPECT_EQ(list, c.expected);
  }
  // The inserted range touches the end of the first range and the start of the second, so it joins
  // both into a single range.
  OccupiedIntervals list = {{0, 16}, {32, 48}};
  insert_occupied_interval(list, {16, 32});
  EXPECT_EQ(list, (OccupiedIntervals{{0, 48}}));
}

// The insertion merges locally into a list in normal form; the reference
// appends the range and normalizes the whole list. Small coordinates make
// touching, equal starts, empty ranges and spans over several ranges common;
// every tenth list starts out of normal form.
TEST(RegionAllocator, InsertMatchesAppendAndNormalize) {
  // A fixed seed makes every run draw the same lists, and the trace names the failing trial.
  std::mt19937_64 rng(0x696e73657274ULL);
  const auto draw = [&](std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(0, hi)(rng); };
  for (int trial = 0; trial < 2000; ++trial) {
    SCOPED_TRACE(trial);
    OccupiedIntervals list;
    const std::uint32_t count = draw(8);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t start = draw(60);
      // Lengths of 0 to 12 with starts of at most 60 keep every range inside 0..72, so drawn lists
      // are dense and often hold empty ranges.
      list.emplace_back(start, start + draw(12));
    }
    // On trials 0, 10, 20 and so on the list keeps its drawn order, overlaps and empty ranges, yet
    // the check below still demands the fully normalized result from the insertion.
    if (trial % 10 != 0) normalize_occupied_intervals(list);
    const std::uint32_t start = draw(64);
    // Every seventh range is empty or reversed: it occupies nothing.
    const OccupiedInterval range{start, trial % 7 == 0 ? start - std::min(start, draw(4)) : start + draw(20)};
    OccupiedIntervals reference = list;
    reference.push_back(range);
    normalize_occupied_intervals(reference);
    insert_occupied_interval(list, range);
    EXPECT_EQ(list, reference);
  }
}

TEST(RegionAllocator, UnoccupiedAddressFillsFromTheChosenEnd) {
  const OccupiedIntervals occupied = {{0x100, 0x180}, {0x200, 0x210}};
  struct Case {
    const char* name;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::optional<std::uint32_t> expected;
  };
  // In the second case the first gap aligns up from 0x30 to 0x40, but 0x40 + 0xd0 = 0x110 passes
  // 0x100. The gap 0x180..0x200 is only 0x80 wide. The gap above 0x210 aligns up to 0x240, and
  // that region ends at 0x310, inside the limit.
  const std::vector<Case> cases = {
      {"low takes the first gap", 0x40, {0, 0x400, 64, MemoryPlacement::Low}, 0},
      {"low skips a gap too small after alignment", 0xd0, {0x30, 0x400, 0x40, MemoryPlacement::Low}, 0x240},
      {"high takes the top", 0x40, {0, 0x400, 64, MemoryPlacement::High}, 0x3c0},
      {"high aligns down inside the top gap", 0x30, {0, 0x3f8, 0x100, MemoryPlacement::High}, 0x300},
      {"high falls to a lower gap", 0x1f0, {0, 0x400, 16, MemoryPlacement::High}, 0x210},
      {"ranges outside the window do not count", 0x80, {0x180, 0x200, 1, MemoryPlacement::Low}, 0x180},
      {"nothing fits", 0x500, {0, 0x400, 1, MemoryPlacement::Low}, std::nullopt},
      {"high below base", 0x90, {0x100, 0x210, 16, MemoryPlacement::High}, std::nullopt},
      {"alignment 0 finds nothing", 0x10, {0, 0x400, 0, MemoryPlacement::Low}, std::nullopt},
  };
  // In the high cases, 0x3f8 - 0x30 = 0x3c8 aligns down to 0x300, still above the occupied end
  // 0x210, and 0x400 - 0x1f0 = 0x210 starts right at the end of the second range. In the window
  // 0x100..0x210 the only gap, 0x180..0x200, is 0x80 wide, short of 0x90.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_unoccupied_address(occupied, c.size, c.constraint), c.expected);
  }
}

TEST(RegionAllocator, RegionsThatFillTheirWindowOrGapExactlyFit) {
  struct Case {
    const char* name;
    OccupiedIntervals occupied;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::uint32_t expected;
  };
  // In each case the region meets the window limit or base, or the edge of a neighbouring range,
  // with no slack, so the searches must accept a fit that is exact at either end.
  const std::vector<Case> cases = {
      {"high fills an empty window down to its base", {}, 16, {0x100, 0x110, 16, MemoryPlacement::High}, 0x100},
      {"low fills an empty window up to its limit", {}, 16, {0x100, 0x110, 16, MemoryPlacement::Low}, 0x100},
      {"high fills the gap above a range", {{0x100, 0x180}}, 0x80, {0, 0x200, 16, MemoryPlacement::High}, 0x180},
      {"low fills the gap below a range", {{0x40, 0x80}}, 0x40, {0, 0x100, 16, MemoryPlacement::Low}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_unoccupied_address(c.occupied, c.size, c.constraint), c.expected);
    OccupiedIntervals occupied = c.occupied;
    // The arena carries the window and placement, while the alignment of 16 goes to the arena
    // allocator as its own argument, matching the constraint's alignment.
    const MemoryArena arena{c.constraint.base, c.constraint.limit, c.constraint.placement};
    EXPECT_THAT(allocate_from_occupied_arenas(occupied, c.size, std::vector<MemoryArena>{arena}, 16),
                HasValue(c.expected));
  }

  // The same edges in the constrained search over allocations.
  for (const MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
    // With no allocations the 0x40-byte window holds exactly the 64-byte request, so either
    // placement can only answer its base.
    EXPECT_THAT(find_free_region({}, 0, 64, 0, 1, {0x1000, 0x1040, 16, placement}), HasValue(0x1000U));
  }
  // During phase 0, tile 0 is busy at 0x1000..0x1010 and 0x1050..0x1060, leaving one gap,
  // 0x1010..0x1050, of exactly 0x40 bytes.
  const std::vector<Allocation> around = {alloc(1, 0, 0x1000, 0x10, 0, 1), alloc(2, 0, 0x1050, 0x10, 0, 1)};
  for (const MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
    EXPECT_THAT(find_free_region(around, 0, 0x40, 0, 1, {0x1000, 0x1060, 16, placement}), HasValue(0x1010U));
  }
}

TEST(RegionAllocator, SearchesNeverWrapAtTheTopOfTheAddressSpace) {
  const std::uint32_t top = 0xFFFFFFFFU;
  // The window is only 0x10 bytes wide, so 0x20 bytes cannot fit, and base plus size would pass
  // 2^32.
  EXPECT_EQ(find_unoccupied_address({}, 0x20, {top - 0x10, top, 1, MemoryPlacement::Low}), std::nullopt);
  // Aligning 0xffffffdf up to 0x40 gives 0x100000000, which wraps to 0 in 32 bits, so the search
  // must report no fit rather than address 0.
  EXPECT_EQ(find_unoccupied_address({}, 0x10, {top - 0x20, top, 0x40, MemoryPlacement::Low}), std::nullopt);
  // The region 0xffffffef..0xffffffff ends exactly at the limit.
  EXPECT_EQ(find_unoccupied_address({}, 0x10, {top - 0x20, top, 1, MemoryPlacement::High}), top - 0x10);
  // Here limit minus size, 8 - 0x10, would wrap to a huge start, so the high search must find
  // nothing.
  EXPECT_EQ(find_unoccupied_address({}, 0x10, {0, 8, 1, MemoryPlacement::High}), std::nullopt);
}

TEST(RegionAllocator, AllocateFromOccupiedRecordsTheRangeOrReportsTheSize) {
  // The list starts unsorted, and 16 bytes at 16 fill the gap between {0, 16} and {32, 64}, so the
  // recorded list collapses to one range.
  OccupiedIntervals occupied = {{32, 64}, {0, 16}};
  EXPECT_THAT(allocate_from_occupied(occupied, 16, {0, 64, 16, MemoryPlacement::Low}), HasValue(16U));
  EXPECT_THAT(occupied, ElementsAre(Pair(0U, 64U)));
  // A failed allocation names the requested size and leaves the list as it was.
  EXPECT_THAT(allocate_from_occupied(occupied, 1, {0, 64, 16, MemoryPlacement::Low}),
              FailsWith("SRAM allocation failed: no 1-byte region in SRAM arena"));
  EXPECT_THAT(occupied, ElementsAre(Pair(0U, 64U)));
}

TEST(RegionAllocator, ArenaAllocatorRejectsInvalidRequests) {
  const std::vector<MemoryArena> good = {MemoryArena::low(0, 64)};
  struct Case {
    const char* name;
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  };
  // The empty-arena case is rejected as a whole, although its first arena is valid, because its
  // second arena has base equal to limit.
  const std::vector<Case> cases = {
      {"zero size", 0, good, 16},
      {"no arena", 16, {}, 16},
      {"alignment not a power of two", 16, good, 24},
      {"alignment zero", 16, good, 0},
      {"empty arena", 16, {MemoryArena::low(0, 64), MemoryArena::high(64, 64)}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OccupiedIntervals occupied;
    EXPECT_THAT(allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment),
                FailsWith("SRAM allocation failed: invalid SRAM arena allocation"));
  }
  // A valid request that finds no room fails with its own message, distinct from the
  // invalid-request one.
  OccupiedIntervals full = {{0, 64}};
  EXPECT_THAT(allocate_from_occupied_arenas(full, 16, good, 16),
              FailsWith("SRAM allocation failed: no arena can hold a 16-byte SRAM allocation"));
}

TEST(Compiler, occupied_allocator_clips_ranges_crossing_arena_boundaries) {
  const std::vector<MemoryArena> arenas = {MemoryArena::high(0x88000, 0xe8000), MemoryArena::high(0x58000, 0x80000),
                                           MemoryArena::high(0x80000, 0x88000)};
  OccupiedIntervals occupied = {{0x7ab00, 0x85100}, {0x7c000, 0x7d000}, {0x88000, 0xe8000}};
  // Arenas are tried in the order given, and the first one is wholly occupied. In the second, the
  // ranges clip to 0x7ab00..0x80000, so the high search takes 0x7ab00 - 0x1000 = 0x79b00, already
  // a multiple of 32. The new range then joins 0x7ab00..0x85100, and the contained
  // 0x7c000..0x7d000 disappears in the merge.
  EXPECT_THAT(allocate_from_occupied_arenas(occupied, 4096, arenas, 32), HasValue(0x79b00U));
  EXPECT_THAT(occupied, ElementsAre(Pair(0x79b00U, 0x85100U), Pair(0x88000U, 0xe8000U)));
}

TEST(Compiler, occupied_allocator_spills_without_crossing_arena_boundaries) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(4096, 4160), MemoryArena::low(8192, 8320)};
  OccupiedIntervals occupied = {{4096, 4160}};
  // The first arena is full, so the 32 bytes spill to the base of the second; they stay apart from
  // 4096..4160 because the arenas do not touch.
  EXPECT_THAT(allocate_from_occupied_arenas(occupied, 32, arenas, 16), HasValue(8192U));
  EXPECT_TRUE(is_normal(occupied));
  EXPECT_THAT(occupied, ElementsAre(Pair(4096U, 4160U), Pair(8192U, 8224U)));
}

/// The reference: the first arena, in order, in which the single-window
/// allocator succeeds on the occupied list clipped to that arena.
std::optional<std::uint32_t> clipped_reference(OccupiedIntervals& occupied, std::uint32_t size,
                                               const std::vector<MemoryArena>& arenas, std::uint32_t alignment) {
  // Normalizing first puts the reference in the form the arena allocator leaves its list in, even
  // when no arena has room.
  normalize_occupied_intervals(occupied);
  for (const MemoryArena& arena : arenas) {
    OccupiedIntervals clipped;
    for (const OccupiedInterval& range : occupied) {
      // Ranges with no part inside the arena are dropped and the rest are cut to its bounds, so
      // the single-window search sees only that arena.
      if (auto c = clip_interval(range, arena.base, arena.limit)) clipped.push_back(*c);
    }
    // The single-window allocator records into the clipped copy only, so the full list receives
    // the new range separately below.
    const auto address = allocate_from_occupied(clipped, size, {arena.base, arena.limit, alignment, arena.placement});
    // A failed arena falls through to the next, so arena order is priority order.
    if (address) {
      insert_occupied_interval(occupied, {*address, *address + size});
      return *address;
    }
  }
  return std::nullopt;
}

TEST(Compiler, arena_allocator_matches_clipped_interval_reference) {
  std::mt19937_64 rng(0x6172656e615f7363ULL);
  const auto draw = [&](std::uint32_t lo, std::uint32_t hi) {  // closed range
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  const std::vector<MemoryArena> arenas = {MemoryArena::low(4096, 6144), MemoryArena::high(8192, 11264)};
  int placed = 0;
  for (int trial = 0; trial < 1000; ++trial) {
    SCOPED_TRACE(trial);
    OccupiedIntervals occupied;
    const std::uint32_t count = draw(0, 39);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Starts of 2048..13311, rounded down to multiples of 8, scatter ranges over both arenas
      // (4096..6144 and 8192..11264) and the space around them, so ranges often cross an arena
      // boundary.
      const std::uint32_t start = draw(2048, 13311) & ~7U;
      occupied.emplace_back(start, start + draw(1, 767));
    }
    const std::uint32_t size = draw(1, 1279);
    const std::uint32_t alignment = 1U << draw(0, 6);

    OccupiedIntervals reference = occupied;
    const auto expected = clipped_reference(reference, size, arenas, alignment);
    const auto actual = allocate_from_occupied_arenas(occupied, size, arenas, alignment);
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (actual) {
      ++placed;
      ASSERT_EQ(*actual, *expected);
      ASSERT_EQ(*actual % alignment, 0U);
    } else {
      ASSERT_EQ(actual.error().message(),
                fmt::format("SRAM allocation failed: no arena can hold a {}-byte SRAM allocation", size));
    }
    // On success both lists hold the new range, and on failure both are only normalized; either
    // way the arena allocator's list must stay in normal form.
    ASSERT_EQ(occupied, reference);
    ASSERT_TRUE(is_normal(occupied));
  }
  // The draws must exercise both outcomes.
  EXPECT_GT(placed, 100);
  EXPECT_LT(placed, 1000);
}

TEST(Compiler, constrained_allocator_obeys_bounds_and_reuses_dead_storage) {
  const MemoryConstraint window{0x50000, 0x54000, 32, MemoryPlacement::High};
  std::vector<Allocation> allocations;
  // With no allocations, high placement takes the top of the window: 0x54000 - 256 = 0x53f00, a
  // multiple of 32.
  ZARN_ASSERT_OK_AND_ASSIGN(first, find_free_region(allocations, 0, 256, 0, 1, window));
  EXPECT_EQ(first, 0x54000U - 256);
  allocations.push_back(alloc(1, 0, first, 256, 0, 1));

  // The same tile and the same lifetime, 0..1, overlap the first region, so the answer must lie
  // wholly below or above it.
  ZARN_ASSERT_OK_AND_ASSIGN(same_life, find_free_region(allocations, 0, 256, 0, 1, window));
  EXPECT_TRUE(same_life + 256 <= first || same_life >= first + 256);
  // A lifetime of 1..2 starts where the first ends, so the end phase is exclusive and the high
  // search reuses the top region.
  ZARN_ASSERT_OK_AND_ASSIGN(later_life, find_free_region(allocations, 0, 256, 1, 2, window));
  EXPECT_EQ(later_life, first);
  // Allocations on tile 0 do not occupy tile 1, so tile 1 also gets the top region.
  ZARN_ASSERT_OK_AND_ASSIGN(other_tile, find_free_region(allocations, 1, 256, 0, 1, window));
  EXPECT_EQ(other_tile, first);
  for (const std::uint32_t address : {first, same_life, later_life, other_tile}) {
    EXPECT_EQ(address % 32, 0U);
    EXPECT_GE(address, window.base);
    EXPECT_LE(address + 256, window.limit);
  }
}

TEST(Compiler, constrained_allocator_reports_exhaustion) {
  // The allocation on tile 7 lives 3..5 and the request 4..6, so they share phase 4. Its 64 bytes
  // fill the whole 0x50000..0x50040 window, hence 64 live bytes and no gap for either placement.
  const std::vector<Allocation> allocations = {alloc(1, 7, 0x50000, 64, 3, 5)};
  for (const MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
    EXPECT_THAT(find_free_region(allocations, 7, 32, 4, 6, {0x50000, 0x50040, 32, placement}),
                FailsWith("SRAM allocation failed: no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, "
                          "0-byte largest gap"));
  }
}

TEST(RegionAllocator, FreeRegionChoosesByPlacementAndReportsGaps) {
  // Tile 0 occupancy during 0..4: 0x10..0x20 and 0x40..0x48; the allocation
  // on tile 1 and the one that died at phase 0 do not count.
  const std::vector<Allocation> allocations = {alloc(1, 0, 0x10, 0x10, 0, 4), alloc(2, 0, 0x40, 0x8, 2, 3),
                                               alloc(3, 1, 0x0, 0x80, 0, 4), alloc(4, 0, 0x60, 0x20, 0, 1)};
  // During 1..4, tile 0 holds 0x10..0x20 and 0x40..0x48, leaving gaps 0..0x10, 0x20..0x40 and
  // 0x48..0x80. Sixteen bytes fit the lowest gap at 0.
  EXPECT_THAT(find_free_region(allocations, 0, 0x10, 1, 4, {0, 0x80, 16, MemoryPlacement::Low}), HasValue(0x0U));
  // 0x18 bytes overflow the 0x10-byte lowest gap, so the low search moves to 0x20..0x40.
  EXPECT_THAT(find_free_region(allocations, 0, 0x18, 1, 4, {0, 0x80, 8, MemoryPlacement::Low}), HasValue(0x20U));
  // The top gap gives 0x80 - 0x10 = 0x70, already 16-aligned.
  EXPECT_THAT(find_free_region(allocations, 0, 0x10, 1, 4, {0, 0x80, 16, MemoryPlacement::High}), HasValue(0x70U));
  // 0x80 - 0x38 = 0x48 fills the top gap exactly.
  EXPECT_THAT(find_free_region(allocations, 0, 0x38, 1, 4, {0, 0x80, 8, MemoryPlacement::High}), HasValue(0x48U));
  // No gap reaches 0x40: the largest, 0x48..0x80, is 56 bytes, and the live bytes count only 0x10
  // + 0x8 = 24.
  EXPECT_THAT(find_free_region(allocations, 0, 0x40, 1, 4, {0, 0x80, 8, MemoryPlacement::High}),
              FailsWith("SRAM allocation failed: no 64-byte region for tile 0 in 0x0..0x80: 24 live bytes, "
                        "56-byte largest gap"));
}

TEST(RegionAllocator, FreeRegionRejectsInvalidConstraints) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::size_t live_from;
    std::size_t live_until;
    MemoryConstraint constraint;
  };
  const std::vector<Case> cases = {
      {"zero size", 0, 0, 1, {0, 64, 16, MemoryPlacement::Low}},
      {"empty lifetime", 16, 3, 3, {0, 64, 16, MemoryPlacement::Low}},
      {"alignment not a power of two", 16, 0, 1, {0, 64, 12, MemoryPlacement::Low}},
      {"empty window", 16, 0, 1, {64, 64, 16, MemoryPlacement::Low}},
      {"window smaller than the size", 65, 0, 1, {0, 64, 1, MemoryPlacement::High}},
  };
  // Every case fails with the invalid-constraint message rather than an exhaustion report, even
  // the 65-byte request in a 64-byte window.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(find_free_region({}, 0, c.size, c.live_from, c.live_until, c.constraint),
                FailsWith("SRAM allocation failed: invalid allocation constraint"));
  }
}

TEST(Compiler, resident_allocation_does_not_reuse_expired_transient_storage) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(4096, 4352)};
  const std::vector<Allocation> allocations = {alloc(1, 0, 4096, 64, 0, 1)};
  // The first allocation ends at phase 1, so a request live from 1 reuses its address.
  EXPECT_THAT(find_free_region_in_arenas(allocations, 0, 64, 1, 2, arenas, 16), HasValue(4096U));
  // A lifetime from phase 0 to kLiveForever overlaps the first allocation at phase 0, so the low
  // search must place it at 4160 or above.
  ZARN_ASSERT_OK_AND_ASSIGN(resident, find_free_region_in_arenas(allocations, 0, 64, 0, kLiveForever, arenas, 16));
  EXPECT_NE(resident, 4096U);
  EXPECT_GE(resident, 4096U + 64);
  // An empty arena list fails with its own message.
  EXPECT_THAT(find_free_region_in_arenas(allocations, 0, 64, 0, 1, {}, 16),
              FailsWith("SRAM allocation failed: allocation requires an SRAM arena"));
}

TEST(RegionAllocator, FullScanOccupancyClipsMergesAndLeavesOutOtherTiles) {
  const std::vector<Allocation> allocations = {
      alloc(1, 0, 0x100, 0x100, 0, 2),  // clipped at the window base
      alloc(2, 0, 0x200, 0x40, 1, 3),   // touches the first: merged
      alloc(3, 0, 0x400, 0x40, 2, 3),   // dead before the span
      alloc(4, 1, 0x300, 0x10, 0, kLiveForever),
      alloc(5, 1, 0x300, 0, 0, 4),     // zero-sized
      alloc(6, 3, 0x300, 0x10, 0, 4),  // tile outside the question
  };
  // The second argument sets how many per-tile lists come back, the span is phases 0..2 and the
  // window is 0x180..0x1000. Allocation 3 starts at phase 2, the span's exclusive end.
  const auto occupied = occupied_intervals_by_tile(allocations, 2, 0, 2, 0x180, 0x1000);
  ASSERT_EQ(occupied.size(), 2U);
  EXPECT_THAT(occupied[0], ElementsAre(Pair(0x180U, 0x240U)));
  EXPECT_THAT(occupied[1], ElementsAre(Pair(0x300U, 0x310U)));
}

TEST(RegionAllocator, FullScanOccupancyOfAnEmptyOrReversedSpanIsEmpty) {
  // An allocation live through every phase the spans name; a span without a
  // phase still finds nothing, as the store's indexed query answers.
  const std::vector<Allocation> allocations = {alloc(1, 0, 0x100, 0x40, 0, 10), resident(2, 1, 0x200, 0x40)};
  // The store is built from the same allocations, so its indexed query must agree with the full
  // scan.
  const AllocationStore store(allocations);
  struct Span {
    std::size_t from;
    std::size_t until;
  };
  // No span has a start below its end, the kLiveForever pair included, so both queries must return
  // one empty list per tile.
  for (const Span span : {Span{5, 5}, Span{7, 3}, Span{0, 0}, Span{kLiveForever, kLiveForever}, Span{9, 1}}) {
    SCOPED_TRACE(fmt::format("{}..{}", span.from, span.until));
    const std::vector<OccupiedIntervals> empty(2);
    EXPECT_EQ(occupied_intervals_by_tile(allocations, 2, span.from, span.until, 0, 0x1000), empty);
    EXPECT_EQ(store.occupied_intervals_by_tile(2, span.from, span.until, 0, 0x1000).to_lists(), empty);
  }
  // The span 4..5 is non-empty, and tile 0's allocation, live 0..10, appears unclipped in the
  // window 0..0x1000.
  EXPECT_THAT(occupied_intervals_by_tile(allocations, 2, 4, 5, 0, 0x1000)[0], ElementsAre(Pair(0x100U, 0x140U)));
}

}  // namespace
}  // namespace zarn
