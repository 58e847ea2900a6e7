// Row reblocking: output shard placement, source pieces, staged passes and
// the merged copy commands they run.
#include "zarn/rowwise/row_reblock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "zarn/exchange/constants.h"
#include "zarn/gemm/appended_gemm.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::rowwise {

namespace {

/// The largest fragment one transfer can carry into one exchange window.
constexpr std::uint32_t kMaxFragmentBytes = std::min(EXCHANGE_WINDOW_BYTES, exchange::kMaxTransferBytes);
// One row of a 16-column FP16 panel is 16 * 2 = 32 bytes; this also serves as the alignment for
// staged fragments.
constexpr std::uint32_t kRowBytes = 32;
constexpr std::uint16_t kPanelColumns = 16;

// The part of one source that falls inside one output shard: copy_rows rows taken from
// source_row_offset within the source and written at destination_row_offset within the shard.
struct Piece {
  // Index into the sources span.
  std::size_t source = 0;
  std::uint16_t source_row_offset = 0;
  std::uint16_t destination_row_offset = 0;
  std::uint16_t copy_rows = 0;
  std::uint16_t start = 0;  ///< first matrix row, for ordering
};

struct OutputShard {
  RowShardPlacement placement;
  std::vector<Piece> pieces;
  // Index of the next piece to emit. Pieces go out in order across successive exchange passes, and
  // the shard is done once the cursor reaches the end.
  std::size_t cursor = 0;
};

// The base must be 8-byte aligned and the arena non-empty.
bool arena_is_aligned(const MemoryArena& a) { return a.base % 8 == 0 && a.base < a.limit; }

// The flag only ever gets set, never cleared, so a caller can sum several fields and test for
// overflow once. On overflow the sum returns 0.
std::uint16_t sum16(std::uint16_t a, std::uint16_t b, bool& overflow) {
  const auto s = checked::add<std::uint16_t>(a, b);
  if (!s) overflow = true;
  return s.value_or(0);
}

/// Every (row, panel) cell of the shard must come from exactly one source,
/// and no source may reach past the matrix: a count of bytes alone would let
/// an overlap hide a gap.
Result<void> check_exact_cover(const OutputShard& shard, std::span<const ReblockSource> sources,
                               std::uint16_t columns) {
  const RowShardPlacement& p = shard.placement;
  const auto incomplete = [&] {
    return graph_error(fmt::format("C16 row shard {}..{} has incomplete source coverage", p.row_start,
                                   static_cast<std::size_t>(p.row_start) + p.rows));
  };
  const std::size_t panels = columns / kPanelColumns;
  // One counter per (row, panel) cell. For example, an 8-row shard with 64 columns has 4 panels
  // and so 32 cells.
  std::vector<std::uint8_t> covered(static_cast<std::size_t>(p.rows) * panels, 0);
  for (const Piece& piece : shard.pieces) {
    const ReblockSource& s = sources[piece.source];
    // A source off the panel grid, or one reaching past the matrix columns, cannot map onto whole
    // cells.
    if (s.column_start % kPanelColumns != 0 || s.columns % kPanelColumns != 0 ||
        static_cast<std::size_t>(s.column_start) + s.columns > columns) {
      return incomplete();
    }
    for (std::size_t r = piece.destination_row_offset; r < piece.destination_row_offset + piece.copy_rows; ++r) {
      for (std::size_t k = s.column_start / kPanelColumns; k < (s.column_start + s.columns) / kPanelColumns; ++k) {
        // The post-increment finds a cell that an earlier piece already covered, which means two
        // sources overlap.
        if (covered[r * panels + k]++ != 0) return incomplete();
      }
    }
  }
  // Any cell still at zero is a gap.
  if (std::find(covered.begin(), covered.end(), 0) != covered.end()) return incomplete();
  return {};
}

// The cache key is the plan's four dimensions plus a layout flag. The flag is popped before the
// specialization is built, so the key's shape holds only the dimensions, and the layout picks the
// kernel name instead.
SpecializationRef reblock_key(ReblockSourceLayout layout, const ReblockCommandPlan& plan,
                              std::map<std::vector<std::size_t>, SpecializationRef>& cache) {
  const bool c16 = layout == ReblockSourceLayout::C16;
  std::vector<std::size_t> shape{plan.source_rows, plan.destination_rows, plan.copy_rows, plan.columns, c16 ? 1U : 0U};
  SpecializationRef& ref = cache[shape];
  if (!ref) {
    shape.pop_back();
    ref = std::make_shared<const SpecializationKey>(
        SpecializationKey{c16 ? "reblock_f16_c16_to_a16" : "reblock_f16_a16_to_a16", std::move(shape), 6,
                          c16 ? "C16 to A16 row reblocking" : "A16 row-shard transition", 8, KernelAbi::generic()});
  }
  return ref;
}

}  // namespace

