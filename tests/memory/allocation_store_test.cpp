// The allocation store: container semantics, the lazily built index, and
// every query checked against a full scan of the list.
#include "zarn/memory/allocation_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"

namespace zarn {
namespace {

using testing::alloc;
using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Pair;
using testing::resident;
using ::testing::UnorderedElementsAre;

// Full-scan references, independent of the index.

std::vector<std::size_t> scan_overlapping(const AllocationStore& store, std::size_t from, std::size_t until) {
  // Lifetimes are half-open [live_from, live_until), so an allocation overlaps the half-open span
  // [from, until) when it starts before until and ends after from; positions come out ascending.
  std::vector<std::size_t> result;
  for (std::size_t p = 0; p < store.size(); ++p) {
    if (store[p].live_from < until && store[p].live_until > from) result.push_back(p);
  }
  return result;
}

// Live means the same tensor on the same tile with the phase inside [live_from, live_until),
// whatever the kind or size.
bool scan_is_live(const AllocationStore& store, TensorId tensor, std::uint16_t tile, std::size_t phase) {
  return std::any_of(store.begin(), store.end(), [&](const Allocation& a) {
    return a.tensor == tensor && a.tile == tile && a.live_from <= phase && phase < a.live_until;
  });
}

// Index answers come in their own order, so they are sorted before comparing with the ascending
// scans.
std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

/// Checks the span, occupancy and liveness queries of `store` against scans.
void expect_matches_scans(const AllocationStore& store, std::uint16_t tiles, std::size_t from, std::size_t until,
                          std::uint32_t base, std::uint32_t limit) {
  SCOPED_TRACE(fmt::format("from {} until {} window 0x{:x}..0x{:x}", from, until, base, limit));
  // The free function over the raw values serves as the reference for the store's indexed answer.
  const auto scan = occupied_intervals_by_tile(store.values(), tiles, from, until, base, limit);
  const TileOccupancy flat = store.occupied_intervals_by_tile(tiles, from, until, base, limit);
  // The flat TileOccupancy must convert to the same per-tile lists and be rebuilt from them into
  // an equal value.
  EXPECT_EQ(flat.to_lists(), scan);
  EXPECT_EQ(flat, TileOccupancy::from_lists(scan));
  // A buffer reused across calls must not keep anything of earlier answers.
  static std::vector<OccupiedIntervals> reused;
  store.occupied_intervals_by_tile_into(reused, tiles, from, until, base, limit);
  EXPECT_EQ(reused, scan);
  // Overlapping indices come back in index order, hence the sort.
  const auto indexed = store.overlapping_indices(from, until);
  EXPECT_EQ(sorted(indexed), scan_overlapping(store, from, until)) << "each position once";
}

// Draws an allocation on one of 16 tiles, starting within 0x50000..0x97fff with 1 to 4095 bytes;
// half the lifetimes never end and the rest end between live_from + 1 and 95, so none is empty.
// Kinds 0 and 3 keep the default kind, and tensor numbers start at tensor_base.
Allocation random_allocation(std::mt19937_64& rng, std::size_t tensor_base) {
  const auto draw = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  Allocation a;
  a.tensor = TensorId(tensor_base + draw(0, 255));
  a.tile = static_cast<std::uint16_t>(draw(0, 15));
  a.address = static_cast<std::uint32_t>(0x50000 + draw(0, 0x47fff));
  a.size = static_cast<std::uint32_t>(draw(1, 4095));
  a.live_from = draw(0, 63);
  a.live_until = std::bernoulli_distribution(0.5)(rng) ? kLiveForever : draw(a.live_from + 1, 95);
  const std::size_t kind = draw(0, 3);
  if (kind == 1) a.kind = AllocationKind::home_alias(TensorId(draw(0, 255)));
  if (kind == 2) a.kind = AllocationKind::exchange_staging(draw(0, 95));
  return a;
}

TEST(Compiler, allocation_indexes_match_full_scans_after_lifetime_and_append_updates) {
  // A fixed seed makes every run draw the same store and queries.
  std::mt19937_64 rng(0xb7e151628aed2a6bULL);
  const auto draw = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  AllocationStore store;
  for (int i = 0; i < 4096; ++i) store.push(random_allocation(rng, 0));
  (void)store.is_live_at(TensorId(0), 0, 0);  // builds the index
  ASSERT_TRUE(store.has_index());
  // Fill the resident cache before the edits, so that they must invalidate it.
  (void)store.occupied_intervals_by_tile(16, 0, kLiveForever, 0x50000, 0x98000);

  // Shortens every 19th allocation to a single phase, moving positions the index already holds.
  for (std::size_t p = 0; p < store.size(); p += 19) {
    const std::size_t position[] = {p};
    ASSERT_THAT(store.set_live_until(position, store[p].live_from + 1), IsOk());
  }
  std::vector<std::size_t> made_resident;
  // Every 23rd allocation from position 1 becomes resident.
  for (std::size_t p = 1; p < store.size(); p += 23) made_resident.push_back(p);
  ASSERT_THAT(store.set_resident(made_resident), IsOk());
  // 512 more allocations, numbered from 1024, arrive after the index exists, so it must take them
  // in.
  for (int i = 0; i < 512; ++i) store.push(random_allocation(rng, 1024));
  ASSERT_TRUE(store.has_index()) << "edits and appends keep the index";

  // The largest tensor number, found by scan, must match the store's maximum and be one below its
  // next number.
  std::size_t largest = 0;
  for (const Allocation& a : store) largest = std::max(largest, a.tensor.value);
  EXPECT_EQ(store.maximum_tensor_id(), largest);
  EXPECT_EQ(store.next_tensor_id(), largest + 1);

  // Finite lifetimes end by 95, so the span from 95 sees only never-ending ones.
  for (const std::size_t from : {0U, 31U, 63U, 95U})
    expect_matches_scans(store, 16, from, kLiveForever, 0x50000, 0x98000);

  for (int trial = 0; trial < 128; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t from = draw(0, 79);
    std::size_t until = kLiveForever;
    // The end falls near the drawn lifetimes, anywhere below forever, or at forever, one case in
    // three each.
    switch (draw(0, 2)) {
      case 0:
        until = draw(from + 1, 100);
        break;
      case 1:
        until = draw(from + 1, kLiveForever - 1);
        break;
      default:
        break;
    }
    // A window of at least 4096 bytes starting within the drawn address range.
    const auto base = static_cast<std::uint32_t>(0x50000 + draw(0, 0x1ffff));
    const auto limit = static_cast<std::uint32_t>(base + draw(4096, 0x27fff));
    expect_matches_scans(store, 16, from, until, base, limit);

    // Picks an existing allocation so the liveness and tensor lookups ask about tensors that
    // exist.
    const Allocation& some = store[draw(0, store.size() - 1)];
    EXPECT_EQ(store.is_live_at(some.tensor, some.tile, from), scan_is_live(store, some.tensor, some.tile, from));
    const TensorId tensors[] = {some.tensor};
    std::vector<std::size_t> by_tensor;
    for (std::size_t p = 0; p < store.size(); ++p) {
      if (store[p].tensor == some.tensor) by_tensor.push_back(p);
    }
    // The tensor lookup must list every position of the tensor, each once.
    EXPECT_EQ(sorted(store.indices_for_tensors(tensors)), by_tensor);
  }
}

TEST(AllocationStore, IndexStaysExactAcrossLifetimeRoundTripsAndCompaction) {
  // Enough residents that leaving residency past twice the resident count
  // triggers compaction of the resident list.
  AllocationStore store;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    // 3000 residents over 8 tiles, each 0x400 bytes at 0x800 * i, so no two touch.
    store.push(resident(i, static_cast<std::uint16_t>(i % 8), 0x800 * i, 0x400));
  }
  // 500 short-lived allocations on tile 0 living from i % 10 to 10 + i % 10.
  for (std::uint32_t i = 0; i < 500; ++i) store.push(alloc(5000 + i, 0, 0x100 * i, 0x80, i % 10, 10 + i % 10));
  expect_matches_scans(store, 8, 0, kLiveForever, 0, 0x1000000);

