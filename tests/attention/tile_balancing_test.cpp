// Attention tile balancing against a parent's storage, the augmenting-path
// matching, and relocation of every attention buffer into free SRAM.
#include "zarn/attention/tile_balancing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "tests/attention/attention_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/memory/region_allocator.h"

namespace zarn::attention {
namespace {

using testing::alloc;
using testing::compute_phase;
using testing::expect_attention_lowers;
using testing::FailsWith;
using testing::IsOk;
using testing::schedule_of;

/// One task of 8 query rows and one key block of 8 rows (d = p = 64, kc = 16),
/// both on tile 0, for `heads` single-task heads on `tiles` tiles.
FlashAttentionPlan small_plan(std::uint16_t tiles, std::uint16_t heads = 1) {
  // The data window 0x88000..0xe8000 lies above the interleaved region 0x80000..0x88000, so only
  // score blocks sit in that region; d = 64 whatever the head count.
  const FlashAttentionConfig config{.batch_size = 1,
                                    .sequence_length = 8,
                                    .hidden_size = static_cast<std::uint16_t>(64 * heads),
                                    .attention_heads = heads,
                                    .query_block_rows = 8,
                                    .key_block_rows = 8,
                                    .tile_count = tiles,
                                    .data_base = 0x88000,
                                    .data_limit = 0xe8000};
  auto plan = plan_flash_attention(config);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  // The failure is already recorded by the expectation; a default plan is returned so the caller
  // keeps running.
  if (!plan) return {};
  // Every fixture plan must lower before it is balanced or relocated.
  expect_attention_lowers(*plan);
  return std::move(*plan);
}

// A single arena equal to the plan's data window, filled from its low end.
constexpr MemoryArena kHigh[] = {MemoryArena::low(0x88000, 0xe8000)};

/// Tiles of every place the plan names a tile.
std::vector<std::uint16_t> tiles_named(const FlashAttentionPlan& plan) {
  // Gathers every tile reference, from placements, allocations, commands and peak entries, sorted
  // and deduplicated, so a remap that misses any of them shows up.
  std::vector<std::uint16_t> tiles;
  for (const auto& t : plan.tasks) tiles.push_back(t.tile);
  for (const auto& b : plan.key_values) tiles.push_back(b.tile);
  for (const Allocation& a : plan.schedule.allocations) tiles.push_back(a.tile);
  for (const Phase& p : plan.schedule.phases) {
    if (const auto* c = std::get_if<ComputePhase>(&p)) {
      for (const auto& command : c->commands) tiles.push_back(command->tile);
    }
  }
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) tiles.push_back(tile);
  std::sort(tiles.begin(), tiles.end());
  tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
  return tiles;
}

/// The 4-tile parent of the worked example: tile 0 holds 0x20000 bytes started at
/// phase 1 (pending), tile 1 holds 0x30000 bytes resident from phase 0.
Schedule pressured_parent(std::vector<Allocation> extra = {}) {
  // Tile 0's storage starts at phase 1 and tile 1's at phase 0; both never end, and tiles 2 and 3
  // are empty.
  std::vector<Allocation> allocations{alloc(100, 0, 0x90000, 0x20000, 1, kLiveForever),
                                      alloc(101, 1, 0x90000, 0x30000, 0, kLiveForever)};
  allocations.insert(allocations.end(), extra.begin(), extra.end());
  return schedule_of(4, {compute_phase(0)}, std::move(allocations));
}

TEST(Attention, attention_tile_balancing_avoids_parent_pressure) {
  const Schedule parent = pressured_parent();
  FlashAttentionPlan plan = small_plan(4);
  // Logical tile 1 has no data, yet its list ranks the empty tiles 2 and 3 first, then tile 1
  // ahead of tile 0 although tile 1 holds more bytes.
  ZARN_ASSERT_OK_AND_ASSIGN(candidates, attention_tile_candidates(parent, plan, kHigh, 1));
  EXPECT_EQ(*candidates.candidates[1], (std::vector<std::uint16_t>{2, 3, 1, 0}));
  EXPECT_EQ(candidates.logical_order, (std::vector<std::uint16_t>{0, 1, 2, 3}));
  // Logical tile 0, the only one with data, takes tile 2; the others fill the remaining tiles in
  // list order.
  EXPECT_THAT(match_attention_tiles(candidates), testing::HasValue(std::vector<std::uint16_t>{2, 3, 1, 0}));

  ASSERT_THAT(balance_attention_tiles_for_parent(parent, plan, kHigh, 1), IsOk());
  // Everything of the plan's tile 0 moved to tile 2, commands and peak included.
  EXPECT_EQ(tiles_named(plan), (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(plan.tasks[0].tile, 2);
  EXPECT_EQ(plan.key_values[0].tile, 2);
  expect_attention_lowers(plan);
}

TEST(Attention, balancing_keeps_score_blocks_out_of_a_full_interleaved_region) {
  // Tile 2, the least pressured, has no interleaved room left: the bundle goes to tile 3.
  const Schedule parent = pressured_parent({alloc(102, 2, 0x80000, 0x8000, 0, kLiveForever)});
  FlashAttentionPlan plan = small_plan(4);
  ZARN_ASSERT_OK_AND_ASSIGN(candidates, attention_tile_candidates(parent, plan, kHigh, 1));
  // Tile 2 is missing from the list, and logical tile 2, which has no data, ends up on it.
  EXPECT_EQ(*candidates.candidates[0], (std::vector<std::uint16_t>{3, 1, 0}));
  EXPECT_THAT(match_attention_tiles(candidates), testing::HasValue(std::vector<std::uint16_t>{3, 1, 2, 0}));
}

TEST(Attention, balancing_moves_the_largest_bundle_to_the_first_free_tile) {
  const Schedule parent = schedule_of(8, {compute_phase(0)});
  // Data only on tile 0: the identity, and the plan is untouched.
  FlashAttentionPlan plan = small_plan(8);
  const FlashAttentionPlan before = plan;
  // An identity mapping leaves the plan equal, field for field, to its copy.
  ASSERT_THAT(balance_attention_tiles_for_parent(parent, plan, kHigh, 0), IsOk());
  EXPECT_EQ(plan, before);

  // Data only on tile 3: it takes tile 0 and tiles 0..2 shift up by one.
  const std::uint16_t swap[] = {3, 1, 2, 0, 4, 5, 6, 7};
  // Swapping tiles 0 and 3 moves the bundle to logical tile 3.
  ASSERT_THAT(remap_attention_tiles(plan, swap), IsOk());
  ZARN_ASSERT_OK_AND_ASSIGN(candidates, attention_tile_candidates(parent, plan, kHigh, 0));
  // The logical tile with data comes first in the order; the rest keep ascending order.
  EXPECT_EQ(candidates.logical_order, (std::vector<std::uint16_t>{3, 0, 1, 2, 4, 5, 6, 7}));
  // Logical 3 takes physical 0 and logical tiles 0..2 move to 1..3, so the data returns to tile 0.
  EXPECT_THAT(match_attention_tiles(candidates), testing::HasValue(std::vector<std::uint16_t>{1, 2, 3, 0, 4, 5, 6, 7}));
  ASSERT_THAT(balance_attention_tiles_for_parent(parent, plan, kHigh, 0), IsOk());
  EXPECT_EQ(tiles_named(plan), (std::vector<std::uint16_t>{0}));
  expect_attention_lowers(plan);
}

TEST(Attention, balancing_failures_leave_the_plan_unchanged) {
  const std::string mismatch =
      "invalid configuration: attention tile balancing requires matching non-empty tile memory";
  FlashAttentionPlan plan = small_plan(4);
  const FlashAttentionPlan before = plan;
  // A parent with 8 tiles against a 4-tile plan, and no arenas at all, are both refused with the
  // same message.
  EXPECT_THAT(balance_attention_tiles_for_parent(schedule_of(8), plan, kHigh, 0), FailsWith(mismatch));
  EXPECT_THAT(balance_attention_tiles_for_parent(schedule_of(4), plan, {}, 0), FailsWith(mismatch));

  // Every tile full: the 9600-byte bundle (1024 scores, 1024 query, 2112 accumulator,
  // 320 weights, 1024 output, 2 × 2048 key and value) fits nowhere.
  std::vector<Allocation> full;
  // Each tile's allocation covers 0x88000..0x88000 + 0x60000 = 0xe8000, the whole arena.
  for (std::uint16_t t = 0; t < 4; ++t) full.push_back(alloc(100 + t, t, 0x88000, 0x60000, 0, kLiveForever));
  EXPECT_THAT(balance_attention_tiles_for_parent(schedule_of(4, {compute_phase(0)}, full), plan, kHigh, 0),
              FailsWith("SRAM allocation failed: no physical tile can hold the 9600-byte attention bundle for "
                        "logical tile 0"));

  // Two bundles that only tile 0 can hold: no perfect matching.
  FlashAttentionPlan two = small_plan(2, 2);
  const FlashAttentionPlan two_before = two;
  // Tile 1 is full, so both logical tiles list only tile 0 and one of them cannot be matched.
  const Schedule one_free = schedule_of(2, {compute_phase(0)}, {alloc(100, 1, 0x88000, 0x60000, 0, kLiveForever)});
  EXPECT_THAT(balance_attention_tiles_for_parent(one_free, two, kHigh, 0),
              FailsWith("SRAM allocation failed: attention bundle matching cannot place logical tile 0 with 1 "
                        "feasible physical tiles"));
  // A renaming that is not a permutation of the plan's tiles.
  for (const std::vector<std::uint16_t>& mapping :
       {std::vector<std::uint16_t>{0, 0, 1, 2}, std::vector<std::uint16_t>{0, 1, 2},
        std::vector<std::uint16_t>{0, 1, 2, 4}}) {
    // A repeated tile, a short mapping and a tile beyond the plan each fail, with the mapping size
    // in the message.
    EXPECT_THAT(remap_attention_tiles(plan, mapping),
                FailsWith(fmt::format("invalid configuration: attention tile mapping of {} entries does not permute 4 "
                                      "tiles",
                                      mapping.size())));
  }
  // Every failure above leaves both plans equal to their copies.
  EXPECT_EQ(plan, before);
  EXPECT_EQ(two, two_before);
}

/// The matching as the recursive augmenting-path search states it.
std::optional<std::vector<std::uint16_t>> recursive_matching(const AttentionTileCandidates& c) {
  // Logical and physical tiles are both indexed 0..n − 1, with n the number of lists.
  const std::size_t n = c.candidates.size();
  std::vector<std::optional<std::uint16_t>> owner(n);
  std::vector<bool> visited(n);
  // assign tries the logical tile's candidates in list order; a tile already visited in this
  // search is skipped, and an owned tile is taken only if its owner can move elsewhere, which
  // recurses.
  std::function<bool(std::uint16_t)> assign = [&](std::uint16_t logical) {
    for (const std::uint16_t p : *c.candidates[logical]) {
      if (visited[p]) continue;
      visited[p] = true;
      if (!owner[p] || assign(*owner[p])) {
        owner[p] = logical;
        return true;
      }
    }
    return false;
  };
  // Logical tiles are placed in reverse logical_order, visited is cleared before each so each
  // search starts fresh, and one failed search ends the whole matching.
  for (auto l = c.logical_order.rbegin(); l != c.logical_order.rend(); ++l) {
    std::fill(visited.begin(), visited.end(), false);
    if (!assign(*l)) return std::nullopt;
  }
  std::vector<std::uint16_t> mapping(n);
  // After n successful searches each of the n physical tiles has an owner, so the dereference
  // holds; the result maps each logical tile to its physical tile.
  for (std::size_t p = 0; p < n; ++p) mapping[*owner[p]] = static_cast<std::uint16_t>(p);
  return mapping;
}

TEST(Attention, iterative_matching_agrees_with_the_recursive_search) {
  // Random instances: a few shared lists (some short, so that paths get long and
  // some searches fail), each a random subset of a random physical order. The
  // last rounds are larger, so that long chains of owners sharing one list run
  // through many tiles before they reach a free one or another list.
  std::mt19937_64 random(13);
  for (int round = 0; round < 220; ++round) {
    // The first 200 rounds use up to 40 tiles, the last 20 up to 400.
    const int most = round < 200 ? 40 : 400;
    const auto n = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, most)(random));
    std::vector<std::uint16_t> physical(n);
    std::iota(physical.begin(), physical.end(), std::uint16_t{0});
    std::shuffle(physical.begin(), physical.end(), random);
    std::vector<AttentionCandidateList> shared;
    const int distinct = std::uniform_int_distribution<int>(1, 4)(random);
    for (int i = 0; i < distinct; ++i) {
      auto list = std::make_shared<std::vector<std::uint16_t>>();
      // keep is the probability that each physical tile stays in the list, so a list keeps between
      // about 5% and all of them.
      const double keep = std::uniform_real_distribution<double>(0.05, 1.0)(random);
      for (const std::uint16_t p : physical) {
        if (std::bernoulli_distribution(keep)(random)) list->push_back(p);
      }
      // A list is never empty; the first physical tile is kept when nothing else is.
      if (list->empty()) list->push_back(physical[0]);
      shared.push_back(std::move(list));
    }
    AttentionTileCandidates c;
    for (std::uint16_t l = 0; l < n; ++l) {
      // Several logical tiles share one list object, as the shared pointers allow.
      c.candidates.push_back(shared[std::uniform_int_distribution<std::size_t>(0, shared.size() - 1)(random)]);
    }
    c.logical_order.resize(n);
    std::iota(c.logical_order.begin(), c.logical_order.end(), std::uint16_t{0});
    std::shuffle(c.logical_order.begin(), c.logical_order.end(), random);

    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << n << " tiles");
    const auto expected = recursive_matching(c);
    const auto actual = match_attention_tiles(c);
    // Both must agree on whether a matching exists and, when it does, on the exact mapping, so the
    // iterative search must visit candidates and logical tiles in the same order.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*actual, *expected);
    }
  }
}

