// The blocked MLP planner: a stack of square GEMM + GeLU layers in one
// schedule, each layer's weights resident in its own slice of the data window,
// the layer boundaries fused by reading the accumulators in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::mlp {

/// A stack of `layers` layers, each output (`batch` × `width`) = GeLU(input
/// (`batch` × `width`) × weights (`width` × `width`)), all layers sharing the
/// blocking, the tiles, the data window `data_base` .. `data_limit` and the
/// element types.
///
/// Every layer's output blocks must be laid out like the next layer's left
/// blocks, which holds when `block_dimension` equals `inner_block_dimension`.
struct BlockedMlpConfig {
  std::uint16_t batch = 0;
  std::uint16_t width = 0;
  std::uint16_t layers = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type{};

  friend constexpr bool operator==(const BlockedMlpConfig&, const BlockedMlpConfig&) = default;
};

/// A planned MLP: one schedule (no layouts), the first layer's left blocks
/// that the caller fills, every layer's weight blocks in layer order, and the
/// final activations, laid out block for block like `input`.
struct BlockedMlpPlan {
  Schedule schedule;
  std::vector<BlockPlacement> input;
  std::vector<std::vector<BlockPlacement>> weights;
  std::vector<BlockPlacement> output;
};

/// Plans the whole stack. Each layer is a blocked GEMM placed in the data
/// window above the previous layer's resident blocks and numbered after its
/// tensors; every layer but the last forwards its accumulators (so it must fit
/// in one wave) through a GeLU into the next layer's left blocks, and the last
/// layer's stored output goes through a final GeLU into output blocks placed
/// above all layers.
///
///   BlockedMlpConfig c{.batch = 128, .width = 256, .layers = 4, .block_dimension = 64,
///                      .inner_block_dimension = 64, .row_block_dimension = 16, .tile_count = 1472,
///                      .data_base = 0xa0000, .data_limit = 0xe8000, .data_type = GemmDataType::f16()};
///   Result<BlockedMlpPlan> plan = plan_blocked_mlp(c);
///
/// Errors: `Graph` for no layers, native FP8 ("blocked MLP does not support
/// native FP8: no GeLU kernel writes FP8 activations"), a multi-wave layer
/// before the last, block layouts that differ
/// between layers and the GEMM planner's own shape errors; `Memory` when the
/// layers' resident data or the final output leaves the window.
[[nodiscard]] Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

/// The end of the highest left, right or output block of `plan`, every block
/// sized at `element_bytes` per element.
///
/// Errors: `Memory` "MLP resident range overflow"; `Graph` "empty GEMM plan in MLP".
[[nodiscard]] Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes);

/// Adds `base` to every tensor number of `plan`: block placements,
/// allocations and their alias sources, transfers and command operands
/// (shared commands are copied first). Fails with `Graph` "MLP tensor ID
/// overflow" and leaves the plan unchanged when a number would overflow.
[[nodiscard]] Result<void> remap_tensors(BlockedGemmPlan& plan, std::size_t base);

/// The largest tensor number among the plan's allocations; 0 when there are none.
[[nodiscard]] std::size_t maximum_tensor(const BlockedGemmPlan& plan);

/// Labels every command of the schedule with metadata "layer" = `layer` and
/// prefixes an existing "label" with "MLP layer {layer}: ".
void annotate_layer(Schedule& schedule, std::size_t layer);

/// Turns a single-wave GEMM plan into one that ends with its accumulators
/// still live: the evacuation and copy phases are cut, the output blocks'
/// storage dropped, and each accumulator kept live through the two phases
/// that follow (the activation transition that reads it, possibly on its own
/// tile). Returns, per output block, where its accumulator lives.
///
/// Errors (`Graph`): "MLP accumulator forwarding requires a single-wave GEMM";
/// "MLP could not identify the final GEMM accumulator phase"; "MLP accumulator
/// has no home allocation".
[[nodiscard]] Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);

/// Appends an exchange phase moving each `source` block to the tile of the
/// matching `destination` block, then a compute phase in which a GeLU on that
/// tile writes the destination block.
///
/// Errors (`Graph`): "MLP activation block counts differ between layers";
/// "MLP activation block layouts differ between layers"; "MLP transition
/// assigns multiple blocks to one destination tile".
[[nodiscard]] Result<void> append_activation_transition(std::vector<Phase>& phases,
                                                        const std::vector<BlockPlacement>& source,
                                                        const std::vector<BlockPlacement>& destination,
                                                        std::size_t layer, GemmDataType data_type);

/// Moves `schedule`'s phases and allocations behind `phases` and `allocations`,
/// shifting every phase number by the phases already there. Only allocations
/// resident for the whole program (live from 0, never ending) keep their
/// lifetime; any other allocation, one live from phase 0 of its layer
/// included, moves with its layer.
///
/// Errors (`Graph`): "MLP allocation phase overflow"; "MLP staging phase
/// overflow"; "MLP operation ID overflow". Nothing moves on error.
[[nodiscard]] Result<void> append_schedule(std::vector<Phase>& phases, AllocationStore& allocations,
                                           Schedule& schedule);

}  // namespace zarn::mlp
