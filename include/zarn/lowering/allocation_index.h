// The lowering stages' read-only index of a schedule's allocation list: a
// tensor's allocations on a tile, and its live home at a phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn {

/// Marks the end of a chain and a tensor without allocations.
inline constexpr std::size_t kNoAllocation = static_cast<std::size_t>(-1);

/// Per tensor, the position of its first allocation: a list indexed by tensor
/// number when the numbers are small (`kNoAllocation` for none), a hash map
/// keyed by tensor otherwise.
using AllocationHeads = std::variant<std::vector<std::size_t>, std::unordered_map<TensorId, std::size_t>>;

/// The allocations of one tensor on one tile, in ascending list position.
///
///   for (auto it = candidates.begin(); it != candidates.end(); ++it)
///     use(*it, it.position());
struct AllocationCandidates {
  std::span<const Allocation> allocations;
  std::span<const std::size_t> next;
  /// Position of the next candidate to visit, or `kNoAllocation`.
  std::size_t current = kNoAllocation;
  std::uint16_t tile = 0;

  /// Walks the chain from a position; it holds its own views, so it stays
  /// valid after the `AllocationCandidates` it came from is gone.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    using pointer = const Allocation*;
    using reference = const Allocation&;

    Iterator() = default;
    Iterator(std::span<const Allocation> allocations, std::span<const std::size_t> next, std::uint16_t tile,
             std::size_t position)
        : allocations_(allocations), next_(next), tile_(tile), position_(position) {
      skip_other_tiles();
    }
    [[nodiscard]] reference operator*() const { return allocations_[position_]; }
    [[nodiscard]] pointer operator->() const { return &allocations_[position_]; }
    /// Position of the current allocation in the schedule's list.
    [[nodiscard]] std::size_t position() const noexcept { return position_; }
    Iterator& operator++() {
      position_ = next_[position_];
      skip_other_tiles();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.position_ == b.position_; }

   private:
    void skip_other_tiles() {
      while (position_ != kNoAllocation && allocations_[position_].tile != tile_) position_ = next_[position_];
    }
    std::span<const Allocation> allocations_;
    std::span<const std::size_t> next_;
    std::uint16_t tile_ = 0;
    std::size_t position_ = kNoAllocation;
  };

  [[nodiscard]] Iterator begin() const { return {allocations, next, tile, current}; }
  [[nodiscard]] Iterator end() const { return {allocations, next, tile, kNoAllocation}; }
};

/// Per-tensor chains over a schedule's allocation list, built in one backward
/// pass and never changed. It borrows the list: the schedule must outlive the
/// index and must not change while the index is in use.
///
///   AllocationIndex index(schedule.allocations.values());
///   auto address = index.home_address_at(tensor, tile, phase);
struct AllocationIndex {
  std::span<const Allocation> allocations;
  AllocationHeads heads;
  /// Position of the next allocation of the same tensor, or `kNoAllocation`.
  std::vector<std::size_t> next;
  /// Position of the next allocation of the same tensor on the same tile, or
  /// `kNoAllocation`: a tensor spread over many tiles would otherwise make
  /// every per-tile lookup walk all of its tiles. Empty (lookups walk `next`)
  /// when a pair's key or a list position does not fit its part of a word.
  std::vector<std::size_t> next_on_tile;
  /// First allocation of each (tensor, tile) pair: an open-addressed table, a
  /// slot the list position (low 32 bits) under the key's low 32 bits, so a
  /// probe reads the list only on a match (`kNoAllocation`: free); built with
  /// one allocation. Its size is a power of two, at least twice the pairs.
  std::vector<std::size_t> tile_heads;

  /// Dense heads when the largest tensor number is at most the larger of four
  /// times the number of allocations and 4096; sparse heads otherwise.
  explicit AllocationIndex(std::span<const Allocation> list);

  /// True when the heads are the dense list.
  [[nodiscard]] bool is_dense() const noexcept { return heads.index() == 0; }

  /// `tensor`'s allocations on `tile`, in list order.
  [[nodiscard]] AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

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

 private:
  [[nodiscard]] std::size_t head(TensorId tensor) const;
  /// The slot of `tile_heads` holding the (tensor, tile) pair, or the free
  /// slot where it belongs.
  [[nodiscard]] std::size_t tile_slot(TensorId tensor, std::uint16_t tile) const;
};

}  // namespace zarn
