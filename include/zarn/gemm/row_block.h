// Choice of a blocked GEMM's row-shard height: the feasible, layout-distinct
// row-block sizes and a cost model over waves of output blocks.
//
// Every operation takes (rows, inner_block_dimension, columns, block_dimension,
// tile_count); the `_for_shape` forms insert `inner_dimension` after `rows`.
// A result of no value means no feasible choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zarn/gemm/gemm_types.h"

namespace zarn {

/// The cost of one row-block choice: the modelled cost, the number of waves of
/// output blocks, and the tile slots left idle in the last wave.
struct GemmRowBlockCost {
  std::size_t cost = 0;
  std::size_t waves = 0;
  std::size_t idle_tile_slots = 0;

  // NOLINTNEXTLINE(modernize-use-nullptr): the literal 0 a defaulted <=> compares against is no pointer
  friend constexpr auto operator<=>(const GemmRowBlockCost&, const GemmRowBlockCost&) = default;
};

/// For every distinct feasible number of row shards, the smallest row-block
/// size (at least 12 rows in every shard) that produces it, ascending. A size is
/// feasible when its left block fits one exchange transfer and its output block
/// 32,768 bytes. Empty for a zero dimension or columns not divisible by the block.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type);

/// `gemm_row_block_candidates_for` with `F32`.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                                   std::uint16_t inner_block_dimension,
                                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                                   std::uint16_t tile_count);

/// The cost of shards of `target_rows`: the tallest shard's rows per wave plus
/// an inner-work term that grows with the output block count. Nothing when a
/// divisor (`target_rows`, `block_dimension`, `tile_count`) is 0.
[[nodiscard]] std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::size_t rows, std::size_t target_rows,
                                                                             std::size_t inner_work_units,
                                                                             std::size_t columns,
                                                                             std::size_t block_dimension,
                                                                             std::size_t tile_count);

/// The candidate not above `maximum_rows` with the smallest (cost, waves, idle
/// slots); ties go to the smaller size.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type, std::uint16_t inner_work_units, std::uint16_t maximum_rows);

/// `choose_gemm_row_block_with_inner_jobs` without inner work.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type, std::uint16_t maximum_rows);

/// `choose_gemm_row_block_for_max_rows` without a row limit.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                                     std::uint16_t inner_block_dimension,
                                                                     std::uint16_t columns,
                                                                     std::uint16_t block_dimension,
                                                                     std::uint16_t tile_count, GemmDataType data_type);

/// `choose_gemm_row_block_for` with `F32`.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                                 std::uint16_t inner_block_dimension,
                                                                 std::uint16_t columns, std::uint16_t block_dimension,
                                                                 std::uint16_t tile_count);

/// Shape-aware choice: one inner work unit per 64 elements of the whole inner
/// dimension, so deeper problems favour taller shards. Nothing when
/// `inner_dimension` is not a multiple of `inner_block_dimension`.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type, std::uint16_t maximum_rows);

/// `choose_gemm_row_block_for_shape_max_rows` without a row limit.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);

}  // namespace zarn
