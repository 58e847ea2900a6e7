// The records every blocked GEMM is described by: element types with their
// scales, block placements, the planner's configuration and result, and the
// rule that names the GEMM kernel a command launches.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zarn/memory/resident_placement_key.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/ids.h"

namespace zarn {

/// Every balanced row shard of a blocked GEMM has at least this many rows.
inline constexpr std::size_t kMinimumShardRows = 12;

/// The element types of a GEMM and the scale factors that go with them.
///
/// output = left × right, where left holds the activations and right the
/// weights. The scales are signed exponent scales applied by the kernels.
///
///   auto f8 = GemmDataType::f8_f143(-6, -9);   // product_scale() == -15
///   auto w8 = GemmDataType::f16_f8_weights(-7);
class GemmDataType {
 public:
  enum class Variant : std::uint8_t { F16, F16F8Weights, F8F143, F32 };

  /// 32-bit float left, right and output.
  constexpr GemmDataType() = default;
  [[nodiscard]] static constexpr GemmDataType f16() noexcept { return GemmDataType(Variant::F16, 0, 0); }
  /// 16-bit left and output; weights stored as 8-bit floats and expanded to 16
  /// bits on the computing tile, with `scale` applied by the expansion.
  [[nodiscard]] static constexpr GemmDataType f16_f8_weights(std::int8_t scale) noexcept {
    return GemmDataType(Variant::F16F8Weights, 0, scale);
  }
  /// Native 8-bit float (1 sign, 4 exponent, 3 mantissa bits) left and right,
  /// 16-bit output; the kernel applies `input_scale` + `weight_scale`.
  [[nodiscard]] static constexpr GemmDataType f8_f143(std::int8_t input_scale, std::int8_t weight_scale) noexcept {
    return GemmDataType(Variant::F8F143, input_scale, weight_scale);
  }
  [[nodiscard]] static constexpr GemmDataType f32() noexcept { return GemmDataType(Variant::F32, 0, 0); }

  [[nodiscard]] constexpr Variant variant() const noexcept { return variant_; }

  /// Bytes per element of the left operand.
  [[nodiscard]] constexpr std::uint32_t input_element_bytes() const noexcept {
    switch (variant_) {
      case Variant::F16:
      case Variant::F16F8Weights:
        return 2;
      case Variant::F8F143:
        return 1;
      case Variant::F32:
        break;
    }
    return 4;
  }
  /// Bytes per element of the right operand as stored.
  [[nodiscard]] constexpr std::uint32_t weight_element_bytes() const noexcept {
    switch (variant_) {
      case Variant::F16:
        return 2;
      case Variant::F16F8Weights:
      case Variant::F8F143:
        return 1;
      case Variant::F32:
        break;
    }
    return 4;
  }
  /// Bytes per element of the result.
  [[nodiscard]] constexpr std::uint32_t output_element_bytes() const noexcept {
    return variant_ == Variant::F32 ? 4 : 2;
  }
  /// The result's element width, for callers that size output and activation buffers.
  [[nodiscard]] constexpr std::uint32_t element_bytes() const noexcept { return output_element_bytes(); }
  /// Bytes past the end of a left block that the GEMM kernel may read.
  [[nodiscard]] constexpr std::uint32_t left_access_tail_bytes() const noexcept {
    return variant_ == Variant::F32 ? 32 : 16;
  }
  /// True when the stored weights are expanded to 16 bits before each GEMM.
  [[nodiscard]] constexpr bool expands_weights() const noexcept { return variant_ == Variant::F16F8Weights; }
  /// The weight exponent scale; 0 for the types without weight scaling.
  [[nodiscard]] constexpr std::int8_t weight_scale() const noexcept { return weight_scale_; }
  /// The input exponent scale; present only for native FP8.
  [[nodiscard]] constexpr std::optional<std::int8_t> input_scale() const noexcept {
    if (variant_ != Variant::F8F143) return std::nullopt;
    return input_scale_;
  }
  /// `input_scale` + `weight_scale` in 16-bit arithmetic (cannot overflow);
  /// present only for native FP8.
  [[nodiscard]] constexpr std::optional<std::int16_t> product_scale() const noexcept {
    if (variant_ != Variant::F8F143) return std::nullopt;
    return static_cast<std::int16_t>(input_scale_ + weight_scale_);
  }
  /// The variant with its scales dropped.
  [[nodiscard]] constexpr GemmPlacementType placement_type() const noexcept {
    switch (variant_) {
      case Variant::F16:
        return GemmPlacementType::F16;
      case Variant::F16F8Weights:
        return GemmPlacementType::F16F8Weights;
      case Variant::F8F143:
        return GemmPlacementType::F8F143;
      case Variant::F32:
        break;
    }
    return GemmPlacementType::F32;
  }

