// The independent soundness check of an allocation list.
#include "zarn/memory/allocation_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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
/// finding the storage that backs an alias: bucketed by tile in list order,
/// then each tile's bucket ordered by tensor (stably, so list order holds
/// among one tensor's homes). A model with a million homes sorts a thousand
/// short buckets in parallel instead of the whole list through indirect keys.
class Homes {
 public:
  Homes(std::span<const Allocation> allocations, int threads) {
    std::size_t tiles = 0;
    for (const Allocation& a : allocations) {
      if (a.kind.has_home_address()) tiles = std::max(tiles, std::size_t{a.tile} + 1);
    }
    start_.assign(tiles + 1, 0);
    for (const Allocation& a : allocations) {
      if (a.kind.has_home_address()) ++start_[std::size_t{a.tile} + 1];
    }
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
    entries_.resize(start_.back());
    std::vector<std::size_t> next(start_.begin(), std::prev(start_.end()));
    for (std::size_t p = 0; p < allocations.size(); ++p) {
      const Allocation& a = allocations[p];
      if (a.kind.has_home_address()) entries_[next[a.tile]++] = Entry{a.tensor, p};
    }
    parallel_for(
        tiles, threads,
        [&](std::size_t t) {
          const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(start_[t]);
          const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(start_[t + 1]);
          const auto by_tensor = [](const Entry& x, const Entry& y) { return x.tensor < y.tensor; };
          if (!std::is_sorted(first, last, by_tensor)) std::stable_sort(first, last, by_tensor);
        },
        entries_.size());
    positions_.reserve(entries_.size());
    for (const Entry& e : entries_) positions_.push_back(e.position);
  }

  /// Positions of the homes of (tensor, tile), in list order.
  [[nodiscard]] std::span<const std::size_t> of(TensorId tensor, std::uint16_t tile) const {
    if (std::size_t{tile} + 1 >= start_.size()) return {};
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(start_[tile]);
    const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(start_[std::size_t{tile} + 1]);
    const auto [lo, hi] = std::equal_range(first, last, Entry{tensor, 0},
                                           [](const Entry& x, const Entry& y) { return x.tensor < y.tensor; });
    return std::span<const std::size_t>(positions_)
        .subspan(static_cast<std::size_t>(lo - entries_.begin()), static_cast<std::size_t>(hi - lo));
  }

 private:
  struct Entry {
    TensorId tensor;
    std::size_t position = 0;
  };

  std::vector<std::size_t> start_;  ///< tile t's entries are start_[t] .. start_[t + 1]
  std::vector<Entry> entries_;
  std::vector<std::size_t> positions_;  ///< entries_' positions, for spans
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

/// What a tile's sweep needs of a swept allocation, copied out of the list in
/// one sequential pass: the sweep then reads a tile's own compact run instead
/// of allocations scattered over the whole list. Left uninitialised by
/// default, so that its buffer costs nothing before the pass fills it.
struct Member {
  std::uint32_t address;
  std::uint32_t end;
  std::size_t live_from;
  std::size_t live_until;
  std::size_t position;
};

/// Event keys packed into one u64 each, for tiles whose phases and member
/// count fit (every real schedule): an event is (phase, start bit, local
/// index), so a plain integer sort orders events by phase, ends before
/// starts, then list order. Local indexes count a tile's members in list
/// order, so ordering by them is ordering by list position.
struct PackedKeys {
  using Event = std::uint64_t;

  unsigned index_bits = 0;

  [[nodiscard]] static std::optional<PackedKeys> fitting(std::size_t max_phase, std::size_t count) noexcept {
    const auto index_bits = static_cast<unsigned>(std::bit_width(count));
    const auto phase_bits = static_cast<unsigned>(std::bit_width(max_phase));
    if (phase_bits + 1 + index_bits > 64) return std::nullopt;
    return PackedKeys{index_bits};
  }
  [[nodiscard]] Event event(std::size_t phase, bool is_start, std::size_t local) const noexcept {
    return (std::uint64_t{phase} << (index_bits + 1)) | (std::uint64_t{is_start} << index_bits) | local;
  }
  [[nodiscard]] std::size_t local(Event e) const noexcept { return e & ((std::uint64_t{1} << index_bits) - 1); }
  [[nodiscard]] bool is_start(Event e) const noexcept { return ((e >> index_bits) & 1U) != 0; }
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