/// The physical tiles where a trial placement takes logical tile `logical`'s
/// buffers as the plan sized them: score blocks in the interleaved region,
/// then the others largest first in `arenas`.
std::vector<std::uint16_t> tiles_taking(const Schedule& parent, const FlashAttentionPlan& plan,
                                        std::span<const MemoryArena> arenas, std::uint16_t logical) {
  // Splits the logical tile's home allocations into score blocks and other operands, told apart by
  // whether a task names the tensor as its scores.
  std::vector<std::uint32_t> scores;
  std::vector<std::uint32_t> others;
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.tile != logical || !a.kind.is_home()) continue;
    const bool score = std::any_of(plan.tasks.begin(), plan.tasks.end(),
                                   [&](const AttentionTaskPlacement& t) { return t.scores == a.tensor; });
    (score ? scores : others).push_back(a.size);
  }
  // Placing the largest operands first matches the relocation order shown below.
  std::sort(others.begin(), others.end(), std::greater<>());
  const MemoryArena interleaved[] = {MemoryArena::low(TOVEK_INTERLEAVED_MEMORY_BASE, TOVEK_INTERLEAVED_MEMORY_LIMIT)};
  // Occupancy of parent storage over its whole lifetime and the full address range 0..0x100000,
  // per tile.
  const TileOccupancy occupied =
      parent.allocations.occupied_intervals_by_tile(parent.tile_count, 0, kLiveForever, 0, 0x100000);
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t p = 0; p < parent.tile_count; ++p) {
    // Each physical tile is tried on its own copy of the occupancy, so placements in one trial
    // never affect another.
    OccupiedIntervals trial(occupied[p].begin(), occupied[p].end());
    bool fits = true;
    for (const std::uint32_t size : scores) fits = fits && allocate_from_occupied_arenas(trial, size, interleaved, 8);
    for (const std::uint32_t size : others) fits = fits && allocate_from_occupied_arenas(trial, size, arenas, 8);
    if (fits) tiles.push_back(p);
  }
  return tiles;
}

