// Row-block candidates and the cost model that chooses among them.
#include "zarn/gemm/row_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zarn {
namespace {

std::size_t div_ceil(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

TEST(Compiler, gemm_tuning_candidates_are_feasible_and_layout_distinct) {
  EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, 1472), std::nullopt);
  EXPECT_TRUE(gemm_row_block_candidates(65, 32, 65, 64, 1472).empty());
  struct Case {
    std::uint16_t d;
    std::optional<std::uint16_t> choice;  // where the expectation names one
  };
  const std::vector<Case> cases = {{64, 13},   {128, {}},  {256, {}},  {1024, {}},
                                   {1920, 40}, {2048, 45}, {2304, 19}, {4096, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    const auto candidates = gemm_row_block_candidates(c.d, 32, c.d, 64, 1472);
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
    const auto choice = choose_gemm_row_block(c.d, 32, c.d, 64, 1472);
    ASSERT_TRUE(choice.has_value());
    EXPECT_THAT(candidates, ::testing::Contains(*choice));
    if (c.choice) {
      EXPECT_EQ(choice, c.choice);
    }
  }
  EXPECT_EQ(gemm_row_block_candidates(64, 32, 64, 64, 1472), (std::vector<std::uint16_t>{13, 16, 22, 32, 64}));
}

TEST(Compiler, gemm_row_block_choice_respects_materialized_row_limit) {
  const GemmDataType f16 = GemmDataType::f16();
  EXPECT_EQ(choose_gemm_row_block_for(1458, 64, 3456, 64, 1472, f16), 54);
  EXPECT_EQ(gemm_row_block_cost_components(1458, 54, 0, 3456, 64, 1472), (GemmRowBlockCost{54, 1, 1472 - 27 * 54}));
  const auto limited = choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, f16, 35);
  EXPECT_EQ(limited, 27);
  EXPECT_EQ(gemm_row_block_cost_components(1458, 27, 0, 3456, 64, 1472)->waves, 2U);
  EXPECT_THAT(gemm_row_block_candidates_for(1458, 64, 3456, 64, 1472, f16), ::testing::Contains(27));
}

TEST(Compiler, shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions) {
  const GemmDataType w8 = GemmDataType::f16_f8_weights(0);
  const auto shallow = choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, w8);
  const auto deep = choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, 1472, w8);
  EXPECT_EQ(shallow, 13);
  EXPECT_EQ(gemm_row_block_cost_components(729, 13, 18, 1152, 64, 1472)->cost, 24U);
  EXPECT_EQ(deep, 19);
  EXPECT_EQ(gemm_row_block_cost_components(729, 19, 68, 1152, 64, 1472)->cost, 45U);
  EXPECT_GE(*deep, *shallow);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1000, 64, 1152, 64, 1472, w8), std::nullopt);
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
    const auto candidates = gemm_row_block_candidates_for(c.rows, c.inner_block, c.columns, c.block, 1472, c.type);
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.back(), c.last);
  }
}

TEST(GemmRowBlock, ChoiceKeepsTheRowLimitItselfAndCountsEveryStartedInnerUnit) {
  const GemmDataType f16 = GemmDataType::f16();
  // The unrestricted choice is 54; a limit of exactly 54 keeps it.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, f16, 54), 54);
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, f16, 53), 27);
  // 3,936 inner elements are 62 started units of 64 (61.5 rounded up); 61 units would choose 13.
  EXPECT_EQ(choose_gemm_row_block_for_shape(100, 3936, 32, 4096, 64, 1472, f16), 17);
}

TEST(GemmRowBlock, DegenerateInputsGiveNoChoiceInsteadOfDividingByZero) {
  EXPECT_TRUE(gemm_row_block_candidates(0, 32, 64, 64, 1472).empty());
  EXPECT_TRUE(gemm_row_block_candidates(64, 0, 64, 64, 1472).empty());
  EXPECT_TRUE(gemm_row_block_candidates(64, 32, 64, 0, 1472).empty());
  EXPECT_TRUE(gemm_row_block_candidates(64, 32, 64, 64, 0).empty());
  EXPECT_TRUE(gemm_row_block_candidates(11, 32, 64, 64, 1472).empty());  // no shard reaches 12 rows
  EXPECT_EQ(gemm_row_block_cost_components(64, 16, 0, 64, 0, 1472), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(64, 0, 0, 64, 64, 1472), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(64, 64, 0, 64, 64, 1472, GemmDataType::f16()), std::nullopt);
  // Output blocks above 32,768 bytes are never candidates.
  for (const std::uint16_t s : gemm_row_block_candidates(4096, 8, 4096, 64, 1472)) EXPECT_LE(s * 64U * 4, 32768U);
}

}  // namespace
}  // namespace zarn
