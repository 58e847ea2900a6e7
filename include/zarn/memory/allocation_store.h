// The allocation container every schedule owns, with its lazily built index
// and the occupancy, liveness and lifetime queries planners ask through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn {

/// Index over an `AllocationStore`'s list, keyed by position.
///
/// Invariant: every allocation of the list was added once at its position, in
/// ascending order, and every position is listed under its current
/// `live_until` (in the finite buckets, or in `live_forever` when resident).
/// Entries may be stale besides: an allocation whose `live_until` changed
/// stays listed under its old value, and one that returns to an earlier value
/// is listed twice under it. Readers filter entries against the allocation's
/// current `live_until` and report each position at most once.
///
/// The index holds no per-tensor or per-allocation heap blocks: each tensor's
/// positions form a chain through `next_of_tensor`, and tensor numbers map to
/// chains through two dense windows (numbers from 0, and numbers from the
/// first one out of the low window's reach, which is where a child schedule
/// of a deep stack numbers its new tensors), so that building, extending and
/// dropping an index costs a few vector growths whatever the numbering.
struct AllocationStoreIndex {
  /// No position: the end of a chain, or a tensor without allocations.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  /// Tensor numbers below this may be kept in the low window when it covers
  /// them or can reach them by little more than doubling; numbers out of both
  /// windows' reach, which only unusual numberings produce, go to
  /// `sparse_tensors`.
  static constexpr std::size_t kDenseTensorLimit = std::size_t{1} << 20;
  /// `live_until` values below this may be kept in the dense buckets, under
  /// the same reach rule; larger ones go to `finite_sparse`.
  static constexpr std::size_t kDensePhaseLimit = std::size_t{1} << 20;
  /// `live_forever` is compacted once it holds more than this many entries and
  /// more than twice the resident count.
  static constexpr std::size_t kCompactionFloor = 1024;

  /// The first and last position of one tensor's allocations.
  struct Chain {
    std::size_t first = kNone;
    std::size_t last = kNone;
  };
  /// The chains of the tensor numbers `base` .. `base + chains.size()`.
  struct TensorWindow {
    std::size_t base = 0;
    std::vector<Chain> chains;

    [[nodiscard]] bool covers(std::size_t tensor) const noexcept {
      return tensor >= base && tensor - base < chains.size();
    }
  };

  /// Tensor numbers from 0.
  TensorWindow low;
  /// Tensor numbers from the first one added out of `low`'s reach.
  TensorWindow high;
  /// Every other tensor number; a number lives in exactly one of the three.
  std::unordered_map<std::size_t, Chain> sparse_tensors;
  /// For each position, the next position of the same tensor, or `kNone`.
  std::vector<std::size_t> next_of_tensor;

  /// For each `live_until` below `finite_dense.size()`, the positions listed
  /// under it, in the order listed.
  std::vector<std::vector<std::size_t>> finite_dense;
  /// The same for the finite values at or above `finite_dense.size()`.
  /// Ordered, so that span queries visit the keys above their start in order.
  std::map<std::size_t, std::vector<std::size_t>> finite_sparse;
  /// Positions that were resident when added or became resident later.
  std::vector<std::size_t> live_forever;
  /// Number of allocations whose `live_until` is currently `kLiveForever`.
  std::size_t live_forever_count = 0;
  /// Per tile, merged address ranges (normal form) of the resident allocations;
  /// absent until first needed.
  std::optional<std::vector<OccupiedIntervals>> live_forever_by_tile;
  /// Set once a lifetime edit has listed a position again, so that readers
  /// which report positions know they must drop repeats.
  bool may_list_twice = false;

  /// Records the allocation at `position`, which must be the next position.
  void add(std::size_t position, const Allocation& allocation);
  /// An index over `values`, added in list order.
  [[nodiscard]] static AllocationStoreIndex build(const std::vector<Allocation>& values);

