// Live sets and the live bytes table against a scan of the allocation list.
#include "zarn/lowering/memory_view.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/exchange_schedule.h"
#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "tests/support/schedule_builders.h"

namespace zarn {
namespace {

using testing::alloc;
using testing::FailsWith;
using testing::resident;

// Randomly built schedules are checked against a brute-force scan of their allocation lists, and
// one hand-built schedule is checked region by region. Both use live_set, which lists the
// allocations live on one tile at one phase with names, live bytes, free gaps and memory regions,
// and live_bytes_by_tile_and_phase, which tabulates live bytes and per-tile peaks. Each schedule
// must first pass run_pipeline. Bad tiles and bad memory maps must be rejected. The exchange
// window is 0x50000..0x58000.
constexpr std::uint32_t kWindowBase = 0x50000;
constexpr std::uint32_t kWindowLimit = 0x58000;
// The arenas leave 0x80000..0x88000 uncovered, and the scan's allocatable test skips the same
// range.
const std::vector<MemoryArena> kArenas = {MemoryArena::high(0x58000, 0x80000), MemoryArena::low(0x88000, 0xe0000)};

TileMemoryMap default_map() {
  auto map = TileMemoryMap::make(kWindowBase, kWindowLimit, kArenas);
  // A failed map is only recorded here. The dereference below still runs.
  EXPECT_TRUE(map.has_value());
  return *map;
}

// A schedule whose phases alternate exchange (even) and compute (odd), with
// homes, resident weights, in-place aliases, empty regions and staging buffers
// placed at random free addresses of each tile, none sharing a live byte.
Schedule random_schedule(std::mt19937_64& rng) {
  // A round has 1 to 4 tiles and 2 to 10 phases.
  const auto tiles = static_cast<std::uint16_t>(1 + rng() % 4);
  const std::size_t phase_count = 2 + rng() % 9;
  std::vector<Phase> phases;
  for (std::size_t p = 0; p < phase_count; ++p) {
    phases.push_back(p % 2 == 0 ? testing::exchange_phase() : testing::compute_phase(p));
  }
  std::vector<Allocation> list;
  // A candidate conflicts only with a same-tile, non-alias allocation whose lifetime overlaps its
  // own and whose half-open byte range overlaps its own. Aliases are skipped because they sit
  // inside their home.
  auto conflicts = [&](const Allocation& candidate) {
    return std::any_of(list.begin(), list.end(), [&](const Allocation& a) {
      return a.tile == candidate.tile && !a.kind.is_home_alias() &&
             lifetimes_overlap(a.live_from, a.live_until, candidate.live_from, candidate.live_until) &&
             a.address < candidate.end() && candidate.address < a.end();
    });
  };
  // There are up to 39 candidates. Tensor ids equal the loop index, so each is unique and aliases
  // can name their home's tensor.
  const std::size_t count = rng() % 40;
  for (std::size_t i = 0; i < count; ++i) {
    const auto tile = static_cast<std::uint16_t>(rng() % tiles);
    const auto tensor = i;
    const std::uint64_t pick = rng() % 10;
    // An alias starts 16 bytes into its home and shares its lifetime. A home of at least 32 bytes
    // leaves the alias at least 16 bytes.
    if (pick == 0) {  // an alias inside an existing home of the tile
      std::vector<Allocation> homes;
      for (const Allocation& a : list) {
        if (a.tile == tile && a.kind.is_home() && a.size >= 32) homes.push_back(a);
      }
      if (homes.empty()) continue;
      const Allocation& home = homes[rng() % homes.size()];
      list.push_back(alloc(tensor, tile, home.address + 16, home.size - 16, home.live_from, home.live_until,
                           AllocationKind::home_alias(home.tensor)));
      continue;
    }
    Allocation a;
    a.tensor = TensorId(tensor);
    a.tile = tile;
    // One region in eight is empty. The rest are 16-byte multiples from 16 to 0x7ff0.
    a.size = rng() % 8 == 0 ? 0 : static_cast<std::uint32_t>(16 * (1 + rng() % 0x7ff));
    if (pick == 1) {
      // The staging buffer lives in a single even (exchange) phase. With 5 phases, (5 + 1) / 2 = 3
      // choices give phase 0, 2 or 4.
      const std::size_t p = 2 * (rng() % ((phase_count + 1) / 2));
      a.live_from = p;
      a.live_until = p + 1;
      a.kind = AllocationKind::exchange_staging(p);
    } else if (pick == 2) {
      a.live_from = 0;
      // Starting at phase 0 with no end is what makes the region count as resident.
      a.live_until = kLiveForever;
    } else {
      a.live_from = rng() % phase_count;
      // live_until falls in live_from + 1 .. phase_count, so every lifetime is non-empty and
      // within the schedule.
      a.live_until = a.live_from + 1 + rng() % (phase_count - a.live_from);
    }
    // Each candidate gets up to 20 random 16-aligned addresses. If all of them run past the range
    // or conflict, the candidate is dropped.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (a.kind.is_exchange_staging()) {
        a.address = kWindowBase + static_cast<std::uint32_t>(16 * (rng() % ((kWindowLimit - kWindowBase) / 16)));
        if (a.end() > kWindowLimit) continue;
      } else {
        const MemoryArena& arena = kArenas[rng() % kArenas.size()];
        a.address = arena.base + static_cast<std::uint32_t>(16 * (rng() % ((arena.limit - arena.base) / 16)));
        if (a.end() > arena.limit) continue;
      }
      if (!conflicts(a)) {
        list.push_back(a);
        break;
      }
    }
  }
  return testing::schedule_of(tiles, std::move(phases), std::move(list));
}

