// The lowering stages' read-only index of a schedule's allocation list.
#include "zarn/lowering/allocation_index.h"

#include <fmt/format.h>

#include <algorithm>

#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {
/// Tensor numbers up to this always use dense heads.
constexpr std::size_t kDenseHeadFloor = 4096;
}  // namespace

namespace {
// Per-tile chains key a pair by tensor and tile in one word; larger tensor
// numbers than fit leave the index on the per-tensor chains alone.
constexpr std::size_t kTileKeyedTensorLimit = std::size_t{1} << 48;

std::uint64_t tile_key(TensorId tensor, std::uint16_t tile) {
  return (static_cast<std::uint64_t>(tensor.value) << 16) | tile;
}

/// Fibonacci hashing spreads the consecutive tiles of one tensor over the table.
constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ULL;

std::size_t table_size(std::size_t pairs) {
  std::size_t size = 16;
  while (size < 2 * pairs) size *= 2;
  return size;
}

// A slot of the pair table: the list position in the low half, the low half
// of the pair's key in the high half, so that a probe passes over other pairs
// without reading the list. Positions stay below 2^32 - 1, so no occupied
// slot is all ones, the free slot.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "a table slot holds a position and a key half");
constexpr std::uint64_t kFreeSlot = kNoAllocation;
constexpr std::uint64_t kPositionMask = 0xffffffffULL;
constexpr std::size_t kTileKeyedListLimit = kPositionMask;

std::uint64_t slot_tag(std::uint64_t key) { return key << 32U; }

std::size_t slot_position(std::uint64_t slot) {
  return slot == kFreeSlot ? kNoAllocation : static_cast<std::size_t>(slot & kPositionMask);
}

std::string ambiguous_homes(TensorId tensor, std::uint16_t tile, std::size_t phase, std::uint32_t first,
                            std::uint32_t second) {
  return fmt::format("tensor {} has ambiguous live home addresses on tile {} at phase {}: 0x{:x} and 0x{:x}",
                     tensor.value, tile, phase, first, second);
}
}  // namespace

std::size_t AllocationIndex::tile_slot(TensorId tensor, std::uint16_t tile) const {
  const std::uint64_t key = tile_key(tensor, tile);
  const std::uint64_t tag = slot_tag(key);
  const std::size_t mask = tile_heads.size() - 1;
  std::size_t slot = static_cast<std::size_t>((key * kHashMultiplier) >> 20) & mask;
  while (true) {
    const std::uint64_t entry = tile_heads[slot];
    if (entry == kFreeSlot) return slot;
    if ((entry & ~kPositionMask) == tag) {
      const Allocation& a = allocations[static_cast<std::size_t>(entry & kPositionMask)];
      if (a.tensor == tensor && a.tile == tile) return slot;
    }
    slot = (slot + 1) & mask;
  }
}

AllocationIndex::AllocationIndex(std::span<const Allocation> list)
    : allocations(list), next(list.size(), kNoAllocation) {
  std::size_t largest = 0;
  for (const Allocation& a : list) largest = std::max(largest, a.tensor.value);
  if (largest < kTileKeyedTensorLimit && list.size() < kTileKeyedListLimit) {
    next_on_tile.assign(list.size(), kNoAllocation);
    tile_heads.assign(table_size(list.size()), kFreeSlot);
    for (std::size_t p = list.size(); p-- > 0;) {
      std::size_t& first = tile_heads[tile_slot(list[p].tensor, list[p].tile)];
      next_on_tile[p] = slot_position(first);
      first = slot_tag(tile_key(list[p].tensor, list[p].tile)) | p;
    }
  }
  const std::size_t dense_bound =
      std::max(checked::mul<std::size_t>(list.size(), 4).value_or(kLiveForever), kDenseHeadFloor);
  // Walking backwards makes every chain run in ascending position.
  if (largest <= dense_bound) {
    std::vector<std::size_t> dense(list.empty() ? 0 : largest + 1, kNoAllocation);
    for (std::size_t p = list.size(); p-- > 0;) {
      std::size_t& first = dense[list[p].tensor.value];
      next[p] = first;
      first = p;
    }
    heads = std::move(dense);
  } else {
    std::unordered_map<TensorId, std::size_t> sparse;
    for (std::size_t p = list.size(); p-- > 0;) {
      auto [it, inserted] = sparse.try_emplace(list[p].tensor, p);
      if (!inserted) {
        next[p] = it->second;
        it->second = p;
      }
    }
    heads = std::move(sparse);
  }
}