  [[nodiscard]] static Event event(std::size_t phase, bool is_start, std::size_t local) noexcept {
    return {phase, is_start, local};
  }
  [[nodiscard]] static std::size_t local(const Event& e) noexcept { return e.local; }
  [[nodiscard]] static bool is_start(const Event& e) noexcept { return e.is_start; }
};

/// The live set of a sweep, as a set of address ranks (a member's place in
/// (address, local index) order): a tree of 64-bit words, each bit of a level
/// above saying whether its word below holds any rank. Insertion, removal and
/// the nearest ranks on either side cost a few word operations per level,
/// however many allocations are live: a sorted array would shift every live
/// entry above each insertion, and weights live for the whole model make that
/// quadratic in the layer count.
class LiveRanks {
 public:
  static constexpr std::size_t kMaxLevels = 8;  // 64^8 ranks: more than any list can hold

  /// Words a set of `count` ranks takes.
  [[nodiscard]] static std::size_t words_for(std::size_t count) noexcept {
    std::size_t words = 0;
    std::size_t n = count;
    do {
      n = (n + 63) / 64;
      words += n;
    } while (n > 1);
    return words;
  }

  /// An empty set over ranks 0 .. count-1 in `words` (`words_for(count)` long).
  LiveRanks(std::span<std::uint64_t> words, std::size_t count) noexcept : words_(words) {
    std::fill(words.begin(), words.end(), 0);
    std::size_t n = count;
    std::size_t offset = 0;
    do {
      n = (n + 63) / 64;
      level_start_[levels_++] = offset;
      offset += n;
    } while (n > 1);
  }

  void insert(std::size_t rank) noexcept {
    for (std::size_t level = 0; level < levels_; ++level) {
      std::uint64_t& word = words_[level_start_[level] + rank / 64];
      const bool was_empty = word == 0;
      word |= bit(rank);
      if (!was_empty) return;
      rank /= 64;
    }
  }

  void erase(std::size_t rank) noexcept {
    for (std::size_t level = 0; level < levels_; ++level) {
      std::uint64_t& word = words_[level_start_[level] + rank / 64];
      word &= ~bit(rank);
      if (word != 0) return;
      rank /= 64;
    }
  }

  /// The largest rank in the set below `rank`.
  [[nodiscard]] std::optional<std::size_t> below(std::size_t rank) const noexcept {
    std::size_t level = 0;
    for (;; ++level) {
      if (level == levels_) return std::nullopt;
      const std::uint64_t lower = word(level, rank) & (bit(rank) - 1);
      if (lower != 0) {
        rank = (rank & ~std::size_t{63}) + static_cast<std::size_t>(63 - std::countl_zero(lower));
        break;
      }
      rank /= 64;
    }
    // Down to the leaves along the highest bits.
    while (level-- > 0) rank = rank * 64 + static_cast<std::size_t>(63 - std::countl_zero(word(level, rank * 64)));
    return rank;
  }

  /// The smallest rank in the set above `rank`.
  [[nodiscard]] std::optional<std::size_t> above(std::size_t rank) const noexcept {
    std::size_t level = 0;
    for (;; ++level) {
      if (level == levels_) return std::nullopt;
      const std::uint64_t higher = (rank % 64 == 63) ? 0 : word(level, rank) & ~((bit(rank) << 1) - 1);
      if (higher != 0) {
        rank = (rank & ~std::size_t{63}) + static_cast<std::size_t>(std::countr_zero(higher));
        break;
      }
      rank /= 64;
    }
    // Down to the leaves along the lowest bits.
    while (level-- > 0) rank = rank * 64 + static_cast<std::size_t>(std::countr_zero(word(level, rank * 64)));
    return rank;
  }

 private:
  [[nodiscard]] static std::uint64_t bit(std::size_t rank) noexcept { return std::uint64_t{1} << (rank % 64); }
  [[nodiscard]] std::uint64_t word(std::size_t level, std::size_t rank) const noexcept {
    return words_[level_start_[level] + rank / 64];
  }

