// The conflict colouring of an exchange phase's send groups and the order of
// the colours on the timeline.
#include "zarn/lowering/exchange_colouring.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "zarn/support/checked.h"

namespace zarn {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Every pair of groups that share a tile, in any role, as one flat list with
// each group's neighbours in `adjacency[offsets[g] .. offsets[g + 1])`. The
// order of a group's neighbours does not matter to the colouring: a group's
// saturation is a set, and its degree a count.
struct ConflictGraph {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> adjacency;

  [[nodiscard]] std::size_t degree(std::size_t g) const noexcept { return offsets[g + 1] - offsets[g]; }
};

ConflictGraph conflict_graph(const std::vector<PendingGroup>& groups) {
  const std::size_t n = groups.size();
  // Groups by tile, counted and then filled into one list.
  std::size_t tiles = 0;
  std::size_t memberships = 0;
  for (const PendingGroup& g : groups) {
    tiles = std::max<std::size_t>(tiles, std::size_t{g.source} + 1);
    for (const auto& [tile, address] : g.destinations) tiles = std::max<std::size_t>(tiles, std::size_t{tile} + 1);
    memberships += 1 + g.destinations.size();
  }
  std::vector<std::size_t> tile_start(tiles + 1, 0);
  for (const PendingGroup& g : groups) {
    ++tile_start[std::size_t{g.source} + 1];
    for (const auto& [tile, address] : g.destinations) ++tile_start[std::size_t{tile} + 1];
  }
  // Every member of a tile meets every other: the pairs bound the list.
  std::size_t pairs = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    const std::size_t count = tile_start[t + 1];
    pairs =
        checked::saturating_add(pairs, checked::mul(count, count).value_or(std::numeric_limits<std::size_t>::max()));
    tile_start[t + 1] += tile_start[t];
  }
  std::vector<std::uint32_t> members(memberships);
  {
    std::vector<std::size_t> fill(tile_start.begin(), tile_start.end() - 1);
    for (std::size_t g = 0; g < n; ++g) {
      members[fill[groups[g].source]++] = static_cast<std::uint32_t>(g);
      for (const auto& [tile, address] : groups[g].destinations) members[fill[tile]++] = static_cast<std::uint32_t>(g);
    }
  }
  // Each group visits the members of its tiles; a stamp keeps a neighbour met
  // on several shared tiles, or the group itself, from being listed.
  ConflictGraph graph;
  graph.offsets.resize(n + 1, 0);
  graph.adjacency.reserve(std::min<std::size_t>(pairs, std::size_t{1} << 20U));
  std::vector<std::uint32_t> seen(n, kNone);
  for (std::size_t a = 0; a < n; ++a) {
    const auto self = static_cast<std::uint32_t>(a);
    seen[a] = self;
    const auto visit = [&](std::uint16_t tile) {
      for (std::size_t m = tile_start[tile]; m < tile_start[std::size_t{tile} + 1]; ++m) {
        const std::uint32_t b = members[m];
        if (seen[b] == self) continue;
        seen[b] = self;
        graph.adjacency.push_back(b);
      }
    };
    visit(groups[a].source);
    for (const auto& [tile, address] : groups[a].destinations) visit(tile);
    graph.offsets[a + 1] = graph.adjacency.size();
  }
  return graph;
}

// The uncoloured groups by saturation, each level a bit set over the groups'
// static ranks, so the next group is the highest rank of the highest level.
class SaturationLevels {
 public:
  explicit SaturationLevels(std::size_t n) : words_((n + 63) / 64) {}

  void insert(std::size_t level, std::uint32_t rank) {
    if (level >= levels_.size()) levels_.resize(level + 1);
    Level& l = levels_[level];
    if (l.bits.empty()) l.bits.assign(words_, 0);
    const std::size_t w = rank / 64;
    l.bits[w] |= std::uint64_t{1} << (rank % 64);
    l.top = std::max(l.top, w);
    ++l.count;
    top_ = std::max(top_, level);
  }

  void erase(std::size_t level, std::uint32_t rank) {
    Level& l = levels_[level];
    l.bits[rank / 64] &= ~(std::uint64_t{1} << (rank % 64));
    --l.count;
  }

  /// The highest (level, rank) present; the set must not be empty.
  [[nodiscard]] std::pair<std::size_t, std::uint32_t> highest() {
    while (levels_[top_].count == 0) --top_;
    Level& l = levels_[top_];
    while (l.bits[l.top] == 0) --l.top;
    const auto bit = static_cast<std::size_t>(63 - std::countl_zero(l.bits[l.top]));
    return {top_, static_cast<std::uint32_t>(l.top * 64 + bit)};
  }

