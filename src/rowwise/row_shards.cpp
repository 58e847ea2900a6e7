// Row shard lifetimes and the shard-height chooser.
#include "zarn/rowwise/row_shards.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "zarn/memory/region_allocator.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::rowwise {
namespace {

constexpr std::uint32_t kShardAlignment = 8;
constexpr std::uint32_t kF16Bytes = 2;

/// The tensors of `seed` (sorted, distinct) and every tensor tied to them
/// through alias records, followed both ways (alias to source and source to
/// alias) until closed; sorted. The links are one flat sorted list rather than
/// a map of lists: a layer holds tens of thousands of aliases, and this runs
/// once for every gathered attention.
std::vector<TensorId> alias_closure(const AllocationStore& store, std::vector<TensorId> seed) {
  std::vector<std::pair<TensorId, TensorId>> linked;
  for (const Allocation& a : store) {
    if (!a.kind.is_home_alias()) continue;
    linked.emplace_back(a.tensor, a.kind.source);
    linked.emplace_back(a.kind.source, a.tensor);
  }
  std::sort(linked.begin(), linked.end());
  std::vector<TensorId> closed = seed;
  std::vector<TensorId> pending = std::move(seed);
  std::vector<TensorId> found;
  while (!pending.empty()) {
    found.clear();
    for (const TensorId t : pending) {
      auto it =
          std::lower_bound(linked.begin(), linked.end(), t,
                           [](const std::pair<TensorId, TensorId>& link, TensorId key) { return link.first < key; });
      for (; it != linked.end() && it->first == t; ++it) {
        if (!std::binary_search(closed.begin(), closed.end(), it->second)) found.push_back(it->second);
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    const auto middle = static_cast<std::ptrdiff_t>(closed.size());
    closed.insert(closed.end(), found.begin(), found.end());
    std::inplace_merge(closed.begin(), closed.begin() + middle, closed.end());
    pending.swap(found);
  }
  return closed;
}

/// Fails when making the allocations at `positions` resident would let one of
/// them share bytes with storage that was live on its tile before it started.
/// Aliases are skipped: their bytes belong to their source.
Result<void> check_resident_start(const AllocationStore& store, std::span<const std::size_t> positions) {
  std::size_t earliest_needed = 0;
  for (const std::size_t p : positions) earliest_needed = std::max(earliest_needed, store[p].live_from);
  if (earliest_needed == 0) return {};
  std::map<std::uint16_t, std::vector<std::size_t>> earlier_by_tile;
  for (const std::size_t q : store.overlapping_indices(0, earliest_needed)) earlier_by_tile[store[q].tile].push_back(q);
  for (const std::size_t p : positions) {
    const Allocation& a = store[p];
    if (a.live_from == 0 || a.size == 0 || a.kind.is_home_alias()) continue;
    const auto tile = earlier_by_tile.find(a.tile);
    if (tile == earlier_by_tile.end()) continue;
    for (const std::size_t q : tile->second) {
      const Allocation& b = store[q];
      if (q == p || b.size == 0 || b.kind.is_home_alias() || b.live_from >= a.live_from) continue;
      if (b.address >= a.end() || a.address >= b.end()) continue;
      return memory_error(
          fmt::format("cannot make tensor {} resident on tile {}: 0x{:x}..0x{:x} holds tensor {} at phases {}..{}",
                      a.tensor.value, a.tile, b.address, b.end(), b.tensor.value, b.live_from, b.live_until));
    }
  }
  return {};
}

/// The bytes of `ranges` inside the arenas, an arena at a time.
std::uint64_t arena_load(const OccupiedIntervals& ranges, std::span<const MemoryArena> arenas) {
  std::uint64_t load = 0;
  for (const OccupiedInterval& r : ranges) {
    for (const MemoryArena& arena : arenas) {
      if (const auto clipped = clip_interval(r, arena.base, arena.limit)) load += clipped->second - clipped->first;
    }
  }
  return load;
}

/// Tile choice for the chooser: the per-tile working ranges of one candidate
/// split, and for each tile whether `regions` regions of a given size fit and
/// what the tile's load would then be. A tile's answer is kept until its ranges
/// change or another size is asked, so a choice costs one scan over the tiles.
class TileChooser {
 public:
  TileChooser(std::vector<OccupiedIntervals> working, std::span<const MemoryArena> arenas, std::size_t regions)
      : working_(std::move(working)), arenas_(arenas), regions_(regions), answers_(working_.size()) {}

  /// The tile, not in `used`, with the smallest (load, tile number) among those
  /// where the regions fit; its ranges take the regions. Nothing when none fits.
  std::optional<std::uint16_t> choose(std::uint32_t bytes, const std::vector<bool>& used) {
    std::optional<std::pair<std::uint64_t, std::size_t>> best;
    for (std::size_t t = 0; t < working_.size(); ++t) {
      if (used[t]) continue;
      const Answer& answer = answer_for(t, bytes);
      if (!answer.fits) continue;
      if (!best || answer.load < best->first) best = std::make_pair(answer.load, t);
    }
    if (!best) return std::nullopt;
    const std::size_t tile = best->second;
    if (!place(working_[tile], bytes)) return std::nullopt;  // cannot happen: the answer said it fits
    answers_[tile].valid = false;
    return static_cast<std::uint16_t>(tile);
  }

 private:
  struct Answer {
    bool valid = false;
    std::uint32_t bytes = 0;
    bool fits = false;
    std::uint64_t load = 0;
  };

  const Answer& answer_for(std::size_t tile, std::uint32_t bytes) {
    Answer& answer = answers_[tile];
    if (answer.valid && answer.bytes == bytes) return answer;
    scratch_ = working_[tile];
    answer = Answer{true, bytes, place(scratch_, bytes), 0};
    if (answer.fits) answer.load = arena_load(scratch_, arenas_);
    return answer;
  }

  bool place(OccupiedIntervals& ranges, std::uint32_t bytes) const {
    for (std::size_t k = 0; k < regions_; ++k) {
      if (!allocate_from_occupied_arenas(ranges, bytes, arenas_, kShardAlignment)) return false;
    }
    return true;
  }

  std::vector<OccupiedIntervals> working_;
  std::span<const MemoryArena> arenas_;
  std::size_t regions_;
  std::vector<Answer> answers_;
  OccupiedIntervals scratch_;
};

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::size_t end = schedule.phases.size();
  const std::set<TensorId> requested(tensors.begin(), tensors.end());
  AllocationStore& store = schedule.allocations;
  for (const TensorId t : requested) {
    const TensorId one[] = {t};
    if (store.indices_for_tensors(one).empty())
      return configuration_error(fmt::format("cannot end unknown tensor {}", t.value));
  }
  const std::vector<TensorId> closed_list = alias_closure(store, {requested.begin(), requested.end()});
  std::vector<std::size_t> positions;
  for (const std::size_t p : store.indices_for_tensors(closed_list)) {
    const Allocation& a = store[p];
    if (a.is_resident() && a.kind.has_home_address()) positions.push_back(p);
  }
  std::sort(positions.begin(), positions.end());
  for (const std::size_t p : positions) {
    if (store[p].live_from >= end) return configuration_error("tensor cannot end before an alias becomes live");
  }
  return store.set_live_until(positions, end);
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  return make_tensors_resident_since(schedule, 0, tensors);
}

Result<void> make_tensors_resident_since(Schedule& schedule, std::size_t start, std::span<const TensorId> tensors) {
  AllocationStore& store = schedule.allocations;
  if (start > store.size()) return configuration_error("resident allocation start is out of range");
  const std::set<TensorId> requested(tensors.begin(), tensors.end());
  const std::vector<TensorId> requested_list(requested.begin(), requested.end());
  // Storage placed before `start` belongs to an earlier step of composition:
  // a caller that names such a tensor has mixed up its own bookkeeping, and
  // leaving the earlier storage transient while the new one became resident
  // would silently split the tensor's lifetime.
  for (const std::size_t p : store.indices_for_tensors(requested_list)) {
    if (p < start)
      return configuration_error("newly appended tensors must not have allocations before allocation_start");
  }
  std::vector<std::size_t> positions = store.home_indices_for_tensors_since(requested_list, start);
  std::sort(positions.begin(), positions.end());
  std::set<TensorId> found;
  for (const std::size_t p : positions) found.insert(store[p].tensor);
  for (const TensorId t : requested) {
    if (!found.contains(t)) return configuration_error(fmt::format("cannot retain unknown tensor {}", t.value));
  }
  ZARN_TRY(check_resident_start(store, positions));
  return store.set_resident(positions);
}

std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(const Schedule& schedule, std::uint16_t rows,
                                                                        std::uint16_t columns,
                                                                        std::uint16_t maximum_rows, std::size_t copies,
                                                                        std::span<const MemoryArena> arenas) {
  const auto chosen =
      choose_row_shard_rows_for_copies_impl(schedule, rows, columns, maximum_rows, copies, arenas, false);
  if (!chosen) return std::nullopt;
  return chosen->first;
}

std::optional<std::pair<std::uint16_t, std::vector<std::uint16_t>>> choose_row_shard_rows_for_copies_impl(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t maximum_rows, std::size_t copies,
    std::span<const MemoryArena> arenas, bool colocated) {
  if (rows == 0 || columns == 0 || maximum_rows == 0 || copies == 0 || arenas.empty()) return std::nullopt;
  const auto from = checked::add<std::size_t>(schedule.phases.size(), 1);
  if (!from) return std::nullopt;
  std::uint32_t window_base = arenas.front().base;
  std::uint32_t window_limit = arenas.front().limit;
  for (const MemoryArena& arena : arenas) {
    window_base = std::min(window_base, arena.base);
    window_limit = std::max(window_limit, arena.limit);
  }
  const std::uint16_t tile_count = schedule.tile_count;
  const std::vector<OccupiedIntervals> occupied =
      schedule.allocations.occupied_intervals_by_tile(tile_count, *from, kLiveForever, window_base, window_limit)
          .to_lists();

  std::size_t previous_count = 0;
  for (std::uint16_t h = std::min(maximum_rows, rows); h >= 1; --h) {
    const std::size_t count = (std::size_t{rows} + h - 1) / h;
    if (count > tile_count || count == previous_count) continue;
    previous_count = count;
    const std::size_t base = rows / count;
    const std::size_t extra = rows % count;
    std::vector<std::uint32_t> shard_bytes;
    shard_bytes.reserve(count);
    bool sizes_fit = true;
    for (std::size_t i = 0; i < count && sizes_fit; ++i) {
      const auto shard_rows = checked::narrow<std::uint32_t>(i < extra ? base + 1 : base);
      const auto bytes =
          shard_rows ? checked::mul<std::uint32_t>(*shard_rows, std::uint32_t{columns} * kF16Bytes) : std::nullopt;
      sizes_fit = bytes.has_value();
      if (bytes) shard_bytes.push_back(*bytes);
    }
    if (!sizes_fit) continue;

    TileChooser chooser(occupied, arenas, colocated ? copies : 1);
    std::vector<std::uint16_t> tiles;
    bool fits = true;
    if (colocated) {
      std::vector<bool> used(tile_count, false);
      for (std::size_t i = 0; i < count && fits; ++i) {
        const auto tile = chooser.choose(shard_bytes[i], used);
        fits = tile.has_value();
        if (tile) {
          used[*tile] = true;
          tiles.push_back(*tile);
        }
      }
    } else {
      for (std::size_t copy = 0; copy < copies && fits; ++copy) {
        std::vector<bool> used(tile_count, false);
        for (std::size_t i = 0; i < count && fits; ++i) {
          const auto tile = chooser.choose(shard_bytes[i], used);
          fits = tile.has_value();
          if (tile) used[*tile] = true;
        }
      }
    }
    if (fits) return std::make_pair(static_cast<std::uint16_t>(extra > 0 ? base + 1 : base), std::move(tiles));
  }
  return std::nullopt;
}

}  // namespace zarn::rowwise
