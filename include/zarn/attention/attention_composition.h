// Appending a flash attention to a schedule whose query, key and value
// matrices are already row shards in the A16 panel layout: pack stages that
// cut each head's columns out of the shards, the source lifetimes they end,
// and the renumbering of the plan into the parent's tensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zarn/attention/flash_attention.h"
#include "zarn/memory/allocation.h"
#include "zarn/rowwise/row_shards.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::attention {

/// Which plan tensors a pack stage fills: the tasks' queries, or the key
/// blocks' keys or values.
enum class AttentionPackKind { Query, Key, Value };

/// One exchange phase and one compute phase of a pack stage.
/// `staging_cursors` holds, per tile, the next free address of the tile's
/// exchange window in this pass.
struct PackPass {
  std::vector<Transfer> transfers;
  std::vector<KernelCommandRef> commands;
  std::vector<std::uint32_t> staging_cursors;
};

/// A list of source shards and the phase at which their storage ends.
struct AttentionSourceEnd {
  std::span<const rowwise::RowShardPlacement> shards;
  std::size_t end = 0;
};

/// `append_flash_attention_from_a16_qkv_in_arenas` with the one arena `Low`
/// `data_base` .. `data_limit` of the configuration.
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key, std::span<const rowwise::RowShardPlacement> value,
    const FlashAttentionConfig& config);

/// Plans the attention, moves its tiles away from the parent's memory
/// pressure, renumbers its tensors after the parent's, appends the query, key
/// and value pack stages, ends each source shard with the last stage that
/// reads it, places every attention buffer in free SRAM of `arenas` and
/// appends the attention's phases. Q/K/V rows are flattened over the batch
/// (row b × L + r is row r of sequence b).
///
/// With automatic query blocking, a plan that cannot be balanced onto the
/// parent is planned again with one query block per head fewer, for as long
/// as there is more than one. The attention buffers are kept clear of every
/// parent storage live from the first pack phase on, the source shards the
/// pack stages still read included. The task outputs are left open-ended for
/// the gather.
///
/// A hidden size that is not a multiple of 16 ends in a partial panel; the
/// span a head copies is clipped to the shard's columns there.
///
/// Errors: `Graph` "row-sharded FlashAttention composition requires matching
/// non-empty Q/K/V shards", "row-sharded query layout does not match the
/// attention configuration", "row-sharded K/V layouts do not match the
/// attention configuration"; those of the pack stages, source lifetimes,
/// planning, balancing, relocation and appending. The parent may keep the
/// changes made before an error.
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key, std::span<const rowwise::RowShardPlacement> value,
    FlashAttentionConfig config, std::span<const MemoryArena> arenas);

/// The same with `standalone`, the result of `plan_flash_attention(config)`
/// when the caller already holds it (the instances of a repeated layer share
/// one); null plans it here. A retry with fewer query blocks plans anew.
[[nodiscard]] Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key, std::span<const rowwise::RowShardPlacement> value,
    FlashAttentionConfig config, std::span<const MemoryArena> arenas, const FlashAttentionPlan* standalone);

/// Appends one pack stage: per destination block and per source shard that
/// holds some of its rows, a `HomeAlias` of the head's panel span for the two
/// phases of its pass, a transfer into the destination tile's exchange window
/// when the shard lies elsewhere, and a pack command. A pass holds what fits
/// each destination's 0x8000-byte window; local pieces sit in the first pass.
///
/// Errors: `Graph` "attention query row index overflow", "attention key row
/// index overflow", "attention packed row coverage overflow", "attention rows
/// {}..{} have only {} source rows", "attention pack block-local row offset
/// exceeds 10-bit ABI", "attention source shard is {} bytes, larger than one
/// exchange transfer", "attention tensor ID overflow"; `Memory` "attention
/// source address overflow", "attention staging address overflow". Nothing
/// is appended on an error.
[[nodiscard]] Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                                       std::span<const rowwise::RowShardPlacement> shards,
                                                       const FlashAttentionPlan& plan, AttentionPackKind kind);

/// Ends the home storage of every source tensor at the end phase of the last
/// list that names it.
///
/// Errors: `Graph` "attention source tensor {} has no home allocation",
/// "attention source tensor {} is not live for its pack phase"; tensors
/// handled before the failure keep their new ends.
[[nodiscard]] Result<void> end_attention_source_lifetimes(Schedule& schedule,
                                                          std::span<const AttentionSourceEnd> sources);

/// Adds `base` to every tensor number of the plan: placements, allocations
/// (and alias sources), transfers and commands (copied before they change).
///
/// Errors: `Graph` "attention tensor ID overflow"; the plan is unchanged then.
[[nodiscard]] Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

}  // namespace zarn::attention
