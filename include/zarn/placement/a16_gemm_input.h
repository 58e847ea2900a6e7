// Appending a GEMM whose left operand already lives in the schedule as 16-bit
// activations in the A16 layout: placement passes that copy (or quantize) the
// activations into the GEMM's left blocks through the exchange window, then
// the GEMM itself.
#pragma once

#include <cstdint>
#include <span>

#include "zarn/gemm/appended_gemm.h"
#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/allocation.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::placement {

/// How the activations feeding an appended GEMM are cut.
enum class A16InputForm : std::uint8_t {
  /// Row shards spanning every column: a left block takes the shards whose
  /// rows overlap its own.
  RowShards,
  /// Blocks produced by an earlier operation: a left block takes the blocks
  /// with its own column range whose rows overlap its own.
  Blocks,
};

/// The policy the `_in_arenas` entry points use: resident storage in `arenas`
/// placed from the top, transient storage in `arenas` as given, balanced tile
/// assignment, no projection and no placement session.
[[nodiscard]] MemoryPolicy a16_gemm_arena_policy(std::span<const MemoryArena> arenas);

/// Appends a GEMM fed by A16 activations `sources` (a row shard is a source
/// with `column_start` 0 and all columns) and returns where its weights and
/// results live. The GEMM is planned against `schedule` (rotated and relocated
/// into free memory); each left block's rows are gathered from the sources
/// overlapping it, remote ones staged in the destination tile's exchange window
/// in as many exchange/compute passes as the window needs; then the GEMM's
/// phases follow. Native FP8 GEMMs quantize the activations on the way in.
///
/// The staged data has no allocation, so this refuses arenas that reach into
/// the exchange window and staging that would land on storage of the schedule
/// still live there. The sources of each left block must cover its rows
/// exactly once. On error the schedule is unchanged.
///
/// Errors: `Graph` "A16 composition requires an FP16 GEMM" ("A16 block
/// composition ..." for blocks) for `F32`; those of `MemoryPolicy::validate`;
/// `Memory` "A16 GEMM input arena 0x{}..0x{} overlaps the exchange window
/// 0x50000..0x58000"; `Configuration` "A16 GEMM input on tile {} outside the
/// {}-tile schedule"; those of planning and renumbering the GEMM; `Graph` "A16
/// input columns do not all match {}" (row shards); `Graph` "GEMM row block
/// {}..{} has only {} A16 source rows" (row shards) or "GEMM input block ({},
/// {}) has only {} source rows" (blocks) when the sources leave a row uncovered
/// (the number printed is the rows covered) or cover a row twice (the sum of
/// the sources' rows); those of `partition_address_window`; `Memory` "A16
/// staging address overflow"; `Memory` "A16 GEMM input staging exhausts tile {}
/// exchange window" ("distributed A16 GEMM input staging ..." for blocks);
/// `Memory` "A16 GEMM input staging at 0x{}..0x{} on tile {} meets live
/// storage"; those of the packing operations and of `append_child_schedule`.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_sources_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> sources, A16InputForm form, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

/// The same with `standalone`, the result of `plan_blocked_gemm(config)` when
/// the caller already holds it (the instances of a repeated layer share one);
/// null plans it here.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_sources_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> sources, A16InputForm form, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const BlockedGemmPlan* standalone);

/// `..._with_a16_blocks_in_arenas` with the single arena `config.data_base` ..
/// `config.data_limit`.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                                  std::span<const BlockPlacement> input,
                                                                                  const BlockedGemmConfig& config);

/// `..._with_a16_blocks_with_memory_policy` with `a16_gemm_arena_policy(arenas)`.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

/// Appends a GEMM fed by A16 blocks (for example GeLU results); see
/// `append_blocked_gemm_f16_with_a16_sources_with_memory_policy`.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

/// The same with the standalone plan of `config` when the caller holds it.
[[nodiscard]] Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const BlockedGemmPlan* standalone);

}  // namespace zarn::placement
