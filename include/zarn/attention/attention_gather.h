// Gathering the per-task outputs of a composed attention back into row shards
// of the full hidden width, all heads of a query block side by side.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zarn/attention/flash_attention.h"
#include "zarn/memory/allocation.h"
#include "zarn/rowwise/row_shards.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::attention {

/// `append_flash_attention_to_a16_row_shards_in_arenas` with the one arena
/// `Low` `data_base` .. `data_limit`.
[[nodiscard]] Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit);

/// One output shard per (batch, query block), in that order, on distinct
/// tiles: rows are flattened over the batch (row b × L + r), columns are all
/// heads × the head dimension in the A16 panel layout. A shard prefers a tile
/// that already runs one of its heads, then the least-filled tile, then the
/// lowest. Gather passes each move as many heads as fit the exchange window;
/// the shards are live from the first gather compute phase and never end, the
/// per-task outputs end after the last pass.
///
/// Errors: `Graph` "attention output gather requires tasks and an aligned
/// SRAM arena", "attention hidden size overflow", "attention output row index
/// overflow", "attention output has incomplete head coverage", "one attention
/// head row shard is {} bytes, larger than the exchange window"; `Memory` "no
/// distinct tile can hold a {}-byte attention output shard"; those of ending
/// the outputs. The schedule keeps what was added before an error.
[[nodiscard]] Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas);

}  // namespace zarn::attention
