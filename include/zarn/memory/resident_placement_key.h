// The key of a recorded GEMM placement decision, and the scale-free GEMM
// element-type choice it carries.
//
// Both live in the memory layer because resident placement sessions (carried
// by memory policies) hold these keys; the GEMM layer builds them from its
// configurations (`resident_placement_key` in zarn/gemm/gemm_types.h).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace zarn {

/// A GEMM element-type choice with its scale factors dropped, so that two GEMMs
/// differing only in their scales share one placement decision.
enum class GemmPlacementType : std::uint8_t { F16 = 0, F16F8Weights = 1, F8F143 = 2, F32 = 3 };

[[nodiscard]] constexpr std::string_view gemm_placement_type_name(GemmPlacementType type) noexcept {
  switch (type) {
    case GemmPlacementType::F16:
      return "F16";
    case GemmPlacementType::F16F8Weights:
      return "F16F8Weights";
    case GemmPlacementType::F8F143:
      return "F8F143";
    case GemmPlacementType::F32:
      break;
  }
  return "F32";
}

/// Identifies one GEMM placement decision of a recorded layer: every field of
/// the GEMM's configuration except its profiling flag, with the element type
/// reduced to its placement type.
struct ResidentPlacementKey {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmPlacementType data_type = GemmPlacementType::F32;

  friend constexpr bool operator==(const ResidentPlacementKey&, const ResidentPlacementKey&) = default;
};

}  // namespace zarn

template <>
struct fmt::formatter<zarn::GemmPlacementType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::GemmPlacementType type, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zarn::gemm_placement_type_name(type), ctx);
  }
};

/// Debug form: "ResidentPlacementKey { rows: 64, inner_dimension: 64, ..., data_type: F16 }".
template <>
struct fmt::formatter<zarn::ResidentPlacementKey> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zarn::ResidentPlacementKey& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(),
                          "ResidentPlacementKey {{ rows: {}, inner_dimension: {}, columns: {}, block_dimension: {}, "
                          "inner_block_dimension: {}, row_block_dimension: {}, tile_count: {}, data_base: {}, "
                          "data_limit: {}, data_type: {} }}",
                          k.rows, k.inner_dimension, k.columns, k.block_dimension, k.inner_block_dimension,
                          k.row_block_dimension, k.tile_count, k.data_base, k.data_limit, k.data_type);
  }
};