// Merges next into this plan when both are staged, target the same tile and destination, and copy
// a whole source of equal rows and layout into a whole destination. Next's staging, output and
// columns must also start exactly where this plan's end. On success this plan widens to cover
// both. On failure it is left as it was, because the fields are assigned only after all three sums
// succeed.
bool ReblockCommandPlan::try_append(const ReblockCommandPlan& next) {
  if (!staging_address || !next.staging_address || tile != next.tile || destination_tensor != next.destination_tensor) {
    return false;
  }
  const auto full = [](const ReblockCommandPlan& p) {
    return p.source_rows == p.destination_rows && p.destination_row_start == 0 && p.copy_rows == p.source_rows;
  };
  if (!full(*this) || !full(next) || source_rows != next.source_rows || layout != next.layout) return false;
  // With 16 columns and 8 source rows, the staged copy spans 16 * 8 * 2 = 256 bytes, so next must
  // be staged at exactly staging_address + 256.
  const std::uint64_t staged_end = std::uint64_t{*staging_address} + std::uint64_t{columns} * source_rows * 2;
  const std::uint64_t output_end = std::uint64_t{output_address} + std::uint64_t{columns} * destination_rows * 2;
  if (staged_end != *next.staging_address || output_end != next.output_address ||
      std::uint32_t{column_start} + columns != next.column_start) {
    return false;
  }
  bool overflow = false;
  const std::uint16_t panels = sum16(panel_count, next.panel_count, overflow);
  const std::uint16_t cols = sum16(columns, next.columns, overflow);
  const std::uint16_t frags = sum16(fragments, next.fragments, overflow);
  if (overflow) return false;
  panel_count = panels;
  columns = cols;
  fragments = frags;
  return true;
}

