// Row shard lifetimes (ending, making resident) and the shard-height chooser.
#include "zarn/rowwise/row_shards.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "tests/support/schedule_builders.h"
#include "zarn/exchange/topology.h"

namespace zarn::rowwise {
namespace {

using testing::alloc;
using testing::FailsWith;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

std::vector<TensorId> ids(std::initializer_list<std::size_t> values) {
  std::vector<TensorId> out;
  for (const std::size_t v : values) out.emplace_back(v);
  return out;
}

/// `count` phases alternating exchange and compute, with no transfers or commands.
std::vector<Phase> empty_phases(std::size_t count) {
  std::vector<Phase> phases;
  for (std::size_t p = 0; p < count; ++p) {
    phases.push_back(p % 2 == 0 ? testing::exchange_phase() : testing::compute_phase(p));
  }
  return phases;
}

void expect_sound(const Schedule& schedule) {
  EXPECT_THAT(testing::run_pipeline(schedule, exchange::Topology::pelm()), IsOk());
}

TEST(Rowwise, RowShardPlacementRendersEveryField) {
  const RowShardPlacement shard{3, 8, 4, 64, TensorId(7), 0xb0000};
  EXPECT_EQ(fmt::format("{}", shard),
            "RowShardPlacement { tile: 3, row_start: 8, rows: 4, columns: 64, tensor: TensorId(7), address: 0xb0000 }");
}

TEST(Rowwise, row_shard_choice_distributes_simultaneously_live_copies) {
  const Schedule schedule = schedule_of(2);
  const MemoryArena arenas[] = {MemoryArena::low(0x1000, 0x1180)};
  // One 384-byte shard per copy: the second copy goes to the other tile.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas),
            std::optional<std::uint16_t>(12));
  // Three copies: one shard cannot take three tiles of two, two 6-row shards
  // need 1152 bytes of 768, and three shards need a third tile.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 3, arenas), std::nullopt);
  // Colocated, both copies of a shard share a tile: two 6-row shards, one per tile.
  const auto colocated = choose_row_shard_rows_for_copies_impl(schedule, 12, 16, 12, 2, arenas, true);
  ASSERT_TRUE(colocated.has_value());
  EXPECT_EQ(colocated->first, 6);
  EXPECT_EQ(colocated->second, (std::vector<std::uint16_t>{0, 1}));
  // Without colocation the tile list stays empty.
  EXPECT_THAT(choose_row_shard_rows_for_copies_impl(schedule, 12, 16, 12, 2, arenas, false)->second,
              ::testing::IsEmpty());
}

TEST(Rowwise, RowShardChoiceTriesEachShardCountOnceAtItsTallestHeight) {
  // Ten 16-column rows (32 bytes each), at most ten per shard: counts 1, 2, 3,
  // 4, 5 and 10 are tried. The height returned is the tallest shard of the
  // split, not the candidate height that produced the count (9 for two shards).
  struct Case {
    std::uint16_t tiles;
    std::uint32_t arena_bytes;
    std::optional<std::uint16_t> height;
  };
  const Case cases[] = {
      {3, 320, 10},            // one shard fits
      {3, 160, 5},             // two shards of 5
      {3, 128, 4},             // three shards of 4, 3 and 3
      {2, 128, std::nullopt},  // three shards would fit, but two tiles cannot hold them
      {10, 32, 1},             // ten one-row shards
      {9, 32, std::nullopt},   // ten shards need ten tiles
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tiles) + " tiles, arena " + ::testing::PrintToString(c.arena_bytes));
    const Schedule schedule = schedule_of(c.tiles);
    const MemoryArena arenas[] = {MemoryArena::low(0x1000, 0x1000 + c.arena_bytes)};
    EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 10, 16, 10, 1, arenas), c.height);
  }
}

