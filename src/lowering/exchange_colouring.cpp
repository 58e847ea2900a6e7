// The conflict colouring of an exchange phase's send groups and the order of
// the colours on the timeline.
#include "zarn/lowering/exchange_colouring.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <tuple>

namespace zarn {
namespace {

constexpr std::size_t kNotSeen = std::numeric_limits<std::size_t>::max();

// Every pair of groups that share a tile, in any role; neighbours ascending.
std::vector<std::vector<std::size_t>> conflict_graph(const std::vector<PendingGroup>& groups) {
  // Groups by tile, in a list indexed by tile: the order of the tiles does not
  // matter, every neighbour list is sorted below.
  std::vector<std::vector<std::size_t>> by_tile;
  const auto add = [&](std::uint16_t tile, std::size_t g) {
    if (tile >= by_tile.size()) by_tile.resize(std::size_t{tile} + 1);
    by_tile[tile].push_back(g);
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    add(groups[g].source, g);
    for (const auto& [tile, address] : groups[g].destinations) add(tile, g);
  }
  // Each group visits the members of its tiles; a stamp keeps a neighbour met
  // on several shared tiles from being listed twice.
  std::vector<std::vector<std::size_t>> adjacency(groups.size());
  std::vector<std::size_t> seen(groups.size(), kNotSeen);
  const auto visit = [&](std::size_t a, std::uint16_t tile) {
    for (const std::size_t b : by_tile[tile]) {
      if (b == a || seen[b] == a) continue;
      seen[b] = a;
      adjacency[a].push_back(b);
    }
  };
  for (std::size_t a = 0; a < groups.size(); ++a) {
    visit(a, groups[a].source);
    for (const auto& [tile, address] : groups[a].destinations) visit(a, tile);
    std::sort(adjacency[a].begin(), adjacency[a].end());
  }
  return adjacency;
}

/// The distinct colours a group's neighbours have, as a bit set.
class ColourSet {
 public:
  [[nodiscard]] bool contains(std::size_t c) const noexcept {
    return c / 64 < words_.size() && ((words_[c / 64] >> (c % 64)) & 1U) != 0;
  }
  /// Adds `c`; true when it was not there yet.
  bool insert(std::size_t c) {
    if (c / 64 >= words_.size()) words_.resize(c / 64 + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
    if ((words_[c / 64] & bit) != 0) return false;
    words_[c / 64] |= bit;
    ++size_;
    return true;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

}  // namespace

Result<ExchangeColours> colour_exchange_groups(const std::vector<PendingGroup>& groups) {
  const std::size_t n = groups.size();
  const std::vector<std::vector<std::size_t>> adjacency = conflict_graph(groups);

  // Compared left to right; the reversed terms make the lowest source tile and
  // the lowest tensor win, and the index last keeps every key unique.
  using Key = std::tuple<std::size_t, std::size_t, std::uint16_t, std::size_t, std::size_t>;
  std::vector<ColourSet> saturation(n);
  std::vector<std::optional<std::size_t>> colour_of(n);
  auto key_of = [&](std::size_t g) {
    return Key{saturation[g].size(), adjacency[g].size(),
               static_cast<std::uint16_t>(std::numeric_limits<std::uint16_t>::max() - groups[g].source),
               std::numeric_limits<std::size_t>::max() - groups[g].tensor.value, g};
  };
  // A group's key only grows, so a popped key that no longer matches is stale
  // and skipped instead of being removed when the group's saturation changes.
  std::priority_queue<Key> heap;
  for (std::size_t g = 0; g < n; ++g) heap.push(key_of(g));

  std::size_t colours = 0;
  for (std::size_t round = 0; round < n; ++round) {
    std::optional<std::size_t> chosen;
    while (!heap.empty()) {
      const Key top = heap.top();
      heap.pop();
      const std::size_t g = std::get<4>(top);
      if (!colour_of[g] && top == key_of(g)) {
        chosen = g;
        break;
      }
    }
    if (!chosen) return schedule_error("exchange coloring failed");
    const std::size_t g = *chosen;
    std::size_t c = 0;
    while (saturation[g].contains(c)) {
      if (c == std::numeric_limits<std::size_t>::max() - 1) return schedule_error("exchange color overflow");
      ++c;
    }
    colour_of[g] = c;
    colours = std::max(colours, c + 1);
    for (const std::size_t neighbour : adjacency[g]) {
      if (!colour_of[neighbour] && saturation[neighbour].insert(c)) heap.push(key_of(neighbour));
    }
  }

  ExchangeColours by_colour(colours);
  for (std::size_t g = 0; g < n; ++g) {
    if (!colour_of[g]) return schedule_error("uncolored exchange group");
    by_colour[*colour_of[g]].push_back(g);
  }
  return by_colour;
}

Result<ExchangeColours> order_exchange_slots(std::size_t phase, const std::vector<PendingGroup>& groups,
                                             ExchangeColours colours, std::set<TensorTile> readable,
                                             const HasHomeOnTile& has_home) {
  // Any allocation with a home address counts, whatever its lifetime: only
  // copies that arrive by exchange have to wait for an earlier slot.
  // Homes do not change while slots are placed: each group asks once.
  std::vector<char> home(groups.size(), 0);
  bool every_home = true;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    home[g] = has_home(groups[g].tensor, groups[g].source) ? 1 : 0;
    every_home = every_home && home[g] != 0;
  }
  // Every source readable from the start: the colours keep their order.
  if (every_home) return colours;
  auto can_read = [&](const PendingGroup& g) {
    return home[static_cast<std::size_t>(&g - groups.data())] != 0 || readable.count({g.tensor, g.source}) != 0;
  };
  ExchangeColours slots;
  slots.reserve(colours.size());
  std::vector<bool> taken(colours.size(), false);
  for (std::size_t placed = 0; placed < colours.size(); ++placed) {
    std::optional<std::size_t> next;
    for (std::size_t c = 0; c < colours.size() && !next; ++c) {
      if (taken[c]) continue;
      if (std::all_of(colours[c].begin(), colours[c].end(), [&](std::size_t g) { return can_read(groups[g]); })) {
        next = c;
      }
    }
    if (!next) {
      std::vector<std::string> blocked;
      for (std::size_t c = 0; c < colours.size(); ++c) {
        if (taken[c]) continue;
        for (const std::size_t g : colours[c]) {
          if (!can_read(groups[g])) {
            blocked.push_back(fmt::format("tensor {} on tile {}", groups[g].tensor.value, groups[g].source));
          }
        }
      }
      return schedule_error(fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}",
                                        phase, fmt::join(blocked, ", ")));
    }
    taken[*next] = true;
    for (const std::size_t g : colours[*next]) {
      for (const auto& [tile, address] : groups[g].destinations) readable.emplace(groups[g].tensor, tile);
    }
    slots.push_back(std::move(colours[*next]));
  }
  return slots;
}

}  // namespace zarn
