// Per-column bias blocks, staged to every tile of their column and added in place.
#include "zarn/gemm/bias_add.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "zarn/exchange/constants.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/schedule/kernel_names.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

// Bias blocks start on 8-byte boundaries, and validate also requires the data base to be
// 8-aligned.
constexpr std::uint32_t kBiasAlignment = 8;
// Each staged bias copy advances its tile's cursor to the next 32-byte boundary.
constexpr std::uint32_t kStagingAlignment = 32;
constexpr std::uint32_t kColumnPanel = 16;
// A bias block holds one f16 per output column, so 32 columns need 64 bytes.
constexpr std::uint32_t kF16Bytes = 2;

/// The span from the lowest arena base to the highest arena limit.
struct DataBounds {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
};

// With no arenas the bounds are {0, 0}, which validate rejects because base is not below limit.
DataBounds data_bounds(std::span<const MemoryArena> arenas) {
  if (arenas.empty()) return {};
  return {std::min_element(arenas.begin(), arenas.end(), [](auto& a, auto& b) { return a.base < b.base; })->base,
          std::max_element(arenas.begin(), arenas.end(), [](auto& a, auto& b) { return a.limit < b.limit; })->limit};
}

Result<void> validate(const Schedule& schedule, std::span<const BlockPlacement> output, DataBounds data) {
  const bool bad_blocks = std::any_of(output.begin(), output.end(), [](const BlockPlacement& b) {
    // Zero-width blocks fail too, since the add kernel works in whole 16-column panels.
    return b.columns == 0 || b.columns % kColumnPanel != 0;
  });
  if (output.empty() || data.base % kBiasAlignment != 0 || data.base >= data.limit || bad_blocks) {
    return configuration_error("C16 bias add requires 16-column-aligned output blocks and aligned SRAM");
  }
  for (const BlockPlacement& b : output) {
    // The tile check comes before any per-tile indexing in place_biases and append_bias_phases.
    if (b.tile >= schedule.tile_count) {
      return configuration_error(
          fmt::format("C16 output block on tile {} lies outside the {}-tile schedule", b.tile, schedule.tile_count));
    }
  }
  return {};
}

/// One bias block per column block, on the tile of the column's first output
/// block, placed around everything already resident there.
Result<std::vector<BlockPlacement>> place_biases(Schedule& schedule, std::span<const BlockPlacement> output,
                                                 std::span<const MemoryArena> arenas, DataBounds data) {
  std::size_t next_tensor = schedule.allocations.next_tensor_id();
  // Intervals span every phase up to kLiveForever, so a bias avoids anything resident on its tile
  // at any time, as the bias itself stays live forever.
  auto occupied =
      schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, 0, kLiveForever, data.base, data.limit)
          .to_lists();
  std::uint16_t last_column = 0;
  for (const BlockPlacement& b : output) last_column = std::max(last_column, b.block_column);
  std::vector<BlockPlacement> biases;
  biases.reserve(std::size_t{last_column} + 1);
  // Column blocks must be numbered 0 through the largest seen with none missing; the first output
  // block in input order for each column sets the bias's tile, width and start.
  for (std::size_t q = 0; q <= last_column; ++q) {
    const auto owner =
        std::find_if(output.begin(), output.end(), [&](const BlockPlacement& b) { return b.block_column == q; });
    if (owner == output.end()) return configuration_error("C16 output has a missing column block");
    const std::uint32_t bytes = std::uint32_t{owner->columns} * kF16Bytes;
    ZARN_ASSIGN_OR_RETURN(const std::uint32_t address,
                          allocate_from_occupied_arenas(occupied[owner->tile], bytes, arenas, kBiasAlignment));
    // Identifiers are handed out only until the counter reaches kLiveForever; reaching it ends
    // placement with an error.
    if (next_tensor == kLiveForever) return memory_error("C16 bias tensor identifier overflow");
    const TensorId tensor(next_tensor++);
    biases.push_back(BlockPlacement{tensor, owner->tile, address, owner->block_row, owner->block_column, 0, 1,
                                    owner->column_start, owner->columns});
    schedule.allocations.push(Allocation{tensor, owner->tile, address, bytes, 0, kLiveForever, AllocationKind::home()});
  }
  return biases;
}