// Output row shards are sized and placed on the least-loaded tiles that fit. Each is cut into
// pieces from the sources and checked for exact cover. Passes are then emitted, each an exchange
// phase followed by a compute phase, until every piece is copied. When requested is given, shard i
// must match it and may only go on its tile.
Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> sources, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas,
    std::optional<std::span<const RowShardPlacement>> requested) {
  if (sources.empty() || row_block_dimension == 0 || arenas.empty()) {
    return graph_error("C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM");
  }
  std::size_t rows = 0;
  // The matrix height is the furthest source end. For example, sources over rows 0..40 and 40..70
  // give 70 rows, and a row block size of 32 gives 3 shards.
  for (const ReblockSource& s : sources) rows = std::max(rows, static_cast<std::size_t>(s.row_start) + s.rows);
  const std::size_t count = (rows + row_block_dimension - 1) / row_block_dimension;
  if (requested && requested->size() != count) {
    return graph_error("requested A16 row-shard layout has the wrong shard count");
  }
  // Staged fragments have no allocation: storage an arena put in the window
  // would be overwritten unseen.
  std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t high = 0;
  // low and high bound the union of the arenas and limit the occupancy query below to that span.
  for (const MemoryArena& a : arenas) {
    if (overlaps_exchange_window(a.base, a.limit)) {
      return memory_error(fmt::format("row reblocking arena 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x}",
                                      a.base, a.limit, EXCHANGE_WINDOW_BASE, exchange::kExchangeWindowEnd));
    }
    low = std::min(low, a.base);
    high = std::max(high, a.limit);
  }

  const std::size_t parent_phases = schedule.phases.size();
  const std::size_t first_compute = parent_phases + 1;
  // Output homes live from the first compute phase onward, so occupancy is taken from there.
  // Window occupancy is taken from this call's first exchange phase, when staging begins.
  std::vector<OccupiedIntervals> occupied =
      schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, first_compute, kLiveForever, low, high)
          .to_lists();
  const TileOccupancy window_storage = schedule.allocations.occupied_intervals_by_tile(
      schedule.tile_count, parent_phases, kLiveForever, EXCHANGE_WINDOW_BASE, exchange::kExchangeWindowEnd);
  std::size_t next_tensor = schedule.allocations.next_tensor_id();
  std::vector<Allocation> created;

  // Rows are spread as evenly as possible, with the first extra shards taking one more. For
  // example, 70 rows over 3 shards give 24, 23 and 23.
  const std::size_t base = rows / count;
  const std::size_t extra = rows % count;
  // Each tile receives at most one output shard.
  std::vector<bool> used(schedule.tile_count, false);
  // A trial placement on a tile depends only on its occupied list and the
  // shard's size, and a tile's list changes only when it takes a shard, after
  // which it is never tried again: each (size, tile) is tried once, not once
  // per shard. Shards have at most two sizes.
  struct Trial {
    bool tried = false;
    bool fits = false;
    std::uint64_t load = 0;
    std::uint32_t address = 0;
  };
  std::vector<std::pair<std::uint32_t, std::vector<Trial>>> trials_by_size;
  // Allocates on a copy of the tile's occupied list, left in trial. The load is the number of
  // occupied bytes inside the arenas after the allocation, the new shard included.
  const auto try_tile = [&](std::uint16_t t, std::uint32_t bytes, OccupiedIntervals& trial) {
    trial = occupied[t];
    const auto address = allocate_from_occupied_arenas(trial, bytes, arenas, 8);
    Trial result{true, false, 0, 0};
    if (!address) return result;
    result.fits = true;
    result.address = *address;
    for (const OccupiedInterval& range : trial) {
      for (const MemoryArena& a : arenas) {
        const std::uint32_t b = std::max(range.first, a.base);
        const std::uint32_t e = std::min(range.second, a.limit);
        if (b < e) result.load += e - b;
      }
    }
    return result;
  };
  OccupiedIntervals scratch;
  std::vector<OutputShard> shards(count);
  std::size_t r0 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t shard_rows = base + (i < extra ? 1 : 0);
    const std::size_t r1 = r0 + shard_rows;
    const auto bytes = checked::mul<std::uint32_t>(static_cast<std::uint32_t>(shard_rows), std::uint32_t{columns} * 2);
    // A zero-byte shard, from zero columns, or a size past 32 bits has no valid placement.
    if (!bytes || *bytes == 0) {
      return memory_error(
          fmt::format("no requested tile can hold a {}-byte A16 row shard for rows {}..{}", bytes.value_or(0), r0, r1));
    }
    std::optional<std::uint16_t> only;
    if (requested) {
      const RowShardPlacement& want = (*requested)[i];
      if (want.row_start != r0 || want.rows != shard_rows || want.columns != columns) {
        return graph_error("requested A16 row-shard layout does not match the reblocked rows");
      }
      only = want.tile;
    }
    auto sized = std::find_if(trials_by_size.begin(), trials_by_size.end(),
                              [&](const auto& entry) { return entry.first == *bytes; });
    if (sized == trials_by_size.end()) {
      trials_by_size.emplace_back(*bytes, std::vector<Trial>(schedule.tile_count));
      sized = std::prev(trials_by_size.end());
    }
    std::vector<Trial>& trials = sized->second;
    // (load, tile, address) of the least loaded tile, the lowest on a tie.
    std::optional<std::tuple<std::uint64_t, std::uint16_t, std::uint32_t>> best;
    for (std::uint16_t t = 0; t < schedule.tile_count; ++t) {
      if (used[t] || (only && *only != t)) continue;
      if (!trials[t].tried) trials[t] = try_tile(t, *bytes, scratch);
      const Trial& trial = trials[t];
      if (!trial.fits) continue;
      // The strict comparison keeps the earlier tile on equal load, and tiles are scanned upward,
      // so the lowest such tile wins.
      if (!best || trial.load < std::get<0>(*best)) best.emplace(trial.load, t, trial.address);
    }
    if (!best) {
      return memory_error(
          fmt::format("no requested tile can hold a {}-byte A16 row shard for rows {}..{}", *bytes, r0, r1));
    }
    const std::uint16_t tile = std::get<1>(*best);
    used[tile] = true;
    (void)try_tile(tile, *bytes, scratch);
    occupied[tile] = std::move(scratch);
    const TensorId tensor(next_tensor++);
    created.push_back(
        Allocation{tensor, tile, std::get<2>(*best), *bytes, first_compute, kLiveForever, AllocationKind::home()});
    OutputShard& shard = shards[i];
    shard.placement = RowShardPlacement{tile,
                                        static_cast<std::uint16_t>(r0),
                                        static_cast<std::uint16_t>(shard_rows),
                                        columns,
                                        tensor,
                                        std::get<2>(*best)};
    for (std::size_t s = 0; s < sources.size(); ++s) {
      const ReblockSource& src = sources[s];
      // The intersection of the shard's and the source's row ranges. For example, a shard over
      // rows 24..48 and a source over 40..70 give a piece with source offset 0, destination offset
      // 16 and 8 rows.
      const std::size_t start = std::max<std::size_t>(r0, src.row_start);
      const std::size_t end = std::min<std::size_t>(r1, static_cast<std::size_t>(src.row_start) + src.rows);
      if (start >= end) continue;
      shard.pieces.push_back(Piece{s, static_cast<std::uint16_t>(start - src.row_start),
                                   static_cast<std::uint16_t>(start - r0), static_cast<std::uint16_t>(end - start),
                                   static_cast<std::uint16_t>(start)});
    }
    // Ordering by column and then row puts pieces that are adjacent in columns next to each other,
    // which try_append needs in order to merge them. The stable sort keeps source order on ties.
    std::stable_sort(shard.pieces.begin(), shard.pieces.end(), [&](const Piece& a, const Piece& b) {
      return std::pair(sources[a.source].column_start, a.start) < std::pair(sources[b.source].column_start, b.start);
    });
    ZARN_TRY(check_exact_cover(shard, sources, columns));
    r0 = r1;
  }

  std::vector<Phase> phases;
  std::map<std::vector<std::size_t>, SpecializationRef> keys;
  const auto pending = [&] {
    return std::any_of(shards.begin(), shards.end(), [](const OutputShard& s) { return s.cursor < s.pieces.size(); });
  };
  // In each pass every shard restarts its staging at the window base and emits pieces in order
  // until a remote fragment no longer fits. What remains waits for the next pass.
  while (pending()) {
    // x is this pass's exchange phase and x + 1 its compute phase. Fragment and output aliases
    // live from x up to x + 2.
    const std::size_t x = parent_phases + phases.size();
    std::vector<Transfer> transfers;
    std::vector<ReblockCommandPlan> plans;
    for (OutputShard& shard : shards) {
      const RowShardPlacement& out = shard.placement;
      std::uint32_t cursor = EXCHANGE_WINDOW_BASE;
      while (shard.cursor < shard.pieces.size()) {
        const Piece& piece = shard.pieces[shard.cursor];
        const ReblockSource& src = sources[piece.source];
        if (src.columns == 0 || src.columns % kPanelColumns != 0) {
          return graph_error("C16 reblocking requires source blocks divisible into 16-column panels");
        }
        const auto panels = static_cast<std::uint16_t>(src.columns / kPanelColumns);
        // The fragment spans from the piece's first row in the first panel to its last row in the
        // last panel. For example, 4 panels of a 32-row source with 8 copied rows give 3 * 32 * 32
        // + 8 * 32 = 3328 bytes.
        const std::uint64_t fragment_bytes =
            std::uint64_t{panels - 1U} * src.rows * kRowBytes + std::uint64_t{piece.copy_rows} * kRowBytes;
        const bool remote = src.tile != out.tile;
        if (remote) {
          // A fragment larger than one transfer or window can never be staged, so it fails here
          // instead of waiting for a later pass.
          if (fragment_bytes > kMaxFragmentBytes) {
            return memory_error(fmt::format("row-shard fragment requires {} exchange bytes", fragment_bytes));
          }
          // The piece stays at the cursor and is retried from the window base in the next pass.
          if (cursor + fragment_bytes > exchange::kExchangeWindowEnd) break;
        }
        const auto bytes = static_cast<std::uint32_t>(fragment_bytes);
        const TensorId fragment(next_tensor++);
        const auto source_address =
            checked::add<std::uint32_t>(src.address, std::uint32_t{piece.source_row_offset} * kRowBytes);
        if (!source_address) return memory_error("row reblocking address overflow");
        // The fragment is an alias into the source tensor at the piece's first row, live through
        // this pass's exchange and compute phases.
        created.push_back(
            Allocation{fragment, src.tile, *source_address, bytes, x, x + 2, AllocationKind::home_alias(src.tensor)});
        std::optional<std::uint32_t> staging;
        if (remote) {
          // Staging has no allocation of its own, so it must not meet any storage already live in
          // the destination tile's window.
          for (const OccupiedInterval& live : window_storage[out.tile]) {
            if (live.first < cursor + bytes && cursor < live.second) {
              return memory_error(fmt::format("row reblocking staging at 0x{:x}..0x{:x} on tile {} meets live storage",
                                              cursor, cursor + bytes, out.tile));
            }
          }
          staging = cursor;
          transfers.push_back(Transfer{src.tile, out.tile, fragment, bytes, cursor});
          // The next fragment starts on a 32-byte boundary. If aligning overflows, the cursor
          // saturates at the window end, so any further remote fragment in this pass breaks out.
          cursor = align_u32(cursor + bytes, kRowBytes).value_or(exchange::kExchangeWindowEnd);
        }
        // An A16 shard stores each 16-column panel as rows * 32 bytes, so column c starts at rows
        // * c * 2 bytes. For example, 24 rows and column 32 give an offset of 1536.
        const auto output_address =
            checked::add<std::uint32_t>(out.address, std::uint32_t{out.rows} * src.column_start * 2);
        if (!output_address) return memory_error("row reblocking address overflow");
        ReblockCommandPlan plan{.tile = out.tile,
                                .destination_tensor = out.tensor,
                                .output_address = *output_address,
                                .input = fragment,
                                .staging_address = staging,
                                .source_rows = src.rows,
                                .destination_rows = out.rows,
                                .destination_row_start = piece.destination_row_offset,
                                .copy_rows = piece.copy_rows,
                                .panel_count = panels,
                                .row_start = static_cast<std::uint16_t>(src.row_start + piece.source_row_offset),
                                .column_start = src.column_start,
                                .columns = src.columns,
                                .layout = src.layout,
                                .fragments = 1};
        // Merging is tried only with the previous plan, so only consecutive pieces of one shard
        // combine.
        if (plans.empty() || !plans.back().try_append(plan)) plans.push_back(plan);
        ++shard.cursor;
      }
    }
    std::vector<KernelCommandRef> commands;
    commands.reserve(plans.size());
    for (const ReblockCommandPlan& plan : plans) {
      const TensorId output(next_tensor++);
      // The output alias covers only this plan's columns of the destination, for the compute
      // phase.
      created.push_back(Allocation{output, plan.tile, plan.output_address,
                                   std::uint32_t{plan.columns} * plan.destination_rows * 2, x + 1, x + 2,
                                   AllocationKind::home_alias(plan.destination_tensor)});
      TensorId input = plan.input;
      // A merged plan reads a single staging allocation spanning all its fragments. A
      // single-fragment plan reads the fragment tensor directly.
      if (plan.fragments >= 2) {
        input = TensorId(next_tensor++);
        created.push_back(Allocation{input, plan.tile, *plan.staging_address,
                                     std::uint32_t{plan.columns} * plan.source_rows * 2, x, x + 2,
                                     AllocationKind::exchange_staging(x)});
      }
      ZARN_ASSIGN_OR_RETURN(const std::uint32_t rows_pair,
                            pack_reblock_row_pair(plan.source_rows, plan.destination_rows));
      ZARN_ASSIGN_OR_RETURN(const std::uint32_t start_pair, pack_reblock_row_pair(0, plan.destination_row_start));
      // The third argument holds copy_rows in its low 16 bits and panel_count above them. For
      // example, 8 rows and 4 panels give 8 + 4 * 65536 = 262152.
      commands.push_back(std::make_shared<const KernelCommand>(
          KernelCommand{plan.tile,
                        output,
                        {input, input},
                        {rows_pair, start_pair, plan.copy_rows + std::uint32_t{plan.panel_count} * 65536U},
                        reblock_key(plan.layout, plan, keys),
                        // In name order, which the labels keep.
                        {{"column_start", std::to_string(plan.column_start)},
                         {"columns", std::to_string(plan.columns)},
                         {"copy_rows", std::to_string(plan.copy_rows)},
                         {"fragments", std::to_string(plan.fragments)},
                         {"label", "reblock GEMM output rows"},
                         {"row_start", std::to_string(plan.row_start)}}}));
    }
    phases.emplace_back(ExchangePhase{std::move(transfers)});
    phases.emplace_back(ComputePhase{OpId(x + 1), std::move(commands)});
  }

  // Allocations and phases reach the schedule only here, after every shard and pass has succeeded.
  schedule.allocations.extend(created);
  for (Phase& p : phases) schedule.phases.push_back(std::move(p));
  std::vector<RowShardPlacement> result;
  result.reserve(shards.size());
  for (const OutputShard& s : shards) result.push_back(s.placement);
  return result;
}