TEST(Attention, candidate_lists_hold_exactly_the_tiles_a_trial_placement_takes) {
  // Tight cases: the interleaved region is the only arena, and tile 1 has
  // exactly the 9600 bytes the bundle needs there (1024 of scores, 8576 of the
  // rest) while tile 2 is one byte short. Random cases: parents with random
  // storage against arenas that overlap the interleaved region, sit above or
  // below it, or place from the top.
  const FlashAttentionPlan one = small_plan(4);
  // Only the interleaved region is offered, so every buffer of the bundle must fit there.
  const MemoryArena region[] = {MemoryArena::low(0x80000, 0x88000)};
  // Tile 1 keeps exactly 9600 free bytes at 0x80000 and tile 2 keeps 9599.
  const Schedule tight = schedule_of(4, {compute_phase(0)},
                                     {alloc(100, 1, 0x80000 + 9600, 0x8000 - 9600, 0, kLiveForever),
                                      alloc(101, 2, 0x80000 + 9599, 0x8000 - 9599, 0, kLiveForever)});
  ZARN_ASSERT_OK_AND_ASSIGN(listed, attention_tile_candidates(tight, one, region, 0));
  // Tile 2 is left out; the empty tiles 0 and 3 rank ahead of tile 1, which has just enough room.
  EXPECT_EQ(*listed.candidates[0], (std::vector<std::uint16_t>{0, 3, 1}));

  const std::vector<std::vector<MemoryArena>> arena_sets{
      {MemoryArena::low(0x88000, 0xe8000)},  {MemoryArena::low(0x80000, 0x88000)},
      {MemoryArena::low(0x7c000, 0x8c000)},  {MemoryArena::low(0x6c000, 0x80000), MemoryArena::low(0x80000, 0x88000)},
      {MemoryArena::high(0x84000, 0x94000)}, {MemoryArena::high(0x88000, 0x8e000), MemoryArena::low(0x7a000, 0x84000)}};
  const FlashAttentionPlan plans[] = {small_plan(8, 1), small_plan(8, 3)};
  std::mt19937_64 random(29);
  for (int round = 0; round < 120; ++round) {
    std::vector<Allocation> storage;
    for (std::uint16_t tile = 0; tile < 8; ++tile) {
      const int count = std::uniform_int_distribution<int>(0, 4)(random);
      for (int i = 0; i < count; ++i) {
        // Random storage starts in 0x78000..0x8c000 and runs up to 0x6000 bytes, around and across
        // the interleaved region.
        const auto address = std::uniform_int_distribution<std::uint32_t>(0x78000, 0x8c000)(random);
        const auto size = std::uniform_int_distribution<std::uint32_t>(1, 0x6000)(random);
        storage.push_back(alloc(100 + storage.size(), tile, address, size, 0, kLiveForever));
      }
    }
    const Schedule parent = schedule_of(8, {compute_phase(0)}, storage);
    // Arena sets rotate with the round, and plans alternate between one head and three heads on 8
    // tiles.
    const std::vector<MemoryArena>& arenas = arena_sets[static_cast<std::size_t>(round) % arena_sets.size()];
    const FlashAttentionPlan& plan = plans[round % 2];
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const auto candidates = attention_tile_candidates(parent, plan, arenas, 0);
    for (std::uint16_t logical = 0; logical < 8; ++logical) {
      const std::vector<std::uint16_t> expected = tiles_taking(parent, plan, arenas, logical);
      const bool has_data = std::any_of(plan.tasks.begin(), plan.tasks.end(),
                                        [&](const AttentionTaskPlacement& t) { return t.tile == logical; });
      if (!has_data) continue;
      if (!candidates) {
        // Some bundle fits nowhere; this one may be it.
        continue;
      }
      // Lists are compared as sets, since the candidate order is a ranking that the trial
      // placement does not model.
      std::vector<std::uint16_t> listed_tiles = *candidates->candidates[logical];
      std::sort(listed_tiles.begin(), listed_tiles.end());
      EXPECT_EQ(listed_tiles, expected) << "logical tile " << logical;
    }
    // A failed candidate search is accepted only if some logical tile with data has no physical
    // tile that can take it.
    if (!candidates) {
      bool some_bundle_fits_nowhere = false;
      for (std::uint16_t logical = 0; logical < 8; ++logical) {
        const bool has_data = std::any_of(plan.tasks.begin(), plan.tasks.end(),
                                          [&](const AttentionTaskPlacement& t) { return t.tile == logical; });
        some_bundle_fits_nowhere =
            some_bundle_fits_nowhere || (has_data && tiles_taking(parent, plan, arenas, logical).empty());
      }
      EXPECT_TRUE(some_bundle_fits_nowhere) << candidates.error().message();
    }
  }
}

