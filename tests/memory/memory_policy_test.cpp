// Memory policies and the Tovek SRAM map.
#include "zarn/memory/memory_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/matchers.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using testing::IsOk;
using R = TovekMemoryRegion;

// Every rejected Tovek region setup, whether from bad bounds or a bad region list, fails with this
// one message.
constexpr const char* kBadBounds = "SRAM allocation failed: invalid allocatable TOVEK SRAM bounds";

TEST(Compiler, tovek_policy_maps_named_regions_without_overlap) {
  const std::vector<R> order = {R::OrdinaryHigh, R::OrdinaryLow, R::Interleaved};
  // With base 0x68000 and limit 0xE8000, the map splits SRAM into ordinary-low (base..0x80000),
  // interleaved (0x80000..0x88000) and ordinary-high (0x88000..limit), and each arena list follows
  // the order of the region list given.
  ZARN_ASSERT_OK_AND_ASSIGN(policy, MemoryPolicy::tovek(0x68000, 0xE8000, order, order));
  EXPECT_THAT(policy.resident, ElementsAre(MemoryArena::high(0x88000, 0xE8000), MemoryArena::high(0x68000, 0x80000),
                                           MemoryArena::high(0x80000, 0x88000)));
  // Each resident arena must be non-empty, and no two may share a byte, treating every arena as
  // the half-open range base..limit.
  for (std::size_t i = 0; i < policy.resident.size(); ++i) {
    EXPECT_LT(policy.resident[i].base, policy.resident[i].limit);
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_TRUE(policy.resident[i].limit <= policy.resident[j].base ||
                  policy.resident[j].limit <= policy.resident[i].base);
    }
  }
  // Transient storage packs upward, except in the low region, which always packs downward.
  EXPECT_THAT(policy.transient, ElementsAre(MemoryArena::low(0x88000, 0xE8000), MemoryArena::high(0x68000, 0x80000),
                                            MemoryArena::low(0x80000, 0x88000)));
  // A fresh Tovek policy uses balanced resident tile assignment and has no projected bytes and no
  // placement session.
  EXPECT_EQ(policy.resident_tile_assignment, ResidentTileAssignment::Balanced);
  EXPECT_TRUE(policy.projected_bytes().empty());
  EXPECT_FALSE(policy.resident_placement_session.has_value());

  // Valid bounds are still rejected when a region list names the same region twice.
  const std::vector<R> repeated = {R::OrdinaryHigh, R::OrdinaryHigh};
  EXPECT_THAT(MemoryPolicy::tovek(0x68000, 0xE8000, repeated, order), FailsWith(kBadBounds));
}

TEST(MemoryPolicy, TovekBoundsAndRegionListsAreChecked) {
  const std::vector<R> one = {R::OrdinaryHigh};
  const std::vector<R> none;
  struct Case {
    const char* name;
    std::uint32_t base;
    std::uint32_t limit;
    const std::vector<R>* resident;
    const std::vector<R>* transient;
    bool accepted;
  };
  // The base must stay below the interleaved region (0x7FFFF passes, 0x80000 fails), and the limit
  // must be above 0x88000 and no higher than 0xE8000. An empty resident or transient list is
  // rejected too.
  const std::vector<Case> cases = {
      {"base at the interleaved region", 0x80000, 0xE8000, &one, &one, false},
      {"highest base", 0x7FFFF, 0xE8000, &one, &one, true},
      {"limit at the interleaved end", 0x60000, 0x88000, &one, &one, false},
      {"limit past the SRAM", 0x60000, 0xE8001, &one, &one, false},
      {"lowest limit", 0x60000, 0x88001, &one, &one, true},
      {"no resident region", 0x60000, 0xE8000, &none, &one, false},
      {"no transient region", 0x60000, 0xE8000, &one, &none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto policy = MemoryPolicy::tovek(c.base, c.limit, *c.resident, *c.transient);
    if (c.accepted) {
      EXPECT_THAT(policy, IsOk());
    } else {
      EXPECT_THAT(policy, FailsWith(kBadBounds));
    }
  }
}

// Asking for Low placement in the ordinary-low region still gives a high arena, while the
// interleaved region honours Low; the region's own bounds replace base and limit except at its
// outer edge.
TEST(MemoryPolicy, RegionArenasFollowTheMap) {
  EXPECT_EQ(arena(R::OrdinaryLow, 0x60000, 0xE0000, MemoryPlacement::Low), MemoryArena::high(0x60000, 0x80000));
  EXPECT_EQ(arena(R::Interleaved, 0x60000, 0xE0000, MemoryPlacement::Low), MemoryArena::low(0x80000, 0x88000));
  EXPECT_EQ(arena(R::OrdinaryHigh, 0x60000, 0xE0000, MemoryPlacement::High), MemoryArena::high(0x88000, 0xE0000));
  // Region lists must be non-empty and free of duplicates.
  EXPECT_TRUE(unique_tovek_regions(std::vector<R>{R::Interleaved, R::OrdinaryLow}));
  EXPECT_FALSE(unique_tovek_regions(std::vector<R>{R::Interleaved, R::OrdinaryLow, R::Interleaved}));
  EXPECT_FALSE(unique_tovek_regions(std::vector<R>{}));
}

TEST(MemoryPolicy, ContiguousPolicyIsBuiltUncheckedAndValidatedLater) {
  // Resident and transient storage share the whole range here, resident packed high and transient
  // low.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0, 1000);
  EXPECT_THAT(policy.resident, ElementsAre(MemoryArena::high(0, 1000)));
  EXPECT_THAT(policy.transient, ElementsAre(MemoryArena::low(0, 1000)));
  EXPECT_EQ(policy.resident_tile_assignment, ResidentTileAssignment::Balanced);
  EXPECT_FALSE(policy.resident_placement_session.has_value());
  EXPECT_THAT(policy.validate(), IsOk());

  const char* invalid = "SRAM allocation failed: invalid tile-memory policy";
  // validate rejects an empty range (base equal to limit), an empty transient list, and any arena
  // whose base exceeds its limit, even when it is appended after valid arenas.
  EXPECT_THAT(MemoryPolicy::contiguous(5, 5).validate(), FailsWith(invalid));
  MemoryPolicy no_transient = policy;
  no_transient.transient.clear();
  EXPECT_THAT(no_transient.validate(), FailsWith(invalid));
  MemoryPolicy reversed = policy;
  reversed.transient.push_back(MemoryArena::low(10, 9));
  EXPECT_THAT(reversed.validate(), FailsWith(invalid));
}

TEST(MemoryPolicy, CopiesShareTheProjectedResidentBytes) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0, 1000).with_projected_resident_bytes({10, 20, 30});
  const MemoryPolicy copy = policy;  // NOLINT(performance-unnecessary-copy-initialization)
  // Equal data pointers show that copying a policy shares its projected-bytes buffer instead of
  // duplicating it.
  EXPECT_EQ(copy.projected_bytes().data(), policy.projected_bytes().data());
  EXPECT_THAT(copy.projected_bytes(), ElementsAre(10U, 20U, 30U));
}

}  // namespace
}  // namespace zarn