  std::vector<std::size_t> leaving;
  for (std::size_t p = 0; p < 2800; ++p) leaving.push_back(p);
  // Positions 0..2799, 2800 of the 3000 residents, leave residency and end at phase 7.
  ASSERT_THAT(store.set_live_until(leaving, 7), IsOk());
  expect_matches_scans(store, 8, 8, kLiveForever, 0, 0x1000000);  // the former residents are dead
  expect_matches_scans(store, 8, 3, kLiveForever, 0, 0x1000000);
  expect_matches_scans(store, 8, 6, 8, 0, 0x1000000);

  // Round trips list positions twice under one value; each is still reported once.
  const std::vector<std::size_t> some(leaving.begin(), leaving.begin() + 100);
  ASSERT_THAT(store.set_live_until(some, 9), IsOk());
  ASSERT_THAT(store.set_live_until(some, 7), IsOk());
  ASSERT_THAT(store.set_live_until(some, kLiveForever), IsOk());
  ASSERT_THAT(store.set_live_until(some, 7), IsOk());
  ASSERT_THAT(store.set_resident(std::vector<std::size_t>(some.begin(), some.begin() + 10)), IsOk());
  // Positions 3010 and 3011 end at 10 and 11; moving their start to 12 leaves empty lifetimes the
  // queries must treat like the scans do.
  ASSERT_THAT(store.set_live_from(std::vector<std::size_t>{3010, 3011}, 12), IsOk());
  // Spans before, across and after phase 7 and around phase 12.
  for (const auto& [from, until] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, kLiveForever}, {6, kLiveForever}, {7, kLiveForever}, {0, 8}, {6, 12}, {11, 13}}) {
    expect_matches_scans(store, 8, from, until, 0, 0x1000000);
  }

  // A resident that starts at the never-ending phase is live at no phase.
  ASSERT_THAT(store.set_live_from(std::vector<std::size_t>{2999}, kLiveForever), IsOk());
  expect_matches_scans(store, 8, 0, kLiveForever, 0, 0x1000000);
  ASSERT_THAT(store.set_resident(std::vector<std::size_t>{2999}), IsOk());
  expect_matches_scans(store, 8, 0, kLiveForever, 0, 0x1000000);

  // Residents appended while the cache exists join it: touching, bridging and
  // overlapping ranges, and a tile the cache has not seen yet.
  store.push(resident(9001, 0, 0x800 * 2800 + 0x400, 0x10));
  store.push(resident(9002, 0, 0x800 * 2808 - 0x10, 0x420));
  store.push(resident(9003, 1, 0x800 * 2801 + 0x100, 0x800));
  store.push(resident(9004, 11, 0x40, 0x40));
  // Twelve tiles, so tile 11 is inside the question.
  expect_matches_scans(store, 12, 0, kLiveForever, 0, 0x1000000);
  // Narrows the address window to the region of residents 2800 to 2899, where the new residents
  // join.
  expect_matches_scans(store, 12, 9, kLiveForever, 0x800 * 2800, 0x800 * 2900);
}

