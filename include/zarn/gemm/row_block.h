// Choice of a blocked GEMM's row-shard height: the feasible, layout-distinct
// row-block sizes and a cost model over waves of output blocks.
//
// Every operation takes one record built by field name; each form reads the
// fields it names and fixes the rest as its description says. A result of no
// value means no feasible choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "zarn/gemm/gemm_types.h"

namespace zarn {

/// The GEMM whose row block is chosen, and the terms of the choice.
struct GemmRowBlockQuery {
  std::uint16_t rows = 0;
  /// The whole inner dimension; read by the `_for_shape` forms only.
  std::uint16_t inner_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t tile_count = 0;
  GemmDataType data_type = GemmDataType::f32();
  /// Per-output-block inner work the cost adds; the `_for_shape` forms derive it.
  std::uint16_t inner_work_units = 0;
  /// The tallest row block the choice may return.
  std::uint16_t maximum_rows = std::numeric_limits<std::uint16_t>::max();
};

/// One candidate row block of a GEMM, the input of the cost model.
struct GemmRowBlockCostQuery {
  std::size_t rows = 0;
  std::size_t target_rows = 0;
  std::size_t inner_work_units = 0;
  std::size_t columns = 0;
  std::size_t block_dimension = 0;
  std::size_t tile_count = 0;
};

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
/// Reads the dimensions, `tile_count` and `data_type`.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates_for(const GemmRowBlockQuery& query);

/// `gemm_row_block_candidates_for` with `data_type` F32.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates(const GemmRowBlockQuery& query);

/// The cost of shards of `target_rows`: the tallest shard's rows per wave plus
/// an inner-work term that grows with the output block count. Nothing when a
/// divisor (`target_rows`, `block_dimension`, `tile_count`) is 0.
[[nodiscard]] std::optional<GemmRowBlockCost> gemm_row_block_cost_components(const GemmRowBlockCostQuery& query);

/// The candidate not above `maximum_rows` with the smallest (cost, waves, idle
/// slots) for `inner_work_units`; ties go to the smaller size.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(const GemmRowBlockQuery& query);

/// `choose_gemm_row_block_with_inner_jobs` with `inner_work_units` 0.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(const GemmRowBlockQuery& query);

/// `choose_gemm_row_block_for_max_rows` without a row limit (`maximum_rows` 65,535).
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for(const GemmRowBlockQuery& query);

/// `choose_gemm_row_block_for` with `data_type` F32.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block(const GemmRowBlockQuery& query);

/// Shape-aware choice: `inner_work_units` is one per 64 elements of the whole
/// `inner_dimension`, so deeper problems favour taller shards. Nothing when
/// `inner_dimension` is not a multiple of `inner_block_dimension`.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(const GemmRowBlockQuery& query);

/// `choose_gemm_row_block_for_shape_max_rows` without a row limit (`maximum_rows` 65,535).
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_shape(const GemmRowBlockQuery& query);

}  // namespace zarn
