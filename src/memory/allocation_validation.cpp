// The independent soundness check of an allocation list.
#include "zarn/memory/allocation_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace zarn {
namespace {

/// One lifetime boundary of a swept allocation. End events sort before start
/// events of the same phase, so storage freed at a phase is reusable by an
/// allocation starting at it; the position breaks the remaining ties.
struct Event {
  std::uint16_t tile = 0;
  std::size_t phase = 0;
  bool is_start = false;
  std::size_t position = 0;

  friend bool operator<(const Event& a, const Event& b) noexcept {
    return std::tie(a.tile, a.phase, a.is_start, a.position) < std::tie(b.tile, b.phase, b.is_start, b.position);
  }
};

/// Home-address allocations (`Home` and `HomeAlias`) by (tensor, tile), for
/// finding the storage that backs an alias.
class Homes {
 public:
  explicit Homes(std::span<const Allocation> allocations) : allocations_(allocations) {
    for (std::size_t p = 0; p < allocations.size(); ++p) {
      if (allocations[p].kind.has_home_address()) positions_.push_back(p);
    }
    std::sort(positions_.begin(), positions_.end(),
              [&](std::size_t a, std::size_t b) { return key(a) < key(b) || (key(a) == key(b) && a < b); });
  }

  /// Positions of the homes of (tensor, tile), in list order.
  [[nodiscard]] std::span<const std::size_t> of(TensorId tensor, std::uint16_t tile) const {
    const auto wanted = std::make_pair(tensor, tile);
    const auto first = std::lower_bound(positions_.begin(), positions_.end(), wanted,
                                        [&](std::size_t p, const auto& k) { return key(p) < k; });
    const auto last =
        std::upper_bound(first, positions_.end(), wanted, [&](const auto& k, std::size_t p) { return k < key(p); });
    return {first, last};
  }

 private:
  [[nodiscard]] std::pair<TensorId, std::uint16_t> key(std::size_t p) const {
    return {allocations_[p].tensor, allocations_[p].tile};
  }

  std::span<const Allocation> allocations_;
  std::vector<std::size_t> positions_;
};

[[nodiscard]] bool is_empty(const Allocation& a) noexcept { return a.size == 0 || a.live_from >= a.live_until; }

[[nodiscard]] bool backs(const Allocation& home, const Allocation& alias) noexcept {
  return home.address <= alias.address && home.end() >= alias.end() && home.live_from <= alias.live_from &&
         home.live_until >= alias.live_until;
}

std::string unbacked_alias_message(std::span<const Allocation> allocations, const Allocation& alias,
                                   std::span<const std::size_t> local_homes) {
  std::vector<std::string> local;
  for (const std::size_t p : local_homes) {
    const Allocation& h = allocations[p];
    local.push_back(fmt::format("0x{:x}..0x{:x}@{}..{} {}", h.address, h.end(), h.live_from, h.live_until, h.kind));
  }
  std::vector<std::string> global;
  for (const Allocation& a : allocations) {
    if (a.tensor != alias.kind.source) continue;
    global.push_back(
        fmt::format("tile{}:0x{:x}..0x{:x}@{}..{} {}", a.tile, a.address, a.end(), a.live_from, a.live_until, a.kind));
  }
  return fmt::format(
      "tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} "
      "(local: {}; global: {})",
      alias.tensor.value, alias.address, alias.end(), alias.live_from, alias.live_until, alias.tile,
      alias.kind.source.value, fmt::join(local, ", "), fmt::join(global, ", "));
}

std::string overlap_message(const Allocation& starting, const Allocation& live, const TensorUsers& users) {
  const auto users_of = [&](TensorId t) { return users ? users(t) : std::string(); };
  return fmt::format(
      "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} "
      "and 0x{:x}..0x{:x} at phases {}..{}",
      starting.tensor.value, starting.kind, users_of(starting.tensor), live.tensor.value, live.kind,
      users_of(live.tensor), starting.tile, starting.address, starting.end(), starting.live_from, starting.live_until,
      live.address, live.end(), live.live_from, live.live_until);
}

}  // namespace

Result<void> validate_allocation_list(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                      const TensorUsers& users) {
  std::optional<Homes> homes;  // built on the first alias: most lists have none
  std::vector<Event> events;
  events.reserve(2 * allocations.size());

  for (std::size_t p = 0; p < allocations.size(); ++p) {
    const Allocation& a = allocations[p];
    if (a.tile >= tile_count) {
      return memory_error(fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule", a.tensor.value,
                                      a.tile, tile_count));
    }
    if (!checked::add(a.address, a.size)) {
      return memory_error(fmt::format("tensor {} allocation address overflows on tile {}", a.tensor.value, a.tile));
    }
    if (is_empty(a)) continue;
    if (a.kind.is_home_alias()) {
      // An alias's bytes belong to its source; it only has to lie inside one
      // of the source's homes on the tile for its whole life.
      if (!homes) homes.emplace(allocations);
      const auto local = homes->of(a.kind.source, a.tile);
      const bool backed =
          std::any_of(local.begin(), local.end(), [&](std::size_t h) { return backs(allocations[h], a); });
      if (!backed) return memory_error(unbacked_alias_message(allocations, a, local));
      continue;
    }
    events.push_back({a.tile, a.live_from, true, p});
    if (a.live_until != kLiveForever) events.push_back({a.tile, a.live_until, false, p});
  }

  std::sort(events.begin(), events.end());

  // The live set never holds two overlapping ranges, so a new range can only
  // collide with its two neighbours in address order.
  std::map<std::pair<std::uint32_t, std::size_t>, std::size_t> live;
  std::optional<std::uint16_t> current_tile;
  for (const Event& event : events) {
    if (current_tile != event.tile) {
      live.clear();
      current_tile = event.tile;
    }
    const Allocation& a = allocations[event.position];
    const auto key = std::make_pair(a.address, event.position);
    if (!event.is_start) {
      live.erase(key);
      continue;
    }
    const auto above = live.lower_bound(key);
    if (above != live.begin()) {
      const Allocation& below = allocations[std::prev(above)->second];
      if (below.end() > a.address) return memory_error(overlap_message(a, below, users));
    }
    if (above != live.end()) {
      const Allocation& next = allocations[above->second];
      if (next.address < a.end()) return memory_error(overlap_message(a, next, users));
    }
    live.emplace_hint(above, key, event.position);
  }
  return {};
}

}  // namespace zarn