TEST(Attention, matching_rejects_malformed_candidates) {
  // Two lists for a 2-tile card: one valid, one naming tile 2, which is beyond it.
  const auto both = std::make_shared<const std::vector<std::uint16_t>>(std::vector<std::uint16_t>{0, 1});
  const auto beyond = std::make_shared<const std::vector<std::uint16_t>>(std::vector<std::uint16_t>{2});
  const struct {
    const char* name;
    AttentionTileCandidates candidates;
  } cases[] = {
      {"missing list", {{both, nullptr}, {0, 1}}},       {"entry beyond the card", {{both, beyond}, {0, 1}}},
      {"logical tile twice", {{both, both}, {0, 0}}},    {"short order", {{both, both}, {1}}},
      {"order beyond the card", {{both, both}, {0, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(match_attention_tiles(c.candidates),
                FailsWith("invalid configuration: attention tile candidates are malformed"))
        << c.name;
  }
  // The same list for both tiles, with a proper order, matches to the identity.
  EXPECT_THAT(match_attention_tiles({{both, both}, {0, 1}}), testing::HasValue(std::vector<std::uint16_t>{0, 1}));
}

TEST(Attention, relocation_packs_scores_interleaved_and_operands_largest_first) {
  const Schedule parent = schedule_of(4, {compute_phase(0)});
  FlashAttentionPlan plan = small_plan(4);
  const MemoryArena arenas[] = {MemoryArena::low(0x6c000, 0x80000), MemoryArena::low(0x80000, 0x88000)};
  // Scores go to the interleaved arena at 0x80000; the rest pack from 0x6c000 largest first:
  // accumulator 0x840, key and value 0x800 each, query and output 0x400 each, then weights, so
  // 0x6c000 + 0x840 = 0x6c840 and so on.
  ASSERT_THAT(relocate_appended_attention(parent, plan, arenas), IsOk());
  const AttentionTaskPlacement& t = plan.tasks[0];
  EXPECT_EQ(t.scores_address, 0x80000U);
  EXPECT_EQ(t.accumulator_address, 0x6c000U);
  EXPECT_EQ(plan.key_values[0].key_address, 0x6c840U);
  EXPECT_EQ(plan.key_values[0].value_address, 0x6d040U);
  EXPECT_EQ(t.query_address, 0x6d840U);
  EXPECT_EQ(t.output_address, 0x6dc40U);
  EXPECT_EQ(t.weights_address, 0x6e040U);
  // The allocations move with the placements, so the schedule and the task fields agree.
  for (const Allocation& a : plan.schedule.allocations) {
    if (a.tensor == t.accumulator) {
      EXPECT_EQ(a.address, 0x6c000U);
    }
    if (a.tensor == plan.key_values[0].value_tensor) {
      EXPECT_EQ(a.address, 0x6d040U);
    }
    if (a.tensor == t.weights) {
      EXPECT_EQ(a.address, 0x6e040U);
    }
  }
  // No per-tile peak figures remain after relocation.
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
  expect_attention_lowers(plan);
}

TEST(Attention, relocation_sees_parent_storage_in_the_interleaved_region) {
  const MemoryArena* arenas = kHigh;  // the caller's arenas leave the interleaved region out
  // Parent storage at the region's base: the score block goes after it, not over it.
  FlashAttentionPlan plan = small_plan(4);
  // Parent storage takes the first 0x100 bytes of the interleaved region on tile 0.
  const Schedule parent = schedule_of(4, {compute_phase(0)}, {alloc(100, 0, 0x80000, 0x100, 0, kLiveForever)});
  ASSERT_THAT(relocate_appended_attention(parent, plan, std::span(arenas, 1)), IsOk());
  // The score block follows it at 0x80100, while the accumulator, the largest operand, starts the
  // caller's arena at 0x88000.
  EXPECT_EQ(plan.tasks[0].scores_address, 0x80100U);
  EXPECT_EQ(plan.tasks[0].accumulator_address, 0x88000U);
  expect_attention_lowers(plan);

  // A full region fails clearly rather than spilling the scores into ordinary memory.
  FlashAttentionPlan full_plan = small_plan(4);
  const FlashAttentionPlan before = full_plan;
  // Parent storage fills the whole 0x8000-byte interleaved region of tile 0.
  const Schedule full = schedule_of(4, {compute_phase(0)}, {alloc(100, 0, 0x80000, 0x8000, 0, kLiveForever)});
  EXPECT_THAT(relocate_appended_attention(full, full_plan, std::span(arenas, 1)),
              FailsWith("SRAM allocation failed: cannot place 1024-byte attention score tensor 2 on tile 0: SRAM "
                        "allocation failed: no arena can hold a 1024-byte SRAM allocation"));
  // A 0x100-byte arena is too small for the 2112-byte accumulator, the first operand tried.
  const MemoryArena tiny[] = {MemoryArena::low(0x88000, 0x88100)};
  EXPECT_THAT(relocate_appended_attention(schedule_of(4), full_plan, tiny),
              FailsWith("SRAM allocation failed: cannot place 2112-byte attention operand tensor 1 on tile 0: SRAM "
                        "allocation failed: no arena can hold a 2112-byte SRAM allocation"));
  EXPECT_THAT(relocate_appended_attention(schedule_of(4), full_plan, {}),
              FailsWith("SRAM allocation failed: attention relocation requires an SRAM arena"));
  FlashAttentionPlan four = small_plan(4, 4);
  // Four heads put data on tiles 0..3, and the message names tile 2 as beyond the 2-tile parent.
  EXPECT_THAT(relocate_appended_attention(schedule_of(2), four, std::span(arenas, 1)),
              FailsWith("invalid configuration: attention plan tile 2 is outside the 2-tile parent"));
  // None of the failed relocations changed the plan.
  EXPECT_EQ(full_plan, before);
}

}  // namespace
}  // namespace zarn::attention