std::size_t AllocationIndex::head(TensorId tensor) const {
  if (const auto* dense = std::get_if<0>(&heads)) {
    return tensor.value < dense->size() ? (*dense)[tensor.value] : kNoAllocation;
  }
  const auto& sparse = std::get<1>(heads);
  const auto it = sparse.find(tensor);
  return it == sparse.end() ? kNoAllocation : it->second;
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  if (next_on_tile.empty()) return {allocations, next, head(tensor), tile};
  return {allocations, next_on_tile, slot_position(tile_heads[tile_slot(tensor, tile)]), tile};
}

Result<const Allocation*> AllocationIndex::live_home(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
  const Allocation* first = nullptr;
  for (const Allocation& a : at(tensor, tile)) {
    if (!a.kind.has_home_address() || phase < a.live_from || phase >= a.live_until) continue;
    if (first == nullptr) {
      first = &a;
    } else if (a.address != first->address) {
      return memory_error(ambiguous_homes(tensor, tile, phase, first->address, a.address));
    }
  }
  return first;
}

Result<std::uint32_t> AllocationIndex::home_address_at(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
  ZARN_ASSIGN_OR_RETURN(const Allocation* const home, live_home(tensor, tile, phase));
  if (home == nullptr) {
    return memory_error(fmt::format("missing live home allocation for tensor {} on tile {} at phase {}; homes: {}",
                                    tensor.value, tile, phase, home_lifetimes(tensor, tile)));
  }
  return home->address;
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t phase) const {
  // One walk of the chain: a staging buffer anywhere in it wins; otherwise the
  // live homes it passed decide, as `home_address_at` would.
  const Allocation* home = nullptr;
  const Allocation* other = nullptr;  // the first live home at another address than `home`
  for (const Allocation& a : at(tensor, tile)) {
    if (a.kind.is_exchange_staging()) {
      if (a.live_from < phase && phase <= a.live_until) return a.address;
    } else if (other == nullptr && phase >= a.live_from && phase < a.live_until) {
      if (home == nullptr) {
        home = &a;
      } else if (a.address != home->address) {
        other = &a;
      }
    }
  }
  if (other != nullptr) return memory_error(ambiguous_homes(tensor, tile, phase, home->address, other->address));
  if (home == nullptr) {
    return memory_error(fmt::format("missing live home allocation for tensor {} on tile {} at phase {}; homes: {}",
                                    tensor.value, tile, phase, home_lifetimes(tensor, tile)));
  }
  return home->address;
}

Result<std::uint32_t> AllocationIndex::input_address_at(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
  // A staging buffer anywhere in the chain wins over the homes, so an
  // ambiguity among the homes is only an error once the chain has no buffer.
  const Allocation* home = nullptr;
  const Allocation* conflict = nullptr;
  for (const Allocation& a : at(tensor, tile)) {
    if (a.kind.is_exchange_staging()) {
      if (a.live_from < phase && phase <= a.live_until) return a.address;
      continue;
    }
    if (phase < a.live_from || phase >= a.live_until) continue;
    if (home == nullptr) {
      home = &a;
    } else if (conflict == nullptr && a.address != home->address) {
      conflict = &a;
    }
  }
  if (conflict != nullptr) {
    return memory_error(
        fmt::format("tensor {} has ambiguous live home addresses on tile {} at phase {}: 0x{:x} and 0x{:x}",
                    tensor.value, tile, phase, home->address, conflict->address));
  }
  if (home == nullptr) {
    return memory_error(fmt::format("missing live home allocation for tensor {} on tile {} at phase {}; homes: {}",
                                    tensor.value, tile, phase, home_lifetimes(tensor, tile)));
  }
  return home->address;
}

std::string AllocationIndex::home_lifetimes(TensorId tensor, std::uint16_t tile) const {
  std::vector<std::string> homes;
  for (const Allocation& a : at(tensor, tile)) {
    if (!a.kind.has_home_address()) continue;
    homes.push_back(fmt::format("0x{:x}/{}..{}/{}", a.address, a.live_from, a.live_until, a.kind));
  }
  if (homes.empty()) return "none";
  return fmt::format("{}", fmt::join(homes, ","));
}

}  // namespace zarn