  /// The first position of `tensor`'s allocations (the rest follow through
  /// `next_of_tensor`, ascending), or `kNone`.
  [[nodiscard]] std::size_t first_position(std::size_t tensor) const;
  /// Lists `position` under the finite `live_until`.
  void list_finite(std::size_t live_until, std::size_t position);
  /// Lists `position` under its allocation's `live_until`, resident or finite.
  void list_lifetime(std::size_t position, const Allocation& allocation);
  /// Calls `visit(live_until, position)` for every entry listed under a
  /// finite `live_until` above `from`, by ascending `live_until`, each
  /// bucket in the order listed.
  template <typename Visit>
  void for_each_finite_above(std::size_t from, Visit&& visit) const {
    for (std::size_t key = from + 1; key < finite_dense.size(); ++key) {
      for (const std::size_t position : finite_dense[key]) visit(key, position);
    }
    for (auto it = finite_sparse.upper_bound(from); it != finite_sparse.end(); ++it) {
      for (const std::size_t position : it->second) visit(it->first, position);
    }
  }
  /// Drops every lifetime entry and lists each allocation of `values` again
  /// under its current lifetime; the tensor chains are kept.
  void relist_lifetimes(const std::vector<Allocation>& values);
  /// Drops the entries of `live_forever` whose allocation is no longer resident,
  /// when the list has grown past twice the resident count and past `kCompactionFloor`.
  void compact_live_forever(const std::vector<Allocation>& values);
  /// The per-tile merged resident ranges, built on first use.
  const std::vector<OccupiedIntervals>& resident_ranges_by_tile(const std::vector<Allocation>& values);

 private:
  /// The chain of `tensor`, created empty when absent.
  Chain& chain_for(std::size_t tensor);
};

/// The occupied lists of a run of tiles in one flat buffer: tile t's list, in
/// normal form, is `ranges()[offsets[t]] .. ranges()[offsets[t + 1]]`. A query
/// over every tile of the processor then costs a handful of allocations
/// instead of one list per tile.
///
///   const TileOccupancy occupied = store.occupied_intervals_by_tile(16, 2, kLiveForever, 0x50000, 0x98000);
///   for (const OccupiedInterval& range : occupied[3]) { ... }
class TileOccupancy {
 public:
  /// No tiles.
  TileOccupancy() : offsets_(1, 0) {}
  /// `tile_count` empty lists.
  explicit TileOccupancy(std::size_t tile_count) : offsets_(tile_count + 1, 0) {}
  /// The same lists, flattened; each must be in normal form.
  [[nodiscard]] static TileOccupancy from_lists(const std::vector<OccupiedIntervals>& lists);

  [[nodiscard]] std::size_t tile_count() const noexcept { return offsets_.size() - 1; }
  /// The list of `tile`; empty for a tile at or above `tile_count`.
  [[nodiscard]] std::span<const OccupiedInterval> operator[](std::size_t tile) const noexcept {
    if (tile >= tile_count()) return {};
    return std::span<const OccupiedInterval>(ranges_).subspan(offsets_[tile], offsets_[tile + 1] - offsets_[tile]);
  }
  /// Every tile's ranges, tile after tile.
  [[nodiscard]] std::span<const OccupiedInterval> ranges() const noexcept { return ranges_; }
  /// One list per tile, for callers that go on to edit the lists.
  [[nodiscard]] std::vector<OccupiedIntervals> to_lists() const;

  friend bool operator==(const TileOccupancy&, const TileOccupancy&) = default;

 private:
  friend class AllocationStore;

  std::vector<std::size_t> offsets_;
  std::vector<OccupiedInterval> ranges_;
};

/// The phase-numbered fields of one allocation, for `set_all_phases`.
struct AllocationPhases {
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  std::size_t staging_phase = 0;
};

