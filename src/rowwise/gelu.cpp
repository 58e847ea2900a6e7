// Blocked GeLU: output placement by load, in-place commands, and the sliced
// copies of moved blocks through the exchange window.
#include "zarn/rowwise/gelu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "zarn/exchange/constants.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::rowwise {

namespace {

// A GeLU block is processed and moved in panels of 16 columns.
constexpr std::uint32_t kPanelColumns = 16;
// Bytes in one row of one panel: 16 FP16 columns at 2 bytes each.
constexpr std::uint32_t kRowBytes = 32;
// Worker count baked into the specialization key and used to split rows among workers in the
// command arguments.
constexpr std::uint32_t kWorkers = 6;

std::uint64_t arena_load(const OccupiedIntervals& ranges, std::span<const MemoryArena> arenas) {
  std::uint64_t load = 0;
  for (const OccupiedInterval& range : ranges) {
    for (const MemoryArena& a : arenas) {
      const std::uint32_t b = std::max(range.first, a.base);
      const std::uint32_t e = std::min(range.second, a.limit);
      if (b < e) load += e - b;
    }
  }
  return load;
}

// Builds GeLU kernel commands and reuses one specialization key for every command with the same
// rows and column count.
class GeluCommands {
 public:
  KernelCommandRef make(const BlockPlacement& block, std::uint16_t tile, TensorId input, TensorId output,
                        std::uint32_t columns, std::uint32_t column_offset) {
    // The key is looked up by (rows, columns). Whole blocks and moved slices of different widths
    // therefore get separate keys.
    SpecializationRef& key = keys_[{block.rows, columns}];
    if (!key) {
      key = std::make_shared<const SpecializationKey>(SpecializationKey{
          "gelu_f16_c16_to_a16", {block.rows, columns}, kWorkers, "blocked-gelu", 8, KernelAbi::generic()});
    }
    // Arguments are the rows, then rows per worker plus the panel count times 65536, then the
    // leftover rows. For example, 20 rows and 64 columns give 3 + 4*65536 = 262147 and a remainder
    // of 2. The column_offset makes a slice's label show its own first column.
    return std::make_shared<const KernelCommand>(
        KernelCommand{tile,
                      output,
                      {input, input},
                      {block.rows, block.rows / kWorkers + (columns / kPanelColumns) * 65536U, block.rows % kWorkers},
                      key,
                      {{"label", "blocked GeLU"},
                       {"row_start", std::to_string(block.row_start)},
                       {"column_start", std::to_string(block.column_start + column_offset)}}});
  }

