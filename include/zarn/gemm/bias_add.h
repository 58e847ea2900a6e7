// Per-column bias added in place to blocked FP16 GEMM outputs (C16 layout).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/allocation.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// `append_bias_f16_c16_in_arenas` with the single arena `Low` `data_base` .. `data_limit`.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> output,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit);

/// Stores one bias vector per output column block, once, on the tile of the
/// column's first output block (in free SRAM of the arenas), then appends an
/// exchange phase that stages it on every other tile of the column and a
/// compute phase of "add_bias_f16_c16" commands, one per output block, that add
/// it in place. Returns the bias blocks in ascending column-block order.
///
/// Errors: `Graph` for an empty output, unaligned or empty SRAM, blocks whose
/// column count is not a positive multiple of 16, a missing column block or a
/// block on a tile outside the schedule; `Memory` when a bias block finds no
/// room or the staging exhausts a tile's exchange window. Bias allocations made
/// before a failure stay in the schedule; no phase is appended.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                                std::span<const BlockPlacement> output,
                                                                                std::span<const MemoryArena> arenas);

}  // namespace zarn
