// Row-block candidates and the wave cost model that chooses among them.
#include "zarn/gemm/row_block.h"

#include <algorithm>
#include <limits>
#include <set>

#include "zarn/exchange/constants.h"
#include "zarn/support/checked.h"
#include "zarn/support/invariant.h"

namespace zarn {
namespace {

/// An output block (the accumulator) must fit the interleaved region.
constexpr std::size_t kMaxOutputBlockBytes = 32768;

// Candidates are 16-bit, so `size > maximum_rows` never skips one against this limit.
constexpr std::uint16_t kNoRowLimit = std::numeric_limits<std::uint16_t>::max();

}  // namespace

// Walks shard heights upward from `kMinimumShardRows` to the smaller of two caps, and keeps a
// height only if it gives a row grid not seen before: the smallest height for each grid count.
std::vector<std::uint16_t> gemm_row_block_candidates_for(const GemmRowBlockQuery& q) {
  std::vector<std::uint16_t> candidates;
  // Zero dimensions, or columns that do not split evenly into blocks, give an empty list.
  if (q.rows == 0 || q.columns == 0 || q.block_dimension == 0 || q.inner_block_dimension == 0 || q.tile_count == 0 ||
      q.columns % q.block_dimension != 0) {
    return candidates;
  }
  const std::size_t left_limit =
      std::size_t{kMaxTransferBytes} / (q.data_type.input_element_bytes() * std::size_t{q.inner_block_dimension});
  // With 4-byte output elements and a block dimension of 64, this caps shards at 32768 / 256 = 128
  // rows.
  const std::size_t output_limit =
      kMaxOutputBlockBytes / (q.data_type.output_element_bytes() * std::size_t{q.block_dimension});
  const std::size_t limit = std::min(left_limit, output_limit);
  std::set<std::size_t> seen_grids;
  for (std::size_t s = kMinimumShardRows; s <= limit; ++s) {
    // For 100 rows, a height of 30 gives 4 shards and a height of 34 gives 3.
    const std::size_t grid = *checked::div_ceil<std::size_t>(q.rows, s);
    // The floor of rows per shard must still reach the minimum, or the height is skipped.
    if (q.rows / grid < kMinimumShardRows) continue;
    // `limit` is at most 16,592, so every size fits 16 bits.
    if (seen_grids.insert(grid).second) candidates.push_back(static_cast<std::uint16_t>(s));
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(const GemmRowBlockQuery& query) {
  GemmRowBlockQuery f32 = query;
  f32.data_type = GemmDataType::f32();
  return gemm_row_block_candidates_for(f32);
}

// Cost is an inner-work term, ceiling(0.8 × units × blocks / tiles), plus the tallest shard times
// the number of waves. For example, take 100 rows, target 30, 256 columns, block 64, 6 tiles and
// no inner work. That gives 4 shards of at most 25 rows and 16 blocks. It takes 3 waves with 2
// idle slots, so the cost is 75.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(const GemmRowBlockCostQuery& q) {
  if (q.block_dimension == 0 || q.target_rows == 0 || q.tile_count == 0) return std::nullopt;
  const std::size_t row_grid = *checked::div_ceil(q.rows, q.target_rows);
  // Zero rows give a zero grid, and the tallest shard is then 0.
  const std::size_t max_shard_rows = row_grid == 0 ? 0 : *checked::div_ceil(q.rows, row_grid);
  const std::size_t column_grid = q.columns / q.block_dimension;
  // All factors come from 16-bit inputs, so these products stay far below 2^64.
  const std::size_t blocks = column_grid * row_grid;
  const std::size_t waves = *checked::div_ceil(blocks, q.tile_count);
  const std::size_t idle = q.tile_count * waves - blocks;
  const std::size_t inner_term = *checked::div_ceil(4 * q.inner_work_units * blocks, 5 * q.tile_count);
  return GemmRowBlockCost{inner_term + max_shard_rows * waves, waves, idle};
}

std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(const GemmRowBlockQuery& q) {
  std::optional<std::uint16_t> best;
  GemmRowBlockCost best_cost{};
  for (const std::uint16_t size : gemm_row_block_candidates_for(q)) {
    if (size > q.maximum_rows) continue;
    const auto cost = gemm_row_block_cost_components({.rows = q.rows,
                                                      .target_rows = size,
                                                      .inner_work_units = q.inner_work_units,
                                                      .columns = q.columns,
                                                      .block_dimension = q.block_dimension,
                                                      .tile_count = q.tile_count});
    // Candidates are non-empty only when the block dimension and tile count are nonzero, and each
    // size is at least the minimum.
    if (!cost) {
      ZARN_UNREACHABLE("GEMM row-block candidates have valid dimensions");
    }
    // Candidates ascend, so a strict comparison leaves ties with the smaller size.
    if (!best || *cost < best_cost) {
      best = size;
      best_cost = *cost;
    }
  }
  return best;
}

// With no inner work, the cost is only the tallest shard times the waves.
std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(const GemmRowBlockQuery& query) {
  GemmRowBlockQuery without_inner_work = query;
  without_inner_work.inner_work_units = 0;
  return choose_gemm_row_block_with_inner_jobs(without_inner_work);
}

std::optional<std::uint16_t> choose_gemm_row_block_for(const GemmRowBlockQuery& query) {
  GemmRowBlockQuery unlimited = query;
  unlimited.maximum_rows = kNoRowLimit;
  return choose_gemm_row_block_for_max_rows(unlimited);
}

std::optional<std::uint16_t> choose_gemm_row_block(const GemmRowBlockQuery& query) {
  GemmRowBlockQuery f32 = query;
  f32.data_type = GemmDataType::f32();
  return choose_gemm_row_block_for(f32);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(const GemmRowBlockQuery& query) {
  // The inner dimension must split evenly into inner blocks.
  if (query.inner_block_dimension == 0 || query.inner_dimension % query.inner_block_dimension != 0) {
    return std::nullopt;
  }
  GemmRowBlockQuery shaped = query;
  // At most ceiling(65,535 / 64) = 1,024 units: fits 16 bits.
  shaped.inner_work_units = static_cast<std::uint16_t>(*checked::div_ceil<std::size_t>(query.inner_dimension, 64));
  return choose_gemm_row_block_with_inner_jobs(shaped);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape(const GemmRowBlockQuery& query) {
  GemmRowBlockQuery unlimited = query;
  unlimited.maximum_rows = kNoRowLimit;
  return choose_gemm_row_block_for_shape_max_rows(unlimited);
}

}  // namespace zarn
