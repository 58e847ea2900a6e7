// The allocation container every schedule owns, with its lazily built index
// and the occupancy, liveness and lifetime queries planners ask through it.
#include "zarn/memory/allocation_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "zarn/support/try.h"

namespace zarn {
namespace {

/// A resident allocation counts toward resident-span queries unless its
/// `live_from` is itself the never-ending value (then it is live at no phase).
[[nodiscard]] bool occupies_resident_span(const Allocation& a) noexcept {
  return a.is_resident() && a.live_from != kLiveForever;
}

/// Calls `visit(position)` for every allocation with `live_from` < `until` and
/// `live_until` > `from`: residents first, in `live_forever` order, then the
/// others by ascending `live_until`. A position may be visited more than once
/// when `index.may_list_twice` is set.
template <typename Visit>
void for_each_overlapping(AllocationStoreIndex& index, const std::vector<Allocation>& values, std::size_t from,
                          std::size_t until, Visit&& visit) {
  if (from >= until) return;
  index.compact_live_forever(values);
  for (const std::size_t position : index.live_forever) {
    const Allocation& a = values[position];
    if (a.is_resident() && a.live_from < until) visit(position);
  }
  for (auto it = index.finite_by_live_until.upper_bound(from); it != index.finite_by_live_until.end(); ++it) {
    for (const std::size_t position : it->second) {
      const Allocation& a = values[position];
      if (a.live_until == it->first && a.live_from < until) visit(position);
    }
  }
}

/// `positions` with later repeats of a position removed, order kept.
void drop_repeats(std::vector<std::size_t>& positions) {
  std::unordered_set<std::size_t> seen;
  seen.reserve(positions.size());
  std::erase_if(positions, [&](std::size_t p) { return !seen.insert(p).second; });
}

/// Appends the allocation's range, clipped to the window, to its tile's list
/// (nothing when the tile is outside the lists or the clipped range is empty).
void append_clipped(std::vector<OccupiedIntervals>& lists, const Allocation& a, std::uint32_t base,
                    std::uint32_t limit) {
  if (a.tile >= lists.size()) return;
  if (auto clipped = clip_interval({a.address, a.end()}, base, limit)) lists[a.tile].push_back(*clipped);
}

/// Brings the ranges `first` .. `last` into normal form, writing the result
/// from `out` on (`out` may lie at or before `first`: every range is read
/// before its slot can be written), and returns the end of the result.
OccupiedInterval* normalize_into(OccupiedInterval* first, OccupiedInterval* last, OccupiedInterval* out) {
  const bool sorted = std::is_sorted(
      first, last, [](const OccupiedInterval& a, const OccupiedInterval& b) { return a.first < b.first; });
  if (!sorted) std::sort(first, last);
  OccupiedInterval* kept = out;
  for (; first != last; ++first) {
    const OccupiedInterval range = *first;
    if (kept != out && range.first <= kept[-1].second) {
      kept[-1].second = std::max(kept[-1].second, range.second);
    } else {
      *kept++ = range;
    }
  }
  return kept;
}

}  // namespace

/// How far past twice its length the dense tensor list grows to reach an id.
constexpr std::size_t kDenseTensorSlack = 4096;

void AllocationStoreIndex::add(std::size_t position, const Allocation& allocation) {
  const std::size_t tensor = allocation.tensor.value;
  // The dense list grows only over ids near what it covers: a child schedule
  // of a deep stack numbers its tensors from a large id, and a dense list up
  // to that id would cost megabytes for every fresh index.
  const std::size_t covered = by_tensor.size();
  if (tensor < covered) {
    by_tensor[tensor].push_back(position);
  } else if (tensor < kDenseTensorLimit && tensor - covered <= covered + kDenseTensorSlack) {
    by_tensor.resize(tensor + 1);
    // Ids that went to the map while out of reach move into the list, so each
    // id lives in exactly one of them.
    if (!by_tensor_sparse.empty()) {
      for (std::size_t id = covered; id <= tensor; ++id) {
        const auto it = by_tensor_sparse.find(id);
        if (it == by_tensor_sparse.end()) continue;
        by_tensor[id] = std::move(it->second);
        by_tensor_sparse.erase(it);
      }
    }
    by_tensor[tensor].push_back(position);
  } else {
    by_tensor_sparse[tensor].push_back(position);
  }
  if (allocation.is_resident()) {
    live_forever.push_back(position);
    ++live_forever_count;
    // The cache stays merged, so that resident queries can copy it as it is.
    if (live_forever_by_tile && occupies_resident_span(allocation) && allocation.address < allocation.end()) {
      auto& tiles = *live_forever_by_tile;
      if (tiles.size() <= allocation.tile) tiles.resize(static_cast<std::size_t>(allocation.tile) + 1);
      insert_occupied_interval(tiles[allocation.tile], {allocation.address, allocation.end()});
    }
  } else {
    finite_by_live_until[allocation.live_until].push_back(position);
  }
  maximum_tensor = maximum_tensor ? std::max(*maximum_tensor, tensor) : tensor;
}

AllocationStoreIndex AllocationStoreIndex::build(const std::vector<Allocation>& values) {
  AllocationStoreIndex index;
  for (std::size_t i = 0; i < values.size(); ++i) index.add(i, values[i]);
  return index;
}

std::span<const std::size_t> AllocationStoreIndex::positions_of(std::size_t tensor) const {
  if (tensor < by_tensor.size()) return by_tensor[tensor];
  const auto it = by_tensor_sparse.find(tensor);
  if (it == by_tensor_sparse.end()) return {};
  return it->second;
}

void AllocationStoreIndex::compact_live_forever(const std::vector<Allocation>& values) {
  const std::size_t threshold =
      std::max(checked::saturating_add(live_forever_count, live_forever_count), kCompactionFloor);
  if (live_forever.size() <= threshold) return;
  std::erase_if(live_forever, [&](std::size_t p) { return !values[p].is_resident(); });
}

const std::vector<OccupiedIntervals>& AllocationStoreIndex::resident_ranges_by_tile(
    const std::vector<Allocation>& values) {
  compact_live_forever(values);
  if (!live_forever_by_tile) {
    std::vector<OccupiedIntervals> tiles;
    for (const std::size_t position : live_forever) {
      const Allocation& a = values[position];
      if (!occupies_resident_span(a) || a.address >= a.end()) continue;
      if (tiles.size() <= a.tile) tiles.resize(static_cast<std::size_t>(a.tile) + 1);
      tiles[a.tile].emplace_back(a.address, a.end());
    }
    merge_occupied_intervals(tiles);
    live_forever_by_tile = std::move(tiles);
  }
  return *live_forever_by_tile;
}

AllocationStore::AllocationStore(const AllocationStore& other) : values_(other.values_) {}

AllocationStore& AllocationStore::operator=(const AllocationStore& other) {
  if (this != &other) {
    values_ = other.values_;
    discard_index();
  }
  return *this;
}

AllocationStore::AllocationStore(AllocationStore&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  values_ = std::move(other.values_);
  index_ = std::move(other.index_);
  other.values_.clear();
}

AllocationStore& AllocationStore::operator=(AllocationStore&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    values_ = std::move(other.values_);
    index_ = std::move(other.index_);
    other.values_.clear();
  }
  return *this;
}