TEST(Rowwise, RowShardChoicePrefersTilesWithLessStorageAfterTheSchedule) {
  // One phase. Tile 0 holds storage that ends with the phase after the last
  // (it is free once the copies are live); tile 1 holds resident storage. The
  // colocated chooser reports its tiles: the first shard goes to tile 0.
  const std::vector<Allocation> allocations = {alloc(1, 0, 0x1000, 0x100, 0, 2), resident(2, 1, 0x1100, 0x40)};
  const Schedule schedule = schedule_of(2, empty_phases(1), allocations);
  const MemoryArena arenas[] = {MemoryArena::low(0x1000, 0x1200)};
  const auto chosen = choose_row_shard_rows_for_copies_impl(schedule, 2, 16, 1, 1, arenas, true);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->first, 1);
  EXPECT_EQ(chosen->second, (std::vector<std::uint16_t>{0, 1}));

  // Zero sizes, zero copies and no arenas ask for nothing.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 0, 16, 1, 1, arenas), std::nullopt);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 2, 0, 1, 1, arenas), std::nullopt);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 2, 16, 0, 1, arenas), std::nullopt);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 2, 16, 1, 0, arenas), std::nullopt);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 2, 16, 1, 1, {}), std::nullopt);
}

TEST(Rowwise, resident_tensors_cover_the_full_execution_lifetime) {
  Schedule schedule = schedule_of(1, empty_phases(1), {alloc(4, 0, 0x80000, 128, 1, 2)});
  ASSERT_THAT(make_tensors_resident(schedule, ids({4})), IsOk());
  EXPECT_EQ(schedule.allocations[0].live_from, 0U);
  EXPECT_EQ(schedule.allocations[0].live_until, kLiveForever);
  expect_sound(schedule);
}

TEST(Rowwise, MakingResidentRefusesBytesThatEarlierStorageUsed) {
  // Tensor 2 reuses tensor 1's bytes after tensor 1 ended. Moving tensor 2's
  // start back to phase 0 would overlap tensor 1, which validation proves.
  const std::vector<Allocation> allocations = {alloc(1, 0, 0x80000, 128, 0, 1), alloc(2, 0, 0x80040, 128, 1, 2),
                                               alloc(3, 0, 0x80100, 64, 1, 2)};
  Schedule schedule = schedule_of(1, empty_phases(2), allocations);
  expect_sound(schedule);

  Schedule forced = schedule;
  const std::size_t position[] = {1};
  ASSERT_THAT(forced.allocations.set_resident(position), IsOk());
  EXPECT_FALSE(forced.validate_allocations().has_value());

  EXPECT_THAT(make_tensors_resident(schedule, ids({3, 2})),
              FailsWith("SRAM allocation failed: cannot make tensor 2 resident on tile 0: 0x80000..0x80080 holds "
                        "tensor 1 at phases 0..1"));
  EXPECT_EQ(schedule.allocations.values(), allocations);

  // Storage on fresh bytes becomes resident and the schedule stays sound.
  ASSERT_THAT(make_tensors_resident(schedule, ids({3})), IsOk());
  EXPECT_TRUE(schedule.allocations[2].is_resident());
  expect_sound(schedule);
}

TEST(Rowwise, MakingResidentSinceAStartTouchesOnlyLaterStorage) {
  // Tensor 5 keeps its storage on tile 0; tensor 6 has a home and a staging
  // allocation after position 1: only the home becomes resident.
  const std::vector<Allocation> allocations = {alloc(5, 0, 0x80000, 64, 0, 2), alloc(6, 1, 0x80000, 64, 1, 2),
                                               alloc(6, 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0))};
  Schedule schedule = schedule_of(2, empty_phases(2), allocations);
  ASSERT_THAT(make_tensors_resident_since(schedule, 1, ids({6})), IsOk());
  EXPECT_TRUE(schedule.allocations[1].is_resident());
  EXPECT_EQ(schedule.allocations[2], allocations[2]);
  EXPECT_EQ(schedule.allocations[0], allocations[0]);
}