/// Every SRAM region of a schedule, in insertion order; an allocation's
/// position in the list is its index for every query.
///
/// Appending (`push`, `append`, `extend`) and the editors (`set_live_from`,
/// `set_live_until`, `set_resident`, `set_address`, `set_all_phases`) keep an
/// existing index current; `retain`, which moves positions, discards it. The
/// largest tensor number is kept apart from the index, so asking for a new
/// tensor number never builds one.
/// There is no other mutable access to the list, so the index is never stale. Queries through a shared (const)
/// store build the index on first use under the store's lock, so several
/// threads may query one store at once; mutations need exclusive access.
///
///   AllocationStore store;
///   store.push(Allocation{TensorId(1), 0, 0x60000, 256, 0, 4, AllocationKind::home()});
///   const TileOccupancy occupied = store.occupied_intervals_by_tile(16, 2, kLiveForever, 0x50000, 0x98000);
class AllocationStore {
 public:
  AllocationStore() = default;
  explicit AllocationStore(std::vector<Allocation> values)
      : values_(std::move(values)), maximum_tensor_(scan_maximum_tensor(values_)) {}
  AllocationStore(std::initializer_list<Allocation> values)
      : values_(values), maximum_tensor_(scan_maximum_tensor(values_)) {}
  template <typename It>
  AllocationStore(It first, It last) : values_(first, last), maximum_tensor_(scan_maximum_tensor(values_)) {}

  /// A copy of the list; the copy has no index.
  AllocationStore(const AllocationStore& other);
  AllocationStore& operator=(const AllocationStore& other);
  AllocationStore(AllocationStore&& other) noexcept;
  AllocationStore& operator=(AllocationStore&& other) noexcept;
  ~AllocationStore();

  /// Read access to the list, in insertion order.
  [[nodiscard]] const std::vector<Allocation>& values() const noexcept { return values_; }
  [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }
  [[nodiscard]] bool empty() const noexcept { return values_.empty(); }
  [[nodiscard]] const Allocation& operator[](std::size_t position) const { return values_[position]; }
  [[nodiscard]] auto begin() const noexcept { return values_.begin(); }
  [[nodiscard]] auto end() const noexcept { return values_.end(); }

  /// Makes room for `capacity` allocations in all; the index is unaffected.
  void reserve(std::size_t capacity) { values_.reserve(capacity); }
  void push(Allocation allocation);
  /// Moves all of `other`'s allocations to the end; `other` is left empty with a valid empty index.
  void append(AllocationStore& other);
  template <typename It>
  void extend(It first, It last) {
    for (; first != last; ++first) push(*first);
  }
  void extend(const std::vector<Allocation>& more) { extend(more.begin(), more.end()); }

  /// Keeps, in order, the allocations for which `keep` holds; discards the index.
  template <typename Pred>
  void retain(Pred keep) {
    discard_index();
    std::erase_if(values_, [&](const Allocation& a) { return !keep(a); });
    maximum_tensor_ = scan_maximum_tensor(values_);
  }

  /// Runs `query(index, values)` on the index, building it first when absent,
  /// under the store's lock. The query must not let references into the index
  /// escape: they are valid only while the lock is held.
  template <typename Query>
  decltype(auto) with_index(Query&& query) const {
    std::lock_guard lock(mutex_);
    if (!index_) index_ = std::make_unique<AllocationStoreIndex>(AllocationStoreIndex::build(values_));
    return std::forward<Query>(query)(*index_, values_);
  }

  /// True when the index has been built and not discarded since.
  [[nodiscard]] bool has_index() const;

  // Queries. Each answers exactly what a full scan of the list would.

