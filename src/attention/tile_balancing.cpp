// Attention tile balancing against a parent schedule (candidate lists per
// distinct bundle, an iterative augmenting-path matching, tile renaming) and
// the relocation of every attention buffer into the parent's free SRAM.
#include "zarn/attention/tile_balancing.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/memory/allocation_store.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/schedule/command_rewrite.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::attention {
namespace {

constexpr std::uint32_t kAlignment = 8;
constexpr MemoryArena kInterleavedArena =
    MemoryArena::low(TOVEK_INTERLEAVED_MEMORY_BASE, TOVEK_INTERLEAVED_MEMORY_LIMIT);

/// The sizes one logical tile must hold: its score blocks, which only the
/// interleaved region may take, and its other buffers, largest first.
struct TileNeeds {
  std::vector<std::uint32_t> interleaved;
  std::vector<std::uint32_t> ordinary;

  [[nodiscard]] bool empty() const noexcept { return interleaved.empty() && ordinary.empty(); }
  [[nodiscard]] std::uint64_t bytes() const noexcept {
    return std::accumulate(interleaved.begin(), interleaved.end(), std::uint64_t{0}) +
           std::accumulate(ordinary.begin(), ordinary.end(), std::uint64_t{0});
  }
  friend auto operator<=>(const TileNeeds&, const TileNeeds&) = default;
};

/// The sizes of a task's buffers, as the planner made them.
struct TaskSizes {
  std::uint32_t scores = 0;
  std::uint32_t query = 0;
  std::uint32_t accumulator = 0;
  std::uint32_t weights = 0;
  std::uint32_t output = 0;
};

Result<TaskSizes> task_sizes(const FlashAttentionPlan& plan, const AttentionTaskPlacement& task) {
  const std::uint64_t q = task.query_rows;
  const std::uint64_t d = plan.head_dimension;
  const std::uint64_t p = plan.padded_head_dimension;
  const std::uint64_t kc = plan.key_block_columns;
  const auto scores = attention_scratch_bytes(task.query_rows, plan.key_block_columns, plan.padded_head_dimension);
  const auto query = checked::narrow<std::uint32_t>(p * q * 2);
  const auto accumulator = checked::narrow<std::uint32_t>(q * (d * 4 + 8));
  const auto weights = checked::narrow<std::uint32_t>(q * (kc * 2 + 8));
  const auto output = checked::narrow<std::uint32_t>(q * d * 2);
  if (!scores || !query || !accumulator || !weights || !output) return memory_error("attention allocation overflow");
  return TaskSizes{*scores, *query, *accumulator, *weights, *output};
}

/// The span every occupancy question covers: the caller's arenas and the
/// interleaved region, so that parent storage there is always seen.
std::pair<std::uint32_t, std::uint32_t> occupancy_span(std::span<const MemoryArena> arenas) {
  std::uint32_t base = TOVEK_INTERLEAVED_MEMORY_BASE;
  std::uint32_t limit = TOVEK_INTERLEAVED_MEMORY_LIMIT;
  for (const MemoryArena& a : arenas) {
    base = std::min(base, a.base);
    limit = std::max(limit, a.limit);
  }
  return {base, limit};
}

/// True when every need packs into a copy of `occupied`.
bool bundle_fits(OccupiedIntervals occupied, const TileNeeds& needs, std::span<const MemoryArena> arenas) {
  const MemoryArena interleaved[] = {kInterleavedArena};
  for (const std::uint32_t size : needs.interleaved) {
    if (!allocate_from_occupied_arenas(occupied, size, interleaved, kAlignment)) return false;
  }
  for (const std::uint32_t size : needs.ordinary) {
    if (!allocate_from_occupied_arenas(occupied, size, arenas, kAlignment)) return false;
  }
  return true;
}

/// True when one free stretch of `occupied` inside a single arena, clear of
/// `avoid_base` .. `avoid_limit`, is at least `need` bytes. A stretch that
/// takes the sizes' aligned sum plus one alignment gap takes them all one
/// after another, wherever first fit puts each: the trial placement would
/// succeed. False proves nothing (and covers lists out of order).
bool one_stretch_holds(std::span<const OccupiedInterval> occupied, std::uint64_t need,
                       std::span<const MemoryArena> arenas, std::uint32_t avoid_base, std::uint32_t avoid_limit) {
  const auto clear_part_holds = [&](std::uint32_t lo, std::uint32_t hi) {
    // The parts of lo .. hi below and above the avoided range.
    const std::uint32_t below = std::min(hi, avoid_base);
    const std::uint32_t above = std::max(lo, avoid_limit);
    return (lo < below && below - lo >= need) || (above < hi && hi - above >= need);
  };
  for (const MemoryArena& a : arenas) {
    std::uint32_t cursor = a.base;
    std::uint32_t previous = 0;
    for (const OccupiedInterval& range : occupied) {
      if (range.first < previous) return false;
      previous = range.first;
      const auto clipped = clip_interval(range, a.base, a.limit);
      if (!clipped) continue;
      if (cursor < clipped->first && clear_part_holds(cursor, clipped->first)) return true;
      cursor = std::max(cursor, clipped->second);
    }
    if (cursor < a.limit && clear_part_holds(cursor, a.limit)) return true;
  }
  return false;
}

/// The bytes one stretch needs to take `sizes` one after another at
/// `kAlignment`, or nothing when a size is zero (the trial then decides).
std::optional<std::uint64_t> stretch_need(std::span<const std::uint32_t> sizes) {
  std::uint64_t need = kAlignment - 1;
  for (const std::uint32_t size : sizes) {
    if (size == 0) return std::nullopt;
    need += (std::uint64_t{size} + kAlignment - 1) / kAlignment * kAlignment;
  }
  return need;
}

/// One frame of the augmenting-path search: a logical tile and the candidate
/// it is trying. How far its list has been tried is kept per shared list.
struct Frame {
  std::uint32_t logical = 0;
  std::uint32_t physical = 0;
};

constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Result<AttentionTileCandidates> attention_tile_candidates(const Schedule& parent, const FlashAttentionPlan& plan,
                                                          std::span<const MemoryArena> arenas, std::size_t live_from) {
  if (parent.tile_count != plan.schedule.tile_count || arenas.empty()) {
    return configuration_error("attention tile balancing requires matching non-empty tile memory");
  }
  const std::uint16_t tiles = parent.tile_count;

  // The parent's pressure per physical tile, over the arenas' span.
  std::uint32_t window_base = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t window_limit = 0;
  for (const MemoryArena& a : arenas) {
    window_base = std::min(window_base, a.base);
    window_limit = std::max(window_limit, a.limit);
  }
  const auto [span_base, span_limit] = occupancy_span(arenas);
  const TileOccupancy occupied =
      parent.allocations.occupied_intervals_by_tile(tiles, live_from, kLiveForever, span_base, span_limit);
  std::vector<std::uint64_t> occupied_bytes(tiles, 0);
  std::vector<std::uint64_t> pending_bytes(tiles, 0);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    for (const OccupiedInterval& range : occupied[t]) {
      if (const auto clipped = clip_interval(range, window_base, window_limit)) {
        occupied_bytes[t] += clipped->second - clipped->first;
      }
    }
  }
  for (const Allocation& a : parent.allocations.overlapping_allocations(live_from, kLiveForever)) {
    if (a.tile >= tiles || a.live_from == 0 || a.kind.is_home_alias()) continue;
    if (a.address < window_limit && a.end() > window_base) pending_bytes[a.tile] += a.size;
  }
  std::vector<std::uint16_t> physical_order(tiles);
  std::iota(physical_order.begin(), physical_order.end(), std::uint16_t{0});
  std::sort(physical_order.begin(), physical_order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return std::tie(pending_bytes[a], occupied_bytes[a], a) < std::tie(pending_bytes[b], occupied_bytes[b], b);
  });

  // The plan's needs per logical tile.
  std::vector<TileNeeds> needs(tiles);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    if (task.tile >= tiles) return configuration_error("attention tile index overflow");
    ZARN_ASSIGN_OR_RETURN(const TaskSizes sizes, task_sizes(plan, task));
    TileNeeds& n = needs[task.tile];
    n.interleaved.push_back(sizes.scores);
    n.ordinary.insert(n.ordinary.end(), {sizes.query, sizes.accumulator, sizes.weights, sizes.output});
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    if (block.tile >= tiles) return configuration_error("attention tile index overflow");
    needs[block.tile].ordinary.insert(needs[block.tile].ordinary.end(), {block.matrix_size, block.matrix_size});
  }
  std::vector<std::uint64_t> bundle(tiles);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    std::sort(needs[t].ordinary.begin(), needs[t].ordinary.end(), std::greater<>());
    bundle[t] = needs[t].bytes();
  }

  AttentionTileCandidates result;
  result.logical_order.resize(tiles);
  std::iota(result.logical_order.begin(), result.logical_order.end(), std::uint16_t{0});
  std::sort(result.logical_order.begin(), result.logical_order.end(),
            [&](std::uint16_t a, std::uint16_t b) { return bundle[a] != bundle[b] ? bundle[a] > bundle[b] : a < b; });

  const bool arenas_valid =
      std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& a) { return a.base < a.limit; });
  // One trial per distinct bundle and physical tile; equal bundles share the list.
  const auto every_tile = std::make_shared<const std::vector<std::uint16_t>>(physical_order);
  std::map<const TileNeeds*, AttentionCandidateList, bool (*)(const TileNeeds*, const TileNeeds*)> lists(
      [](const TileNeeds* a, const TileNeeds* b) { return *a < *b; });
  OccupiedIntervals trial;
  result.candidates.resize(tiles);
  for (const std::uint16_t logical : result.logical_order) {
    const TileNeeds& n = needs[logical];
    if (n.empty()) {
      result.candidates[logical] = every_tile;
      continue;
    }
    auto [it, inserted] = lists.try_emplace(&n, nullptr);
    if (inserted) {
      // Most tiles have one free stretch that takes the whole bundle: only
      // the others need the trial placement.
      const std::optional<std::uint64_t> interleaved_need = stretch_need(n.interleaved);
      const std::optional<std::uint64_t> ordinary_need = stretch_need(n.ordinary);
      const MemoryArena interleaved[] = {kInterleavedArena};
      const auto surely_fits = [&](std::span<const OccupiedInterval> ranges) {
        if (!arenas_valid || !interleaved_need || !ordinary_need) return false;
        const bool scores = n.interleaved.empty() || one_stretch_holds(ranges, *interleaved_need, interleaved, 0, 0);
        return scores &&
               (n.ordinary.empty() || one_stretch_holds(ranges, *ordinary_need, arenas, TOVEK_INTERLEAVED_MEMORY_BASE,
                                                        TOVEK_INTERLEAVED_MEMORY_LIMIT));
      };
      auto fitting = std::make_shared<std::vector<std::uint16_t>>();
      for (const std::uint16_t physical : physical_order) {
        if (surely_fits(occupied[physical])) {
          fitting->push_back(physical);
          continue;
        }
        trial.assign(occupied[physical].begin(), occupied[physical].end());
        if (bundle_fits(trial, n, arenas)) fitting->push_back(physical);
      }
      it->second = std::move(fitting);
    }
    if (it->second->empty()) {
      return memory_error(fmt::format("no physical tile can hold the {}-byte attention bundle for logical tile {}",
                                      bundle[logical], logical));
    }
    result.candidates[logical] = it->second;
  }
  return result;
}