// Each C16 block becomes one source of the same extent. The width must be a multiple of 64
// columns, and every arena must be 8-byte aligned and non-empty.
Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  if (blocks.empty() || columns == 0 || columns % 64 != 0 || row_block_dimension == 0 || arenas.empty() ||
      !std::all_of(arenas.begin(), arenas.end(), arena_is_aligned)) {
    return graph_error("C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM");
  }
  std::vector<ReblockSource> sources;
  sources.reserve(blocks.size());
  for (const BlockPlacement& b : blocks) {
    sources.push_back(ReblockSource{b.tensor, b.tile, b.address, b.row_start, b.rows, b.column_start, b.columns,
                                    ReblockSourceLayout::C16});
  }
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, columns, row_block_dimension, arenas);
}

// With no tile grid, each output shard goes to the least-loaded tile that fits it.
Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> shards, std::uint16_t row_block_dimension,
    std::span<const MemoryArena> arenas) {
  return append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(schedule, shards, row_block_dimension, {}, arenas);
}

// Each A16 shard is cut into column groups of whole panels, each group as wide as one fragment
// allows. When tiles is given, output shard i is pinned to tiles[i].
Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> shards, std::uint16_t row_block_dimension,
    std::span<const std::uint16_t> tiles, std::span<const MemoryArena> arenas) {
  const auto inconsistent = [] {
    return graph_error("A16 row reblocking requires consistent panels, row and tile grids, and aligned SRAM");
  };
  if (shards.empty() || row_block_dimension == 0 || arenas.empty() ||
      !std::all_of(arenas.begin(), arenas.end(), arena_is_aligned)) {
    return inconsistent();
  }
  const std::uint16_t columns = shards[0].columns;
  std::size_t rows = 0;
  for (const RowShardPlacement& s : shards) {
    if (s.rows == 0 || s.columns != columns) return inconsistent();
    rows = std::max(rows, static_cast<std::size_t>(s.row_start) + s.rows);
  }
  if (columns == 0 || columns % kPanelColumns != 0) return inconsistent();
  const std::size_t count = (rows + row_block_dimension - 1) / row_block_dimension;
  if (!tiles.empty() && (tiles.size() != count || std::any_of(tiles.begin(), tiles.end(), [&](std::uint16_t t) {
                           return t >= schedule.tile_count;
                         }))) {
    return graph_error("A16 row reblocking destination tile grid is incompatible");
  }
  std::vector<ReblockSource> sources;
  for (const RowShardPlacement& s : shards) {
    // If one fragment could hold 3 panels of this shard, then 128 columns give groups starting at
    // columns 0, 48 and 96, 48, 48 and 32 columns wide. A group is never narrower than one panel.
    const std::uint32_t panel_bytes = std::uint32_t{s.rows} * kRowBytes;
    const std::uint32_t group =
        std::min<std::uint32_t>(std::max<std::uint32_t>(kMaxFragmentBytes / panel_bytes, 1), columns / kPanelColumns);
    for (std::uint32_t k = 0; k < columns; k += kPanelColumns * group) {
      // This is the same panel-major offset rows * k * 2 that is used for the output address.
      const auto address = checked::add<std::uint32_t>(s.address, std::uint32_t{s.rows} * k * 2);
      if (!address) return memory_error("row reblocking address overflow");
      sources.push_back(
          ReblockSource{s.tensor, s.tile, *address, s.row_start, s.rows, static_cast<std::uint16_t>(k),
                        static_cast<std::uint16_t>(std::min<std::uint32_t>(kPanelColumns * group, columns - k)),
                        ReblockSourceLayout::A16});
    }
  }
  std::vector<RowShardPlacement> layout;
  if (!tiles.empty()) {
    std::uint16_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // This is the same even split as the placement loop, so each requested entry passes its
      // row_start, rows and columns check. Of the rest, only the tile is used.
      const auto n = static_cast<std::uint16_t>(rows / count + (i < rows % count ? 1 : 0));
      layout.push_back(RowShardPlacement{tiles[i], start, n, columns, TensorId(0), 0});
      start = static_cast<std::uint16_t>(start + n);
    }
    return append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, columns, row_block_dimension, arenas,
                                                        std::span<const RowShardPlacement>(layout));
  }
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, columns, row_block_dimension, arenas);
}

}  // namespace zarn::rowwise