TEST(MemoryView, LiveSetsAndTableMatchAScanOfRandomSchedules) {
  // A fixed seed makes every round repeatable.
  std::mt19937_64 rng(0x6c697665ULL);
  const TileMemoryMap map = default_map();
  const std::vector<std::string> names = {"x", "", "w"};
  // Every kind of region the generator makes occurs, so that none goes untested.
  std::size_t aliases = 0;
  std::size_t staging = 0;
  std::size_t resident = 0;
  std::size_t empty = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const Schedule schedule = random_schedule(rng);
    for (const Allocation& a : schedule.allocations) {
      aliases += a.kind.is_home_alias() ? 1U : 0U;
      staging += a.kind.is_exchange_staging() ? 1U : 0U;
      resident += a.is_resident() ? 1U : 0U;
      empty += a.size == 0 ? 1U : 0U;
    }
    // The pipeline must accept each schedule, so only valid inputs reach the comparisons.
    ASSERT_THAT(testing::run_pipeline(schedule, testing::pelm()), testing::IsOk());
    ZARN_ASSERT_OK_AND_ASSIGN(table, live_bytes_by_tile_and_phase(schedule));
    ASSERT_EQ(table.peaks.size(), schedule.tile_count);
    const std::vector<Allocation>& all = schedule.allocations.values();
    for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
      TilePeak expected_peak{tile, 0, 0};
      // The loop goes one phase past the last. There only live_set is compared, since the table
      // has no such column.
      for (std::size_t phase = 0; phase <= schedule.phases.size(); ++phase) {
        SCOPED_TRACE(fmt::format("tile {} phase {}", tile, phase));
        // The scan: every live allocation of the tile, by address then position, and a
        // 16-byte-granule picture of the allocatable ranges.
        std::vector<std::size_t> positions;
        std::uint64_t bytes = 0;
        // One flag per 16-byte granule from the window base to 0xe0000 marks the bytes of live
        // regions.
        std::vector<bool> used((0xe0000 - kWindowBase) / 16, false);
        for (std::size_t i = 0; i < all.size(); ++i) {
          const Allocation& a = all[i];
          // An allocation is live when live_from <= phase < live_until.
          if (a.tile != tile || a.live_from > phase || phase >= a.live_until) continue;
          positions.push_back(i);
          // Alias bytes are already counted in their source, so adding them would count them
          // twice.
          if (!a.kind.is_home_alias()) bytes += a.size;
          for (std::uint32_t at = a.address; at < a.end(); at += 16) used[(at - kWindowBase) / 16] = true;
        }
        // Regions are ordered by address, and ties go by list position, for example an empty
        // region at a home's base.
        std::sort(positions.begin(), positions.end(), [&](std::size_t x, std::size_t y) {
          return std::pair(all[x].address, x) < std::pair(all[y].address, y);
        });
        std::vector<AddressGap> gaps;
        for (std::uint32_t at = kWindowBase; at < 0xe0000; at += 16) {
          // The uncovered range is never allocatable, even when nothing lies in it.
          const bool allocatable = at < 0x80000 || at >= 0x88000;
          if (!allocatable || used[(at - kWindowBase) / 16]) continue;
          // Neighbouring free granules are joined, so each gap is a maximal run.
          if (!gaps.empty() && gaps.back().limit == at) {
            gaps.back().limit = at + 16;
          } else {
            gaps.push_back({at, at + 16});
          }
        }

        ZARN_ASSERT_OK_AND_ASSIGN(set, live_set(schedule, tile, phase, map, names));
        std::vector<std::size_t> got;
        for (const LiveAllocation& l : set.allocations) {
          got.push_back(l.position);
          EXPECT_EQ(l.allocation, all[l.position]);
          // Names are looked up by tensor id. Ids past the list, like an empty entry, give "".
          EXPECT_EQ(l.name, l.allocation.tensor.value < names.size() ? names[l.allocation.tensor.value] : "");
        }
        EXPECT_EQ(got, positions);
        EXPECT_EQ(set.live_bytes, bytes);
        EXPECT_EQ(set.gaps, gaps);
        std::uint64_t free_bytes = 0;
        for (const AddressGap& g : gaps) free_bytes += g.bytes();
        EXPECT_EQ(set.free_bytes, free_bytes);
        if (phase < schedule.phases.size()) {
          EXPECT_EQ(table.at(tile, phase), bytes);
          // The strict comparison keeps the earliest phase of the largest sum.
          if (bytes > expected_peak.bytes) expected_peak = {tile, bytes, phase};
        }
      }
      EXPECT_EQ(table.peaks[tile], expected_peak);
    }
  }
  // These counts show that aliases, staging buffers, resident regions and empty regions each
  // turned up in some round.
  EXPECT_GT(aliases, 0U);
  EXPECT_GT(staging, 0U);
  EXPECT_GT(resident, 0U);
  EXPECT_GT(empty, 0U);
}