/// The add of one bias to one output block, its key shared per block shape.
KernelCommandRef bias_command(const BlockPlacement& block, const BlockPlacement& bias,
                              std::map<std::pair<std::uint16_t, std::uint16_t>, SpecializationRef>& keys) {
  // One specialization is built per (rows, columns) shape and reused by every block of that shape.
  SpecializationRef& shaped = keys[{block.rows, block.columns}];
  if (!shaped) {
    shaped = std::make_shared<const SpecializationKey>(SpecializationKey{"add_bias_f16_c16",
                                                                         {block.rows, block.columns},
                                                                         kPlannerWorkerCount,
                                                                         "blocked-bias",
                                                                         kBiasAlignment,
                                                                         KernelAbi::generic()});
  }
  // rows / 6 fits the low 16 bits; the 16-column panel count the high ones.
  const std::uint32_t rows = block.rows;
  // For 20 rows and 48 columns: 20 / 6 = 3 and 48 / 16 = 3 give 3 + 3 * 65536 = 196611, and the
  // third argument is 20 % 6 = 2.
  const std::uint32_t packed = rows / 6 + (std::uint32_t{block.columns} / kColumnPanel) * 65536U;
  return std::make_shared<const KernelCommand>(KernelCommand{block.tile,
                                                             block.tensor,
                                                             {block.tensor, bias.tensor},
                                                             {rows, packed, rows % 6},
                                                             shaped,
                                                             {{"label", "blocked bias add"},
                                                              {"row_start", std::to_string(block.row_start)},
                                                              {"column_start", std::to_string(block.column_start)}}});
}

/// Appends the staging exchange and the add phase. Each bias crosses to a
/// tile once: further blocks of its column on that tile read the same staged
/// copy (a second send of one tensor to one tile in a phase would be rejected
/// by the exchange). Nothing is appended on failure.
Result<void> append_bias_phases(Schedule& schedule, std::span<const BlockPlacement> output,
                                const std::vector<BlockPlacement>& biases, std::size_t compute_phase) {
  // Each tile's staging cursor starts at the exchange window base and only grows, so staged copies
  // on one tile never overlap.
  std::vector<std::uint32_t> staging_cursor(schedule.tile_count, EXCHANGE_WINDOW_BASE);
  std::set<std::pair<std::size_t, std::uint16_t>> staged;
  ExchangePhase exchange;
  ComputePhase compute{OpId(compute_phase), {}};
  compute.commands.reserve(output.size());
  std::map<std::pair<std::uint16_t, std::uint16_t>, SpecializationRef> keys;
  for (const BlockPlacement& block : output) {
    const BlockPlacement& bias = biases[block.block_column];
    const std::uint32_t bytes = std::uint32_t{bias.columns} * kF16Bytes;
    // A bias on the block's own tile is read in place; the (column, tile) set ensures a later
    // block of the same column on that tile reuses the first copy.
    if (bias.tile != block.tile && !staged.contains({block.block_column, block.tile})) {
      std::uint32_t& cursor = staging_cursor[block.tile];
      const std::uint32_t staging = cursor;
      // With the cursor 32-aligned, a 40-byte bias moves it by 64; an overflowing sum or alignment
      // yields an empty value and an error.
      const auto end = checked::add(cursor, bytes);
      const auto aligned = end ? align_u32(*end, kStagingAlignment) : std::nullopt;
      if (!aligned) return memory_error("C16 bias staging address overflow");
      cursor = *aligned;
      // The test follows the advance, so a copy whose padded end passes the window end fails.
      if (cursor > kExchangeWindowEnd) {
        return memory_error(fmt::format("C16 bias staging exhausts tile {} exchange window", block.tile));
      }
      staged.emplace(std::size_t{block.block_column}, block.tile);
      // The copy lands at the cursor value from before the advance, which is where the add reads
      // it.
      exchange.transfers.push_back(Transfer{bias.tile, block.tile, bias.tensor, bytes, staging});
    }
    compute.commands.push_back(bias_command(block, bias, keys));
  }
  // The exchange is appended even when it holds no transfers, and before the compute phase so
  // staged copies arrive before the adds run.
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  return {};
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule, std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base, std::uint32_t data_limit) {
  // A single low arena covering the given bounds, so both entry points share one path.
  const MemoryArena arena = MemoryArena::low(data_base, data_limit);
  return append_bias_f16_c16_in_arenas(schedule, output, std::span<const MemoryArena>(&arena, 1));
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  std::span<const BlockPlacement> output,
                                                                  std::span<const MemoryArena> arenas) {
  const DataBounds data = data_bounds(arenas);
  ZARN_TRY(validate(schedule, output, data));
  // The exchange phase will take index size(), so the compute phase appended after it gets size()
  // + 1.
  const std::size_t compute_phase = schedule.phases.size() + 1;
  ZARN_ASSIGN_OR_RETURN(std::vector<BlockPlacement> biases, place_biases(schedule, output, arenas, data));
  ZARN_TRY(append_bias_phases(schedule, output, biases, compute_phase));
  return biases;
}

}  // namespace zarn
