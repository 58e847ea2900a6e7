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

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0) {
    return candidates;
  }
  const std::size_t left_limit =
      std::size_t{kMaxTransferBytes} / (data_type.input_element_bytes() * std::size_t{inner_block_dimension});
  const std::size_t output_limit =
      kMaxOutputBlockBytes / (data_type.output_element_bytes() * std::size_t{block_dimension});
  const std::size_t limit = std::min(left_limit, output_limit);
  std::set<std::size_t> seen_grids;
  for (std::size_t s = kMinimumShardRows; s <= limit; ++s) {
    const std::size_t grid = *checked::div_ceil<std::size_t>(rows, s);
    if (rows / grid < kMinimumShardRows) continue;
    // `limit` is at most 16,592, so every size fits 16 bits.
    if (seen_grids.insert(grid).second) candidates.push_back(static_cast<std::uint16_t>(s));
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                       GemmDataType::f32());
}

std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::size_t rows, std::size_t target_rows,
                                                               std::size_t inner_work_units, std::size_t columns,
                                                               std::size_t block_dimension, std::size_t tile_count) {
  if (block_dimension == 0 || target_rows == 0 || tile_count == 0) return std::nullopt;
  const std::size_t row_grid = *checked::div_ceil(rows, target_rows);
  const std::size_t max_shard_rows = row_grid == 0 ? 0 : *checked::div_ceil(rows, row_grid);
  const std::size_t column_grid = columns / block_dimension;
  // All factors come from 16-bit inputs, so these products stay far below 2^64.
  const std::size_t blocks = column_grid * row_grid;
  const std::size_t waves = *checked::div_ceil(blocks, tile_count);
  const std::size_t idle = tile_count * waves - blocks;
  const std::size_t inner_term = *checked::div_ceil(4 * inner_work_units * blocks, 5 * tile_count);
  return GemmRowBlockCost{inner_term + max_shard_rows * waves, waves, idle};
}

std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type, std::uint16_t inner_work_units, std::uint16_t maximum_rows) {
  std::optional<std::uint16_t> best;
  GemmRowBlockCost best_cost{};
  for (const std::uint16_t size :
       gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type)) {
    if (size > maximum_rows) continue;
    const auto cost =
        gemm_row_block_cost_components(rows, size, inner_work_units, columns, block_dimension, tile_count);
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

std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                                std::uint16_t columns, std::uint16_t block_dimension,
                                                                std::uint16_t tile_count, GemmDataType data_type,
                                                                std::uint16_t maximum_rows) {
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, 0, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type) {
  return choose_gemm_row_block_for_max_rows(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                            data_type, std::numeric_limits<std::uint16_t>::max());
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::f32());
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type, std::uint16_t maximum_rows) {
  if (inner_block_dimension == 0 || inner_dimension % inner_block_dimension != 0) return std::nullopt;
  // At most ceiling(65,535 / 64) = 1,024 units: fits 16 bits.
  const auto inner_work_units = static_cast<std::uint16_t>(*checked::div_ceil<std::size_t>(inner_dimension, 64));
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                               data_type, inner_work_units, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape(std::uint16_t rows, std::uint16_t inner_dimension,
                                                             std::uint16_t inner_block_dimension, std::uint16_t columns,
                                                             std::uint16_t block_dimension, std::uint16_t tile_count,
                                                             GemmDataType data_type) {
  return choose_gemm_row_block_for_shape_max_rows(rows, inner_dimension, inner_block_dimension, columns,
                                                  block_dimension, tile_count, data_type,
                                                  std::numeric_limits<std::uint16_t>::max());
}

}  // namespace zarn