// Tile 1 at phase 2 holds a resident weight, an activation with an in-place
// alias over its upper half, an exchange staging buffer and an empty region;
// the weight of tile 0 and the activation that died at phase 2 are not there.
TEST(MemoryView, LiveSetListsRegionsGapsAndCountsAliasesOnce) {
  // The list positions are 0 to 6. Tile 1 at phase 2 has live entries 1, 3, 4, 5 and 6. Entry 2
  // dies at phase 2, and entry 0 is on tile 0.
  const Schedule schedule = testing::schedule_of(
      2, {testing::exchange_phase(), testing::compute_phase(1), testing::exchange_phase(), testing::compute_phase(3)},
      {resident(0, 0, 0x88000, 0x100), resident(0, 1, 0xdff00, 0x100), alloc(1, 1, 0x58000, 0x40, 0, 2),
       alloc(2, 1, 0x58000, 0x80, 2, 4), alloc(3, 1, 0x58040, 0x40, 2, 3, AllocationKind::home_alias(TensorId(2))),
       alloc(4, 1, 0x50020, 0x20, 2, 3, AllocationKind::exchange_staging(2)), alloc(5, 1, 0x60000, 0, 2, 3)});
  ASSERT_THAT(testing::run_pipeline(schedule, testing::pelm()), testing::IsOk());
  const std::vector<std::string> names = {"w", "x", "y", "y_inplace"};
  ZARN_ASSERT_OK_AND_ASSIGN(set, live_set(schedule, 1, 2, default_map(), names));

  std::vector<std::size_t> positions;
  for (const LiveAllocation& l : set.allocations) positions.push_back(l.position);
  // By address: 5 at 0x50020, 3 at 0x58000, 4 at 0x58040, 6 at 0x60000, 1 at 0xdff00.
  EXPECT_THAT(positions, ::testing::ElementsAre(5, 3, 4, 6, 1));
  EXPECT_EQ(set.allocations[1].name, "y");
  EXPECT_EQ(set.allocations[2].name, "y_inplace");
  EXPECT_EQ(set.allocations[3].name, "");  // tensor 5 has no name in the list
  // The alias's bytes are its source's: 0x20 + 0x80 + 0 + 0x100.
  EXPECT_EQ(set.live_bytes, 0x1a0U);
  // The staging buffer splits the window in two. The alias lies inside its home at
  // 0x58000..0x58080. The empty region at 0x60000 takes no bytes, and the resident region ends the
  // low arena.
  EXPECT_EQ(set.gaps,
            (std::vector<AddressGap>{{0x50000, 0x50020}, {0x50040, 0x58000}, {0x58080, 0x80000}, {0x88000, 0xdff00}}));
  EXPECT_EQ(set.largest_gap(), 0xdff00U - 0x88000U);
  EXPECT_EQ(set.free_bytes, 0x20U + 0x7fc0U + 0x27f80U + 0x57f00U);
  std::vector<std::string> region_names;
  for (const MemoryRegion& r : set.regions)
    region_names.push_back(fmt::format("{} {:x}..{:x}", r.name, r.base, r.limit));
  EXPECT_THAT(region_names,
              ::testing::ElementsAre("exchange window 50000..58000", "interleaved 80000..88000", "arena 0 58000..80000",
                                     "arena 1 88000..e0000", "usable 50000..e0000"));

  // The table agrees and puts tile 1's peak at the earliest phase of its largest sum.
  ZARN_ASSERT_OK_AND_ASSIGN(table, live_bytes_by_tile_and_phase(schedule));
  // Tile 1 at phase 0 holds the resident 0x100 plus tensor 1's 0x40, and phase 3 holds 0x100 plus
  // tensor 2's 0x80.
  EXPECT_EQ(table.at(1, 0), 0x140U);
  EXPECT_EQ(table.at(1, 2), 0x1a0U);
  EXPECT_EQ(table.at(1, 3), 0x180U);
  EXPECT_EQ(table.peaks[1], (TilePeak{1, 0x1a0, 2}));
  // Tile 0 holds 0x100 at every phase, so its peak stays at the earliest, phase 0.
  EXPECT_EQ(table.peaks[0], (TilePeak{0, 0x100, 0}));
  EXPECT_EQ(table.peak(), (TilePeak{1, 0x1a0, 2}));
}

