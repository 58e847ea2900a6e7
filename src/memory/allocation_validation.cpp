// The independent soundness check of an allocation list.
#include "zarn/memory/allocation_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <tuple>
#include <vector>

#include "zarn/support/parallel.h"

namespace zarn {
namespace {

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

/// Allocations that take part in the overlap sweep: non-empty storage of their
/// own (an alias's bytes belong to its source).
[[nodiscard]] bool is_swept(const Allocation& a) noexcept { return !is_empty(a) && !a.kind.is_home_alias(); }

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

/// A collision found by a tile's sweep, as list positions: the allocation
/// starting and the live one it shares a byte with.
struct Collision {
  std::size_t starting = 0;
  std::size_t live = 0;
};

/// What checking one tile found.
struct TileOutcome {
  std::optional<Collision> collision;
  bool out_of_memory = false;
};

/// Event and live-set keys packed into one u64 each, for tiles whose phases
/// and allocation count fit (every real schedule): an event is (phase, start
/// bit, local index), so a plain integer sort orders events by phase, ends
/// before starts, then list order; a live key is (address, local index).
/// Local indexes count a tile's swept allocations in list order, so ordering by
/// them is ordering by list position.
struct PackedKeys {
  using Event = std::uint64_t;
  using Live = std::uint64_t;

  unsigned index_bits = 0;

  [[nodiscard]] static std::optional<PackedKeys> fitting(std::size_t max_phase, std::size_t count) noexcept {
    const auto index_bits = static_cast<unsigned>(std::bit_width(count));
    const auto phase_bits = static_cast<unsigned>(std::bit_width(max_phase));
    if (index_bits > 32 || phase_bits + 1 + index_bits > 64) return std::nullopt;
    return PackedKeys{index_bits};
  }
  [[nodiscard]] Event event(std::size_t phase, bool is_start, std::size_t local) const noexcept {
    return (std::uint64_t{phase} << (index_bits + 1)) | (std::uint64_t{is_start} << index_bits) | local;
  }
  [[nodiscard]] std::size_t local(Event e) const noexcept { return e & ((std::uint64_t{1} << index_bits) - 1); }
  [[nodiscard]] bool is_start(Event e) const noexcept { return ((e >> index_bits) & 1U) != 0; }
  [[nodiscard]] static Live live(std::uint32_t address, std::size_t local) noexcept {
    return (std::uint64_t{address} << 32) | local;
  }
  [[nodiscard]] static std::size_t live_local(Live key) noexcept { return key & 0xFFFF'FFFFU; }
};

/// The same keys unpacked, for phases too large to share a word with the
/// local index. Orders exactly as `PackedKeys`.
struct WideKeys {
  struct Event {
    std::size_t phase;
    bool is_start;
    std::size_t local;
    friend bool operator<(const Event& a, const Event& b) noexcept {
      return std::tie(a.phase, a.is_start, a.local) < std::tie(b.phase, b.is_start, b.local);
    }
  };
  struct Live {
    std::uint32_t address;
    std::size_t local;
    friend bool operator<(const Live& a, const Live& b) noexcept {
      return std::tie(a.address, a.local) < std::tie(b.address, b.local);
    }
  };