TEST(Rowwise, lifetime_end_follows_explicit_alias_ownership_not_reused_addresses) {
  // The fixture shares addresses on purpose (tensors 11 and 16 inside tensor
  // 10's range) to show that shared bytes do not tie lifetimes; it is not a
  // sound memory plan, so it is not validated.
  std::vector<Allocation> allocations = {
      resident(10, 0, 0x80000, 256),
      alloc(11, 0, 0x800F0, 32, 0, kLiveForever),
      alloc(12, 1, 0x80020, 32, 0, kLiveForever),
      alloc(13, 0, 0x80020, 32, 0, 1),
      alloc(14, 0, 0x80040, 32, 0, kLiveForever, AllocationKind::home_alias(TensorId(10))),
      alloc(15, 0, 0x80060, 32, 0, kLiveForever, AllocationKind::exchange_staging(0)),
      alloc(16, 0, 0x80080, 32, 0, kLiveForever),
  };
  Schedule schedule = schedule_of(2, empty_phases(2), allocations);
  ASSERT_THAT(end_tensor_lifetimes(schedule, ids({10})), IsOk());
  allocations[0].live_until = 2;
  allocations[4].live_until = 2;
  EXPECT_EQ(schedule.allocations.values(), allocations);
}

TEST(Rowwise, EndingAnAliasEndsItsWholeAliasChain) {
  // 21 aliases 20 and 22 aliases 21: ending 22 reaches 20 through 21.
  const std::vector<Allocation> allocations = {
      resident(20, 0, 0x80000, 128),
      alloc(21, 0, 0x80000, 64, 0, kLiveForever, AllocationKind::home_alias(TensorId(20))),
      alloc(22, 0, 0x80000, 32, 1, kLiveForever, AllocationKind::home_alias(TensorId(21))),
      resident(23, 0, 0x80100, 64),
  };
  Schedule schedule = schedule_of(1, empty_phases(3), allocations);
  ASSERT_THAT(end_tensor_lifetimes(schedule, ids({22})), IsOk());
  for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(schedule.allocations[p].live_until, 3U) << p;
  EXPECT_TRUE(schedule.allocations[3].is_resident());
  expect_sound(schedule);
}

TEST(Rowwise, LifetimeEditorsRejectBadRequestsAndChangeNothing) {
  const std::vector<Allocation> allocations = {
      resident(1, 0, 0x80000, 64),
      alloc(2, 0, 0x80100, 64, 2, kLiveForever, AllocationKind::home_alias(TensorId(1))),
      alloc(3, 0, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)),
      alloc(4, 0, 0x80200, 64, 0, 1),
  };
  struct Case {
    const char* name;
    std::function<Result<void>(Schedule&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"end unknown",
       [](Schedule& s) {
         return end_tensor_lifetimes(s, ids({1, 9}));
       },
       "invalid configuration: cannot end unknown tensor 9"},
      {"alias starts at the end", [](Schedule& s) { return end_tensor_lifetimes(s, ids({1})); },
       "invalid configuration: tensor cannot end before an alias becomes live"},
      {"start beyond the list", [](Schedule& s) { return make_tensors_resident_since(s, 5, ids({4})); },
       "invalid configuration: resident allocation start is out of range"},
      {"storage before the start", [](Schedule& s) { return make_tensors_resident_since(s, 1, ids({1})); },
       "invalid configuration: newly appended tensors must not have allocations before allocation_start"},
      {"unknown tensor",
       [](Schedule& s) {
         return make_tensors_resident(s, ids({4, 8}));
       },
       "invalid configuration: cannot retain unknown tensor 8"},
      {"staging only", [](Schedule& s) { return make_tensors_resident(s, ids({3})); },
       "invalid configuration: cannot retain unknown tensor 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_of(1, empty_phases(2), allocations);
    EXPECT_THAT(c.call(schedule), FailsWith(c.message));
    EXPECT_EQ(schedule.allocations.values(), allocations);
  }
}

}  // namespace
}  // namespace zarn::rowwise
