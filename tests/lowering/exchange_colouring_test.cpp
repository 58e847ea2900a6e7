// The colouring of an exchange phase's send groups and the order of its
// colours on the timeline, checked on hand-made group sets.
#include "zarn/lowering/exchange_colouring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "tests/support/matchers.h"

namespace zarn {
namespace {

using testing::FailsWith;
using testing::HasValue;

// A group of `tensor` sent from `source` to `destinations`; addresses and
// sizes play no part in colouring or slot order.
PendingGroup group(std::uint16_t source, std::size_t tensor, std::vector<std::uint16_t> destinations) {
  PendingGroup g{source, TensorId{tensor}, 4, 0x62000, {}};
  for (const std::uint16_t tile : destinations) g.destinations.emplace_back(tile, 0x52000);
  return g;
}

bool no_homes(TensorId, std::uint16_t) { return false; }
bool homes_everywhere(TensorId, std::uint16_t) { return true; }

TEST(ExchangeColouring, ColoursFollowTheKeyTermByTerm) {
  struct Case {
    const char* name;
    std::vector<PendingGroup> groups;
    ExchangeColours colours;
  };
  const Case cases[] = {
      // No conflicts: every group takes colour 0.
      {"disjoint", {group(0, 0, {1}), group(2, 1, {3}), group(4, 2, {5, 6})}, {{0, 1, 2}}},
      // A five-ring of conflicts (tiles 0-3-1-2-4-0). After group 0, the most
      // saturated neighbour goes next; colouring by degree, source and tensor
      // alone takes group 4 before group 3 and ends with [[0, 4], [1, 2], [3]].
      {"saturation first",
       {group(0, 6, {3}), group(4, 0, {0}), group(1, 5, {3}), group(2, 3, {1}), group(2, 0, {4})},
       {{0, 3}, {2, 4}, {1}}},
      // Group 1 shares tile 0 with group 0 and tile 3 with group 2: its degree
      // puts it first; by lowest source alone group 0 would lead and group 1
      // would need a colour of its own.
      {"degree before source", {group(0, 3, {2}), group(0, 7, {3}), group(1, 2, {3})}, {{1}, {0, 2}}},
      // Equal degree: the lower source tile wins over the lower tensor id.
      {"lowest source before tensor", {group(0, 5, {4}), group(4, 0, {2})}, {{0}, {1}}},
      // Same source: the lower tensor id wins over the higher group index.
      {"lowest tensor before index", {group(2, 4, {0}), group(2, 5, {0})}, {{0}, {1}}},
      // Everything equal but the index: the higher index goes first.
      {"highest index last", {group(1, 0, {2}), group(1, 0, {3})}, {{1}, {0}}},
      {"no groups", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(colour_exchange_groups(c.groups), HasValue(c.colours));
  }
}

TEST(ExchangeColouring, SlotsStartWhenEverySourceIsReadable) {
  struct Case {
    const char* name;
    std::vector<PendingGroup> groups;
    std::set<TensorTile> readable;
    HasHomeOnTile has_home;
    ExchangeColours slots;
  };
  const Case cases[] = {
      // Tile 1 relays tensor 0, received from tile 3, on to tile 2. The relay
      // colours first (lower source) but waits for its copy to arrive.
      {"relay waits for its copy", {group(3, 0, {1}), group(1, 0, {2})}, {{TensorId{0}, 3}}, no_homes, {{0}, {1}}},
      // A copy staged before the phase is readable from the first slot, so
      // the colour order stands.
      {"staged copy keeps colour order",
       {group(3, 0, {1}), group(1, 0, {2})},
       {{TensorId{0}, 3}, {TensorId{0}, 1}},
       no_homes,
       {{1}, {0}}},
      // A home anywhere on the source tile makes the data readable.
      {"home keeps colour order", {group(3, 0, {1}), group(1, 0, {2})}, {}, homes_everywhere, {{1}, {0}}},
      // Colours [[0], [1, 2], [3]]; tensor 0 travels 4 -> 0 -> 1 -> 2, so each
      // colour waits for the one that delivers its copy, whatever its number.
      {"chain of relays",
       {group(0, 0, {1}), group(1, 0, {2}), group(0, 1, {3}), group(4, 0, {0})},
       {{TensorId{1}, 0}, {TensorId{0}, 4}},
       no_homes,
       {{3}, {0}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZARN_ASSERT_OK_AND_ASSIGN(colours, colour_exchange_groups(c.groups));
    EXPECT_THAT(order_exchange_slots(0, c.groups, colours, c.readable, c.has_home), HasValue(c.slots));
  }
}

TEST(ExchangeColouring, StagingCycleNamesEveryBlockedGroup) {
  // Three colours: tensor 5 comes from a home and takes the first slot; tiles
  // 2 and 3 then wait for each other's copy of tensor 0, and only those two
  // groups are named.
  const std::vector<PendingGroup> groups = {group(0, 5, {2}), group(2, 0, {3}), group(3, 0, {2})};
  const auto home_of_tensor_5 = [](TensorId tensor, std::uint16_t tile) { return tensor == TensorId{5} && tile == 0; };
  ZARN_ASSERT_OK_AND_ASSIGN(colours, colour_exchange_groups(groups));
  EXPECT_THAT(order_exchange_slots(7, groups, colours, {}, home_of_tensor_5),
              FailsWith("exchange lowering failed: exchange schedule is not encodable: exchange phase 7 staging "
                        "dependencies contain a cycle or missing source: tensor 0 on tile 2, "
                        "tensor 0 on tile 3"));
}

TEST(ExchangeColouring, NoTwoGroupsSharingATileShareAColour) {
  std::mt19937_64 random(0x5a17);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 40)(random);
    const auto tiles = std::uniform_int_distribution<std::uint16_t>(8, 48)(random);
    std::uniform_int_distribution<std::uint16_t> tile(0, static_cast<std::uint16_t>(tiles - 1));
    std::vector<PendingGroup> groups;
    for (std::size_t g = 0; g < count; ++g) {
      const std::uint16_t source = tile(random);
      std::set<std::uint16_t> destinations;
      const auto fanout = std::uniform_int_distribution<std::size_t>(1, 4)(random);
      while (destinations.size() < fanout) {
        const std::uint16_t d = tile(random);
        if (d != source) destinations.insert(d);
      }
      groups.push_back(group(source, std::uniform_int_distribution<std::size_t>(0, 9)(random),
                             std::vector<std::uint16_t>(destinations.begin(), destinations.end())));
    }
    ZARN_ASSERT_OK_AND_ASSIGN(colours, colour_exchange_groups(groups));

    // Brute force: the tiles of every group, and every pair of groups.
    std::vector<std::set<std::uint16_t>> tiles_of(count);
    for (std::size_t g = 0; g < count; ++g) {
      tiles_of[g].insert(groups[g].source);
      for (const auto& [t, address] : groups[g].destinations) tiles_of[g].insert(t);
    }
    std::vector<std::size_t> colour_of(count, colours.size());
    for (std::size_t c = 0; c < colours.size(); ++c) {
      EXPECT_FALSE(colours[c].empty()) << "colour " << c << " is unused";
      EXPECT_TRUE(std::is_sorted(colours[c].begin(), colours[c].end()));
      for (const std::size_t g : colours[c]) {
        ASSERT_LT(g, count);
        EXPECT_EQ(colour_of[g], colours.size()) << "group " << g << " coloured twice";
        colour_of[g] = c;
      }
    }
    std::size_t max_degree = 0;
    for (std::size_t a = 0; a < count; ++a) {
      ASSERT_LT(colour_of[a], colours.size()) << "group " << a << " uncoloured";
      std::size_t degree = 0;
      for (std::size_t b = 0; b < count; ++b) {
        if (a == b) continue;
        const bool conflict = std::any_of(tiles_of[a].begin(), tiles_of[a].end(),
                                          [&](std::uint16_t t) { return tiles_of[b].count(t) != 0; });
        if (!conflict) continue;
        ++degree;
        EXPECT_NE(colour_of[a], colour_of[b]) << "groups " << a << " and " << b << " share a tile";
      }
      max_degree = std::max(max_degree, degree);
    }
    // A greedy colouring never needs more than one colour beyond the largest degree.
    EXPECT_LE(colours.size(), max_degree + 1);
  }
}

// The colouring as its key reads, by a full scan of the uncoloured groups each
// round: the reference the fast colouring must match exactly.
ExchangeColours colour_by_full_scan(const std::vector<PendingGroup>& groups) {
  const std::size_t n = groups.size();
  std::vector<std::set<std::uint16_t>> tiles_of(n);
  for (std::size_t g = 0; g < n; ++g) {
    tiles_of[g].insert(groups[g].source);
    for (const auto& [t, address] : groups[g].destinations) tiles_of[g].insert(t);
  }
  std::vector<std::vector<std::size_t>> neighbours(n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      if (a != b && std::any_of(tiles_of[a].begin(), tiles_of[a].end(),
                                [&](std::uint16_t t) { return tiles_of[b].count(t) != 0; })) {
        neighbours[a].push_back(b);
      }
    }
  }
  std::vector<std::optional<std::size_t>> colour_of(n);
  ExchangeColours colours;
  for (std::size_t round = 0; round < n; ++round) {
    using Key = std::tuple<std::size_t, std::size_t, int, std::int64_t, std::size_t>;
    std::optional<Key> best;
    for (std::size_t g = 0; g < n; ++g) {
      if (colour_of[g]) continue;
      std::set<std::size_t> seen;
      for (const std::size_t b : neighbours[g]) {
        if (colour_of[b]) seen.insert(*colour_of[b]);
      }
      const Key key{seen.size(), neighbours[g].size(), -int{groups[g].source},
                    -static_cast<std::int64_t>(groups[g].tensor.value), g};
      if (!best || key > *best) best = key;
    }
    const std::size_t g = std::get<4>(*best);
    std::set<std::size_t> taken;
    for (const std::size_t b : neighbours[g]) {
      if (colour_of[b]) taken.insert(*colour_of[b]);
    }
    std::size_t c = 0;
    while (taken.count(c) != 0) ++c;
    colour_of[g] = c;
    if (c >= colours.size()) colours.resize(c + 1);
  }
  for (std::size_t g = 0; g < n; ++g) colours[*colour_of[g]].push_back(g);
  return colours;
}

TEST(ExchangeColouring, ColoursMatchAFullScanOfTheKey) {
  // Up to 160 groups on as few as 4 tiles: cliques of more than 64 groups
  // need more colours than one word of a colour set holds.
  std::mt19937_64 random(0xc0105);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 160)(random);
    const auto tiles = std::uniform_int_distribution<std::uint16_t>(4, 64)(random);
    std::uniform_int_distribution<std::uint16_t> tile(0, static_cast<std::uint16_t>(tiles - 1));
    std::vector<PendingGroup> groups;
    for (std::size_t g = 0; g < count; ++g) {
      const std::uint16_t source = tile(random);
      std::set<std::uint16_t> destinations;
      const auto fanout = std::uniform_int_distribution<std::size_t>(1, std::min<std::size_t>(6, tiles - 1))(random);
      while (destinations.size() < fanout) {
        const std::uint16_t d = tile(random);
        if (d != source) destinations.insert(d);
      }
      groups.push_back(group(source, std::uniform_int_distribution<std::size_t>(0, 5)(random),
                             std::vector<std::uint16_t>(destinations.begin(), destinations.end())));
    }
    EXPECT_THAT(colour_exchange_groups(groups), HasValue(colour_by_full_scan(groups)));
  }
}

}  // namespace
}  // namespace zarn
