// The fabric timing model over the whole pelm card.
#include "zarn/exchange/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "zarn/exchange/topology.h"

namespace zarn::exchange {
namespace {

// Physical tiles 0 and 2 are two route steps apart, and their time_to_mux is negative: the
// receiver's clock runs ahead, so the sender waits.
TEST(ExchangeTiming, NeighbouringTilesOfTheWorkedExample) {
  EXPECT_EQ(route_displacement(0, 2), 2);
  EXPECT_EQ(direction(0, 2), 1U);
  EXPECT_EQ(time_to_mux(0, 2), -28);
}

// Walks every ordered pair of distinct physical tiles, 1472 × 1471 = 2,165,312 pairs. The extremes
// start at 0, so these checks rely on the true minima being below 0 and the maxima above it.
TEST(ExchangeTiming, RangesOverEveryOrderedPairOfPelmTiles) {
  const auto physical = Topology::pelm().logical_to_physical();
  std::int32_t min_time = 0;
  std::int32_t max_time = 0;
  std::int32_t min_displacement = 0;
  std::int32_t max_displacement = 0;
  std::uint64_t pairs = 0;
  std::uint64_t negative = 0;
  for (const std::uint16_t s : physical) {
    for (const std::uint16_t d : physical) {
      if (s == d) continue;
      const std::int32_t t = time_to_mux(s, d);
      const std::int32_t r = route_displacement(s, d);
      min_time = std::min(min_time, t);
      max_time = std::max(max_time, t);
      min_displacement = std::min(min_displacement, r);
      max_displacement = std::max(max_displacement, r);
      ++pairs;
      if (t < 0) ++negative;
    }
  }
  EXPECT_EQ(pairs, 1472U * 1471U);
  EXPECT_EQ(min_time, -78);
  EXPECT_EQ(max_time, 112);
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
  // The receiver's clock runs ahead for about two pairs in three.
  EXPECT_NEAR(static_cast<double>(negative) / static_cast<double>(pairs), 2.0 / 3.0, 0.01);
}

}  // namespace
}  // namespace zarn::exchange
