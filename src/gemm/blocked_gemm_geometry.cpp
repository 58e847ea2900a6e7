// Blocked GEMM validation and geometry: every size, grid and address of the
// plan that is fixed before the first block is placed.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "blocked_gemm_internal.h"
#include "zarn/exchange/constants.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::detail {
namespace {

constexpr std::uint32_t kSlotAlignment = 32;

constexpr const char* kShapeMessage = "blocked GEMM requires a supported column block and inner blocks divisible by {}";

/// The depth of the kernels' inner loop: an inner block must be a multiple of it.
constexpr std::uint32_t inner_micro_dimension(GemmDataType type) noexcept {
  switch (type.variant()) {
    case GemmDataType::Variant::F16:
    case GemmDataType::Variant::F16F8Weights:
      return 16;
    case GemmDataType::Variant::F8F143:
      return 32;
    case GemmDataType::Variant::F32:
      break;
  }
  return 8;
}

constexpr bool supported_column_block(GemmDataType type, std::uint16_t block) noexcept {
  if (type.variant() == GemmDataType::Variant::F32) return block == 64;
  return block == 32 || block == 64 || block == 128;
}

/// True when `value` is a multiple of `of`; only 0 is a multiple of 0.
constexpr bool is_multiple(std::size_t value, std::size_t of) noexcept {
  return of == 0 ? value == 0 : value % of == 0;
}

/// a × b × c as u32, or the fixed `Memory` message when it does not fit.
Result<std::uint32_t> product_u32(std::uint64_t a, std::uint64_t b, std::uint64_t c, const char* message) {
  const auto ab = checked::mul(a, b);
  const auto abc = ab ? checked::mul(*ab, c) : std::nullopt;
  const auto narrow = abc ? checked::narrow<std::uint32_t>(*abc) : std::nullopt;
  if (!narrow) return memory_error(message);
  return *narrow;
}

Result<std::uint32_t> sum_u32(std::uint32_t a, std::uint32_t b, const char* message) {
  const auto sum = checked::add(a, b);
  if (!sum) return memory_error(message);
  return *sum;
}

/// The checks that need no geometry: shape and blocking, the FP8 product
/// scale, and the divisors.
Result<void> validate(const BlockedGemmConfig& c) {
  const GemmDataType type = c.data_type;
  const std::uint32_t micro = inner_micro_dimension(type);
  if (c.rows == 0 || c.inner_dimension == 0 || c.columns == 0)
    return configuration_error(fmt::format(kShapeMessage, micro));
  if (!supported_column_block(type, c.block_dimension) || !is_multiple(c.inner_block_dimension, micro) ||
      !is_multiple(c.columns, c.block_dimension) || !is_multiple(c.inner_dimension, c.inner_block_dimension) ||
      c.data_base >= c.data_limit) {
    return configuration_error(fmt::format(kShapeMessage, micro));
  }
  if (const auto scale = type.product_scale(); scale && (*scale < -32 || *scale > 31)) {
    return configuration_error("native FP8 GEMM product scale is outside the hardware's signed six-bit range");
  }
  // Callers never pass these; they are rejected rather than divided by.
  if (c.row_block_dimension == 0 || c.tile_count == 0) {
    return configuration_error("blocked GEMM requires a non-zero row block and tile count");
  }
  return {};
}

/// The block grids and the balanced row shards.
Result<void> measure_grids(const BlockedGemmConfig& c, Geometry& g) {
  g.type = c.data_type;
  g.tile_count = c.tile_count;
  g.inner_block = c.inner_block_dimension;
  g.column_block = c.block_dimension;
  g.column_grid = c.columns / c.block_dimension;
  g.inner_grid = c.inner_dimension / c.inner_block_dimension;
  g.row_grid = *checked::div_ceil<std::size_t>(c.rows, c.row_block_dimension);
  g.base_rows = c.rows / g.row_grid;
  g.larger_shards = c.rows % g.row_grid;
  g.output_count = g.column_grid * g.row_grid;
  if (g.base_rows < kMinimumShardRows) {
    return configuration_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", kMinimumShardRows));
  }
  return {};
}

/// Block sizes, the exchange slot of one operand pair and the inner batch size.
Result<void> measure_blocks(const BlockedGemmConfig& c, Geometry& g) {
  const GemmDataType type = c.data_type;
  ZARN_ASSIGN_OR_RETURN(g.right_bytes, product_u32(c.inner_block_dimension, c.block_dimension,
                                                   type.weight_element_bytes(), "GEMM block size overflow"));
  ZARN_ASSIGN_OR_RETURN(g.expanded_right_bytes,
                        product_u32(c.inner_block_dimension, c.block_dimension, type.output_element_bytes(),
                                    "expanded GEMM block size overflow"));
  if (g.right_bytes > kMaxTransferBytes) {
    return configuration_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_bytes));
  }

  const std::size_t max_rows = g.larger_shards > 0 ? g.base_rows + 1 : g.base_rows;
  ZARN_ASSIGN_OR_RETURN(g.max_left_bytes, product_u32(max_rows, c.inner_block_dimension, type.input_element_bytes(),
                                                      "GEMM left block size overflow"));
  ZARN_ASSIGN_OR_RETURN(g.max_output_bytes, product_u32(max_rows, c.block_dimension, type.output_element_bytes(),
                                                        "GEMM output block size overflow"));
  const auto pair = checked::add(g.max_left_bytes, g.right_bytes);
  const auto slot = pair ? align_u32(*pair, kSlotAlignment) : std::nullopt;
  if (!slot) return memory_error("GEMM exchange slot overflow");
  g.slot_bytes = *slot;
  g.inner_batch_size = std::min<std::size_t>(EXCHANGE_WINDOW_BYTES / g.slot_bytes, g.inner_grid);
  if (!checked::narrow<std::uint16_t>(g.inner_batch_size)) return configuration_error("GEMM inner batch size overflow");
  return {};
}