Result<std::vector<std::uint16_t>> match_attention_tiles(const AttentionTileCandidates& c) {
  const std::size_t tiles = c.candidates.size();
  // Number the distinct lists, checking each once: entries and the order must
  // name tiles of the card, the order each logical tile once.
  std::vector<std::size_t> list_of(tiles);
  std::unordered_map<const std::vector<std::uint16_t>*, std::size_t> list_ids;
  for (std::size_t l = 0; l < tiles; ++l) {
    const std::vector<std::uint16_t>* list = c.candidates[l].get();
    if (list == nullptr) return configuration_error("attention tile candidates are malformed");
    const auto [it, inserted] = list_ids.try_emplace(list, list_ids.size());
    if (inserted && std::any_of(list->begin(), list->end(), [&](std::uint16_t p) { return p >= tiles; })) {
      return configuration_error("attention tile candidates are malformed");
    }
    list_of[l] = it->second;
  }
  std::vector<bool> ordered(tiles, false);
  for (const std::uint16_t l : c.logical_order) {
    if (l >= tiles || ordered[l]) return configuration_error("attention tile candidates are malformed");
    ordered[l] = true;
  }
  if (c.logical_order.size() != tiles) return configuration_error("attention tile candidates are malformed");

  // Each search tries a shared list's entries in order, skipping visited
  // tiles, and every frame of that list would skip what an earlier frame of
  // it tried in the same search: the position reached is one per list, so a
  // chain of owners that share a list costs a step per tile, not a rescan.
  // Visited flags and positions are epoch stamps, cleared in O(1) per search.
  std::vector<const std::uint16_t*> list_data(list_ids.size());
  std::vector<std::uint32_t> list_size(list_ids.size());
  for (const auto& [list, id] : list_ids) {
    list_data[id] = list->data();
    list_size[id] = static_cast<std::uint32_t>(list->size());
  }
  std::vector<std::uint32_t> owner(tiles, kFree);
  std::vector<std::uint32_t> visited(tiles, 0);
  std::vector<std::uint32_t> scan(list_ids.size(), 0);
  std::vector<std::uint32_t> scan_epoch(list_ids.size(), 0);
  // A frame's logical tile owns the tile the frame below it tries, so no
  // logical tile appears twice: the stack never outgrows this.
  std::vector<Frame> stack(tiles + 1);
  std::uint32_t epoch = 0;

  for (auto root = c.logical_order.rbegin(); root != c.logical_order.rend(); ++root) {
    ++epoch;
    std::size_t depth = 1;
    stack[0] = Frame{*root, 0};
    bool placed = false;
    while (depth > 0 && !placed) {
      const std::size_t id = list_of[stack[depth - 1].logical];
      const std::uint16_t* list = list_data[id];
      const std::uint32_t size = list_size[id];
      std::uint32_t at = scan_epoch[id] == epoch ? scan[id] : 0;
      scan_epoch[id] = epoch;
      for (;;) {
        while (at < size && visited[list[at]] == epoch) ++at;
        if (at == size) {
          --depth;  // this owner cannot move: its parent tries its next candidate
          break;
        }
        const std::uint16_t physical = list[at++];
        visited[physical] = epoch;
        stack[depth - 1].physical = physical;
        const std::uint32_t holder = owner[physical];
        if (holder == kFree) {
          // Augment: every frame on the path takes the tile it was trying.
          for (std::size_t f = 0; f < depth; ++f) owner[stack[f].physical] = stack[f].logical;
          placed = true;
          break;
        }
        stack[depth++] = Frame{holder, 0};
        // An owner with the same list goes on from here; another list
        // continues from where that list stands.
        if (list_of[holder] != id) break;
      }
      scan[id] = at;
    }
    if (!placed) {
      return memory_error(
          fmt::format("attention bundle matching cannot place logical tile {} with {} feasible physical "
                      "tiles",
                      *root, c.candidates[*root]->size()));
    }
  }

  std::vector<std::uint16_t> mapping(tiles, 0);
  for (std::size_t physical = 0; physical < tiles; ++physical) {
    if (owner[physical] == kFree) return memory_error("attention bundle matching left a physical tile unused");
    const auto narrow = checked::narrow<std::uint16_t>(physical);
    if (!narrow) return configuration_error("attention tile index overflow");
    mapping[owner[physical]] = *narrow;
  }
  return mapping;
}

