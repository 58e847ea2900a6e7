// Fitting a flash attention plan to a parent schedule: renaming its tiles so
// that every tile's attention buffers land where the parent has room and the
// least pressure, then giving every buffer an address in free SRAM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zarn/attention/flash_attention.h"
#include "zarn/memory/allocation.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::attention {

/// The physical tiles a logical tile's bundle fits on, in order of preference.
/// Logical tiles with equal needs share one list.
using AttentionCandidateList = std::shared_ptr<const std::vector<std::uint16_t>>;

/// What the matching works on: one candidate list per logical tile, and the
/// logical tiles from the largest bundle to the smallest (ties by tile).
struct AttentionTileCandidates {
  std::vector<AttentionCandidateList> candidates;  ///< indexed by logical tile
  std::vector<std::uint16_t> logical_order;
};

/// The candidate lists of every logical tile of `plan` against the parent's
/// storage live from `live_from` on.
///
/// Physical tiles are preferred by (pending bytes, occupied bytes, tile): the
/// bytes of parent storage started after phase 0 and not yet ended inside the
/// arenas' span, then all bytes occupied there. A bundle fits a tile when its
/// score blocks fit the free interleaved region and its other buffers, largest
/// first, the free space of `arenas`; the trial runs once per distinct bundle
/// and tile. Tiles without attention data accept every tile.
///
/// Errors: `Configuration` "attention tile balancing requires matching
/// non-empty tile memory" (tile counts differ or no arena); `Memory` "no
/// physical tile can hold the {}-byte attention bundle for logical tile {}".
[[nodiscard]] Result<AttentionTileCandidates> attention_tile_candidates(const Schedule& parent,
                                                                        const FlashAttentionPlan& plan,
                                                                        std::span<const MemoryArena> arenas,
                                                                        std::size_t live_from);

/// A perfect matching of logical to physical tiles by augmenting paths: the
/// logical tiles from the smallest bundle up each take the first candidate
/// not yet tried in this search, displacing its owner to another of the
/// owner's candidates when it can. The search keeps its own stack and skips,
/// per shared list, the prefix already tried, so a 1472-tile card costs
/// neither 1472 nested calls nor a rescan of every list at every level.
/// Returns the physical tile of each logical tile.
///
/// Errors: `Memory` "attention bundle matching cannot place logical tile {}
/// with {} feasible physical tiles", "attention bundle matching left a
/// physical tile unused"; `Configuration` "attention tile index overflow", and
/// "attention tile candidates are malformed" for a missing list, an entry
/// beyond the card, or an order that is not a permutation of the tiles.
[[nodiscard]] Result<std::vector<std::uint16_t>> match_attention_tiles(const AttentionTileCandidates& candidates);

/// Renames every tile t of the plan to `mapping[t]`: tasks, key blocks,
/// allocations, layouts, transfers, commands (copied before they change) and
/// the peak-SRAM keys. `mapping` must be a permutation of the plan's tiles.
///
/// Errors: `Configuration` "attention tile mapping of {} entries does not
/// permute {} tiles"; the plan is unchanged then.
[[nodiscard]] Result<void> remap_attention_tiles(FlashAttentionPlan& plan, std::span<const std::uint16_t> mapping);

/// Candidates, matching and renaming in one: the plan's tiles are renamed so
/// that every bundle sits on a physical tile that holds it, the largest bundle
/// on the least-pressured tile that can. An identity mapping leaves the plan
/// unchanged, and so does any failure.
///
///   ZARN_TRY(balance_attention_tiles_for_parent(parent, plan, arenas, kLiveForever - 1));
///   ZARN_TRY(relocate_appended_attention(parent, plan, arenas));
[[nodiscard]] Result<void> balance_attention_tiles_for_parent(const Schedule& parent, FlashAttentionPlan& plan,
                                                              std::span<const MemoryArena> arenas,
                                                              std::size_t live_from);

/// Gives every buffer of the plan an address in SRAM that the parent's
/// storage live from its last phase on leaves free: score blocks in the
/// interleaved region only, first fit per task; the other buffers largest
/// first in `arenas`. Writes the placements' and the allocations' addresses
/// and clears the peak-SRAM map, only once everything is placed.
///
/// Errors: `Memory` "attention relocation requires an SRAM arena", "cannot
/// place {}-byte attention score tensor {} on tile {}: {}" (the interleaved
/// region is full), "cannot place {}-byte attention operand tensor {} on tile
/// {}: {}"; `Configuration` "attention plan tile {} is outside the {}-tile
/// parent".
[[nodiscard]] Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                                       std::span<const MemoryArena> arenas);

}  // namespace zarn::attention
