// Partition of a shared per-tile address window into passes.
#include "zarn/memory/address_window.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/matchers.h"

namespace zarn::placement {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using testing::HasValue;

TEST(Placement, window_partitioning_is_per_tile_and_preserves_every_operation) {
  // The window 4096..4192 holds 96 bytes with 16-byte alignment: operation 0 on tile 0 takes 0..40
  // and 48..72, so operation 1's 64 bytes would start at 80 and pass 96 and go to a second pass.
  // Operation 2 fills tile 1's window alone and operation 3 needs nothing, so both join pass 0.
  const std::vector<WindowRequirement> requirements = {{0, {40, 24}}, {0, {64}}, {1, {96}}, {1, {}}};
  ZARN_ASSERT_OK_AND_ASSIGN(passes, partition_address_window(requirements, 2, 4096, 4192, 16));
  EXPECT_THAT(passes, ElementsAre(ElementsAre(0U, 2U, 3U), ElementsAre(1U)));
  std::vector<std::size_t> seen;
  // Every operation must appear in exactly one pass.
  for (const auto& pass : passes) seen.insert(seen.end(), pass.begin(), pass.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_THAT(seen, ElementsAre(0U, 1U, 2U, 3U));
}

TEST(Placement, oversized_indivisible_operation_is_rejected) {
  const std::vector<WindowRequirement> requirements = {{1, {65}}};
  // The window is 4160 - 4096 = 64 bytes, so one 65-byte region fits in no pass.
  EXPECT_THAT(partition_address_window(requirements, 2, 4096, 4160, 16),
              FailsWith("SRAM allocation failed: one operation requires more than 64 bytes in tile 1 address window"));
}

TEST(Placement, PartitionErrorNamesTheFirstTileThatCannotFitAndAlignsEachRegion) {
  const std::string message =
      "SRAM allocation failed: one operation requires more than 64 bytes in tile {} address window";
  struct Case {
    const char* name;
    std::vector<WindowRequirement> requirements;
    std::uint16_t tile;
  };
  const std::vector<Case> cases = {
      {"two tiles over the window", {{0, {65}}, {1, {65}}}, 0},
      {"listed from the higher tile", {{1, {65}}, {0, {65}}}, 1},
      // 8 + 8 + 40 = 56 bytes fit, but each region starts on a 16-byte boundary: 16 + 16 + 40 = 72.
      {"alignment per region", {{0, {8, 8, 40}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has a 64-byte window; the error names the tile of the first listed requirement
    // that cannot fit.
    EXPECT_THAT(partition_address_window(c.requirements, 2, 4096, 4160, 16),
                FailsWith(fmt::format(fmt::runtime(message), c.tile)));
  }
  // Aligning the last region's end to the window limit still fits.
  const std::vector<WindowRequirement> fits = {{0, {8, 8, 24}}};
  // 8, 8 and 24 bytes placed at 0, 16 and 32 end at 56, and rounding 56 up to 16 gives 64, exactly
  // the window's size.
  EXPECT_THAT(partition_address_window(fits, 1, 4096, 4160, 16), HasValue(ElementsAre(ElementsAre(0U))));
}

TEST(Placement, PartitionRejectsInvalidRequirementsAndOverflow) {
  const std::vector<WindowRequirement> one = {{0, {16}}};
  const std::vector<WindowRequirement> off_tile = {{2, {16}}};
  // Zero tiles.
  EXPECT_THAT(partition_address_window(one, 0, 0, 64, 16),
              FailsWith("SRAM allocation failed: invalid per-tile address-window requirements"));
  // Base equal to limit leaves an empty window.
  EXPECT_THAT(partition_address_window(one, 1, 64, 64, 16),
              FailsWith("SRAM allocation failed: invalid per-tile address-window requirements"));
  // 24 is not a power of two.
  EXPECT_THAT(partition_address_window(one, 1, 0, 64, 24),
              FailsWith("SRAM allocation failed: invalid per-tile address-window requirements"));
  // Tile 2 lies outside a two-tile layout.
  EXPECT_THAT(partition_address_window(off_tile, 2, 0, 64, 16),
              FailsWith("SRAM allocation failed: invalid per-tile address-window requirements"));
  const std::vector<WindowRequirement> huge = {{0, {0xFFFFFFF0U, 0x20}}};
  // 0x10 + 0xFFFFFFF0 already reaches 2^32 before the second region is placed.
  EXPECT_THAT(partition_address_window(huge, 1, 0x10, 0xFFFFFFFFU, 16),
              FailsWith("SRAM allocation failed: address-window allocation overflow"));
  const std::vector<WindowRequirement> unaligned_top = {{0, {0xFFFFFFE1U}}};
  // The region ends at 0x10 + 0xFFFFFFE1 = 0xFFFFFFF1, within the limit, but rounding that up to a
  // multiple of 32 passes 2^32.
  EXPECT_THAT(partition_address_window(unaligned_top, 1, 0x10, 0xFFFFFFFFU, 32),
              FailsWith("SRAM allocation failed: address-window allocation overflow"));
  // No requirements give no passes rather than an error.
  EXPECT_THAT(partition_address_window({}, 1, 0, 64, 16), HasValue(::testing::IsEmpty()));
}

TEST(Placement, AlignUpRoundsToPowersOfTwoWithoutWrapping) {
  EXPECT_EQ(align_up(0, 16), 0U);
  EXPECT_EQ(align_up(1, 16), 16U);
  EXPECT_EQ(align_up(32, 32), 32U);
  EXPECT_EQ(align_up(0xFFFFFFF0U, 16), 0xFFFFFFF0U);
  // 0xFFFFFFF1 would round to 0x100000000, which does not fit in 32 bits.
  EXPECT_EQ(align_up(0xFFFFFFF1U, 16), std::nullopt);
  // Zero and 12 are not powers of two, so both yield nullopt.
  EXPECT_EQ(align_up(5, 0), std::nullopt);
  EXPECT_EQ(align_up(5, 12), std::nullopt);
}

}  // namespace
}  // namespace zarn::placement