Result<void> remap_attention_tiles(FlashAttentionPlan& plan, std::span<const std::uint16_t> mapping) {
  Schedule& s = plan.schedule;
  std::vector<bool> seen(mapping.size(), false);
  bool permutation = mapping.size() == s.tile_count;
  for (const std::uint16_t t : mapping) {
    if (t >= mapping.size() || seen[t]) {
      permutation = false;
      break;
    }
    seen[t] = true;
  }
  if (!permutation) {
    return configuration_error(
        fmt::format("attention tile mapping of {} entries does not permute {} tiles", mapping.size(), s.tile_count));
  }
  const auto in_range = [&](std::uint16_t t) { return t < mapping.size(); };
  const auto map = [&](std::uint16_t t) { return in_range(t) ? mapping[t] : t; };

  for (AttentionTaskPlacement& task : plan.tasks) task.tile = map(task.tile);
  for (AttentionKeyValuePlacement& block : plan.key_values) block.tile = map(block.tile);
  remap_schedule_tiles(s, map);
  std::map<std::uint16_t, std::uint32_t> peak;
  for (const auto& [tile, bytes] : s.peak_sram) peak.emplace(map(tile), bytes);
  s.peak_sram = std::move(peak);
  return {};
}

Result<void> balance_attention_tiles_for_parent(const Schedule& parent, FlashAttentionPlan& plan,
                                                std::span<const MemoryArena> arenas, std::size_t live_from) {
  ZARN_ASSIGN_OR_RETURN(const AttentionTileCandidates candidates,
                        attention_tile_candidates(parent, plan, arenas, live_from));
  ZARN_ASSIGN_OR_RETURN(const std::vector<std::uint16_t> mapping, match_attention_tiles(candidates));
  bool identity = true;
  for (std::size_t t = 0; t < mapping.size(); ++t) identity = identity && mapping[t] == t;
  if (identity) return {};
  return remap_attention_tiles(plan, mapping);
}

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas) {
  return relocate_appended_attention_from(parent, plan, arenas, parent.phases.size());
}

