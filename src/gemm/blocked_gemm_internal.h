// What the blocked GEMM planner's stages share: the geometry fixed before
// any block is placed, and the three stages that plan_blocked_gemm runs in
// turn (measure, place, emit phases). Private to src/gemm.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zarn/exchange/constants.h"
#include "zarn/gemm/gemm_types.h"
#include "zarn/support/checked.h"
#include "zarn/support/error.h"

namespace zarn::detail {

/// A block may not share bytes with the accumulators, the expanded weights or
/// the staging window; both validation and placement report it in these words.
inline constexpr const char* kTovekMessage = "GEMM operands do not fit their required TOVEK memory elements";

/// Every quantity of the plan that is fixed before the first block is placed.
struct Geometry {
  GemmDataType type;
  std::uint16_t tile_count = 0;
  std::size_t column_grid = 0;
  std::size_t inner_grid = 0;
  std::size_t row_grid = 0;
  std::size_t base_rows = 0;
  std::size_t larger_shards = 0;
  std::size_t output_count = 0;
  std::uint32_t inner_block = 0;
  std::uint32_t column_block = 0;
  std::uint32_t right_bytes = 0;
  std::uint32_t expanded_right_bytes = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t slot_bytes = 0;
  std::size_t inner_batch_size = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t left_exchange_address = EXCHANGE_WINDOW_BASE;
  std::uint32_t right_exchange_address = 0;
  std::size_t left_count = 0;
  std::size_t right_count = 0;
  std::size_t output_tensor_base = 0;
  std::size_t scratch_tensor_base = 0;
  std::size_t expanded_tensor_base = 0;
  std::size_t evacuation_tensor_base = 0;

  [[nodiscard]] std::size_t shard_rows(std::size_t r) const noexcept {
    return r < larger_shards ? base_rows + 1 : base_rows;
  }
  [[nodiscard]] std::size_t shard_start(std::size_t r) const noexcept {
    return base_rows * r + std::min(r, larger_shards);
  }
  [[nodiscard]] std::size_t inner_batches() const noexcept { return *checked::div_ceil(inner_grid, inner_batch_size); }
  // The byte sizes below are at most the validated maxima, which fit 32 bits.
  [[nodiscard]] std::uint32_t left_bytes(std::size_t rows) const noexcept {
    return static_cast<std::uint32_t>(inner_block * rows * type.input_element_bytes());
  }
  [[nodiscard]] std::uint32_t output_bytes(std::size_t rows) const noexcept {
    return static_cast<std::uint32_t>(column_block * rows * type.output_element_bytes());
  }
  /// The right operand the GEMM kernel reads: expanded for FP8 weights.
  [[nodiscard]] std::uint32_t gemm_right_bytes() const noexcept {
    return type.expands_weights() ? expanded_right_bytes : right_bytes;
  }
};

/// Validation in a fixed order (the first failure is reported) and the geometry.
[[nodiscard]] Result<Geometry> measure_blocked_gemm(const BlockedGemmConfig& config);

/// Gives every left, right and output block its home tile and address, and
/// records its resident allocation in `plan.schedule`.
[[nodiscard]] Result<void> place_blocked_gemm_blocks(const BlockedGemmConfig& config, const Geometry& geometry,
                                                     BlockedGemmPlan& plan);

/// Appends the waves' phases and their transient allocations to `plan.schedule`.
[[nodiscard]] Result<void> emit_blocked_gemm_phases(const BlockedGemmConfig& config, const Geometry& geometry,
                                                    BlockedGemmPlan& plan);

}  // namespace zarn::detail