AllocationStore::~AllocationStore() = default;

void AllocationStore::push(Allocation allocation) {
  values_.push_back(allocation);
  std::lock_guard lock(mutex_);
  if (index_) index_->add(values_.size() - 1, values_.back());
}

void AllocationStore::append(AllocationStore& other) {
  if (&other == this) return;
  // Grow geometrically: a stack appends one layer at a time, and an exact
  // reservation would copy the whole store on every append.
  const std::size_t needed = values_.size() + other.values_.size();
  if (needed > values_.capacity()) values_.reserve(std::max(needed, values_.capacity() * 2));
  for (const Allocation& a : other.values_) push(a);
  other.values_.clear();
  std::lock_guard lock(other.mutex_);
  other.index_ = std::make_unique<AllocationStoreIndex>();
}

bool AllocationStore::has_index() const {
  std::lock_guard lock(mutex_);
  return index_ != nullptr;
}

void AllocationStore::discard_index() {
  std::lock_guard lock(mutex_);
  index_.reset();
}

std::optional<std::size_t> AllocationStore::maximum_tensor_id() const {
  return with_index([](const AllocationStoreIndex& index, const auto&) { return index.maximum_tensor; });
}

std::size_t AllocationStore::next_tensor_id() const {
  const auto maximum = maximum_tensor_id();
  return maximum ? checked::saturating_add<std::size_t>(*maximum, 1) : 1;
}