  friend constexpr bool operator==(const GemmDataType&, const GemmDataType&) = default;

 private:
  constexpr GemmDataType(Variant variant, std::int8_t input_scale, std::int8_t weight_scale) noexcept
      : variant_(variant), input_scale_(input_scale), weight_scale_(weight_scale) {}

  Variant variant_ = Variant::F32;
  std::int8_t input_scale_ = 0;
  std::int8_t weight_scale_ = 0;
};

/// Where one block of a GEMM operand or result lives, and what it covers.
///
/// For a left block `block_row` is the row shard and `block_column` the inner
/// block; for a right block the inner block and the column block; for an
/// output block the row shard and the column block. Its byte size is `rows` ×
/// `columns` × the element width of its role.
struct BlockPlacement {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  friend constexpr bool operator==(const BlockPlacement&, const BlockPlacement&) = default;
};

/// Configuration of one blocked GEMM: output (`rows` × `columns`) = left
/// (`rows` × `inner_dimension`) × right (`inner_dimension` × `columns`).
///
/// The output is cut into ceiling(`rows` / `row_block_dimension`) balanced row
/// shards × `columns` / `block_dimension` column blocks; the inner dimension
/// into blocks of `inner_block_dimension`. Operand and result blocks are kept
/// in `data_base` .. `data_limit` on every tile.
struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type{};
  /// Kernel commands carry descriptive metadata, shapes and roles when set.
  bool retain_profile_metadata = false;

  friend constexpr bool operator==(const BlockedGemmConfig&, const BlockedGemmConfig&) = default;
};

/// A planned GEMM: its self-contained schedule (tensors and phases numbered
/// from 0, no layouts) and the placement of every block. `left` is ordered by
/// row shard then inner block, `right` by inner block then column block,
/// `output` by row shard then column block; a block's position is its linear
/// block index.
struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;
  /// Waves of at most `tile_count` output blocks, one block per tile.
  std::size_t waves = 0;
  /// Inner batches per wave, each an exchange and a compute phase.
  std::size_t inner_batches = 0;
  /// Inner blocks per batch (the last batch may take fewer).
  std::size_t inner_batch_size = 0;
};

/// The GEMM kernel for one output block and one inner block: the type's prefix,
/// then `init` (the first inner block, which overwrites the accumulator) or
/// `accumulate`, then `_small_rows` or `_large_rows` by the block's shard height.
[[nodiscard]] std::string_view kernel_operation(GemmDataType data_type, bool initialize, bool small_rows) noexcept;

/// The key under which the GEMM's resident placement decision is recorded:
/// every field but `retain_profile_metadata`, the type without its scales.
[[nodiscard]] constexpr ResidentPlacementKey resident_placement_key(const BlockedGemmConfig& c) noexcept {
  return ResidentPlacementKey{.rows = c.rows,
                              .inner_dimension = c.inner_dimension,
                              .columns = c.columns,
                              .block_dimension = c.block_dimension,
                              .inner_block_dimension = c.inner_block_dimension,
                              .row_block_dimension = c.row_block_dimension,
                              .tile_count = c.tile_count,
                              .data_base = c.data_base,
                              .data_limit = c.data_limit,
                              .data_type = c.data_type.placement_type()};
}

}  // namespace zarn

/// Debug form: "F16", "F16F8Weights { scale: -7 }", "F8F143 { input_scale: -6, weight_scale: -9 }", "F32".
template <>
struct fmt::formatter<zarn::GemmDataType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zarn::GemmDataType& t, Ctx& ctx) const {
    switch (t.variant()) {
      case zarn::GemmDataType::Variant::F16F8Weights:
        return fmt::format_to(ctx.out(), "F16F8Weights {{ scale: {} }}", t.weight_scale());
      case zarn::GemmDataType::Variant::F8F143:
        return fmt::format_to(ctx.out(), "F8F143 {{ input_scale: {}, weight_scale: {} }}", t.input_scale().value_or(0),
                              t.weight_scale());
      case zarn::GemmDataType::Variant::F16:
      case zarn::GemmDataType::Variant::F32:
        break;
    }
    return fmt::format_to(ctx.out(), "{}", t.placement_type());
  }
};
