// A feed-forward block built from the fused pieces on the full card: up GEMM
// fed by row shards, GeLU, down GEMM fed by the GeLU blocks, reblocking back
// to row shards, each stage's inputs ended once read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "tests/support/staging_check.h"
#include "zarn/placement/a16_gemm_input.h"
#include "zarn/rowwise/a16_gemm_input.h"
#include "zarn/rowwise/gelu.h"
#include "zarn/rowwise/row_reblock.h"
#include "zarn/rowwise/row_shards.h"

namespace zarn {
namespace {

using testing::IsOk;
using testing::resident;

// Tile count used for the whole schedule and for both GEMM configs.
constexpr std::uint16_t kTiles = 1472;
// All staged and produced data is placed in the window from 0x60000 to 0xe8000.
constexpr MemoryArena kArena = MemoryArena::low(0x60000, 0xe8000);

std::vector<TensorId> tensors_of(const std::vector<BlockPlacement>& blocks) {
  std::vector<TensorId> out;
  for (const BlockPlacement& b : blocks) out.push_back(b.tensor);
  return out;
}

/// Every input of every command is on the command's tile when it runs: stored
/// there (a home address or a landing buffer) or received there in the
/// exchange just before.
void expect_inputs_present(const Schedule& s) {
  const testing::HomeLookup homes(s);
  // The phase stored is the one in which the tensor may be read.
  std::set<std::tuple<std::size_t, std::uint16_t, std::size_t>> landed;  // (tensor, tile, phase)
  for (const Allocation& a : s.allocations) {
    // A staging buffer allocated in phase p counts as present in phase p + 1.
    if (a.kind.tag == AllocationKind::Tag::ExchangeStaging) landed.emplace(a.tensor.value, a.tile, a.kind.phase + 1);
  }
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* x = std::get_if<ExchangePhase>(&s.phases[p])) {
      // A transfer in exchange phase p makes its tensor readable on the destination tile in phase
      // p + 1 only.
      for (const Transfer& t : x->transfers) landed.emplace(t.tensor.value, t.destination_tile, p + 1);
      continue;
    }
    for (const KernelCommandRef& k : std::get<ComputePhase>(s.phases[p]).commands) {
      for (const TensorId in : k->inputs) {
        // Only an exact phase match counts, so data landed two phases earlier fails unless a home
        // allocation is still live.
        EXPECT_TRUE(homes.live(in, k->tile, p) || landed.contains({in.value, k->tile, p}))
            << k->specialization->operation << " on tile " << k->tile << " at phase " << p << " reads " << in.value;
      }
    }
  }
}

TEST(Rowwise, feed_forward_chain_places_every_kernel_input_on_its_tile) {
  // The check runs once with f16 weights and once with f8 weights, the latter given a -7 argument.
  for (const GemmDataType type : {GemmDataType::f16(), GemmDataType::f16_f8_weights(-7)}) {
    SCOPED_TRACE(fmt::format("{}", type));
    constexpr std::uint16_t kRows = 128;
    constexpr std::uint16_t kHidden = 256;
    constexpr std::uint16_t kFeedForward = 512;
    Schedule s = testing::schedule_of(kTiles);
    std::vector<rowwise::RowShardPlacement> input;
    for (std::uint16_t i = 0; i < 8; ++i) {
      const TensorId t(i);
      // Eight shards of 16 rows cover all 128 rows, one shard per tile 0 to 7. Each shard holds 16
      // × 256 × 2 = 8192 bytes.
      s.allocations.push(resident(i, i, 0xa0000, 16 * kHidden * 2));
      input.push_back({i, static_cast<std::uint16_t>(16 * i), 16, kHidden, t, 0xa0000});
    }
    const auto config = [&](std::uint16_t inner, std::uint16_t columns) {
      return BlockedGemmConfig{.rows = kRows,
                               .inner_dimension = inner,
                               .columns = columns,
                               .block_dimension = 64,
                               .inner_block_dimension = 64,
                               .row_block_dimension = 16,
                               .tile_count = kTiles,
                               .data_base = kArena.base,
                               .data_limit = kArena.limit,
                               .data_type = type};
    };
    ZARN_ASSERT_OK_AND_ASSIGN(up,
                              rowwise::append_blocked_gemm_f16_with_a16_input(s, input, config(kHidden, kFeedForward)));
    ZARN_ASSERT_OK_AND_ASSIGN(activated,
                              rowwise::append_c16_to_a16_blocks_gelu_f16(s, up.output, kArena.base, kArena.limit));
    // The up outputs are ended only after GeLU has been appended, since GeLU reads them.
    ASSERT_THAT(rowwise::end_tensor_lifetimes(s, tensors_of(up.output)), IsOk());
    ZARN_ASSERT_OK_AND_ASSIGN(
        down, placement::append_blocked_gemm_f16_with_a16_blocks(s, activated, config(kFeedForward, kHidden)));
    ASSERT_THAT(rowwise::end_tensor_lifetimes(s, tensors_of(activated)), IsOk());
    ZARN_ASSERT_OK_AND_ASSIGN(out, rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
                                       s, down.output, kHidden, 16, std::span(&kArena, 1)));
    ASSERT_THAT(rowwise::end_tensor_lifetimes(s, tensors_of(down.output)), IsOk());
    // 128 rows in 16-row shards gives 8 shards.
    ASSERT_EQ(out.size(), 8U);
    for (const rowwise::RowShardPlacement& shard : out) {
      EXPECT_EQ(shard.rows, 16);
      EXPECT_EQ(shard.columns, kHidden);
    }
    EXPECT_GE(s.phases.size(), 9U) << "placement, GEMM, GeLU, placement, GEMM and reblocking phases";
    expect_inputs_present(s);
    testing::expect_lowers_and_verifies(s);
    // Staging buffers must not overlap storage that is still live.
    EXPECT_TRUE(testing::staging_avoids_live_storage(s));
  }
}

}  // namespace
}  // namespace zarn