std::vector<std::size_t> AllocationStore::indices_for_tensors(std::span<const TensorId> tensors) const {
  return home_indices_for_tensors_since_impl(tensors, 0, false);
}

std::vector<std::size_t> AllocationStore::home_indices_for_tensors_since(std::span<const TensorId> tensors,
                                                                         std::size_t start) const {
  return home_indices_for_tensors_since_impl(tensors, start, true);
}

std::vector<std::size_t> AllocationStore::home_indices_for_tensors_since_impl(std::span<const TensorId> tensors,
                                                                              std::size_t start,
                                                                              bool homes_only) const {
  std::vector<TensorId> distinct(tensors.begin(), tensors.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  return with_index([&](const AllocationStoreIndex& index, const std::vector<Allocation>& values) {
    std::vector<std::size_t> result;
    for (const TensorId tensor : distinct) {
      const auto positions = index.positions_of(tensor.value);
      // Positions are added in ascending order, so the ones at or after
      // `start` form a suffix.
      for (auto it = std::lower_bound(positions.begin(), positions.end(), start); it != positions.end(); ++it) {
        if (!homes_only || values[*it].kind.has_home_address()) result.push_back(*it);
      }
    }
    return result;
  });
}

std::vector<std::size_t> AllocationStore::overlapping_indices(std::size_t from, std::size_t until) const {
  return with_index([&](AllocationStoreIndex& index, const std::vector<Allocation>& values) {
    std::vector<std::size_t> result;
    for_each_overlapping(index, values, from, until, [&](std::size_t p) { result.push_back(p); });
    if (index.may_list_twice) drop_repeats(result);
    return result;
  });
}

std::vector<Allocation> AllocationStore::overlapping_allocations(std::size_t from, std::size_t until) const {
  const std::vector<std::size_t> positions = overlapping_indices(from, until);
  std::vector<Allocation> result;
  result.reserve(positions.size());
  for (const std::size_t p : positions) result.push_back(values_[p]);
  return result;
}

bool AllocationStore::is_live_at(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
  return with_index([&](const AllocationStoreIndex& index, const std::vector<Allocation>& values) {
    const auto positions = index.positions_of(tensor.value);
    return std::any_of(positions.begin(), positions.end(), [&](std::size_t p) {
      const Allocation& a = values[p];
      return a.tile == tile && a.live_from <= phase && phase < a.live_until;
    });
  });
}

TileOccupancy TileOccupancy::from_lists(const std::vector<OccupiedIntervals>& lists) {
  TileOccupancy result(lists.size());
  for (std::size_t tile = 0; tile < lists.size(); ++tile) {
    result.ranges_.insert(result.ranges_.end(), lists[tile].begin(), lists[tile].end());
    result.offsets_[tile + 1] = result.ranges_.size();
  }
  return result;
}

std::vector<OccupiedIntervals> TileOccupancy::to_lists() const {
  std::vector<OccupiedIntervals> lists(tile_count());
  for (std::size_t tile = 0; tile < lists.size(); ++tile) {
    const auto list = (*this)[tile];
    lists[tile].assign(list.begin(), list.end());
  }
  return lists;
}

TileOccupancy AllocationStore::occupied_intervals_by_tile(std::uint16_t tile_count, std::size_t from, std::size_t until,
                                                          std::uint32_t base, std::uint32_t limit) const {
  TileOccupancy result(tile_count);
  if (from >= until) return result;
  // Counted first (per tile, in `offsets[tile + 1]`), then placed: the flat
  // buffer is sized once, and each tile's stretch normalized in place.
  std::vector<std::size_t>& offsets = result.offsets_;
  std::vector<OccupiedInterval>& ranges = result.ranges_;
  std::vector<TileInterval> transients;
  const auto collect = [&](const Allocation& a) {
    if (a.tile >= tile_count) return;
    const auto clipped = clip_interval({a.address, a.end()}, base, limit);
    if (!clipped) return;
    transients.push_back({a.tile, *clipped});
    ++offsets[std::size_t{a.tile} + 1];
  };
  with_index([&](AllocationStoreIndex& index, const std::vector<Allocation>& values) {
    if (until != kLiveForever) {
      // Repeated positions only repeat a range, which the merge absorbs.
      for_each_overlapping(index, values, from, until, [&](std::size_t p) { collect(values[p]); });
    } else {
      // The resident-placement question: everything still live at `from` or
      // later. Resident ranges come merged from the cache; finite allocations
      // come only from the `live_until` buckets above `from`.
      for (auto it = index.finite_by_live_until.upper_bound(from); it != index.finite_by_live_until.end(); ++it) {
        for (const std::size_t position : it->second) {
          const Allocation& a = values[position];
          if (a.live_until == it->first && a.live_from < until) collect(a);
        }
      }
      const auto& resident = index.resident_ranges_by_tile(values);
      const std::size_t tiles = std::min<std::size_t>(tile_count, resident.size());
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        for (const OccupiedInterval& range : resident[tile]) {
          if (clip_interval(range, base, limit)) ++offsets[tile + 1];
        }
      }
      std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
      ranges.resize(offsets.back());
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        std::size_t at = offsets[tile];
        for (const OccupiedInterval& range : resident[tile]) {
          if (auto clipped = clip_interval(range, base, limit)) ranges[at++] = *clipped;
        }
        // The transients follow the resident ranges of their tile.
        offsets[tile] = at;
      }
      return;
    }
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    ranges.resize(offsets.back());
  });
  // `offsets[tile]` is now where tile's transients go; after placing them it
  // is the end of tile's stretch, and the stretch starts where the previous
  // tile's ended.
  for (const TileInterval& r : transients) ranges[offsets[r.tile]++] = r.range;
  OccupiedInterval* const data = ranges.data();
  std::size_t stretch_start = 0;
  std::size_t kept = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::size_t stretch_end = offsets[tile];
    offsets[tile] = kept;
    kept = static_cast<std::size_t>(normalize_into(data + stretch_start, data + stretch_end, data + kept) - data);
    stretch_start = stretch_end;
  }
  offsets[tile_count] = kept;
  ranges.resize(kept);
  return result;
}