TEST(AllocationStore, LifetimeThatReturnsToAnEarlierValueIsReportedOnce) {
  // The index keeps position 0 under 10 twice (added, then returned to) and
  // under 9 once, stale: each reader must skip the stale entry and report the
  // repeated one once.
  AllocationStore store({alloc(1, 0, 0x100, 16, 0, 10)});
  (void)store.is_live_at(TensorId(1), 0, 0);
  ASSERT_TRUE(store.has_index());
  const std::size_t first[] = {0};
  ASSERT_THAT(store.set_live_until(first, 9), IsOk());
  ASSERT_THAT(store.set_live_until(first, 10), IsOk());
  // Position 0 lives over [0, 10) again, so spans from 0 and 9 see it once and a span from 10 does
  // not.
  EXPECT_THAT(store.overlapping_indices(0, 20), ElementsAre(0U));
  EXPECT_THAT(store.overlapping_indices(9, 20), ElementsAre(0U));
  EXPECT_THAT(store.overlapping_indices(10, 20), IsEmpty());
  // overlapping_allocations returns the allocations themselves, with the restored lifetime.
  EXPECT_THAT(store.overlapping_allocations(0, 20), ElementsAre(alloc(1, 0, 0x100, 16, 0, 10)));
}

TEST(AllocationStore, ContainerOperationsKeepOrDiscardTheIndex) {
  AllocationStore store({alloc(1, 0, 0x100, 16, 0, 2), alloc(2, 1, 0x200, 16, 1, 3)});
  // Copied while no index exists.
  const AllocationStore unindexed = store;
  EXPECT_FALSE(store.has_index());
  // Asking for the next tensor number does not build the index.
  EXPECT_EQ(store.next_tensor_id(), 3U);
  EXPECT_FALSE(store.has_index()) << "the largest tensor number is kept apart from the index";
  (void)store.is_live_at(TensorId(1), 0, 0);
  EXPECT_TRUE(store.has_index());
  EXPECT_EQ(store, unindexed) << "equality ignores the index";

  // A copy starts without an index even when its source has one.
  const AllocationStore copy = store;
  EXPECT_FALSE(copy.has_index());

  AllocationStore other({alloc(7, 0, 0x300, 16, 2, 4)});
  (void)other.is_live_at(TensorId(7), 0, 0);
  // Appending moves other's allocation to position 2 and empties other, while store keeps its
  // index.
  store.append(other);
  EXPECT_TRUE(store.has_index());
  EXPECT_EQ(store.size(), 3U);
  EXPECT_TRUE(other.empty());
  EXPECT_TRUE(other.has_index()) << "the emptied source stays queryable";
  // An empty store's next tensor number is 1.
  EXPECT_EQ(other.next_tensor_id(), 1U);
  EXPECT_THAT(other.overlapping_indices(0, kLiveForever), IsEmpty());
  EXPECT_EQ(store.next_tensor_id(), 8U);
  // The appended allocation, live over [2, 4), now sits at position 2.
  EXPECT_THAT(store.overlapping_indices(3, 4), ElementsAre(2U));

  // Extending places the never-ending allocation at position 3.
  store.extend(std::vector<Allocation>{alloc(9, 0, 0x400, 16, 0, kLiveForever)});
  EXPECT_THAT(store.overlapping_indices(5, 6), ElementsAre(3U));

  // Removing tensor 1 drops the index and shifts later positions down by one, so the never-ending
  // allocation moves from 3 to 2.
  store.retain([](const Allocation& a) { return a.tensor != TensorId(1); });
  EXPECT_FALSE(store.has_index());
  EXPECT_THAT(store.overlapping_indices(5, 6), ElementsAre(2U)) << "positions moved with the removal";
  // Tensors 2, 7 and 9 remain, so the next number is 10.
  EXPECT_EQ(store.next_tensor_id(), 10U);
  const std::size_t first[] = {0};
  // Position 0, now tensor 2 over [1, 3), is extended to end at 9; afterwards the store reports an
  // index again.
  ASSERT_TRUE(store.set_live_until(first, 9));
  EXPECT_TRUE(store.has_index()) << "lifetime edits keep the index";
  // Position 0, live through 9, and the never-ending position 2 both overlap [5, 6).
  EXPECT_THAT(sorted(store.overlapping_indices(5, 6)), ElementsAre(0U, 2U));

  // Renumbering every phase keeps the index and lists each lifetime anew.
  const AllocationPhases phases[] = {{20, 30, 0}, {21, 22, 0}, {0, kLiveForever, 0}};
  ASSERT_TRUE(store.set_all_phases(phases));
  EXPECT_TRUE(store.has_index());
  EXPECT_THAT(store.overlapping_indices(5, 6), ElementsAre(2U));
  // Position 2 never ends; then position 1 ends at 22 before position 0 at 30.
  EXPECT_THAT(store.overlapping_indices(21, 22), ElementsAre(2U, 1U, 0U)) << "residents, then by live_until";
  store.retain([](const Allocation& a) { return a.tensor != TensorId(9); });
  // Tensors 2 and 7 remain, so the next number falls from 10 to 8.
  EXPECT_EQ(store.next_tensor_id(), 8U) << "removing the largest tensor lowers the next number";
}