/// The per-tile addresses of one operand pair, the accumulator and the
/// expanded weights, and the check that they keep to their SRAM areas.
Result<void> measure_tile_memory(const BlockedGemmConfig& c, Geometry& g) {
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t left_end,
                        sum_u32(c.data_base, g.max_left_bytes, "GEMM per-tile data address overflow"));
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t tile_data_end,
                        sum_u32(left_end, g.right_bytes, "GEMM per-tile data address overflow"));
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t output_end,
                        sum_u32(TOVEK_INTERLEAVED_MEMORY_BASE, g.max_output_bytes, "GEMM output address overflow"));
  const auto expanded_address = align_u32(output_end, kSlotAlignment);
  if (!expanded_address) return memory_error("GEMM output address overflow");
  g.expanded_right_address = *expanded_address;

  if (g.inner_batch_size == 0) return memory_error("one GEMM operand pair and its scratch do not fit on a tile");

  g.interleaved_scratch_end = output_end;
  if (g.type.expands_weights()) {
    ZARN_ASSIGN_OR_RETURN(g.interleaved_scratch_end,
                          sum_u32(g.expanded_right_address, g.expanded_right_bytes, "expanded GEMM scratch overflow"));
  }
  if (c.data_base % kSlotAlignment != 0 || c.data_limit < tile_data_end ||
      g.interleaved_scratch_end > TOVEK_INTERLEAVED_MEMORY_LIMIT ||
      (c.data_base < output_end && tile_data_end > TOVEK_INTERLEAVED_MEMORY_BASE)) {
    return memory_error(kTovekMessage);
  }
  return {};
}

/// Staging addresses and the first tensor of each kind: left, right, output,
/// accumulator, expanded weights, evacuation chunk.
void number_tensors(Geometry& g) {
  // A slot holds one left and one right block, so both fit the window from here on.
  g.right_exchange_address = g.left_exchange_address + g.max_left_bytes;
  g.left_count = g.inner_grid * g.row_grid;
  g.right_count = g.inner_grid * g.column_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_count;
  g.expanded_tensor_base = g.scratch_tensor_base + g.output_count;
  g.evacuation_tensor_base = g.expanded_tensor_base + g.output_count;
}

}  // namespace

Result<Geometry> measure_blocked_gemm(const BlockedGemmConfig& config) {
  ZARN_TRY(validate(config));
  Geometry g;
  ZARN_TRY(measure_grids(config, g));
  ZARN_TRY(measure_blocks(config, g));
  ZARN_TRY(measure_tile_memory(config, g));
  number_tensors(g);
  return g;
}

}  // namespace zarn::detail