  /// The largest tensor number in the store; nothing when it is empty.
  [[nodiscard]] std::optional<std::size_t> maximum_tensor_id() const noexcept { return maximum_tensor_; }
  /// `maximum_tensor_id` + 1, or 1 for an empty store: the number for a new
  /// tensor. Saturates at the largest machine word, which the callers' own
  /// tensor-number overflow checks then reject.
  [[nodiscard]] std::size_t next_tensor_id() const;
  /// Positions of all allocations of those tensors (order not significant;
  /// a tensor named twice counts once).
  [[nodiscard]] std::vector<std::size_t> indices_for_tensors(std::span<const TensorId> tensors) const;
  /// The positions of `indices_for_tensors` that are at least `start` and whose
  /// kind has a home address.
  [[nodiscard]] std::vector<std::size_t> home_indices_for_tensors_since(std::span<const TensorId> tensors,
                                                                        std::size_t start) const;
  /// Positions of every allocation with `live_from` < `until` and `live_until`
  /// > `from`, each once: resident allocations first, then the others by
  /// ascending `live_until`. Empty when `from` >= `until`.
  [[nodiscard]] std::vector<std::size_t> overlapping_indices(std::size_t from, std::size_t until) const;
  /// The allocations at the positions of `overlapping_indices`.
  [[nodiscard]] std::vector<Allocation> overlapping_allocations(std::size_t from, std::size_t until) const;
  /// True when some allocation of `tensor` on `tile`, of any kind, is live at `phase`.
  [[nodiscard]] bool is_live_at(TensorId tensor, std::uint16_t tile, std::size_t phase) const;
  /// For each tile below `tile_count`, the merged ranges, clipped to `base` ..
  /// `limit`, of every allocation live at some phase of `from` .. `until`, in
  /// one flat buffer. Allocations on other tiles lie outside the question and
  /// are left out.
  [[nodiscard]] TileOccupancy occupied_intervals_by_tile(std::uint16_t tile_count, std::size_t from, std::size_t until,
                                                         std::uint32_t base, std::uint32_t limit) const;
  /// As `occupied_intervals_by_tile`, into `out` (resized to `tile_count`),
  /// reusing the capacity of its lists: callers that ask repeatedly keep one
  /// buffer and allocate nothing once it has grown.
  void occupied_intervals_by_tile_into(std::vector<OccupiedIntervals>& out, std::uint16_t tile_count, std::size_t from,
                                       std::size_t until, std::uint32_t base, std::uint32_t limit) const;

  // Lifetime editors. They keep an existing index current. A position outside
  // the list fails with "allocation position {} is outside the {}-allocation
  // store" and leaves every allocation unchanged.

  [[nodiscard]] Result<void> set_live_from(std::span<const std::size_t> positions, std::size_t value);
  [[nodiscard]] Result<void> set_live_until(std::span<const std::size_t> positions, std::size_t value);
  /// Sets `live_from` to 0 and `live_until` to `kLiveForever`.
  [[nodiscard]] Result<void> set_resident(std::span<const std::size_t> positions);
  /// Moves the allocation at `position` to `address`, keeping the index's
  /// resident ranges exact.
  [[nodiscard]] Result<void> set_address(std::size_t position, std::uint32_t address);
  /// Renumbers the phases of every allocation at once: entry i gives the
  /// lifetime of the allocation at position i and, when it is exchange
  /// staging, its staging phase (ignored otherwise). An existing index keeps
  /// its tensor chains and lists every lifetime again.
  ///
  /// Fails with "allocation phase list of {} entries does not match the
  /// {}-allocation store" and changes nothing when the lengths differ.
  [[nodiscard]] Result<void> set_all_phases(std::span<const AllocationPhases> phases);

  /// Compares the lists only; the index is ignored.
  friend bool operator==(const AllocationStore& a, const AllocationStore& b) { return a.values_ == b.values_; }

 private:
  void discard_index();
  [[nodiscard]] static std::optional<std::size_t> scan_maximum_tensor(const std::vector<Allocation>& values) noexcept;
  [[nodiscard]] Result<void> check_positions(std::span<const std::size_t> positions) const;
  [[nodiscard]] std::vector<std::size_t> home_indices_for_tensors_since_impl(std::span<const TensorId> tensors,
                                                                             std::size_t start, bool homes_only) const;

  std::vector<Allocation> values_;
  /// The largest tensor number of `values_`, kept by every mutation.
  std::optional<std::size_t> maximum_tensor_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<AllocationStoreIndex> index_;
};

}  // namespace zarn