void AllocationStore::occupied_intervals_by_tile_into(std::vector<OccupiedIntervals>& out, std::uint16_t tile_count,
                                                      std::size_t from, std::size_t until, std::uint32_t base,
                                                      std::uint32_t limit) const {
  out.resize(tile_count);
  for (OccupiedIntervals& list : out) list.clear();
  if (from >= until) return;
  with_index([&](AllocationStoreIndex& index, const std::vector<Allocation>& values) {
    if (until != kLiveForever) {
      // Repeated positions only repeat a range, which the merge absorbs.
      for_each_overlapping(index, values, from, until,
                           [&](std::size_t p) { append_clipped(out, values[p], base, limit); });
      merge_occupied_intervals(out);
      return;
    }
    // The resident-placement question: everything that is still live at
    // `from` or later. Resident ranges come merged from the cache, and
    // clipping keeps a merged list merged; finite allocations come only from
    // the `live_until` buckets above `from`.
    const auto& resident = index.resident_ranges_by_tile(values);
    const std::size_t tiles = std::min<std::size_t>(tile_count, resident.size());
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      for (const OccupiedInterval& range : resident[tile]) {
        if (auto clipped = clip_interval(range, base, limit)) out[tile].push_back(*clipped);
      }
    }
    // A tile whose list an appended range leaves out of normal form is merged
    // once at the end (queries from phase 0 append many ranges per tile).
    std::vector<char> unmerged(tile_count, 0);
    for (auto it = index.finite_by_live_until.upper_bound(from); it != index.finite_by_live_until.end(); ++it) {
      for (const std::size_t position : it->second) {
        const Allocation& a = values[position];
        if (a.live_until != it->first || a.live_from >= until || a.tile >= tile_count) continue;
        const auto clipped = clip_interval({a.address, a.end()}, base, limit);
        if (!clipped) continue;
        OccupiedIntervals& list = out[a.tile];
        if (!list.empty() && clipped->first <= list.back().second) unmerged[a.tile] = 1;
        list.push_back(*clipped);
      }
    }
    for (std::size_t tile = 0; tile < unmerged.size(); ++tile) {
      if (unmerged[tile] != 0) normalize_occupied_intervals(out[tile]);
    }
  });
}