TEST(MemoryView, RejectsTilesOutsideTheScheduleAndBadMaps) {
  const Schedule schedule = testing::schedule_of(2, {testing::compute_phase(0)}, {resident(0, 1, 0x60000, 16)});
  // Tile ids run from 0 to tile_count - 1, so tile 2 of a 2-tile schedule is rejected.
  EXPECT_THAT(live_set(schedule, 2, 0, default_map()),
              FailsWith("invalid configuration: tile 2 is outside the 2-tile schedule"));
  // At the end of time only nothing is live.
  ZARN_ASSERT_OK_AND_ASSIGN(never, live_set(schedule, 1, kLiveForever, default_map()));
  EXPECT_TRUE(never.allocations.empty());
  // An arena whose base equals its limit makes the map invalid, and so does an empty arena list.
  const std::vector<MemoryArena> reversed = {MemoryArena::low(0x60000, 0x60000)};
  EXPECT_THAT(TileMemoryMap::make(kWindowBase, kWindowLimit, reversed),
              FailsWith("invalid configuration: invalid tile memory map"));
  EXPECT_THAT(TileMemoryMap::make(kWindowBase, kWindowLimit, {}),
              FailsWith("invalid configuration: invalid tile memory map"));
}

}  // namespace
}  // namespace zarn
