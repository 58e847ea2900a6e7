// Re-targeting a planned FP16-with-FP8-weights GEMM to new per-block weight
// scales without re-planning it.
#pragma once

#include <cstdint>
#include <span>

#include "zarn/gemm/gemm_types.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// `set_f8_weight_block_scales_in_phases` over every phase of the schedule.
[[nodiscard]] Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                                      std::span<const std::int8_t> scales);

/// Sets, in every "expand_f8_f143_to_f16" command of the compute phases in
/// `phases` whose first input is one of `blocks`' tensors, the scale argument
/// to that block's scale (its two's-complement byte), and the "f143_scale"
/// metadata when the command carries metadata. Changed commands are copied, so
/// other holders of the old commands are unaffected.
///
/// Errors (`Graph`): "FP8 weight block and scale counts differ"; "FP8 weight
/// block tensors are not unique"; "FP8 scale patch phase range is outside the
/// schedule"; "FP8 expansion command has no scale argument"; "some FP8 weight
/// blocks have no expansion command". A failure may leave some commands patched.
[[nodiscard]] Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                                std::span<const BlockPlacement> blocks,
                                                                std::span<const std::int8_t> scales);

}  // namespace zarn
