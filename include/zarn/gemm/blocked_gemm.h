// The blocked GEMM planner: validation, block geometry and placement, then
// waves of exchange and compute phases with their kernel commands.
#pragma once

#include "zarn/gemm/gemm_types.h"
#include "zarn/support/error.h"

namespace zarn {

/// Plans output = left × right as a self-contained schedule on tiles 0 ..
/// `tile_count` − 1 (tensors and phases numbered from 0).
///
/// Every operand block is stored on a tile that does not compute with it while
/// another tile is available, packed upward from `data_base`; every output
/// block is stored on the tile after the one that computes it. Output blocks
/// are computed in waves of at most `tile_count` blocks, one per tile; each
/// wave consumes the inner dimension in batches (an exchange that stages the
/// operand pairs in the exchange window, then a compute phase accumulating in
/// the interleaved region), then evacuates its accumulators to their homes
/// (an exchange and a copy phase). The schedule has (2 × inner batches + 2) ×
/// waves phases, no layouts and an empty peak-SRAM map.
///
///   BlockedGemmConfig c{.rows = 128, .inner_dimension = 128, .columns = 128, .block_dimension = 64,
///                       .inner_block_dimension = 32, .row_block_dimension = 64, .tile_count = 1472,
///                       .data_base = 0xa0000, .data_limit = 0xe8000, .data_type = GemmDataType::f32(),
///                       .retain_profile_metadata = true};
///   Result<BlockedGemmPlan> plan = plan_blocked_gemm(c);
///
/// Errors: `Graph` for unsupported shapes and blockings, `Memory` when the
/// blocks do not fit their SRAM areas; no partial plan is returned.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

}  // namespace zarn
