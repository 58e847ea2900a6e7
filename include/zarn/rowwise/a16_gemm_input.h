// Appending a GEMM whose left operand is a row-sharded A16 activation tensor.
#pragma once

#include <span>

#include "zarn/gemm/appended_gemm.h"
#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/allocation.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/rowwise/row_shards.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::rowwise {

/// `..._with_a16_input_in_arenas` with the single arena `config.data_base` ..
/// `config.data_limit`.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config);

/// `..._with_a16_input_with_memory_policy` with `placement::a16_gemm_arena_policy(arenas)`.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

/// Appends a GEMM whose left operand is the row-sharded A16 tensor `input`
/// (every shard `config.inner_dimension` columns wide); see
/// `placement::append_blocked_gemm_f16_with_a16_sources_with_memory_policy`.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

/// The same with `standalone`, the result of `plan_blocked_gemm(config)` when
/// the caller already holds it; null plans it here.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const BlockedGemmPlan* standalone);

}  // namespace zarn::rowwise
