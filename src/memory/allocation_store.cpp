// The allocation container every schedule owns, with its lazily built index
// and the occupancy, liveness and lifetime queries planners ask through it.
#include "zarn/memory/allocation_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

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
  index.for_each_finite_above(from, [&](std::size_t live_until, std::size_t position) {
    const Allocation& a = values[position];
    if (a.live_until == live_until && a.live_from < until) visit(position);
  });
}

/// `positions`, each below `count`, with later repeats of a position
/// removed, order kept. A bit per position of the store: a query may report
/// most of a large store, and hashing every position cost more than the query.
void drop_repeats(std::vector<std::size_t>& positions, std::size_t count) {
  std::vector<bool> seen(count, false);
  std::erase_if(positions, [&](std::size_t p) {
    if (seen[p]) return true;
    seen[p] = true;
    return false;
  });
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

/// How far past twice its length a dense window grows to reach a number.
constexpr std::size_t kDenseSlack = 4096;

namespace {

/// True when a dense list of `covered` entries may grow to reach `key`:
/// below `limit`, and by little more than doubling.
[[nodiscard]] bool within_reach(std::size_t key, std::size_t covered, std::size_t limit) noexcept {
  return key < limit && key - covered <= covered + kDenseSlack;
}

/// Moves the entries of `sparse` whose number `window` now covers into it, so
/// that each number lives in exactly one place; `from` .. `to` are the window
/// slots that just appeared.
void adopt_sparse(std::unordered_map<std::size_t, AllocationStoreIndex::Chain>& sparse,
                  AllocationStoreIndex::TensorWindow& window, std::size_t from, std::size_t to) {
  if (sparse.empty()) return;
  for (std::size_t slot = from; slot < to; ++slot) {
    const auto it = sparse.find(window.base + slot);
    if (it == sparse.end()) continue;
    window.chains[slot] = it->second;
    sparse.erase(it);
  }
}

}  // namespace

AllocationStoreIndex::Chain& AllocationStoreIndex::chain_for(std::size_t tensor) {
  if (high.covers(tensor)) return high.chains[tensor - high.base];
  if (tensor < low.chains.size()) return low.chains[tensor];
  // A child schedule of a deep stack holds a few low numbers (its inputs) and
  // numbers its own tensors from a large one: the low window would cost
  // megabytes to reach those, so they open the high window instead.
  const std::size_t covered = low.chains.size();
  if (within_reach(tensor, covered, kDenseTensorLimit) && (high.chains.empty() || tensor < high.base)) {
    low.chains.resize(tensor + 1);
    adopt_sparse(sparse_tensors, low, covered, tensor + 1);
    return low.chains[tensor];
  }
  if (high.chains.empty()) {
    high.base = tensor;
    high.chains.resize(1);
    adopt_sparse(sparse_tensors, high, 0, 1);
    return high.chains.front();
  }
  const std::size_t high_covered = high.chains.size();
  if (tensor >= high.base && within_reach(tensor - high.base, high_covered, kDenseTensorLimit)) {
    high.chains.resize(tensor - high.base + 1);
    adopt_sparse(sparse_tensors, high, high_covered, high.chains.size());
    return high.chains.back();
  }
  return sparse_tensors[tensor];
}

std::size_t AllocationStoreIndex::first_position(std::size_t tensor) const {
  if (high.covers(tensor)) return high.chains[tensor - high.base].first;
  if (tensor < low.chains.size()) return low.chains[tensor].first;
  const auto it = sparse_tensors.find(tensor);
  return it == sparse_tensors.end() ? kNone : it->second.first;
}

void AllocationStoreIndex::list_finite(std::size_t live_until, std::size_t position) {
  const std::size_t covered = finite_dense.size();
  if (live_until < covered) {
    finite_dense[live_until].push_back(position);
    return;
  }
  if (!within_reach(live_until, covered, kDensePhaseLimit)) {
    finite_sparse[live_until].push_back(position);
    return;
  }
  finite_dense.resize(live_until + 1);
  // Keys the dense buckets now cover move out of the map, which then again
  // holds only keys above them.
  while (!finite_sparse.empty() && finite_sparse.begin()->first <= live_until) {
    auto node = finite_sparse.extract(finite_sparse.begin());
    finite_dense[node.key()] = std::move(node.mapped());
  }
  finite_dense[live_until].push_back(position);
}

void AllocationStoreIndex::list_lifetime(std::size_t position, const Allocation& allocation) {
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
    list_finite(allocation.live_until, position);
  }
}

void AllocationStoreIndex::add(std::size_t position, const Allocation& allocation) {
  Chain& chain = chain_for(allocation.tensor.value);
  if (chain.last == kNone) {
    chain.first = position;
  } else {
    next_of_tensor[chain.last] = position;
  }
  chain.last = position;
  next_of_tensor.push_back(kNone);
  list_lifetime(position, allocation);
}

AllocationStoreIndex AllocationStoreIndex::build(const std::vector<Allocation>& values) {
  AllocationStoreIndex index;
  index.next_of_tensor.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) index.add(i, values[i]);
  return index;
}