  [[nodiscard]] static Event event(std::size_t phase, bool is_start, std::size_t local) noexcept {
    return {phase, is_start, local};
  }
  [[nodiscard]] static std::size_t local(const Event& e) noexcept { return e.local; }
  [[nodiscard]] static bool is_start(const Event& e) noexcept { return e.is_start; }
  [[nodiscard]] static Live live(std::uint32_t address, std::size_t local) noexcept { return {address, local}; }
  [[nodiscard]] static std::size_t live_local(const Live& key) noexcept { return key.local; }
};

/// Sweeps one tile's swept allocations (`members`, list positions in list
/// order) through their lifetime events. The live set is a sorted array in
/// `live`, which has room for every member: the live ranges never overlap, so
/// a new range can only collide with its two neighbours in address order.
template <typename Keys>
std::optional<Collision> sweep_tile(std::span<const Allocation> allocations, std::span<const std::size_t> members,
                                    const Keys& keys, std::span<typename Keys::Event> events,
                                    std::span<typename Keys::Live> live) {
  std::size_t event_count = 0;
  for (std::size_t local = 0; local < members.size(); ++local) {
    const Allocation& a = allocations[members[local]];
    events[event_count++] = keys.event(a.live_from, true, local);
    if (!a.is_resident()) events[event_count++] = keys.event(a.live_until, false, local);
  }
  const auto sorted = events.first(event_count);
  std::sort(sorted.begin(), sorted.end());

  const auto first = live.begin();
  auto last = live.begin();
  for (const auto& event : sorted) {
    const std::size_t local = keys.local(event);
    const Allocation& a = allocations[members[local]];
    const auto key = keys.live(a.address, local);
    const auto above = std::lower_bound(first, last, key);
    if (!keys.is_start(event)) {
      // Its start was inserted without collision (lifetimes are non-empty),
      // so `above` is this allocation's own entry.
      last = std::copy(std::next(above), last, above);
      continue;
    }
    if (above != first) {
      const std::size_t below = members[keys.live_local(*std::prev(above))];
      if (allocations[below].end() > a.address) return Collision{members[local], below};
    }
    if (above != last) {
      const std::size_t next = members[keys.live_local(*above)];
      if (allocations[next].address < a.end()) return Collision{members[local], next};
    }
    std::copy_backward(above, last, std::next(last));
    *above = key;
    ++last;
  }
  return std::nullopt;
}

}  // namespace

Result<void> validate_allocation_list(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                      const TensorUsers& users, int threads) {
  std::optional<Homes> homes;  // built on the first alias: most lists have none
  // Swept allocations are bucketed by tile (a counting sort that keeps list
  // order inside each tile): `tile_start[t]` .. `tile_start[t + 1]` of
  // `members` are tile t's.
  std::vector<std::size_t> tile_start(std::size_t{tile_count} + 1, 0);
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
    ++tile_start[std::size_t{a.tile} + 1];
  }
  std::partial_sum(tile_start.begin(), tile_start.end(), tile_start.begin());
  const std::size_t swept = tile_start.back();
  std::vector<std::size_t> members(swept);
  {
    std::vector<std::size_t> cursor(tile_start.begin(), std::prev(tile_start.end()));
    for (std::size_t p = 0; p < allocations.size(); ++p) {
      if (is_swept(allocations[p])) members[cursor[allocations[p].tile]++] = p;
    }
  }

  // One event buffer and one live-set buffer for the whole list, sliced per
  // tile (two events and one live entry per member at most): the sweeps
  // allocate nothing of their own. Every slot is written before it is read,
  // so the buffers are not zeroed.
  const auto events = std::make_unique_for_overwrite<PackedKeys::Event[]>(2 * swept);
  const auto live = std::make_unique_for_overwrite<PackedKeys::Live[]>(swept);
  const auto check_tile = [&](std::size_t tile) -> TileOutcome {
    const std::size_t begin = tile_start[tile];
    const std::size_t count = tile_start[tile + 1] - begin;
    const auto tile_members = std::span<const std::size_t>(members).subspan(begin, count);
    std::size_t max_phase = 0;
    for (const std::size_t p : tile_members) {
      const Allocation& a = allocations[p];
      max_phase = std::max(max_phase, a.is_resident() ? a.live_from : a.live_until);
    }
    if (const auto keys = PackedKeys::fitting(max_phase, count)) {
      return {sweep_tile(allocations, tile_members, *keys, std::span(events.get() + 2 * begin, 2 * count),
                         std::span(live.get() + begin, count)),
              false};
    }
    try {
      std::vector<WideKeys::Event> wide_events(2 * count);
      std::vector<WideKeys::Live> wide_live(count);
      return {sweep_tile(allocations, tile_members, WideKeys{}, std::span(wide_events), std::span(wide_live)), false};
    } catch (const std::bad_alloc&) {
      return {std::nullopt, true};
    }
  };

  // Tiles are independent; their outcomes are read in tile order, so the
  // error reported is the lowest tile's whatever the thread count.
  std::vector<TileOutcome> outcomes(tile_count);
  parallel_for(
      tile_count, threads, [&](std::size_t tile) { outcomes[tile] = check_tile(tile); }, swept);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const TileOutcome& outcome = outcomes[tile];
    if (outcome.out_of_memory) {
      return host_memory_error(fmt::format("allocation validation of tile {}", tile));
    }
    if (outcome.collision) {
      return memory_error(
          overlap_message(allocations[outcome.collision->starting], allocations[outcome.collision->live], users));
    }
  }
  return {};
}

}  // namespace zarn