Result<void> AllocationStore::check_positions(std::span<const std::size_t> positions) const {
  for (const std::size_t p : positions) {
    if (p >= values_.size()) {
      return memory_error(fmt::format("allocation position {} is outside the {}-allocation store", p, values_.size()));
    }
  }
  return {};
}

Result<void> AllocationStore::set_live_from(std::span<const std::size_t> positions, std::size_t value) {
  ZARN_TRY(check_positions(positions));
  std::lock_guard lock(mutex_);
  for (const std::size_t p : positions) {
    Allocation& a = values_[p];
    // The resident cache leaves out residents that start at the never-ending
    // phase (they are live at no phase); moving in or out of that state
    // invalidates it. No other index structure is keyed by `live_from`.
    if (index_ && a.is_resident() && (a.live_from == kLiveForever) != (value == kLiveForever)) {
      index_->live_forever_by_tile.reset();
    }
    a.live_from = value;
  }
  return {};
}

Result<void> AllocationStore::set_live_until(std::span<const std::size_t> positions, std::size_t value) {
  ZARN_TRY(check_positions(positions));
  std::lock_guard lock(mutex_);
  for (const std::size_t p : positions) {
    Allocation& a = values_[p];
    const std::size_t old = a.live_until;
    // An unchanged value is already listed under itself.
    if (index_ && old != value) {
      AllocationStoreIndex& index = *index_;
      if (old == kLiveForever) {
        --index.live_forever_count;
        index.live_forever_by_tile.reset();
      } else if (value == kLiveForever) {
        ++index.live_forever_count;
        index.live_forever_by_tile.reset();
      }
      if (value == kLiveForever) {
        index.live_forever.push_back(p);
      } else {
        index.finite_by_live_until[value].push_back(p);
      }
      index.may_list_twice = true;
    }
    a.live_until = value;
  }
  return {};
}

Result<void> AllocationStore::set_resident(std::span<const std::size_t> positions) {
  ZARN_TRY(check_positions(positions));
  std::lock_guard lock(mutex_);
  for (const std::size_t p : positions) {
    Allocation& a = values_[p];
    if (index_) {
      AllocationStoreIndex& index = *index_;
      if (!a.is_resident()) {
        ++index.live_forever_count;
        index.live_forever.push_back(p);
        index.live_forever_by_tile.reset();
        index.may_list_twice = true;
      } else if (a.live_from == kLiveForever) {
        // It rejoins the resident ranges the cache holds.
        index.live_forever_by_tile.reset();
      }
    }
    a.live_from = 0;
    a.live_until = kLiveForever;
  }
  return {};
}

Result<void> AllocationStore::set_address(std::size_t position, std::uint32_t address) {
  const std::size_t positions[] = {position};
  ZARN_TRY(check_positions(positions));
  std::lock_guard lock(mutex_);
  Allocation& a = values_[position];
  // Only the resident ranges cache addresses; every other index structure is
  // keyed by tensor and lifetime.
  if (index_ && a.is_resident() && a.address != address) index_->live_forever_by_tile.reset();
  a.address = address;
  return {};
}

Result<void> AllocationStore::set_all_phases(std::span<const AllocationPhases> phases) {
  if (phases.size() != values_.size()) {
    return memory_error(fmt::format("allocation phase list of {} entries does not match the {}-allocation store",
                                    phases.size(), values_.size()));
  }
  discard_index();
  for (std::size_t i = 0; i < values_.size(); ++i) {
    Allocation& a = values_[i];
    a.live_from = phases[i].live_from;
    a.live_until = phases[i].live_until;
    if (a.kind.is_exchange_staging()) a.kind.phase = phases[i].staging_phase;
  }
  return {};
}

}  // namespace zarn
