// GEMM element types, kernel names and resident placement keys.
#include "zarn/gemm/gemm_types.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zarn {
namespace {

// Each row gives the byte widths for input, weight and output, the left-access tail, the
// weight-expansion flag and the scales one constructor must report. The product scale is the sum
// of the two F8F143 scales: -20 + -20 = -40, and 127 + 127 = 254, which is outside the int8 range
// of the other scales.
TEST(GemmDataType, WidthsScalesAndFlagsPerType) {
  struct Case {
    GemmDataType type;
    std::uint32_t input, weight, output, tail;
    bool expands;
    std::int8_t weight_scale;
    std::optional<std::int8_t> input_scale;
    std::optional<std::int16_t> product_scale;
    GemmPlacementType placement;
  };
  const std::vector<Case> cases = {
      {GemmDataType::f16(), 2, 2, 2, 16, false, 0, std::nullopt, std::nullopt, GemmPlacementType::F16},
      {GemmDataType::f16_f8_weights(-7), 2, 1, 2, 16, true, -7, std::nullopt, std::nullopt,
       GemmPlacementType::F16F8Weights},
      {GemmDataType::f8_f143(-20, -20), 1, 1, 2, 16, false, -20, -20, -40, GemmPlacementType::F8F143},
      {GemmDataType::f8_f143(127, 127), 1, 1, 2, 16, false, 127, 127, 254, GemmPlacementType::F8F143},
      {GemmDataType::f32(), 4, 4, 4, 32, false, 0, std::nullopt, std::nullopt, GemmPlacementType::F32},
  };
  for (const Case& c : cases) {
    // Formatting the type into the trace makes a failure name its row, because the rows have no
    // names of their own.
    SCOPED_TRACE(fmt::format("{}", c.type));
    EXPECT_EQ(c.type.input_element_bytes(), c.input);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight);
    EXPECT_EQ(c.type.output_element_bytes(), c.output);
    // element_bytes follows the output width, not the input width: for F8F143 it is 2 even though
    // inputs are one byte.
    EXPECT_EQ(c.type.element_bytes(), c.output);
    EXPECT_EQ(c.type.left_access_tail_bytes(), c.tail);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    EXPECT_EQ(c.type.weight_scale(), c.weight_scale);
    EXPECT_EQ(c.type.input_scale(), c.input_scale);
    EXPECT_EQ(c.type.product_scale(), c.product_scale);
    EXPECT_EQ(c.type.placement_type(), c.placement);
  }
  // A default-constructed type equals f32(), so a config that never sets its data type gets F32.
  EXPECT_EQ(GemmDataType{}, GemmDataType::f32());
  // Equality compares the weight scale as well as the kind.
  EXPECT_NE(GemmDataType::f16_f8_weights(1), GemmDataType::f16_f8_weights(2));
  // The first f8_f143 argument prints as the input scale and the second as the weight scale.
  EXPECT_EQ(fmt::format("{}", GemmDataType::f8_f143(-6, -9)), "F8F143 { input_scale: -6, weight_scale: -9 }");
  EXPECT_EQ(fmt::format("{}", GemmDataType::f16_f8_weights(-7)), "F16F8Weights { scale: -7 }");
}

// Names take the form gemm_<type>_<init|accumulate>_<small|large>_rows. The second argument
// selects init or accumulate and the third selects small or large rows; scales never appear in the
// name.
TEST(GemmDataType, KernelNamesFollowTypeFirstBlockAndShardHeight) {
  EXPECT_EQ(kernel_operation(GemmDataType::f16_f8_weights(0), true, false), "gemm_f16_f8w_init_large_rows");
  EXPECT_EQ(kernel_operation(GemmDataType::f32(), false, true), "gemm_f32_accumulate_small_rows");
  EXPECT_EQ(kernel_operation(GemmDataType::f8_f143(1, 2), true, true), "gemm_f8_init_small_rows");
  EXPECT_EQ(kernel_operation(GemmDataType::f16(), false, false), "gemm_f16_accumulate_large_rows");
  std::set<std::string> names;
  for (const GemmDataType type :
       {GemmDataType::f16(), GemmDataType::f16_f8_weights(0), GemmDataType::f8_f143(0, 0), GemmDataType::f32()}) {
    for (const bool init : {true, false}) {
      for (const bool small : {true, false}) names.emplace(kernel_operation(type, init, small));
    }
  }
  // Four types, two first-block flags and two shard heights give 16 combinations, so 16 entries in
  // the set show that no two combinations share a kernel name.
  EXPECT_EQ(names.size(), 16U);
}

TEST(GemmDataType, ResidentKeysIgnoreScalesAndProfilingButNothingElse) {
  BlockedGemmConfig a{.rows = 64,
                      .inner_dimension = 64,
                      .columns = 64,
                      .block_dimension = 64,
                      .inner_block_dimension = 64,
                      .row_block_dimension = 64,
                      .tile_count = 4,
                      .data_base = 0xa0000,
                      .data_limit = 0xe8000,
                      .data_type = GemmDataType::f8_f143(-6, -9),
                      .retain_profile_metadata = true};
  // b starts as a copy of a, so each later edit shows which fields the key reads.
  BlockedGemmConfig b = a;
  b.data_type = GemmDataType::f8_f143(3, 4);
  b.retain_profile_metadata = false;
  // Scales and the profiling flag are ignored, so the key stays equal.
  EXPECT_EQ(resident_placement_key(a), resident_placement_key(b));
  b.data_type = GemmDataType::f16();
  // The data type's kind is part of the key, so F8F143 and F16 differ.
  EXPECT_NE(resident_placement_key(a), resident_placement_key(b));
  // Reset to a copy of a, so that data_limit is the only field that differs.
  b = a;
  b.data_limit = 0xe0000;
  EXPECT_NE(resident_placement_key(a), resident_placement_key(b));
  // Addresses print in decimal, with 0xa0000 as 655360 and 0xe8000 as 950272. The data type prints
  // as its bare kind, without scales.
  EXPECT_EQ(fmt::format("{}", resident_placement_key(a)),
            "ResidentPlacementKey { rows: 64, inner_dimension: 64, columns: 64, block_dimension: 64, "
            "inner_block_dimension: 64, row_block_dimension: 64, tile_count: 4, data_base: 655360, "
            "data_limit: 950272, data_type: F8F143 }");
}

}  // namespace
}  // namespace zarn
