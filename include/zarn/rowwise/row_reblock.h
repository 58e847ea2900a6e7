// Reblocking FP16 matrices spread over tiles (GEMM output blocks in the C16
// layout, or A16 row shards on another row grid) into balanced A16 row shards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/allocation.h"
#include "zarn/rowwise/row_shards.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn::rowwise {

/// The panel layout of a reblocking source; both store 16-column panels one
/// after another, row r of a panel at r × 32 bytes within it.
enum class ReblockSourceLayout : std::uint8_t { A16 = 0, C16 = 1 };

/// One source block: rows `row_start` .. + `rows` and columns `column_start`
/// .. + `columns` of the matrix, held by `tensor` from `address` on `tile`.
struct ReblockSource {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
  ReblockSourceLayout layout = ReblockSourceLayout::A16;

  friend constexpr bool operator==(const ReblockSource&, const ReblockSource&) = default;
};

/// One copy kernel before it becomes a command: `copy_rows` rows of
/// `panel_count` panels of a source `source_rows` high, written from row
/// `destination_row_start` of a shard `destination_rows` high.
struct ReblockCommandPlan {
  std::uint16_t tile = 0;
  TensorId destination_tensor{};
  /// Shard address + shard rows × `column_start` × 2.
  std::uint32_t output_address = 0;
  TensorId input{};
  /// Absent when the source is on the destination tile.
  std::optional<std::uint32_t> staging_address;
  std::uint16_t source_rows = 0;
  std::uint16_t destination_rows = 0;
  std::uint16_t destination_row_start = 0;
  std::uint16_t copy_rows = 0;
  std::uint16_t panel_count = 0;
  std::uint16_t row_start = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
  ReblockSourceLayout layout = ReblockSourceLayout::A16;
  /// Fragments covered: 1 unless merged.
  std::uint16_t fragments = 1;

  /// Merges `next` into this plan when both are full-height staged fragments
  /// of one shard on one tile whose staging and output ranges and columns
  /// follow on directly; otherwise (or when a sum would overflow 16 bits)
  /// changes nothing and returns false.
  bool try_append(const ReblockCommandPlan& next);

  friend bool operator==(const ReblockCommandPlan&, const ReblockCommandPlan&) = default;
};

/// Reblocks `sources` (not empty; every row 0 .. R of `columns` columns
/// covered exactly once) into ⌈R / `row_block_dimension`⌉ balanced A16 row
/// shards placed in `arenas`, one per tile, each on the least loaded tile that
/// holds it (or on the tile of `requested`'s entry). Remote fragments are
/// staged in the destination's exchange window, in as many exchange/compute
/// passes as the window needs. Returns the shards in row order; on error the
/// schedule is unchanged.
///
/// Errors: `Graph` "requested A16 row-shard layout has the wrong shard count";
/// `Graph` "requested A16 row-shard layout does not match the reblocked rows";
/// `Memory` "row reblocking arena 0x{}..0x{} overlaps the exchange window
/// 0x50000..0x58000"; `Memory` "no requested tile can hold a {}-byte A16 row
/// shard for rows {}..{}"; `Graph` "C16 row shard {}..{} has incomplete source
/// coverage" (a row and panel uncovered, covered twice, or a source past
/// `columns`); `Graph` "C16 reblocking requires source blocks divisible into
/// 16-column panels"; `Memory` "row-shard fragment requires {} exchange
/// bytes"; `Memory` "row reblocking staging at 0x{}..0x{} on tile {} meets
/// live storage"; those of `pack_reblock_row_pair`.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> sources, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas,
    std::optional<std::span<const RowShardPlacement>> requested = std::nullopt);

/// GEMM output blocks (C16) to balanced A16 row shards.
///
/// Error (`Graph`): "C16 row reblocking requires 64-column blocks, a row block
/// size, and aligned SRAM"; then those of the general operation.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas);

/// `append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas` with no tiles given.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> shards, std::uint16_t row_block_dimension,
    std::span<const MemoryArena> arenas);

/// A16 row shards onto a balanced row grid, shard i on `tiles[i]` when tiles
/// are given. Shards are cut into column fragments that fit one transfer.
///
/// Errors (`Graph`): "A16 row reblocking requires consistent panels, row and
/// tile grids, and aligned SRAM"; "A16 row reblocking destination tile grid is
/// incompatible"; then those of the general operation.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> shards, std::uint16_t row_block_dimension,
    std::span<const std::uint16_t> tiles, std::span<const MemoryArena> arenas);

}  // namespace zarn::rowwise