TEST(AllocationStore, QueryEdgeCases) {
  const AllocationStore empty;
  // An empty store has no maximum tensor and its next number is 1.
  EXPECT_EQ(empty.maximum_tensor_id(), std::nullopt);
  EXPECT_EQ(empty.next_tensor_id(), 1U);

  AllocationStore store({alloc(3, 0, 0x100, 0, 0, 4),  // zero-sized
                         alloc(4, 1, 0x200, 32, 0, kLiveForever),
                         alloc(4, 1, 0x300, 32, 2, 3, AllocationKind::exchange_staging(2)),
                         alloc(5, 0, 0x400, 32, 1, 2, AllocationKind::home_alias(TensorId(3)))});
  // An empty span [2, 2) and a reversed one [3, 1) match nothing.
  EXPECT_THAT(store.overlapping_indices(2, 2), IsEmpty());
  EXPECT_THAT(store.overlapping_indices(3, 1), IsEmpty());
  const TensorId zero_sized[] = {TensorId(3)};
  EXPECT_THAT(store.indices_for_tensors(zero_sized), ElementsAre(0U));
  // Over [0, 4) tile 0 holds the zero-sized allocation at 0x100 and tensor 5's 32 bytes at 0x400;
  // only the latter occupies an interval, 0x400 to 0x420.
  EXPECT_THAT(store.occupied_intervals_by_tile(2, 0, 4, 0, 0x1000)[0], ElementsAre(Pair(0x400U, 0x420U)));

  const TensorId repeated[] = {TensorId(4), TensorId(5), TensorId(4), TensorId(99)};
  // Duplicates and the unknown tensor 99 add nothing, and each position appears once.
  EXPECT_THAT(store.indices_for_tensors(repeated), UnorderedElementsAre(1U, 2U, 3U));
  // The second argument is a starting position: from 2 only the home alias at 3 qualifies, since
  // the staging buffer at 2 has no home address, and from 0 the plain allocation at 1 joins it.
  EXPECT_THAT(store.home_indices_for_tensors_since(repeated, 2), ElementsAre(3U)) << "staging has no home address";
  EXPECT_THAT(store.home_indices_for_tensors_since(repeated, 0), UnorderedElementsAre(1U, 3U));

  EXPECT_TRUE(store.is_live_at(TensorId(4), 1, 1000));
  EXPECT_TRUE(store.is_live_at(TensorId(3), 0, 0)) << "any kind and any size counts";
  // Tensor 5's lifetime [1, 2) excludes phase 2.
  EXPECT_FALSE(store.is_live_at(TensorId(5), 0, 2));
  // Tensor 4 lives only on tile 1.
  EXPECT_FALSE(store.is_live_at(TensorId(4), 0, 1));

  // Nothing is live in an empty span, not even residents.
  const TileOccupancy none = store.occupied_intervals_by_tile(2, kLiveForever, kLiveForever, 0, 0x1000);
  EXPECT_EQ(none.tile_count(), 2U);
  EXPECT_THAT(none.ranges(), IsEmpty());
  // Allocations on tiles outside the question are left out.
  for (const std::size_t until : {std::size_t{4}, kLiveForever}) {
    EXPECT_EQ(store.occupied_intervals_by_tile(1, 0, until, 0, 0x1000).to_lists(),
              (std::vector<OccupiedIntervals>{{{0x400U, 0x420U}}}));
  }
}

