// The resident placement key must follow the GEMM configuration it is built
// from: a configuration field that the key does not carry would let two
// different GEMMs share one recorded placement decision.
#include "zarn/memory/resident_placement_key.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

#include "zarn/gemm/gemm_types.h"

namespace zarn {
namespace {

/// Converts to any field type, so that `T{AnyField{}...}` compiles exactly
/// when `T` has at least that many fields.
struct AnyField {
  template <typename U>
  constexpr operator U() const noexcept;  // NOLINT(google-explicit-constructor): only ever unevaluated
};

template <typename T, std::size_t... I>
constexpr bool initialisable_with(std::index_sequence<I...> /*unused*/) {
  return requires { T{(static_cast<void>(I), AnyField{})...}; };
}

/// The number of fields of the aggregate `T`: the largest N for which
/// `T{AnyField{} × N}` is well-formed (none of these records nests an aggregate).
template <typename T, std::size_t N = 0>
constexpr std::size_t field_count() {
  if constexpr (initialisable_with<T>(std::make_index_sequence<N + 1>{})) {
    return field_count<T, N + 1>();
  } else {
    return N;
  }
}

// The key holds every configuration field but `retain_profile_metadata`. A field
// added to BlockedGemmConfig needs a field of the key (and a line in
// `resident_placement_key` and in the round trip below), or a reason here.
static_assert(field_count<BlockedGemmConfig>() == 11);
static_assert(field_count<ResidentPlacementKey>() == field_count<BlockedGemmConfig>() - 1,
              "ResidentPlacementKey must carry every BlockedGemmConfig field but retain_profile_metadata");

/// The configuration a key was recorded from, given the scales and the
/// profiling flag that the key drops. Binds every key field by position, so a
/// field added to the key without one here does not compile.
BlockedGemmConfig config_of(const ResidentPlacementKey& key, GemmDataType data_type, bool retain_profile_metadata) {
  const auto& [rows, inner_dimension, columns, block_dimension, inner_block_dimension, row_block_dimension, tile_count,
               data_base, data_limit, placement_type] = key;
  EXPECT_EQ(placement_type, data_type.placement_type());
  return {.rows = rows,
          .inner_dimension = inner_dimension,
          .columns = columns,
          .block_dimension = block_dimension,
          .inner_block_dimension = inner_block_dimension,
          .row_block_dimension = row_block_dimension,
          .tile_count = tile_count,
          .data_base = data_base,
          .data_limit = data_limit,
          .data_type = data_type,
          .retain_profile_metadata = retain_profile_metadata};
}

TEST(ResidentPlacementKey, ConfigurationRoundTripsThroughItsKey) {
  // Every field distinct, so that a conversion that swaps or drops one is seen.
  const BlockedGemmConfig configs[] = {
      {.rows = 1,
       .inner_dimension = 2,
       .columns = 3,
       .block_dimension = 4,
       .inner_block_dimension = 5,
       .row_block_dimension = 6,
       .tile_count = 7,
       .data_base = 0x80000,
       .data_limit = 0x90000,
       .data_type = GemmDataType::f8_f143(-6, -9),
       .retain_profile_metadata = true},
      {.rows = 65535,
       .inner_dimension = 65534,
       .columns = 65533,
       .block_dimension = 65532,
       .inner_block_dimension = 65531,
       .row_block_dimension = 65530,
       .tile_count = 1472,
       .data_base = 0xfffffff0,
       .data_limit = 0xffffffff,
       .data_type = GemmDataType::f16_f8_weights(-7),
       .retain_profile_metadata = false},
  };
  for (const BlockedGemmConfig& config : configs) {
    SCOPED_TRACE(config.rows);
    const ResidentPlacementKey key = resident_placement_key(config);
    EXPECT_EQ(config_of(key, config.data_type, config.retain_profile_metadata), config);
    EXPECT_EQ(key.data_type, config.data_type.placement_type());
  }
}

}  // namespace
}  // namespace zarn
