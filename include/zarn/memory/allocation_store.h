// The allocation container every schedule owns, with its lazily built index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn/memory/allocation.h"

namespace zarn {

/// Index over an `AllocationStore`'s list, keyed by position.
///
/// Invariant: every allocation of the list was added once at its position;
/// entries of `finite_by_live_until` and `live_forever` may be stale (an
/// allocation whose `live_until` changed stays listed under its old value) and
/// readers filter them against the allocation's current `live_until`.
struct AllocationStoreIndex {
  std::optional<std::size_t> maximum_tensor;
  std::vector<std::vector<std::size_t>> by_tensor;
  std::unordered_map<std::size_t, std::vector<std::size_t>> finite_by_live_until;
  std::vector<std::size_t> live_forever;
  std::size_t live_forever_count = 0;
  /// Per tile, merged address ranges of the resident allocations; absent until first needed.
  std::optional<std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>> live_forever_by_tile;

  /// Records the allocation at `position`.
  void add(std::size_t position, const Allocation& allocation);
  /// An index over `values`, added in list order.
  [[nodiscard]] static AllocationStoreIndex build(const std::vector<Allocation>& values);
};

/// Every SRAM region of a schedule, in insertion order; an allocation's
/// position in the list is its index for every query.
///
/// Appending (`push`, `append`, `extend`) keeps an existing index current;
/// every mutation that can move or remove allocations discards it. Queries
/// through a shared (const) store build the index on first use under the
/// store's lock, so several threads may query one store at once.
class AllocationStore {
 public:
  AllocationStore() = default;
  explicit AllocationStore(std::vector<Allocation> values) : values_(std::move(values)) {}
  template <typename It>
  AllocationStore(It first, It last) : values_(first, last) {}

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

  /// Mutable access to the list; discards the index.
  [[nodiscard]] std::vector<Allocation>& values_mut();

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
  }

  /// Runs `query` on the index, building it first when absent, under the store's lock.
  template <typename Query>
  decltype(auto) with_index(Query&& query) const {
    std::lock_guard lock(mutex_);
    if (!index_) index_ = std::make_unique<AllocationStoreIndex>(AllocationStoreIndex::build(values_));
    return std::forward<Query>(query)(*index_, values_);
  }

  /// True when the index has been built and not discarded since.
  [[nodiscard]] bool has_index() const;

  /// Compares the lists only; the index is ignored.
  friend bool operator==(const AllocationStore& a, const AllocationStore& b) { return a.values_ == b.values_; }

 private:
  void discard_index();

  std::vector<Allocation> values_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<AllocationStoreIndex> index_;
};

}  // namespace zarn
