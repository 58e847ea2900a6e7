// Affine layer norm over FP16 row shards: the stand-alone planner, the norm
// appended to a running schedule (plain and fused with a residual add) and
// the fixed-point encoding of its epsilon.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/rowwise/row_shards.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::rowwise {

/// A stand-alone norm: a `rows` × `columns` FP16 matrix in shards of
/// `row_block_dimension` rows (the last takes the rest), shard i on tile i, with
/// all storage in `data_base` .. `data_limit`.
struct AffineLayerNormConfig {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;  ///< a multiple of 16
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;  ///< 8-byte aligned
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;  ///< the epsilon as a 32-bit float's bits

  friend constexpr bool operator==(const AffineLayerNormConfig&, const AffineLayerNormConfig&) = default;
};

/// A stand-alone norm's schedule with the shards it created and wrote.
struct AffineLayerNormPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;
  std::vector<RowShardPlacement> affine;  ///< the two parameter rows
  std::vector<RowShardPlacement> output;  ///< one per input shard
};

/// An appended norm's SRAM bounds and epsilon. The bounds only qualify the
/// request; the memory policy decides where storage goes.
struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;

  friend constexpr bool operator==(const AppendAffineLayerNormConfig&, const AppendAffineLayerNormConfig&) = default;
};

/// What an appended norm placed: the two resident parameter rows on their
/// owner tile, and one output shard per input shard, in input order. Outputs
/// are open-ended; callers end them with `end_tensor_lifetimes`.
struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;
  std::vector<RowShardPlacement> output;
};

/// The epsilon as the kernels take it: the float with bits `epsilon_bits` times
/// 2^30, rounded to nearest with halves away from zero, saturated to u32 (NaN
/// and negatives give 0). A usable epsilon encodes to 1 .. 0xFFFFF.
[[nodiscard]] std::uint32_t encode_layer_norm_epsilon(std::uint32_t epsilon_bits) noexcept;

/// Builds input shards (resident, at `data_base` on tiles 0, 1, ...) and
/// appends the norm over them.
///
/// Errors: `Graph`-like configuration errors for zero sizes, columns not a
/// multiple of 16, unaligned or empty SRAM, or more shards than tiles;
/// `Memory` when a shard does not fit below `data_limit`; then those of the
/// appended norm.
[[nodiscard]] Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

/// The appended norm with `data_base` .. `data_limit` (`Low`) as its only arena.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                                           std::span<const RowShardPlacement> input,
                                                                           const AppendAffineLayerNormConfig& config);

/// The appended norm with the parameters in `parameter_arenas` and the
/// outputs in `data_base` .. `data_limit` (`Low`).
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    std::span<const MemoryArena> parameter_arenas);

/// Appends an exchange phase and a compute phase that normalise every input
/// shard on its own tile. The two parameter rows are stored once, resident, on
/// the least loaded tile that can hold them (input tiles first on a tie, or the
/// owner a resident placement session replays), and sent once to every other
/// tile holding a shard, into the start of its exchange window.
///
/// Arenas may not reach into the exchange window, and nothing live on a
/// receiving tile during the two phases may occupy the staged bytes.
///
/// Errors (the schedule unchanged): the policy's; bad shards, SRAM bounds or
/// epsilon; an arena in the exchange window; no tile for the parameters, or a
/// replayed owner without room; parameters larger than the exchange window;
/// staged bytes in use on a receiving tile; an output that does not fit.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& policy);

/// As `append_affine_layer_norm_f16_with_memory_policy`, normalising the sum of
/// `residual` and `right` in one kernel. Every residual shard needs a right
/// shard on the same tile with the same rows and columns.
///
/// Errors: "fused residual LayerNorm requires matching colocated row shards",
/// then those of the plain norm.
[[nodiscard]] Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual, std::span<const RowShardPlacement> right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& policy);

}  // namespace zarn::rowwise
