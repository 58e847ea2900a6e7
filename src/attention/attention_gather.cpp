// The attention output gather: row groups, tile choice, passes by head.
#include "zarn/attention/attention_gather.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zarn/exchange/constants.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/support/try.h"

namespace zarn::attention {
namespace {

using rowwise::RowShardPlacement;

// Gathers the per-head FP16 outputs of a flash attention plan into row shards that span the full
// hidden width. Tasks are grouped by (batch, query row start, rows), and each group must hold
// every head exactly once. Each group gets its own tile, chosen from trial placements against that
// tile's occupied intervals, with tiles that already run one of its heads preferred. Heads are
// then moved in passes sized to the exchange window. Each pass appends an exchange phase that
// stages remote head outputs and a compute phase that unpacks each head into its columns of the
// shard. The task outputs' lifetimes are ended last.
constexpr std::uint32_t kAlignment = 8;
// Worker count written into every unpack kernel's specialization key.
constexpr std::uint8_t kWorkerCount = 6;

/// Bytes of the intervals' parts inside the arenas.
std::uint64_t bytes_inside(const OccupiedIntervals& intervals, std::span<const MemoryArena> arenas) {
  // Sums, for each interval and each arena, the length of their overlap. For example, interval
  // [0x100, 0x300) against arenas [0x0, 0x200) and [0x280, 0x400) counts 0x100 + 0x80 = 0x180
  // bytes. The result is the tile's fill level used to rank trial placements.
  std::uint64_t total = 0;
  for (const auto& [start, end] : intervals) {
    for (const MemoryArena& a : arenas) {
      const std::uint32_t lo = std::max(start, a.base);
      const std::uint32_t hi = std::min(end, a.limit);
      if (lo < hi) total += hi - lo;
    }
  }
  return total;
}

// One output row shard: its tasks (one per head once sorted), its flat row index and, after
// placement, the tile and tensor that hold it.
struct Group {
  std::vector<const AttentionTaskPlacement*> tasks;
  std::uint16_t row_start = 0;
  std::uint16_t tile = 0;
  TensorId tensor{};
};

}  // namespace

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(Schedule& schedule,
                                                                                const FlashAttentionPlan& plan,
                                                                                std::uint32_t data_base,
                                                                                std::uint32_t data_limit) {
  // Runs the arena version with a single low arena from data_base to data_limit.
  const MemoryArena arenas[] = {MemoryArena::low(data_base, data_limit)};
  return append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, arenas);
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas) {
  // There must be at least one arena, and every arena's base must be 8-byte aligned and below its
  // limit. An empty task list is rejected as well.
  const bool arenas_ok = !arenas.empty() && std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) {
    return a.base % kAlignment == 0 && a.base < a.limit;
  });
  if (plan.tasks.empty() || !arenas_ok) {
    return graph_error("attention output gather requires tasks and an aligned SRAM arena");
  }
  // The head count and sequence length come from the tasks: heads is one past the largest head
  // index and length is the largest query row end. Tasks covering heads 0 to 11 and rows up to 128
  // give heads 12 and length 128.
  const std::uint32_t d = plan.head_dimension;
  std::uint32_t heads = 0;
  std::uint32_t length = 0;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    heads = std::max(heads, std::uint32_t{t.head} + 1);
    length = std::max(length, std::uint32_t{t.query_row_start} + t.query_rows);
  }
  // The shard width is all heads side by side. It is carried in 16-bit fields below, hence the
  // overflow check.
  const std::uint32_t hidden = heads * d;
  if (hidden > std::numeric_limits<std::uint16_t>::max()) return graph_error("attention hidden size overflow");

  // Tasks that share batch, first query row and row count form one shard. The ordered map makes
  // shard order, and so tile choice and tensor ids, follow (batch, row start, rows).
  std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>, Group> groups;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    groups[{t.batch, t.query_row_start, t.query_rows}].tasks.push_back(&t);
  }

  // New tensor ids continue from the allocation store's counter. Shards live from the compute
  // phase of the first pass onward, because first_phase will be that pass's exchange phase. Only
  // intervals live from then on can block them.
  std::size_t next_tensor = schedule.allocations.next_tensor_id();
  const std::size_t first_phase = schedule.phases.size();
  const std::size_t live_from = first_phase + 1;
  // Occupied intervals are queried from the lowest arena base to the highest arena limit. The
  // arena-aware allocator and bytes_inside then count only the parts that lie inside arenas.
  std::uint32_t base = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t limit = 0;
  for (const MemoryArena& a : arenas) {
    base = std::min(base, a.base);
    limit = std::max(limit, a.limit);
  }
  std::vector<OccupiedIntervals> occupied =
      schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, live_from, kLiveForever, base, limit)
          .to_lists();
  // Marks tiles that already hold a shard, so each shard lands on a distinct tile.
  std::vector<bool> used(schedule.tile_count, false);
  // A trial placement on a tile depends only on its occupied list and the
  // shard's size, and a tile's list changes only when it takes a shard, after
  // which it is never tried again: each (size, tile) is tried once, not once
  // per group.
  struct Trial {
    bool tried = false;
    bool fits = false;
    std::uint64_t filled = 0;
    std::uint32_t address = 0;
  };
  // Trial caches keyed by shard byte size, searched linearly because groups often share a size.
  std::vector<std::pair<std::uint32_t, std::vector<Trial>>> trials_by_size;
  OccupiedIntervals scratch;
  // Places `bytes` into a copy of the tile's occupied list, which is left in `trial`. The returned
  // Trial records whether it fit, the in-arena bytes filled afterwards and the chosen address.
  const auto try_tile = [&](std::uint16_t tile, std::uint32_t bytes, OccupiedIntervals& trial) {
    trial = occupied[tile];
    const auto placed = allocate_from_occupied_arenas(trial, bytes, arenas, kAlignment);
    if (!placed) return Trial{true, false, 0, 0};
    return Trial{true, true, bytes_inside(trial, arenas), *placed};
  };

  std::vector<RowShardPlacement> shards;
  std::uint32_t largest_piece = 0;
  for (auto& [triple, group] : groups) {
    const auto [batch, query_row_start, rows] = triple;
    // Flat output row: batches are laid end to end with a stride of `length`. Batch 2, row start
    // 32 and length 128 give row 288.
    const std::uint64_t row_start = std::uint64_t{batch} * length + query_row_start;
    if (row_start > std::numeric_limits<std::uint16_t>::max()) {
      return graph_error("attention output row index overflow");
    }
    group.row_start = static_cast<std::uint16_t>(row_start);
    // After sorting by head, the group must be exactly heads 0 to heads−1. A missing or duplicated
    // head fails, because the pass loop indexes group.tasks by head number.
    std::sort(group.tasks.begin(), group.tasks.end(),
              [](const AttentionTaskPlacement* a, const AttentionTaskPlacement* b) { return a->head < b->head; });
    bool complete = group.tasks.size() == heads;
    for (std::size_t i = 0; complete && i < group.tasks.size(); ++i) complete = group.tasks[i]->head == i;
    if (!complete) return graph_error("attention output has incomplete head coverage");

    // Shard bytes are rows × hidden FP16 values, e.g. 32 × 768 × 2 = 49152. largest_piece tracks
    // one head's slice (32 × 64 × 2 = 4096), which bounds how many heads a pass can stage.
    const std::uint64_t bytes64 = std::uint64_t{rows} * hidden * 2;
    if (bytes64 > std::numeric_limits<std::uint32_t>::max()) {
      return memory_error(fmt::format("no distinct tile can hold a {}-byte attention output shard", bytes64));
    }
    const auto bytes = static_cast<std::uint32_t>(bytes64);
    largest_piece = std::max(largest_piece, std::uint32_t{rows} * d * 2);

    // Best tile by (no head of the group runs there, bytes filled after the
    // placement, tile): a tile holding a head reads that piece in place.
    std::vector<bool> runs_head(schedule.tile_count, false);
    for (const AttentionTaskPlacement* t : group.tasks) {
      if (t->tile < runs_head.size()) runs_head[t->tile] = true;
    }
    // Reuses the trial cache for this byte size, or starts one with every tile untried.
    auto sized = std::find_if(trials_by_size.begin(), trials_by_size.end(),
                              [&](const auto& entry) { return entry.first == bytes; });
    if (sized == trials_by_size.end()) {
      trials_by_size.emplace_back(bytes, std::vector<Trial>(schedule.tile_count));
      sized = std::prev(trials_by_size.end());
    }
    std::vector<Trial>& trials = sized->second;
    std::optional<std::tuple<bool, std::uint64_t, std::uint16_t>> best;
    std::uint32_t best_address = 0;
    for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
      // Tiles that took an earlier shard are skipped, which is what keeps their cached trials from
      // going stale.
      if (used[tile]) continue;
      if (!trials[tile].tried) trials[tile] = try_tile(tile, bytes, scratch);
      const Trial& trial = trials[tile];
      if (!trial.fits) continue;
      // Lexicographic minimum: a tile running one of the group's heads comes first (false sorts
      // before true), then the fewest filled bytes after placement, then the lowest index.
      const std::tuple<bool, std::uint64_t, std::uint16_t> key{!runs_head[tile], trial.filled, tile};
      if (!best || key < *best) {
        best = key;
        best_address = trial.address;
      }
    }
    if (!best) return memory_error(fmt::format("no distinct tile can hold a {}-byte attention output shard", bytes));
    const std::uint16_t tile = std::get<2>(*best);
    used[tile] = true;
    (void)try_tile(tile, bytes, scratch);
    occupied[tile] = std::move(scratch);
    group.tile = tile;
    group.tensor = TensorId(next_tensor++);
    // The shard is a home allocation from the first pass's compute phase onward, with no end.
    schedule.allocations.push(Allocation{.tensor = group.tensor,
                                         .tile = tile,
                                         .address = best_address,
                                         .size = bytes,
                                         .live_from = live_from,
                                         .live_until = kLiveForever,
                                         .kind = AllocationKind::home()});
    shards.push_back(
        RowShardPlacement{tile, group.row_start, rows, static_cast<std::uint16_t>(hidden), group.tensor, best_address});
  }

  // Heads per pass is the number of whole largest-head slices the exchange window holds, capped at
  // 65535 and at the head count. When every slice is empty, all heads fit one pass. A result of
  // zero means one slice is larger than the window.
  const std::uint32_t fit = largest_piece == 0 ? heads : EXCHANGE_WINDOW_BYTES / largest_piece;
  const std::uint32_t per_pass = std::min(std::min<std::uint32_t>(fit, 65535), heads);
  if (per_pass == 0) {
    return graph_error(
        fmt::format("one attention head row shard is {} bytes, larger than the exchange window", largest_piece));
  }

  for (std::uint32_t h0 = 0; h0 < heads; h0 += per_pass) {
    const std::uint32_t n = std::min(heads - h0, per_pass);
    // Each pass appends an exchange phase and then its compute phase, so the compute phase's index
    // is one past the current size.
    const std::size_t compute_index = schedule.phases.size() + 1;
    ExchangePhase exchange;
    ComputePhase compute{OpId(compute_index), {}};
    for (const auto& [triple, group] : groups) {
      const std::uint16_t rows = std::get<2>(triple);
      for (std::uint32_t h = h0; h < h0 + n; ++h) {
        const AttentionTaskPlacement& task = *group.tasks[h];
        const std::uint32_t piece = std::uint32_t{rows} * d * 2;
        // Within a pass, head h's slice sits at (h − h0) × piece in the window. Groups reuse the
        // same offsets because each has its own destination tile. n × piece never exceeds the
        // window, since piece ≤ largest_piece.
        const std::uint32_t offset = (h - h0) * piece;
        // A head already computed on the shard's tile is read in place, with no transfer.
        if (task.tile != group.tile) {
          exchange.transfers.push_back(
              Transfer{task.tile, group.tile, task.output, piece, EXCHANGE_WINDOW_BASE + offset});
        }
        auto key = std::make_shared<const SpecializationKey>(
            SpecializationKey{.operation = "attention_unpack_head_f16",
                              .shape = {rows, d},
                              .worker_count = kWorkerCount,
                              .role = fmt::format("head-{}-rows-{}", h, group.row_start),
                              .alignment = kAlignment,
                              .abi = KernelAbi::generic()});
        auto command = std::make_shared<KernelCommand>();
        command->tile = group.tile;
        command->output = group.tensor;
        command->inputs = {task.output, task.output};
        // The arguments are the row count and the head's first column h × d, e.g. head 3 of width
        // 64 starts at 192.
        command->arguments = {rows, h * d};
        command->specialization = std::move(key);
        command->metadata = {{"label", "gather attention heads"},
                             {"head", std::to_string(h)},
                             {"row_start", std::to_string(group.row_start)},
                             {"rows", std::to_string(rows)}};
        compute.commands.push_back(std::move(command));
      }
    }
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
  }

  std::vector<TensorId> outputs;
  outputs.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& t : plan.tasks) outputs.push_back(t.output);
  // Once every head is unpacked, all task outputs are passed to rowwise::end_tensor_lifetimes.
  ZARN_TRY(rowwise::end_tensor_lifetimes(schedule, outputs));
  return shards;
}

}  // namespace zarn::attention