Result<void> relocate_appended_attention_from(const Schedule& parent, FlashAttentionPlan& plan,
                                              std::span<const MemoryArena> arenas, std::size_t live_from) {
  if (arenas.empty()) return memory_error("attention relocation requires an SRAM arena");
  const std::uint16_t tiles = parent.tile_count;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    if (task.tile >= tiles) {
      return configuration_error(fmt::format("attention plan tile {} is outside the {}-tile parent", task.tile, tiles));
    }
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    if (block.tile >= tiles) {
      return configuration_error(
          fmt::format("attention plan tile {} is outside the {}-tile parent", block.tile, tiles));
    }
  }
  const auto [span_base, span_limit] = occupancy_span(arenas);
  std::vector<OccupiedIntervals> occupied =
      parent.allocations.occupied_intervals_by_tile(tiles, live_from, kLiveForever, span_base, span_limit).to_lists();

  // Score blocks first, in the interleaved region only: the matrix kernels
  // require it, and spilling them elsewhere would only fail later.
  const MemoryArena interleaved[] = {kInterleavedArena};
  std::vector<std::uint32_t> score_address(plan.tasks.size());
  std::vector<TaskSizes> sizes;
  sizes.reserve(plan.tasks.size());
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    const AttentionTaskPlacement& task = plan.tasks[i];
    ZARN_ASSIGN_OR_RETURN(const TaskSizes s, task_sizes(plan, task));
    sizes.push_back(s);
    const auto placed = allocate_from_occupied_arenas(occupied[task.tile], s.scores, interleaved, kAlignment);
    if (!placed) {
      return memory_error(fmt::format("cannot place {}-byte attention score tensor {} on tile {}: {}", s.scores,
                                      task.scores.value, task.tile, placed.error().message()));
    }
    score_address[i] = *placed;
  }

  struct Operand {
    TensorId tensor;
    std::uint16_t tile = 0;
    std::uint32_t size = 0;
    std::size_t slot = 0;  ///< where its address goes in `addresses`
  };
  // Slots: four per task (query, accumulator, weights, output), then two per
  // key block (key, value); nothing in the plan changes until all are placed.
  const std::size_t block_slots = plan.tasks.size() * 4;
  std::vector<Operand> operands;
  operands.reserve(block_slots + plan.key_values.size() * 2);
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    const AttentionTaskPlacement& t = plan.tasks[i];
    operands.push_back({t.query, t.tile, sizes[i].query, 4 * i});
    operands.push_back({t.accumulator, t.tile, sizes[i].accumulator, 4 * i + 1});
    operands.push_back({t.weights, t.tile, sizes[i].weights, 4 * i + 2});
    operands.push_back({t.output, t.tile, sizes[i].output, 4 * i + 3});
  }
  for (std::size_t j = 0; j < plan.key_values.size(); ++j) {
    const AttentionKeyValuePlacement& b = plan.key_values[j];
    operands.push_back({b.key_tensor, b.tile, b.matrix_size, block_slots + 2 * j});
    operands.push_back({b.value_tensor, b.tile, b.matrix_size, block_slots + 2 * j + 1});
  }
  // Largest first against fragmentation; equal sizes keep the plan's order.
  std::stable_sort(operands.begin(), operands.end(),
                   [](const Operand& a, const Operand& b) { return a.size > b.size; });
  std::vector<std::uint32_t> addresses(operands.size());
  for (const Operand& o : operands) {
    const auto placed = allocate_from_occupied_arenas(occupied[o.tile], o.size, arenas, kAlignment);
    if (!placed) {
      return memory_error(fmt::format("cannot place {}-byte attention operand tensor {} on tile {}: {}", o.size,
                                      o.tensor.value, o.tile, placed.error().message()));
    }
    addresses[o.slot] = *placed;
  }

  // Every placement is known: write them, and move each tensor's Home allocation with it.
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    AttentionTaskPlacement& t = plan.tasks[i];
    t.scores_address = score_address[i];
    t.query_address = addresses[4 * i];
    t.accumulator_address = addresses[4 * i + 1];
    t.weights_address = addresses[4 * i + 2];
    t.output_address = addresses[4 * i + 3];
  }
  for (std::size_t j = 0; j < plan.key_values.size(); ++j) {
    plan.key_values[j].key_address = addresses[block_slots + 2 * j];
    plan.key_values[j].value_address = addresses[block_slots + 2 * j + 1];
  }
  // The new address of each tensor, sorted for lookup; a tensor named twice
  // keeps its first address.
  std::vector<std::pair<std::size_t, std::uint32_t>> address_of;
  address_of.reserve(operands.size() + plan.tasks.size());
  for (const AttentionTaskPlacement& t : plan.tasks) address_of.emplace_back(t.scores.value, t.scores_address);
  for (const Operand& o : operands) address_of.emplace_back(o.tensor.value, addresses[o.slot]);
  const auto by_tensor = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(address_of.begin(), address_of.end(), by_tensor);
  address_of.erase(std::unique(address_of.begin(), address_of.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   address_of.end());
  AllocationStore& store = plan.schedule.allocations;
  for (std::size_t position = 0; position < store.size(); ++position) {
    const Allocation& a = store[position];
    if (!a.kind.is_home()) continue;
    const std::pair<std::size_t, std::uint32_t> key{a.tensor.value, 0};
    const auto it = std::lower_bound(address_of.begin(), address_of.end(), key, by_tensor);
    if (it != address_of.end() && it->first == a.tensor.value) ZARN_TRY(store.set_address(position, it->second));
  }
  plan.schedule.peak_sram.clear();
  return {};
}

}  // namespace zarn::attention