 private:
  std::map<std::pair<std::size_t, std::size_t>, SpecializationRef> keys_;
};

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit) {
  // The span below points at this local arena, which outlives the call.
  const MemoryArena arena = MemoryArena::low(data_base, data_limit);
  return append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, source, std::span(&arena, 1));
}

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(Schedule& schedule,
                                                                                std::span<const BlockPlacement> source,
                                                                                std::span<const MemoryArena> arenas) {
  // Every arena must start on an 8-byte boundary and be non-empty.
  const bool aligned_arenas = std::all_of(arenas.begin(), arenas.end(),
                                          [](const MemoryArena& a) { return a.base % 8 == 0 && a.base < a.limit; });
  // Each block needs a nonzero whole number of panels. For example, 48 columns passes and 40
  // fails.
  const bool whole_panels = std::all_of(source.begin(), source.end(), [](const BlockPlacement& b) {
    return b.columns != 0 && b.columns % kPanelColumns == 0;
  });
  if (source.empty() || arenas.empty() || !aligned_arenas || !whole_panels) {
    return graph_error("blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM");
  }
  // Moved slices are staged in the window without allocations: storage an
  // arena put there would be overwritten unseen.
  std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t high = 0;
  // Each arena is rejected if it overlaps the window. The loop also records the lowest base and
  // highest limit, so occupancy can be read once over that whole span.
  for (const MemoryArena& a : arenas) {
    if (overlaps_exchange_window(a.base, a.limit)) {
      return memory_error(fmt::format("blocked GeLU arena 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x}",
                                      a.base, a.limit, EXCHANGE_WINDOW_BASE, exchange::kExchangeWindowEnd));
    }
    low = std::min(low, a.base);
    high = std::max(high, a.limit);
  }
  // x is the index of the first phase this call appends, and the outputs are placed from there on.
  const std::size_t x = schedule.phases.size();
  // Occupancy covers everything live from x onward within low..high, which is what the outputs
  // must avoid.
  std::vector<OccupiedIntervals> occupied =
      schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, x, kLiveForever, low, high).to_lists();
  // A tile may receive at most one moved output.
  std::vector<bool> taken(schedule.tile_count, false);
  // Tensor ids continue from the store's next id. They are only registered by extend at the end.
  std::size_t next_tensor = schedule.allocations.next_tensor_id();

  std::vector<BlockPlacement> outputs;
  outputs.reserve(source.size());
  bool moved = false;
  for (const BlockPlacement& block : source) {
    // Output size is rows × columns × 2. For example, 32 rows by 64 columns gives 4096 bytes.
    const auto bytes = checked::mul<std::uint32_t>(std::uint32_t{block.rows} * block.columns, 2);
    const auto cannot_place = [&] {
      return memory_error(fmt::format(
          "cannot place {}-byte blocked GeLU output for rows {}..{} and columns {}..{} on its source tile {} or a "
          "distinct remote tile at phase {}",
          std::uint32_t{block.rows} * block.columns * 2, block.row_start, block.row_start + block.rows,
          block.column_start, block.column_start + block.columns, block.tile, x));
    };
    // A size overflow, a zero size, or a source tile outside the schedule fails.
    if (!bytes || *bytes == 0 || block.tile >= schedule.tile_count) return cannot_place();
    BlockPlacement out = block;
    // The source tile is tried first. If the output fits there it keeps the source tile and no
    // data moves.
    if (auto here = allocate_from_occupied_arenas(occupied[block.tile], *bytes, arenas, 8)) {
      out.address = *here;
    } else {
      // Holds the best remote choice: the load after placement, the tile, the address, and that
      // tile's occupancy including the new output.
      std::optional<std::tuple<std::uint64_t, std::uint16_t, std::uint32_t, OccupiedIntervals>> best;
      for (std::uint16_t t = 0; t < schedule.tile_count; ++t) {
        if (t == block.tile || taken[t]) continue;
        // The allocation is tried on a copy, so tiles that are not chosen keep their occupancy
        // unchanged.
        OccupiedIntervals trial = occupied[t];
        const auto address = allocate_from_occupied_arenas(trial, *bytes, arenas, 8);
        if (!address) continue;
        const std::uint64_t load = arena_load(trial, arenas);
        // The lowest arena load wins. Because the comparison is strict, ties keep the lower tile
        // index.
        if (!best || load < std::get<0>(*best)) best.emplace(load, t, *address, std::move(trial));
      }
      if (!best) return cannot_place();
      out.tile = std::get<1>(*best);
      out.address = std::get<2>(*best);
      taken[out.tile] = true;
      // The winner's updated occupancy replaces its entry, so later blocks see this output.
      occupied[out.tile] = std::move(std::get<3>(*best));
      // A single moved block switches the whole operation to the exchange path.
      moved = true;
    }
    // Ids are assigned in source order, one per output.
    out.tensor = TensorId(next_tensor++);
    outputs.push_back(out);
  }

  std::vector<Allocation> created;
  created.reserve(outputs.size());
  for (const BlockPlacement& out : outputs) {
    // Outputs live from x when nothing moves, or from x + 1 after the first exchange phase, and
    // then stay live for good.
    created.push_back(Allocation{out.tensor, out.tile, out.address, std::uint32_t{out.rows} * out.columns * 2,
                                 moved ? x + 1 : x, kLiveForever, AllocationKind::home()});
  }
  GeluCommands commands;
  std::vector<Phase> phases;
  // Nothing moved: one compute phase runs each block whole on its own tile.
  if (!moved) {
    std::vector<KernelCommandRef> list;
    for (std::size_t i = 0; i < source.size(); ++i) {
      list.push_back(
          commands.make(source[i], source[i].tile, source[i].tensor, outputs[i].tensor, source[i].columns, 0));
    }
    phases.emplace_back(ComputePhase{OpId(x), std::move(list)});
  } else {
    // Window storage live from x onward on each tile, used below to test each staging address.
    const TileOccupancy window_storage = schedule.allocations.occupied_intervals_by_tile(
        schedule.tile_count, x, kLiveForever, EXCHANGE_WINDOW_BASE, exchange::kExchangeWindowEnd);
    // Per-pass transfer and command lists. Pass 0 always exists and also holds the commands of
    // blocks that stayed on their tile.
    std::vector<std::vector<Transfer>> transfers(1);
    std::vector<std::vector<KernelCommandRef>> pass_commands(1);
    for (std::size_t i = 0; i < source.size(); ++i) {
      const BlockPlacement& src = source[i];
      const BlockPlacement& out = outputs[i];
      // A block that stayed runs whole in pass 0's compute phase, with no transfer.
      if (out.tile == src.tile) {
        pass_commands[0].push_back(commands.make(src, src.tile, src.tensor, out.tensor, src.columns, 0));
        continue;
      }
      const std::uint32_t panel_bytes = std::uint32_t{src.rows} * kRowBytes;
      // The number of whole panels that fit in one transfer. It is zero when even one panel is too
      // large, which is rejected next.
      const std::uint32_t per_transfer = exchange::kMaxTransferBytes / panel_bytes;
      if (per_transfer == 0) {
        return memory_error(fmt::format("one {}-row GeLU panel exceeds the exchange transfer limit", src.rows));
      }
      const std::uint32_t panels = src.columns / kPanelColumns;
      std::uint32_t p = 0;
      std::size_t pass = 0;
      // p, pass and window_use restart for each moved block, so each block's staging begins at the
      // window base in pass 0.
      std::uint32_t window_use = 0;
      while (p < panels) {
        // The number of whole panels the window still has room for in this pass. When none fit,
        // the next pass starts with an empty window.
        const std::uint32_t room = (EXCHANGE_WINDOW_BYTES - window_use) / panel_bytes;
        if (room == 0) {
          ++pass;
          window_use = 0;
          continue;
        }
        if (transfers.size() <= pass) {
          transfers.resize(pass + 1);
          pass_commands.resize(pass + 1);
        }
        // Example: 12 panels, a limit of 4 per transfer and room for 10 give slices of 4, 4 and 2.
        // The window is then full, so the last 2 panels go in pass 1.
        const std::uint32_t n = std::min({panels - p, per_transfer, room});
        const std::uint32_t slice = n * panel_bytes;
        const std::uint32_t offset = p * panel_bytes;
        const auto source_address = checked::add<std::uint32_t>(src.address, offset);
        const auto output_address = checked::add<std::uint32_t>(out.address, offset);
        if (!source_address || !output_address) return memory_error("blocked GeLU address overflow");
        // Pass k uses exchange phase x + 2k, followed by compute phase x + 2k + 1.
        const std::size_t exchange_phase = x + 2 * pass;
        const TensorId in_slice(next_tensor++);
        const TensorId out_slice(next_tensor++);
        // in_slice aliases this slice of the source block on its tile, from the pass's exchange
        // phase until after its compute phase.
        created.push_back(Allocation{in_slice, src.tile, *source_address, slice, exchange_phase, exchange_phase + 2,
                                     AllocationKind::home_alias(src.tensor)});
        // out_slice aliases the matching bytes of the output from the compute phase of this pass.
        created.push_back(Allocation{out_slice, out.tile, *output_address, slice, exchange_phase + 1,
                                     exchange_phase + 2, AllocationKind::home_alias(out.tensor)});
        // Slices of one pass are staged back to back from the window base on the receiving tile.
        const std::uint32_t staging = EXCHANGE_WINDOW_BASE + window_use;
        for (const OccupiedInterval& live : window_storage[out.tile]) {
          if (live.first < staging + slice && staging < live.second) {
            return memory_error(fmt::format("blocked GeLU staging at 0x{:x}..0x{:x} on tile {} meets live storage",
                                            staging, staging + slice, out.tile));
          }
        }
        transfers[pass].push_back(Transfer{src.tile, out.tile, in_slice, slice, staging});
        // The command runs on the receiving tile over n panels. Its label shows the slice's own
        // starting column.
        pass_commands[pass].push_back(
            commands.make(src, out.tile, in_slice, out_slice, n * kPanelColumns, p * kPanelColumns));
        p += n;
        window_use += slice;
      }
    }
    // The passes are emitted as interleaved exchange and compute phases, which matches the phase
    // numbers used for the slice allocations.
    for (std::size_t k = 0; k < transfers.size(); ++k) {
      phases.emplace_back(ExchangePhase{std::move(transfers[k])});
      phases.emplace_back(ComputePhase{OpId(x + 2 * k + 1), std::move(pass_commands[k])});
    }
  }
  // Allocations and phases are appended only after every check has passed, so a failure leaves the
  // schedule unchanged.
  schedule.allocations.extend(created);
  for (Phase& p : phases) schedule.phases.push_back(std::move(p));
  return outputs;
}

}  // namespace zarn::rowwise
