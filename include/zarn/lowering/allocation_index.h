// The lowering stages' read-only index of a schedule's allocation list: a
// tensor's allocations on a tile, and its live home at a phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn {

/// Set on the last list position of a tensor's run of allocations on a tile.
/// No list holds 2^63 allocations, so no position has it set.
inline constexpr std::size_t kRunEnd = std::size_t{1} << 63U;

/// The allocations of one tensor on one tile, in ascending list position.
///
///   for (auto it = candidates.begin(); it != candidates.end(); ++it)
///     use(*it, it.position());
struct AllocationCandidates {
  std::span<const Allocation> allocations;
  /// The first of the pair's list positions, stored one after another with
  /// `kRunEnd` set on the last; null when the tensor has nothing on the tile.
  const std::size_t* run = nullptr;

  /// Walks the run; it holds its own views, so it stays valid after the
  /// `AllocationCandidates` it came from is gone.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    using pointer = const Allocation*;
    using reference = const Allocation&;

    Iterator() = default;
    Iterator(std::span<const Allocation> allocations, const std::size_t* entry)
        : allocations_(allocations), entry_(entry) {}
    [[nodiscard]] reference operator*() const { return allocations_[position()]; }
    [[nodiscard]] pointer operator->() const { return &allocations_[position()]; }
    /// Position of the current allocation in the schedule's list.
    [[nodiscard]] std::size_t position() const noexcept { return *entry_ & ~kRunEnd; }
    Iterator& operator++() {
      entry_ = (*entry_ & kRunEnd) != 0 ? nullptr : entry_ + 1;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.entry_ == b.entry_; }

   private:
    std::span<const Allocation> allocations_;
    const std::size_t* entry_ = nullptr;
  };

  [[nodiscard]] Iterator begin() const { return {allocations, run}; }
  [[nodiscard]] Iterator end() const { return {allocations, nullptr}; }
};

/// The allocation list grouped by tile and, within a tile, by tensor, with a
/// small hash table per tile from tensor to its run: a lookup touches one
/// tile's data, which stays in cache while a tile's program is lowered.
/// Built once (the tiles in parallel) and never changed. It borrows the list:
/// the schedule must outlive the index and must not change while it is in use.
///
///   AllocationIndex index(schedule.allocations.values());
///   auto address = index.home_address_at(tensor, tile, phase);
struct AllocationIndex {
  /// A tensor's run in `entries`; `first` is `kNoRun` in a free slot.
  struct Slot {
    std::size_t tensor = 0;
    std::size_t first = 0;
  };
  static constexpr std::size_t kNoRun = static_cast<std::size_t>(-1);
  /// One tile's open-addressed table: a power-of-two number of slots, at
  /// least twice the tensors on the tile, probed from the tensor's
  /// multiplicative hash shifted right by `shift`.
  struct TileTable {
    std::vector<Slot> slots;
    unsigned shift = 0;
  };

  std::span<const Allocation> allocations;
  /// Every list position once: tile by tile, each tile's runs in the order
  /// their tensors first appear in the list, each run ascending.
  std::vector<std::size_t> entries;
  /// Indexed by tile, up to the largest tile in the list.
  std::vector<TileTable> tables;

  /// Builds the index on up to `threads` threads (0: all cores); the index
  /// is the same at every thread count.
  explicit AllocationIndex(std::span<const Allocation> list, int threads = 1);

  /// The first slot a tensor probes in a table of 2^(64 - `shift`) slots:
  /// Fibonacci hashing spreads a tile's consecutive tensor numbers.
  [[nodiscard]] static std::size_t home_slot(std::size_t tensor, unsigned shift) noexcept {
    return static_cast<std::size_t>((std::uint64_t{tensor} * 0x9E3779B97F4A7C15ULL) >> shift);
  }

  /// `tensor`'s allocations on `tile`, in list order.
  [[nodiscard]] AllocationCandidates at(TensorId tensor, std::uint16_t tile) const {
    if (tile >= tables.size() || tables[tile].slots.empty()) return {allocations, nullptr};
    const TileTable& table = tables[tile];
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t s = home_slot(tensor.value, table.shift);; s = (s + 1) & mask) {
      const Slot& slot = table.slots[s];
      if (slot.first == kNoRun) return {allocations, nullptr};
      if (slot.tensor == tensor.value) return {allocations, entries.data() + slot.first};
    }
  }

  /// The home (`Home` or `HomeAlias`) of `tensor` on `tile` live at `phase`:
  /// the first in list order, or null when there is none. Several live homes
  /// at one address (a home and its in-place aliases) are not ambiguous.
  ///
  /// Error (`Memory`): "tensor {} has ambiguous live home addresses on tile {}
  /// at phase {}: 0x{} and 0x{}".
  [[nodiscard]] Result<const Allocation*> live_home(TensorId tensor, std::uint16_t tile, std::size_t phase) const;

  /// The address of `live_home`. Error (`Memory`), besides its own: "missing
  /// live home allocation for tensor {} on tile {} at phase {}; homes: {}".
  [[nodiscard]] Result<std::uint32_t> home_address_at(TensorId tensor, std::uint16_t tile, std::size_t phase) const;

  /// Where a kernel at `phase` reads `tensor` on `tile`: the first staging
  /// buffer filled by an exchange before the phase whose lifetime reaches it
  /// (`live_from` < phase <= `live_until`), else `home_address_at`.
  [[nodiscard]] Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                            std::size_t phase) const;

  /// `compute_input_address` in one walk of the tensor's allocations on the
  /// tile instead of two: the same address, or the same error.
  [[nodiscard]] Result<std::uint32_t> input_address_at(TensorId tensor, std::uint16_t tile, std::size_t phase) const;

  /// The tensor's homes on the tile in list order, each "0x{address}/{from}..{until}/{kind}",
  /// joined with ","; "none" when there is none.
  [[nodiscard]] std::string home_lifetimes(TensorId tensor, std::uint16_t tile) const;
};

}  // namespace zarn