 private:
  struct Level {
    std::vector<std::uint64_t> bits;
    std::size_t top = 0;  // no word above it is non-zero
    std::size_t count = 0;
  };
  std::size_t words_;
  std::vector<Level> levels_;
  std::size_t top_ = 0;
};

/// The distinct colours a group's neighbours have, as a bit set whose first
/// 64 colours live in place: most groups never see more.
class ColourSet {
 public:
  [[nodiscard]] bool contains(std::size_t c) const noexcept {
    if (c < 64) return ((first_ >> c) & 1U) != 0;
    const std::size_t w = c / 64 - 1;
    return w < rest_.size() && ((rest_[w] >> (c % 64)) & 1U) != 0;
  }
  /// Adds `c`; true when it was not there yet.
  bool insert(std::size_t c) {
    std::uint64_t* word = &first_;
    if (c >= 64) {
      const std::size_t w = c / 64 - 1;
      if (w >= rest_.size()) rest_.resize(w + 1, 0);
      word = &rest_[w];
    }
    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
    if ((*word & bit) != 0) return false;
    *word |= bit;
    ++size_;
    return true;
  }
  /// The smallest colour not in the set.
  [[nodiscard]] std::size_t first_free() const noexcept {
    if (first_ != ~std::uint64_t{0}) return static_cast<std::size_t>(std::countr_one(first_));
    for (std::size_t w = 0; w < rest_.size(); ++w) {
      if (rest_[w] != ~std::uint64_t{0}) return 64 * (w + 1) + static_cast<std::size_t>(std::countr_one(rest_[w]));
    }
    return 64 * (rest_.size() + 1);
  }
  [[nodiscard]] std::uint32_t size() const noexcept { return size_; }

 private:
  std::uint64_t first_ = 0;
  std::vector<std::uint64_t> rest_;
  std::uint32_t size_ = 0;
};

}  // namespace

Result<ExchangeColours> colour_exchange_groups(const std::vector<PendingGroup>& groups) {
  const std::size_t n = groups.size();
  if (n >= kNone) return schedule_error("exchange coloring failed");
  const ConflictGraph graph = conflict_graph(groups);

  // The next group coloured has the largest key (saturation, degree, lowest
  // source tile, lowest tensor id, highest index), compared left to right.
  // Everything after the saturation never changes, so it becomes the group's
  // rank in that static order, and the uncoloured groups sit in bit sets by
  // saturation.
  std::vector<std::uint32_t> order(n);
  for (std::size_t g = 0; g < n; ++g) order[g] = static_cast<std::uint32_t>(g);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::size_t da = graph.degree(a);
    const std::size_t db = graph.degree(b);
    if (da != db) return da < db;
    if (groups[a].source != groups[b].source) return groups[a].source > groups[b].source;
    if (groups[a].tensor != groups[b].tensor) return groups[b].tensor < groups[a].tensor;
    return a < b;
  });
  std::vector<std::uint32_t> rank(n);
  for (std::size_t r = 0; r < n; ++r) rank[order[r]] = static_cast<std::uint32_t>(r);

  std::vector<ColourSet> saturation(n);
  std::vector<std::uint32_t> colour_of(n, kNone);
  SaturationLevels uncoloured(n);
  for (std::size_t g = 0; g < n; ++g) uncoloured.insert(0, rank[g]);

  std::size_t colours = 0;
  for (std::size_t round = 0; round < n; ++round) {
    const auto [level, top] = uncoloured.highest();
    const std::size_t g = order[top];
    uncoloured.erase(level, top);
    const std::size_t c = saturation[g].first_free();
    if (c >= kNone) return schedule_error("exchange color overflow");
    colour_of[g] = static_cast<std::uint32_t>(c);
    colours = std::max(colours, c + 1);
    for (std::size_t e = graph.offsets[g]; e < graph.offsets[g + 1]; ++e) {
      const std::uint32_t neighbour = graph.adjacency[e];
      if (colour_of[neighbour] != kNone) continue;
      const std::size_t before = saturation[neighbour].size();
      if (saturation[neighbour].insert(c)) {
        uncoloured.erase(before, rank[neighbour]);
        uncoloured.insert(before + 1, rank[neighbour]);
      }
    }
  }

  ExchangeColours by_colour(colours);
  for (std::size_t g = 0; g < n; ++g) by_colour[colour_of[g]].push_back(g);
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
