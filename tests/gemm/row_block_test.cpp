// Row-block candidates and the cost model that chooses among them.
#include "zarn/gemm/row_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zarn {
namespace {

std::size_t div_ceil(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

/// d × d output, inner block 32, column block 64 on the 1472-tile card.
GemmRowBlockQuery square(std::uint16_t d) {
  return {.rows = d, .inner_block_dimension = 32, .columns = d, .block_dimension = 64, .tile_count = 1472};
}

/// The 1458 × 3456 F16 problem whose unrestricted choice is 54.
GemmRowBlockQuery tall_f16(std::uint16_t maximum_rows = UINT16_MAX) {
  return {.rows = 1458,
          .inner_block_dimension = 64,
          .columns = 3456,
          .block_dimension = 64,
          .tile_count = 1472,
          .data_type = GemmDataType::f16(),
          .maximum_rows = maximum_rows};
}

GemmRowBlockCostQuery cost_of(std::size_t rows, std::size_t target_rows, std::size_t inner_work_units,
                              std::size_t columns, std::size_t block_dimension = 64) {
  return {.rows = rows,
          .target_rows = target_rows,
          .inner_work_units = inner_work_units,
          .columns = columns,
          .block_dimension = block_dimension,
          .tile_count = 1472};
}

/// 729 × 1152 with FP8 weights over the given inner dimension and block.
GemmRowBlockQuery fp8_weights(std::uint16_t inner_dimension, std::uint16_t inner_block) {
  return {.rows = 729,
          .inner_dimension = inner_dimension,
          .inner_block_dimension = inner_block,
          .columns = 1152,
          .block_dimension = 64,
          .tile_count = 1472,
          .data_type = GemmDataType::f16_f8_weights(0)};
}

TEST(Compiler, gemm_tuning_candidates_are_feasible_and_layout_distinct) {
  GemmRowBlockQuery ragged = square(65);
  EXPECT_EQ(choose_gemm_row_block(ragged), std::nullopt);
  EXPECT_TRUE(gemm_row_block_candidates(ragged).empty());
  struct Case {
    std::uint16_t d;
    std::optional<std::uint16_t> choice;  // where the expectation names one
  };
  const std::vector<Case> cases = {{64, 13},   {128, {}},  {256, {}},  {1024, {}},
                                   {1920, 40}, {2048, 45}, {2304, 19}, {4096, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    const auto candidates = gemm_row_block_candidates(square(c.d));
    ASSERT_FALSE(candidates.empty());
    std::set<std::size_t> grids;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(candidates[i - 1], candidates[i]);
      }
      const std::size_t grid = div_ceil(c.d, candidates[i]);
      EXPECT_TRUE(grids.insert(grid).second);
      EXPECT_GE(c.d / grid, 12U);                              // every balanced shard has 12 rows
      EXPECT_LE(std::size_t{candidates[i]} * 32 * 4, 16592U);  // left block fits one transfer
    }
    const auto choice = choose_gemm_row_block(square(c.d));
    ASSERT_TRUE(choice.has_value());
    EXPECT_THAT(candidates, ::testing::Contains(*choice));
    if (c.choice) {
      EXPECT_EQ(choice, c.choice);
    }
  }
  EXPECT_EQ(gemm_row_block_candidates(square(64)), (std::vector<std::uint16_t>{13, 16, 22, 32, 64}));
}

TEST(Compiler, gemm_row_block_choice_respects_materialized_row_limit) {
  EXPECT_EQ(choose_gemm_row_block_for(tall_f16()), 54);
  EXPECT_EQ(gemm_row_block_cost_components(cost_of(1458, 54, 0, 3456)), (GemmRowBlockCost{54, 1, 1472 - 27 * 54}));
  const auto limited = choose_gemm_row_block_for_max_rows(tall_f16(35));
  EXPECT_EQ(limited, 27);
  EXPECT_EQ(gemm_row_block_cost_components(cost_of(1458, 27, 0, 3456))->waves, 2U);
  EXPECT_THAT(gemm_row_block_candidates_for(tall_f16()), ::testing::Contains(27));
}

TEST(Compiler, shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions) {
  const auto shallow = choose_gemm_row_block_for_shape(fp8_weights(1152, 64));
  const auto deep = choose_gemm_row_block_for_shape(fp8_weights(4352, 128));
  EXPECT_EQ(shallow, 13);
  EXPECT_EQ(gemm_row_block_cost_components(cost_of(729, 13, 18, 1152))->cost, 24U);
  EXPECT_EQ(deep, 19);
  EXPECT_EQ(gemm_row_block_cost_components(cost_of(729, 19, 68, 1152))->cost, 45U);
  EXPECT_GE(*deep, *shallow);
  EXPECT_EQ(choose_gemm_row_block_for_shape(fp8_weights(1000, 64)), std::nullopt);
}

TEST(GemmRowBlock, CandidatesReachTheTighterOfTheTransferAndOutputRowLimits) {
  struct Case {
    const char* name;
    std::uint16_t rows, inner_block, columns, block;
    GemmDataType type;
    std::uint16_t last;
  };
  const std::vector<Case> cases = {
      // F32: 16,592 / 128 = 129 left rows, 32,768 / 256 = 128 output rows; 128 rows make two shards.
      {"output limit inclusive", 256, 32, 256, 64, GemmDataType::f32(), 128},
      // F16: 16,592 / 128 = 129 left rows (16,384 bytes would allow only 128).
      {"left limit from the transfer size", 258, 64, 64, 32, GemmDataType::f16(), 129},
      // FP8 left blocks are one byte wide: 16,592 / 128 = 129 rows, not 16,592 / 256.
      {"left limit from the input width", 4096, 128, 64, 64, GemmDataType::f8_f143(0, 0), 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidates = gemm_row_block_candidates_for({.rows = c.rows,
                                                           .inner_block_dimension = c.inner_block,
                                                           .columns = c.columns,
                                                           .block_dimension = c.block,
                                                           .tile_count = 1472,
                                                           .data_type = c.type});
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.back(), c.last);
  }
}

TEST(GemmRowBlock, ChoiceKeepsTheRowLimitItselfAndCountsEveryStartedInnerUnit) {
  // The unrestricted choice is 54; a limit of exactly 54 keeps it.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(tall_f16(54)), 54);
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(tall_f16(53)), 27);
  // 3,936 inner elements are 62 started units of 64 (61.5 rounded up); 61 units would choose 13.
  EXPECT_EQ(choose_gemm_row_block_for_shape({.rows = 100,
                                             .inner_dimension = 3936,
                                             .inner_block_dimension = 32,
                                             .columns = 4096,
                                             .block_dimension = 64,
                                             .tile_count = 1472,
                                             .data_type = GemmDataType::f16()}),
            17);
}

