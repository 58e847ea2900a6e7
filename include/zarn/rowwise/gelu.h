// Blocked GeLU: GEMM output blocks (C16) to A16 blocks, in place where the
// source tile has room and moved to a free tile otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/allocation.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::rowwise {

/// `append_c16_to_a16_blocks_gelu_f16_in_arenas` with the single arena
/// `data_base` .. `data_limit` placed low.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base, std::uint32_t data_limit);

/// Applies GeLU to every block of `source`, writing one A16 block per source
/// block (same rows and columns) in `arenas`: on the source tile when it has
/// room, else on the least loaded tile no other moved block took, copied there
/// in column slices that fit one transfer, over as many exchange passes as the
/// receive window needs. Returns the outputs in source order, live from the
/// first phase that writes them; on error the schedule is unchanged.
///
/// Errors: `Graph` "blocked C16-to-A16 GeLU requires 16-column-aligned blocks
/// and aligned SRAM"; `Memory` "blocked GeLU arena 0x{}..0x{} overlaps the
/// exchange window 0x50000..0x58000"; `Memory` "cannot place {}-byte blocked
/// GeLU output for rows {}..{} and columns {}..{} on its source tile {} or a
/// distinct remote tile at phase {}"; `Memory` "one {}-row GeLU panel exceeds
/// the exchange transfer limit"; `Memory` "blocked GeLU staging at 0x{}..0x{}
/// on tile {} meets live storage".
[[nodiscard]] Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas);

}  // namespace zarn::rowwise