void AllocationStoreIndex::relist_lifetimes(const std::vector<Allocation>& values) {
  for (std::vector<std::size_t>& bucket : finite_dense) bucket.clear();
  finite_sparse.clear();
  live_forever.clear();
  live_forever_count = 0;
  live_forever_by_tile.reset();
  may_list_twice = false;
  for (std::size_t i = 0; i < values.size(); ++i) list_lifetime(i, values[i]);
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

AllocationStore::AllocationStore(const AllocationStore& other)
    : values_(other.values_), maximum_tensor_(other.maximum_tensor_) {}

AllocationStore& AllocationStore::operator=(const AllocationStore& other) {
  if (this != &other) {
    values_ = other.values_;
    maximum_tensor_ = other.maximum_tensor_;
    discard_index();
  }
  return *this;
}

AllocationStore::AllocationStore(AllocationStore&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  values_ = std::move(other.values_);
  maximum_tensor_ = std::exchange(other.maximum_tensor_, std::nullopt);
  index_ = std::move(other.index_);
  other.values_.clear();
}

AllocationStore& AllocationStore::operator=(AllocationStore&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    values_ = std::move(other.values_);
    maximum_tensor_ = std::exchange(other.maximum_tensor_, std::nullopt);
    index_ = std::move(other.index_);
    other.values_.clear();
  }
  return *this;
}

AllocationStore::~AllocationStore() = default;

void AllocationStore::push(Allocation allocation) {
  const std::size_t tensor = allocation.tensor.value;
  maximum_tensor_ = maximum_tensor_ ? std::max(*maximum_tensor_, tensor) : tensor;
  values_.push_back(allocation);
  std::lock_guard lock(mutex_);
  if (index_) index_->add(values_.size() - 1, values_.back());
}

void AllocationStore::append(AllocationStore& other) {
  if (&other == this) return;
  // Grow geometrically: a stack appends one layer at a time, and an exact
  // reservation would copy the whole store on every append.
  const std::size_t start = values_.size();
  const std::size_t needed = start + other.values_.size();
  if (needed > values_.capacity()) values_.reserve(std::max(needed, values_.capacity() * 2));
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  if (other.maximum_tensor_) {
    maximum_tensor_ = maximum_tensor_ ? std::max(*maximum_tensor_, *other.maximum_tensor_) : other.maximum_tensor_;
  }
  {
    std::lock_guard lock(mutex_);
    if (index_) {
      for (std::size_t p = start; p < needed; ++p) index_->add(p, values_[p]);
    }
  }
  other.values_.clear();
  other.maximum_tensor_.reset();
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

std::optional<std::size_t> AllocationStore::scan_maximum_tensor(const std::vector<Allocation>& values) noexcept {
  std::optional<std::size_t> maximum;
  for (const Allocation& a : values) maximum = maximum ? std::max(*maximum, a.tensor.value) : a.tensor.value;
  return maximum;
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
      // A tensor's chain ascends, so the positions at or after `start` form a suffix.
      std::size_t p = index.first_position(tensor.value);
      while (p != AllocationStoreIndex::kNone && p < start) p = index.next_of_tensor[p];
      for (; p != AllocationStoreIndex::kNone; p = index.next_of_tensor[p]) {
        if (!homes_only || values[p].kind.has_home_address()) result.push_back(p);
      }
    }
    return result;
  });
}

std::vector<std::size_t> AllocationStore::overlapping_indices(std::size_t from, std::size_t until) const {
  return with_index([&](AllocationStoreIndex& index, const std::vector<Allocation>& values) {
    std::vector<std::size_t> result;
    for_each_overlapping(index, values, from, until, [&](std::size_t p) { result.push_back(p); });
    if (index.may_list_twice) drop_repeats(result, values.size());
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
    for (std::size_t p = index.first_position(tensor.value); p != AllocationStoreIndex::kNone;
         p = index.next_of_tensor[p]) {
      const Allocation& a = values[p];
      if (a.tile == tile && a.live_from <= phase && phase < a.live_until) return true;
    }
    return false;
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
      index.for_each_finite_above(from, [&](std::size_t live_until, std::size_t position) {
        const Allocation& a = values[position];
        if (a.live_until == live_until && a.live_from < until) collect(a);
      });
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
    index.for_each_finite_above(from, [&](std::size_t live_until, std::size_t position) {
      const Allocation& a = values[position];
      if (a.live_until != live_until || a.live_from >= until || a.tile >= tile_count) return;
      const auto clipped = clip_interval({a.address, a.end()}, base, limit);
      if (!clipped) return;
      OccupiedIntervals& list = out[a.tile];
      if (!list.empty() && clipped->first <= list.back().second) unmerged[a.tile] = 1;
      list.push_back(*clipped);
    });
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
        index.list_finite(value, p);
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
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    Allocation& a = values_[i];
    a.live_from = phases[i].live_from;
    a.live_until = phases[i].live_until;
    if (a.kind.is_exchange_staging()) a.kind.phase = phases[i].staging_phase;
  }
  // Tensors and positions are unchanged: only the lifetime lists follow.
  if (index_) index_->relist_lifetimes(values_);
  return {};
}

}  // namespace zarn