TEST(GemmRowBlock, DegenerateInputsGiveNoChoiceInsteadOfDividingByZero) {
  GemmRowBlockQuery q = square(64);
  q.rows = 0;
  EXPECT_TRUE(gemm_row_block_candidates(q).empty());
  q = square(64);
  q.inner_block_dimension = 0;
  EXPECT_TRUE(gemm_row_block_candidates(q).empty());
  q = square(64);
  q.block_dimension = 0;
  EXPECT_TRUE(gemm_row_block_candidates(q).empty());
  q = square(64);
  q.tile_count = 0;
  EXPECT_TRUE(gemm_row_block_candidates(q).empty());
  q = square(64);
  q.rows = 11;  // no shard reaches 12 rows
  EXPECT_TRUE(gemm_row_block_candidates(q).empty());
  EXPECT_EQ(gemm_row_block_cost_components(cost_of(64, 16, 0, 64, 0)), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(cost_of(64, 0, 0, 64)), std::nullopt);
  q = square(64);
  q.inner_dimension = 64;
  q.inner_block_dimension = 0;
  EXPECT_EQ(choose_gemm_row_block_for_shape(q), std::nullopt);
  // Output blocks above 32,768 bytes are never candidates.
  q = square(4096);
  q.inner_block_dimension = 8;
  for (const std::uint16_t s : gemm_row_block_candidates(q)) EXPECT_LE(s * 64U * 4, 32768U);
}

// Each form of the family fixes some fields of the query whatever the caller
// put there; a form that read them instead would answer another question.
TEST(GemmRowBlock, FormsFixTheFieldsTheirDefinitionNames) {
  // The row limit of 35 would give 27; the unlimited forms ignore it.
  EXPECT_EQ(choose_gemm_row_block_for(tall_f16(35)), 54);
  // Inner work of 1,000 units would favour the tallest shards; the max-rows form drops it.
  GemmRowBlockQuery busy = tall_f16();
  busy.inner_work_units = 1000;
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(busy), 54);
  EXPECT_NE(choose_gemm_row_block_with_inner_jobs(busy), 54);
  // The shape forms derive the inner work from the inner dimension: 18 units, choice 13.
  GemmRowBlockQuery shaped = fp8_weights(1152, 64);
  shaped.inner_work_units = 1000;
  shaped.maximum_rows = 12;
  EXPECT_EQ(choose_gemm_row_block_for_shape(shaped), 13);
  // The F32 forms use 4-byte elements: 16,592 / (4 × 128) = 32 left rows at most.
  GemmRowBlockQuery narrow = square(1024);
  narrow.inner_block_dimension = 128;
  narrow.data_type = GemmDataType::f8_f143(0, 0);
  EXPECT_EQ(gemm_row_block_candidates(narrow).back(), 32);
  EXPECT_GT(gemm_row_block_candidates_for(narrow).back(), 32);
  EXPECT_LE(*choose_gemm_row_block(narrow), 32);
}

}  // namespace
}  // namespace zarn