TEST(AllocationStore, HugeTensorNumbersAreIndexedSparsely) {
  const std::size_t huge = std::size_t{1} << 40;
  // 2^40 sits far above the other number, 1, and must still be found.
  AllocationStore store({alloc(huge, 2, 0x100, 16, 0, 5), alloc(1, 2, 0x200, 16, 0, 5)});
  EXPECT_EQ(store.maximum_tensor_id(), huge);
  EXPECT_EQ(store.next_tensor_id(), huge + 1);
  const TensorId tensors[] = {TensorId(huge)};
  EXPECT_THAT(store.indices_for_tensors(tensors), ElementsAre(0U));
  EXPECT_TRUE(store.is_live_at(TensorId(huge), 2, 4));
  // The number just above it has no allocation.
  EXPECT_FALSE(store.is_live_at(TensorId(huge + 1), 2, 4));
}

TEST(AllocationStore, EveryTensorNumberingFindsEachTensorsAllocations) {
  // The index keeps tensor numbers in a window from 0, a window from the first
  // number out of its reach, and a map for the rest, and moves map entries
  // into a window that grows over them. Each numbering pushes `tensors` in
  // order, twice over (so each tensor has two positions, far apart), onto a
  // store indexed from the start and onto one indexed after the fact.
  constexpr std::size_t kHigh = std::size_t{1} << 40;
  // The largest size_t, so kTop + 1 would wrap to 0.
  constexpr std::size_t kTop = static_cast<std::size_t>(-1);
  // Builds count consecutive numbers starting at first.
  const auto run = [](std::size_t first, std::size_t count) {
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
  };
  const auto join = [](std::initializer_list<std::vector<std::size_t>> parts) {
    std::vector<std::size_t> ids;
    for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
    return ids;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> tensors;
  };
  const std::vector<Case> cases = {
      {"a stack's child: inputs, a marker far above, then new tensors", join({run(1, 4), run(kHigh, 300), {5}})},
      {"below the high window's base", join({{0, kHigh, kHigh - 5, kHigh + 1}})},
      {"the high window grows over a mapped number",
       join({{kHigh, kHigh + 20000}, run(kHigh + 1, 20000), {kHigh + 20001}})},
      {"the low window grows over a mapped number below the high window",
       join({{0, 3'000'000, 20000}, run(1, 20000), {20001}})},
      {"numbers at the top of the range", join({{kTop, kTop - 1, 7, kTop - 3}})},
      {"decreasing numbers", join({{9000, 8000, 7000, 3, 2, 1, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queried while still empty, so the index exists before any push and every push below updates
    // it.
    AllocationStore incremental;
    (void)incremental.is_live_at(TensorId(0), 0, 0);
    ASSERT_TRUE(incremental.has_index());
    std::vector<Allocation> values;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < c.tensors.size(); ++i) {
        const auto tile = static_cast<std::uint16_t>(i % 4);
        // Tiles cycle through 0..3 and lifetimes run from 0 to 2, 3 or 4, so every allocation is
        // live at phase 1, which the liveness check below relies on.
        values.push_back(alloc(c.tensors[i], tile, static_cast<std::uint32_t>(0x100 * i), 16, 0, 2 + i % 3));
        incremental.push(values.back());
      }
    }
    // This store indexes the whole list at once on its first query.
    const AllocationStore built(values);
    std::map<std::size_t, std::vector<std::size_t>> positions;
    for (std::size_t p = 0; p < values.size(); ++p) positions[values[p].tensor.value].push_back(p);
    for (const AllocationStore* store : std::initializer_list<const AllocationStore*>{&incremental, &built}) {
      EXPECT_EQ(store->maximum_tensor_id(), positions.rbegin()->first);
      for (const auto& [tensor, expected] : positions) {
        const TensorId one[] = {TensorId(tensor)};
        ASSERT_EQ(store->indices_for_tensors(one), expected) << "tensor " << tensor;
        // Starting at the tensor's last position, only that position remains.
        ASSERT_THAT(store->home_indices_for_tensors_since(one, expected.back()), ElementsAre(expected.back()));
        ASSERT_TRUE(store->is_live_at(TensorId(tensor), values[expected.back()].tile, 1));
      }
    }
    // Numbers next to the ones used have no allocations.
    for (const auto& [tensor, unused] : positions) {
      // kTop has no successor, and a successor in use has allocations, so both are skipped.
      if (tensor == kTop || positions.contains(tensor + 1)) continue;
      const TensorId absent[] = {TensorId(tensor + 1)};
      EXPECT_THAT(incremental.indices_for_tensors(absent), IsEmpty()) << tensor + 1;
    }
  }
}

TEST(AllocationStore, LifetimeEditorsRejectPositionsOutsideTheStore) {
  AllocationStore store({alloc(1, 0, 0x100, 16, 0, 2), alloc(2, 0, 0x200, 16, 0, 2)});
  const AllocationStore before = store;
  const std::vector<std::size_t> positions = {0, 2};
  // Position 2 is one past the end of a two-allocation store.
  const char* message = "SRAM allocation failed: allocation position 2 is outside the 2-allocation store";
  EXPECT_THAT(store.set_live_from(positions, 1), FailsWith(message));
  EXPECT_THAT(store.set_live_until(positions, 5), FailsWith(message));
  EXPECT_THAT(store.set_resident(positions), FailsWith(message));
  // Position 0 is valid, yet the rejection of position 2 leaves it unchanged as well.
  EXPECT_EQ(store, before) << "a rejected edit changes nothing";
}

TEST(AllocationStore, ConcurrentQueriesOnASharedStoreMatchFullScans) {
  std::mt19937_64 rng(0x5eed5eed5eedULL);
  std::vector<Allocation> values;
  values.reserve(20000);
  for (int i = 0; i < 20000; ++i) values.push_back(random_allocation(rng, 0));
  // Built from a vector without an index; the threads' first queries must build it.
  const AllocationStore store(std::move(values));
  ASSERT_FALSE(store.has_index());

  struct Query {
    std::size_t from;
    std::size_t until;
  };
  const std::vector<Query> queries = {{0, kLiveForever}, {40, kLiveForever}, {10, 20}, {63, 64}, {90, 200}};
  std::vector<std::vector<OccupiedIntervals>> expected_occupied;
  std::vector<std::vector<std::size_t>> expected_overlapping;
  // Expected answers come from the free function and the list scan before any thread starts, so
  // they do not depend on the index.
  for (const Query& q : queries) {
    expected_occupied.push_back(occupied_intervals_by_tile(store.values(), 16, q.from, q.until, 0x50000, 0x98000));
    expected_overlapping.push_back(scan_overlapping(store, q.from, q.until));
  }

  constexpr int kThreads = 4;
  // The latch releases all threads together, so the index is built under contention.
  std::latch start(kThreads);
  // Each thread counts only into its own slot, so no counter is shared.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();  // every thread's first query races to build the index
      for (int round = 0; round < 3; ++round) {
        for (std::size_t q = 0; q < queries.size(); ++q) {
          // Each thread starts at a different query, rotated by its number.
          const std::size_t i = (q + static_cast<std::size_t>(t)) % queries.size();
          if (store.occupied_intervals_by_tile(16, queries[i].from, queries[i].until, 0x50000, 0x98000).to_lists() !=
              expected_occupied[i]) {
            ++mismatches[static_cast<std::size_t>(t)];
          }
          if (sorted(store.overlapping_indices(queries[i].from, queries[i].until)) != expected_overlapping[i]) {
            ++mismatches[static_cast<std::size_t>(t)];
          }
          // Picks a position that varies with query and thread, wrapped into the store's 20000
          // entries.
          const Allocation& a = store[(i * 977 + static_cast<std::size_t>(t) * 131) % store.size()];
          if (store.is_live_at(a.tensor, a.tile, queries[i].from) !=
              scan_is_live(store, a.tensor, a.tile, queries[i].from)) {
            ++mismatches[static_cast<std::size_t>(t)];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
  // The index built during the race remains afterwards.
  EXPECT_TRUE(store.has_index());
}

}  // namespace
}  // namespace zarn