  std::span<std::uint64_t> words_;
  std::array<std::size_t, kMaxLevels> level_start_{};
  std::size_t levels_ = 0;
};

/// Scratch space of one tile's sweep, sliced out of buffers shared by every
/// tile: `by_address` and `rank` have one entry per member, `live` holds
/// `LiveRanks::words_for(members)` words.
struct SweepScratch {
  std::span<std::uint64_t> by_address;
  std::span<std::uint32_t> rank;
  std::span<std::uint64_t> live;
};

/// Puts `keys` (an address in the high half, a local index in the low) in
/// (address, local) order. Keys arrive in local order, so stable passes over
/// the address bytes alone do it; a byte every key shares is skipped. Short
/// lists, where the byte counts would cost more than they save, are compared.
void sort_by_address(std::span<std::uint64_t> keys, std::span<std::uint64_t> temp) {
  constexpr std::size_t kRadixFrom = 128;
  if (keys.size() < kRadixFrom) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  // Counts fit in 32 bits: a tile has fewer members (see `check_tile`).
  std::array<std::array<std::uint32_t, 257>, 4> start{};
  for (const std::uint64_t key : keys) {
    for (unsigned b = 0; b < 4; ++b) ++start[b][((key >> (32 + 8 * b)) & 0xFFU) + 1];
  }
  std::span<std::uint64_t> from = keys;
  std::span<std::uint64_t> to = temp.first(keys.size());
  for (unsigned b = 0; b < 4; ++b) {
    auto& at = start[b];
    if (std::find(at.begin() + 1, at.end(), keys.size()) != at.end()) continue;
    std::partial_sum(at.begin(), at.end(), at.begin());
    for (const std::uint64_t key : from) to[at[(key >> (32 + 8 * b)) & 0xFFU]++] = key;
    std::swap(from, to);
  }
  if (from.data() != keys.data()) std::copy(from.begin(), from.end(), keys.begin());
}

/// Ranks every member by (address, local index): `scratch.by_address` lists
/// the keys in that order, `scratch.rank` gives each local index its place.
/// `temp` has room for a key per member.
void rank_members(std::span<const Member> members, const SweepScratch& scratch, std::span<std::uint64_t> temp) {
  for (std::size_t local = 0; local < members.size(); ++local) {
    scratch.by_address[local] = (std::uint64_t{members[local].address} << 32) | local;
  }
  sort_by_address(scratch.by_address, temp);
  for (std::size_t r = 0; r < members.size(); ++r) {
    scratch.rank[scratch.by_address[r] & 0xFFFF'FFFFU] = static_cast<std::uint32_t>(r);
  }
}

/// Writes the members' lifetime events into `events` (room for two per
/// member) in sorted order and returns them. Phases span a short range in
/// every real schedule, so events are counted into place by (phase, start
/// bit): walking the members in local order leaves each bucket in local
/// order, which is the packed keys' order. Wider ranges are sorted.
std::span<PackedKeys::Event> order_events(std::span<const Member> members, const PackedKeys& keys,
                                          std::span<PackedKeys::Event> events, std::vector<std::uint32_t>& counts) {
  std::size_t low = kLiveForever;
  std::size_t high = 0;
  std::size_t event_count = 0;
  for (const Member& m : members) {
    low = std::min(low, m.live_from);
    high = std::max(high, m.live_until == kLiveForever ? m.live_from : m.live_until);
    event_count += m.live_until == kLiveForever ? 1 : 2;
  }
  const auto sorted = events.first(event_count);
  if (members.empty()) return sorted;
  // Bucket 2 * (phase - low) + start bit: ends before starts in a phase.
  const std::size_t buckets = 2 * (high - low + 1);
  if (high - low > 2 * event_count + 4096) {
    std::size_t at = 0;
    for (std::size_t local = 0; local < members.size(); ++local) {
      const Member& m = members[local];
      sorted[at++] = keys.event(m.live_from, true, local);
      if (m.live_until != kLiveForever) sorted[at++] = keys.event(m.live_until, false, local);
    }
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  counts.assign(buckets + 1, 0);
  for (const Member& m : members) {
    ++counts[2 * (m.live_from - low) + 2];
    if (m.live_until != kLiveForever) ++counts[2 * (m.live_until - low) + 1];
  }
  std::partial_sum(counts.begin(), counts.end(), counts.begin());
  for (std::size_t local = 0; local < members.size(); ++local) {
    const Member& m = members[local];
    sorted[counts[2 * (m.live_from - low) + 1]++] = keys.event(m.live_from, true, local);
    if (m.live_until != kLiveForever)
      sorted[counts[2 * (m.live_until - low)]++] = keys.event(m.live_until, false, local);
  }
  return sorted;
}

/// Events of a tile whose phases do not pack, sorted.
std::span<WideKeys::Event> order_events(std::span<const Member> members, const WideKeys& keys,
                                        std::span<WideKeys::Event> events) {
  std::size_t at = 0;
  for (std::size_t local = 0; local < members.size(); ++local) {
    const Member& m = members[local];
    events[at++] = keys.event(m.live_from, true, local);
    if (m.live_until != kLiveForever) events[at++] = keys.event(m.live_until, false, local);
  }
  const auto sorted = events.first(at);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

/// Sweeps one tile's members (ranked by `rank_members`) through their sorted
/// lifetime events. The live ranges never overlap until the first collision,
/// so a starting range can only collide with its two neighbours in (address,
/// local index) order.
template <typename Keys>
std::optional<Collision> sweep_tile(std::span<const Member> members, const Keys& keys,
                                    std::span<const typename Keys::Event> sorted, const SweepScratch& scratch) {
  const auto member_at = [&](std::size_t rank) -> const Member& {
    return members[scratch.by_address[rank] & 0xFFFF'FFFFU];
  };
  LiveRanks live(scratch.live, members.size());
  for (const auto& event : sorted) {
    const std::size_t local = keys.local(event);
    const std::size_t rank = scratch.rank[local];
    if (!keys.is_start(event)) {
      // Its start was inserted without collision (lifetimes are non-empty).
      live.erase(rank);
      continue;
    }
    const Member& m = members[local];
    if (const auto below = live.below(rank); below && member_at(*below).end > m.address) {
      return Collision{m.position, member_at(*below).position};
    }
    if (const auto above = live.above(rank); above && member_at(*above).address < m.end) {
      return Collision{m.position, member_at(*above).position};
    }
    live.insert(rank);
  }
  return std::nullopt;
}

/// The list is read in chunks of this many allocations, in parallel; chunks
/// are few enough that their per-tile counters stay small.
constexpr std::size_t kChunkAllocations = 4096;
constexpr std::size_t kMaxChunks = 64;
/// A chunk pass streams through an allocation in a handful of instructions,
/// where a step of parallel work is a few hundred: its work estimate counts
/// this many allocations as one step, so that only lists of a few hundred
/// thousand allocations wake a team for it.
constexpr std::size_t kAllocationsPerStep = 64;

/// What one chunk of the list holds: its first allocation outside the
/// schedule's tiles or the 32-bit address space (a list position), whether it
/// holds aliases, and its swept allocations per tile.
struct ChunkScan {
  std::optional<std::size_t> first_bad;
  bool has_alias = false;
};

}  // namespace

Result<void> validate_allocation_list(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                      const TensorUsers& users, int threads) {
  const std::size_t n = allocations.size();
  const std::size_t chunk_size = std::max(kChunkAllocations, (n + kMaxChunks - 1) / kMaxChunks);
  const std::size_t chunks = (n + chunk_size - 1) / chunk_size;
  const std::size_t tiles = tile_count;
  const auto chunk_range = [&](std::size_t c) {
    return std::make_pair(c * chunk_size, std::min(n, (c + 1) * chunk_size));
  };

  // First pass, chunks in parallel: the list-order checks and, per chunk,
  // how many swept allocations each tile has (`counts[c * tiles + t]`).
  std::vector<std::size_t> counts(chunks * tiles, 0);
  std::vector<ChunkScan> scans(chunks);
  parallel_for(
      chunks, threads,
      [&](std::size_t c) {
        const auto [begin, end] = chunk_range(c);
        std::size_t* const count = counts.data() + c * tiles;
        ChunkScan& scan = scans[c];
        for (std::size_t p = begin; p < end; ++p) {
          const Allocation& a = allocations[p];
          if (a.tile >= tile_count || !checked::add(a.address, a.size)) {
            scan.first_bad = p;
            return;
          }
          if (is_empty(a)) continue;
          if (a.kind.is_home_alias()) {
            scan.has_alias = true;
            continue;
          }
          ++count[a.tile];
        }
      },
      n / kAllocationsPerStep);
  std::optional<std::size_t> first_bad;
  bool has_alias = false;
  for (const ChunkScan& scan : scans) {
    if (first_bad) break;
    first_bad = scan.first_bad;
    has_alias = has_alias || scan.has_alias;
  }
  // Aliases, rare in most lists, are checked against their source's homes;
  // only those before the first bad allocation count.
  std::optional<std::size_t> unbacked;
  std::optional<Homes> homes;
  if (has_alias) {
    homes.emplace(allocations, threads);
    const std::size_t last = first_bad.value_or(n);
    std::vector<std::optional<std::size_t>> first_unbacked(chunks);
    parallel_for(
        chunks, threads,
        [&](std::size_t c) {
          const auto [begin, end] = chunk_range(c);
          for (std::size_t p = begin; p < std::min(end, last); ++p) {
            const Allocation& a = allocations[p];
            if (is_empty(a) || !a.kind.is_home_alias()) continue;
            const auto local = homes->of(a.kind.source, a.tile);
            if (std::none_of(local.begin(), local.end(), [&](std::size_t h) { return backs(allocations[h], a); })) {
              first_unbacked[c] = p;
              return;
            }
          }
        },
        n / kAllocationsPerStep);
    for (const auto& p : first_unbacked) {
      if (p) {
        unbacked = p;
        break;
      }
    }
  }
  if (unbacked) {
    const Allocation& a = allocations[*unbacked];
    return memory_error(unbacked_alias_message(allocations, a, homes->of(a.kind.source, a.tile)));
  }
  if (first_bad) {
    const Allocation& a = allocations[*first_bad];
    if (a.tile >= tile_count) {
      return memory_error(fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule", a.tensor.value,
                                      a.tile, tile_count));
    }
    return memory_error(fmt::format("tensor {} allocation address overflows on tile {}", a.tensor.value, a.tile));
  }

  // Tile t's members are `tile_start[t]` .. `tile_start[t + 1]` of `members`,
  // in list order: chunk c writes its share of tile t from `counts[c * tiles
  // + t]` on, which becomes a cursor. Each tile also gets its slice of the
  // live-set words.
  std::vector<std::size_t> tile_start(tiles + 1, 0);
  std::vector<std::size_t> live_start(tiles + 1, 0);
  for (std::size_t t = 0; t < tiles; ++t) {
    std::size_t at = tile_start[t];
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t k = counts[c * tiles + t];
      counts[c * tiles + t] = at;
      at += k;
    }
    tile_start[t + 1] = at;
    live_start[t + 1] = live_start[t] + LiveRanks::words_for(at - tile_start[t]);
  }
  const std::size_t swept = tile_start.back();
  // Every slot of these buffers is written before it is read, so they are
  // not zeroed.
  const auto members = std::make_unique_for_overwrite<Member[]>(swept);
  parallel_for(
      chunks, threads,
      [&](std::size_t c) {
        const auto [begin, end] = chunk_range(c);
        std::size_t* const cursor = counts.data() + c * tiles;
        for (std::size_t p = begin; p < end; ++p) {
          const Allocation& a = allocations[p];
          if (!is_swept(a)) continue;
          members[cursor[a.tile]++] = Member{a.address, a.end(), a.live_from, a.live_until, p};
        }
      },
      n / kAllocationsPerStep);

  const auto events = std::make_unique_for_overwrite<PackedKeys::Event[]>(2 * swept);
  const auto by_address = std::make_unique_for_overwrite<std::uint64_t[]>(swept);
  const auto ranks = std::make_unique_for_overwrite<std::uint32_t[]>(swept);
  const auto live = std::make_unique_for_overwrite<std::uint64_t[]>(live_start.back());
  const auto check_tile = [&](std::size_t tile) -> TileOutcome {
    const std::size_t begin = tile_start[tile];
    const std::size_t count = tile_start[tile + 1] - begin;
    // Ranks and local indexes share a word with an address: a tile with more
    // members than 32 bits count could not have been allocated anyway.
    if (count > 0xFFFF'FFFFU) return {std::nullopt, true};
    const auto tile_members = std::span<const Member>(members.get() + begin, count);
    const SweepScratch scratch{std::span(by_address.get() + begin, count), std::span(ranks.get() + begin, count),
                               std::span(live.get() + live_start[tile], live_start[tile + 1] - live_start[tile])};
    const auto tile_events = std::span(events.get() + 2 * begin, 2 * count);
    // The event slice is free until the events are ordered: the address
    // ranking borrows it.
    rank_members(tile_members, scratch, tile_events);
    std::size_t max_phase = 0;
    for (const Member& m : tile_members) {
      max_phase = std::max(max_phase, m.live_until == kLiveForever ? m.live_from : m.live_until);
    }
    try {
      if (const auto keys = PackedKeys::fitting(max_phase, count)) {
        // Bucket counts, reused by every tile a thread checks.
        thread_local std::vector<std::uint32_t> bucket_counts;
        return {sweep_tile<PackedKeys>(tile_members, *keys,
                                       order_events(tile_members, *keys, tile_events, bucket_counts), scratch),
                false};
      }
      std::vector<WideKeys::Event> wide_events(2 * count);
      return {
          sweep_tile<WideKeys>(tile_members, WideKeys{}, order_events(tile_members, WideKeys{}, wide_events), scratch),
          false};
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
