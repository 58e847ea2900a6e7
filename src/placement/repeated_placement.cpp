// Optimising the recorded resident placement of a repeated layer.
#include "zarn/placement/repeated_placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "zarn/memory/region_allocator.h"
#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/try.h"

namespace zarn::placement {
namespace {

// 128-bit types hold squared loads, which can reach 2^128 − 1, and capacity − load differences
// that a 64-bit type cannot represent. Every narrowing back to 64 bits goes through a range check
// or a clamp.
__extension__ using U128 = unsigned __int128;
__extension__ using I128 = __int128;

// Target tag for the diagnostic that the global-rotation search emits when it picks an offset.
constexpr const char* kPlacementTarget = "zarn_compiler::placement";

/// The policy's arenas of one kind as (base, limit) pairs in normal form.
OccupiedIntervals arena_intervals(const std::vector<MemoryArena>& arenas) {
  OccupiedIntervals intervals;
  intervals.reserve(arenas.size());
  for (const MemoryArena& a : arenas) intervals.emplace_back(a.base, a.limit);
  normalize_occupied_intervals(intervals);
  return intervals;
}

// Adds up the interval widths and assumes each limit is at least its base. For example,
// [(0,64),(128,256)] gives 64 + 128 = 192 bytes.
std::uint64_t capacity_of(const OccupiedIntervals& intervals) {
  std::uint64_t total = 0;
  for (const auto& [base, limit] : intervals) total += limit - base;
  return total;
}

/// The bytes of `a` inside the intervals.
std::uint64_t stored_bytes(const Allocation& a, const OccupiedIntervals& intervals) {
  // Each interval clips the allocation's half-open range [address, end), and bytes outside every
  // interval are not counted. For example, [96,160) against (0,128) and (144,256) stores 32 + 16 =
  // 48 bytes.
  std::uint64_t total = 0;
  for (const OccupiedInterval& range : intervals) {
    if (const auto inside = clip_interval({a.address, a.end()}, range.first, range.second)) {
      total += inside->second - inside->first;
    }
  }
  return total;
}

// Resident means a home allocation that lives across the whole schedule, from phase 0 to
// kLiveForever. Transient means any other home allocation. Allocations that are not home kinds are
// neither.
bool is_resident(const Allocation& a) { return a.kind.is_home() && a.live_from == 0 && a.live_until == kLiveForever; }
bool is_transient(const Allocation& a) { return a.kind.is_home() && !is_resident(a); }

// Overflow pins the result at the u64 maximum instead of wrapping. A huge repeated object
// therefore scores as a huge load rather than a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  const auto product = checked::mul(a, b);
  return product ? *product : std::numeric_limits<std::uint64_t>::max();
}

/// (largest load, sum of squared loads); smaller is better.
struct Score {
  std::uint64_t peak = 0;
  U128 squares = 0;
  // Peak decides first, and the squares only break ties, so a flatter spread wins at equal peak.
  // For example, {5,5,2} and {5,4,3} both peak at 5, but their squares are 54 and 50, so the
  // second is better.
  friend bool operator<(const Score& a, const Score& b) {
    if (a.peak != b.peak) return a.peak < b.peak;
    return a.squares < b.squares;
  }
};

/// The score of one global offset: (working peak, combined peak, sum of
/// squared combined loads, offset); smaller is better.
struct OffsetScore {
  std::uint64_t working = 0;
  std::uint64_t combined = 0;
  U128 squares = 0;
  std::size_t offset = 0;
  // The offset comes last so that equal scores still order strictly. This keeps the lowest offset,
  // which matches the ascending loop and the strict < in keep.
  friend bool operator<(const OffsetScore& a, const OffsetScore& b) {
    if (a.working != b.working) return a.working < b.working;
    if (a.combined != b.combined) return a.combined < b.combined;
    if (a.squares != b.squares) return a.squares < b.squares;
    return a.offset < b.offset;
  }
};

Score score_of(std::span<const std::uint64_t> loads) {
  Score s;
  constexpr U128 kMax = ~U128{0};
  for (const std::uint64_t load : loads) {
    s.peak = std::max(s.peak, load);
    const U128 square = static_cast<U128>(load) * load;
    // Saturating at 2^128 − 1 instead of wrapping makes an overflowing candidate compare as worst,
    // never as small.
    s.squares = s.squares > kMax - square ? kMax : s.squares + square;
  }
  return s;
}

/// One move of the local search scored sparsely. Placing an object only adds
/// bytes on the tiles it touches, so a candidate's peak is the larger of the
/// base peak and its touched tiles' new loads, and its sum of squares is the
/// base sum plus each touched tile's increase: O(touched) per candidate instead
/// of a pass over every tile. The caller uses it only when `bounded` holds, so
/// no load wraps and no sum of squares saturates, and the scores equal the
/// ones a full pass computes.
class SparseMove {
 public:
  /// `touched` lists (tile offset, bytes) with distinct offsets below `tiles`.
  explicit SparseMove(std::vector<std::pair<std::size_t, std::uint64_t>> touched) : touched_(std::move(touched)) {
    // Largest bytes first: a candidate's peak passes the best one's soonest,
    // and the sums are the same in any order.
    std::stable_sort(touched_.begin(), touched_.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // Wraps only for moves `bounded` rejects, which never use it.
    for (const auto& [offset, bytes] : touched_) byte_squares_ += static_cast<U128>(bytes) * bytes;
  }

  /// Loads below 2^55 keep every square below 2^110 and a sum over at most
  /// 2^16 tiles below 2^126.
  [[nodiscard]] bool bounded(std::span<const std::uint64_t> base) const {
    // 2^55 leaves room for the squares and their sum, as the comment above works out.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 55;
    // More than 2^16 tiles could push the sum of squares past 128 bits, so such moves take the
    // full pass.
    if (base.size() > (std::size_t{1} << 16)) return false;
    std::uint64_t largest = 0;
    for (const auto& [offset, bytes] : touched_) largest = std::max(largest, bytes);
    const std::uint64_t peak = base.empty() ? 0 : *std::max_element(base.begin(), base.end());
    // Written as peak < kLimit − largest so that the test itself cannot overflow. It guarantees
    // that every old + bytes stays below 2^55. For example, a peak of 2^54 with a largest of 2^54
    // fails, because 2^54 is not below 2^54.
    return largest < kLimit && peak < kLimit - largest;
  }

  /// The best placement among `tiles` candidates (the object's offset shifted
  /// by c), ties kept by the current one and then the lowest candidate.
  [[nodiscard]] std::size_t best(std::span<const std::uint64_t> base, std::size_t current) const {
    // The base peak and sum of squares are computed once per call, in O(tiles). Each candidate
    // then costs only O(touched).
    const std::size_t tiles = base.size();
    std::uint64_t base_peak = 0;
    U128 base_squares = 0;
    for (const std::uint64_t load : base) {
      base_peak = std::max(base_peak, load);
      base_squares += static_cast<U128>(load) * load;
    }
    // A candidate whose peak passes `peak_limit` cannot beat the best score:
    // its evaluation stops there and it is reported as no candidate.
    const auto score_at = [&](std::size_t shift, std::uint64_t peak_limit) -> std::optional<Score> {
      // A tile's square grows by (2 old + bytes) bytes: the sum of
      // old x bytes is all that depends on the shift.
      Score s{base_peak, 0};
      U128 cross = 0;
      for (const auto& [offset, bytes] : touched_) {
        // Both offset and shift are below tiles, so their sum is below 2 × tiles and one
        // subtraction wraps it. For example, with 8 tiles, offset 6 and shift 5 give 11, which
        // becomes tile 3.
        std::size_t t = offset + shift;
        if (t >= tiles) t -= tiles;
        const std::uint64_t old = base[t];
        const std::uint64_t now = old + bytes;
        // The test is strict, so a candidate that only ties the best peak is still scored and can
        // win on squares.
        if (now > peak_limit) return std::nullopt;
        s.peak = std::max(s.peak, now);
        cross += static_cast<U128>(old) * bytes;
      }
      // Uses (old + b)² = old² + 2·old·b + b². For example, with base {3,1} and touched {(0,2)} at
      // shift 1, old is 1 and the new load is 3. The squares are then 10 + 2·2 + 4 = 18, which
      // equals 3² + 3².
      s.squares = base_squares + cross * 2 + byte_squares_;
      return s;
    };
    std::size_t chosen = current;
    // The current placement is scored with no limit, so it always yields a score, and it is the
    // baseline that others must strictly beat.
    Score best_score = *score_at(current, std::numeric_limits<std::uint64_t>::max());
    for (std::size_t r = 0; r < tiles; ++r) {
      if (r == current) continue;
      const std::optional<Score> candidate = score_at(r, best_score.peak);
      // The strict < keeps the current placement on ties. Scanning r upward keeps the lowest
      // candidate among equals that do beat it.
      if (candidate && *candidate < best_score) {
        chosen = r;
        best_score = *candidate;
      }
    }
    return chosen;
  }

 private:
  std::vector<std::pair<std::size_t, std::uint64_t>> touched_;
  U128 byte_squares_ = 0;  ///< the sum of bytes² over the touched tiles
};

/// Per tile, capacity − load as i64; `message` when a value does not fit.
Result<RepeatedResidentSlack> slack_of(std::uint64_t capacity, std::span<const std::uint64_t> loads,
                                       const char* message) {
  RepeatedResidentSlack slack;
  slack.by_tile.reserve(loads.size());
  for (const std::uint64_t load : loads) {
    // Computed in 128 bits because capacity − load spans about ±2^64. For example, capacity 0
    // against a load of 2^64 − 1 falls below the i64 minimum and returns `message`.
    const I128 value = static_cast<I128>(capacity) - static_cast<I128>(load);
    if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min()) {
      return memory_error(message);
    }
    slack.by_tile.push_back(static_cast<std::int64_t>(value));
  }
  return slack;
}

bool complete(const std::vector<ResidentPlacementDecision>& decisions, std::size_t tiles) {
  // With no decisions there is nothing to place. Each byte vector must have exactly one entry per
  // tile, because rotated_bytes indexes it modulo the tile count.
  if (decisions.empty()) return false;
  return std::all_of(decisions.begin(), decisions.end(),
                     [&](const ResidentPlacementDecision& d) { return d.bytes().size() == tiles; });
}

/// The bytes decision `d` puts on tile t at rotation r: its planned tile (t − r) mod T.
std::uint64_t rotated_bytes(const ResidentPlacementDecision& d, std::size_t r, std::size_t t, std::size_t tiles) {
  // Reducing r first and adding tiles before subtracting keeps the index from wrapping below zero.
  // For example, with 4 tiles, r = 1 and t = 0 read planned tile (0 + 4 − 1) % 4 = 3. A planned
  // tile p therefore lands on tile (p + r) mod T.
  return d.bytes()[(t + tiles - r % tiles) % tiles];
}

/// Per tile, the storage the recorded instance placed through the decisions
/// at their recorded rotations and tiles.
std::vector<std::uint64_t> represented_bytes(const std::vector<ResidentPlacementDecision>& decisions,
                                             const std::vector<ResidentOwnerDecision>& owners, std::size_t tiles) {
  // Each decision is counted at its recorded rotation once, for one instance, not times the
  // repetitions.
  std::vector<std::uint64_t> represented(tiles, 0);
  for (const ResidentPlacementDecision& d : decisions) {
    for (std::size_t t = 0; t < tiles; ++t) {
      represented[t] = checked::saturating_add(represented[t], rotated_bytes(d, d.rotation, t, tiles));
    }
  }
  for (const ResidentOwnerDecision& o : owners) {
    // An owner contributes its bytes once, on its recorded tile modulo the tile count. This is the
    // single probed instance that the optimizers later spread over every offset.
    const std::size_t t = o.tile % tiles;
    represented[t] = checked::saturating_add(represented[t], std::uint64_t{o.key.bytes});
  }
  return represented;
}

/// o_i = floor(i × T / R) for every instance i.
Result<std::vector<std::size_t>> owner_offsets(std::size_t tiles, std::size_t repetitions) {
  std::vector<std::size_t> offsets;
  offsets.reserve(repetitions);
  for (std::size_t i = 0; i < repetitions; ++i) {
    const auto product = checked::mul(i, tiles);
    if (!product) return memory_error("resident owner distribution index overflow");
    // i < R keeps each offset below T, and the offsets never decrease, so equal ones sit next to
    // each other. For example, T = 4 and R = 3 give {0,1,2}, while T = 4 and R = 8 give
    // {0,0,1,1,2,2,3,3}.
    offsets.push_back(*product / repetitions);
  }
  return offsets;
}

}  // namespace

bool RepeatedResidentSlack::fits() const noexcept {
  // An empty slack list fits, because no tile is overcommitted.
  return std::all_of(by_tile.begin(), by_tile.end(), [](std::int64_t s) { return s >= 0; });
}

std::optional<std::int64_t> RepeatedResidentSlack::minimum() const noexcept {
  if (by_tile.empty()) return std::nullopt;
  return *std::min_element(by_tile.begin(), by_tile.end());
}

Result<void> RepeatedResidentSlack::require_fit() const {
  if (fits()) return {};
  // min_element returns the first of equal minima, so the report names the lowest-numbered tile
  // among those with the worst deficit.
  const auto lowest = std::min_element(by_tile.begin(), by_tile.end());
  // The negation runs in 128 bits, where even the smallest i64 has one.
  const auto overcommitted = static_cast<std::uint64_t>(-static_cast<I128>(*lowest));
  return memory_error(fmt::format("repeated resident placement overcommits tile {} by {} bytes",
                                  lowest - by_tile.begin(), overcommitted));
}

Result<std::vector<std::uint64_t>> transient_peak_bytes_by_tile(const MemoryPolicy& policy, const Schedule& schedule,
                                                                PhaseRange phases) {
  const std::size_t phase_count = schedule.phases.size();
  // The range is half-open, must hold at least one phase and must end within the schedule.
  if (phases.start >= phases.end || phases.end > phase_count) {
    return memory_error(fmt::format("invalid transient-profile phase range {}..{} for {} phases", phases.start,
                                    phases.end, phase_count));
  }
  const OccupiedIntervals transient = arena_intervals(policy.transient);
  const std::size_t span = phases.end - phases.start;
  // Holds one difference array per tile. A tile's array is only allocated once a transient
  // actually touches it, and untouched tiles report a peak of 0.
  std::vector<std::vector<std::int64_t>> counters(schedule.tile_count);
  for (const Allocation& a : schedule.allocations) {
    if (!is_transient(a) || a.tile >= schedule.tile_count) continue;
    // Clips the lifetime to the range, treating both as half-open intervals. An allocation that
    // lies wholly outside the range is skipped.
    const std::size_t lo = std::max(a.live_from, phases.start);
    const std::size_t hi = std::min(a.live_until, phases.end);
    if (lo >= hi) continue;
    const std::uint64_t bytes = stored_bytes(a, transient);
    if (bytes == 0) continue;
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return memory_error("transient-profile byte count exceeds i64");
    }
    std::vector<std::int64_t>& tile = counters[a.tile];
    if (tile.empty()) tile.assign(span + 1, 0);
    // Difference array: add the bytes where the lifetime starts and subtract them where it ends.
    // For example, 100 bytes live in phases 2..5 of the range 0..6 give +100 at index 2 and −100
    // at index 5. The running sum is then 100 in phases 2, 3 and 4.
    tile[lo - phases.start] += static_cast<std::int64_t>(bytes);
    tile[hi - phases.start] -= static_cast<std::int64_t>(bytes);
  }
  std::vector<std::uint64_t> peaks(schedule.tile_count, 0);
  for (std::size_t t = 0; t < counters.size(); ++t) {
    std::int64_t running = 0;
    // Peak starts at 0 and so is never negative, which makes the cast to unsigned below keep its
    // value.
    std::int64_t peak = 0;
    for (const std::int64_t delta : counters[t]) {
      running += delta;
      peak = std::max(peak, running);
    }
    peaks[t] = static_cast<std::uint64_t>(peak);
  }
  return peaks;
}

Result<RepeatedResidentSlack> repeated_resident_slack_by_tile(const MemoryPolicy& policy, const Schedule& schedule,
                                                              std::size_t allocation_start, std::size_t repetitions,
                                                              std::span<const std::uint64_t> transient_headroom) {
  const std::size_t tiles = schedule.tile_count;
  // allocation_start may equal the allocation count, which means the repeated part holds no
  // allocations.
  if (allocation_start > schedule.allocations.size() || repetitions == 0 || transient_headroom.size() != tiles) {
    return memory_error("invalid repeated resident-capacity query");
  }
  const OccupiedIntervals resident = arena_intervals(policy.resident);
  const std::uint64_t capacity = capacity_of(resident);
  // Per-tile usage starts from the caller's transient headroom, and resident storage is added on
  // top of it.
  std::vector<std::uint64_t> used(transient_headroom.begin(), transient_headroom.end());
  const std::vector<Allocation>& values = schedule.allocations.values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Allocation& a = values[i];
    if (!is_resident(a) || a.tile >= tiles) continue;
    // Allocations before allocation_start count once. Those from allocation_start onward count
    // once per repetition, so 10 bytes with 3 repetitions add 30. Overflow here is an error, not a
    // saturation.
    const auto bytes = checked::mul<std::uint64_t>(stored_bytes(a, resident), i < allocation_start ? 1 : repetitions);
    if (!bytes) return memory_error("repeated resident-capacity byte count overflow");
    const auto sum = checked::add(used[a.tile], *bytes);
    if (!sum) return memory_error("repeated resident-capacity aggregate overflow");
    used[a.tile] = *sum;
  }
  return slack_of(capacity, used, "repeated resident-capacity slack exceeds i64");
}

Result<RepeatedResidentSlack> optimize_repeated_resident_placement(const MemoryPolicy& policy,
                                                                   const ResidentPlacementTemplate& placement_template,
                                                                   const Schedule& probe, std::size_t allocation_start,
                                                                   std::size_t repetitions,
                                                                   std::span<const std::uint64_t> transient_headroom) {
  const std::size_t tiles = probe.tile_count;
  if (tiles == 0 || allocation_start > probe.allocations.size() || repetitions == 0 ||
      transient_headroom.size() != tiles) {
    return memory_error("invalid repeated resident-placement optimization");
  }
  std::vector<ResidentPlacementDecision> decisions = placement_template.decisions();
  std::vector<ResidentOwnerDecision> owners = placement_template.owner_decisions();
  if (!complete(decisions, tiles))
    return memory_error("repeated resident-placement optimization has no complete decisions");
  const OccupiedIntervals resident = arena_intervals(policy.resident);
  const std::uint64_t capacity = capacity_of(resident);

  // Baseline is the load that the search cannot move: the headroom, the allocations before
  // allocation_start, and the repeated bytes that no decision or owner accounts for.
  std::vector<std::uint64_t> baseline(transient_headroom.begin(), transient_headroom.end());
  std::vector<std::uint64_t> probed(tiles, 0);
  const std::vector<Allocation>& values = probe.allocations.values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Allocation& a = values[i];
    if (!is_resident(a) || a.tile >= tiles) continue;
    std::uint64_t& into = i < allocation_start ? baseline[a.tile] : probed[a.tile];
    // Saturating adds here keep an oversized probe as a pinned load rather than an error.
    into = checked::saturating_add(into, stored_bytes(a, resident));
  }
  const std::vector<std::uint64_t> represented = represented_bytes(decisions, owners, tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    // The decisions and owners may not claim more bytes on a tile than the probe actually stored
    // there.
    if (represented[t] > probed[t])
      return memory_error("recorded resident-placement bytes exceed probe resident storage");
    // Probed bytes that no decision covers stay on their tile and repeat in every instance. For
    // example, 50 probed bytes with 30 represented and 4 repetitions add 80 to the baseline.
    baseline[t] = checked::saturating_add(baseline[t], saturating_mul(probed[t] - represented[t], repetitions));
  }

  ZARN_ASSIGN_OR_RETURN(const std::vector<std::size_t> offsets, owner_offsets(tiles, repetitions));
  std::vector<std::uint64_t> loads = baseline;
  // Every instance uses the same rotation, so a decision puts repetitions × its rotated bytes on
  // each tile.
  const auto add_decision = [&](const ResidentPlacementDecision& d, std::size_t r) {
    for (std::size_t t = 0; t < tiles; ++t) loads[t] += saturating_mul(rotated_bytes(d, r, t, tiles), repetitions);
  };
  const auto remove_decision = [&](const ResidentPlacementDecision& d, std::size_t r) {
    for (std::size_t t = 0; t < tiles; ++t) loads[t] -= saturating_mul(rotated_bytes(d, r, t, tiles), repetitions);
  };
  // An owner puts its bytes once per instance, on the instance's offset plus its tile. The R
  // instances therefore spread around the tiles rather than stacking on one. The add is checked,
  // and overflow returns an error.
  const auto add_owner = [&](const ResidentOwnerDecision& o, std::size_t tile) -> Result<void> {
    for (const std::size_t offset : offsets) {
      const std::size_t t = (offset + tile) % tiles;
      const auto sum = checked::add(loads[t], std::uint64_t{o.key.bytes});
      if (!sum) return memory_error("resident owner distribution byte count overflow");
      loads[t] = *sum;
    }
    return {};
  };
  const auto remove_owner = [&](const ResidentOwnerDecision& o, std::size_t tile) {
    for (const std::size_t offset : offsets) loads[(offset + tile) % tiles] -= o.key.bytes;
  };
  // Seeds loads with every decision and owner at its recorded position before the search starts
  // moving them.
  for (const ResidentPlacementDecision& d : decisions) add_decision(d, d.rotation);
  for (const ResidentOwnerDecision& o : owners) ZARN_TRY(add_owner(o, o.tile));

  // The tiles each move touches, for the sparse scoring; a decision whose
  // repeated bytes saturate keeps the full pass.
  const auto sparse_decision = [&](const ResidentPlacementDecision& d) -> std::optional<SparseMove> {
    std::vector<std::pair<std::size_t, std::uint64_t>> touched;
    const std::span<const std::uint64_t> bytes = d.bytes();
    // Only planned tiles with nonzero bytes are touched, and they are stored at their planned
    // positions. best's shift then moves planned tile p to (p + r) mod T, exactly as rotated_bytes
    // does.
    for (std::size_t t = 0; t < tiles; ++t) {
      if (bytes[t] == 0) continue;
      const auto repeated = checked::mul<std::uint64_t>(bytes[t], repetitions);
      if (!repeated) return std::nullopt;
      touched.emplace_back(t, *repeated);
    }
    return SparseMove(std::move(touched));
  };
  const auto sparse_owner = [&](const ResidentOwnerDecision& o) {
    std::vector<std::pair<std::size_t, std::uint64_t>> touched;
    // Offsets ascend, so a repeated offset can only match the last entry. Merging repeats keeps
    // the touched tiles distinct, as SparseMove requires. For example, T = 4 and R = 8 give four
    // tiles of 2 × bytes each.
    for (const std::size_t offset : offsets) {
      const std::size_t t = offset % tiles;
      if (!touched.empty() && touched.back().first == t) {
        touched.back().second = checked::saturating_add(touched.back().second, std::uint64_t{o.key.bytes});
      } else {
        touched.emplace_back(t, std::uint64_t{o.key.bytes});
      }
    }
    return SparseMove(std::move(touched));
  };

  // Every accepted move strictly lowers the score of the whole load list, so
  // the passes end.
  for (bool changed = true; changed;) {
    changed = false;
    for (ResidentPlacementDecision& d : decisions) {
      // Rotations are reduced modulo the tile count so that they compare against the candidate
      // range 0..tiles−1.
      const std::size_t current = d.rotation % tiles;
      // d is taken out first, so loads holds only the base and every candidate, the current one
      // included, is scored against the same loads.
      remove_decision(d, current);
      std::size_t best = current;
      // The sparse scoring applies only when d's repeated bytes fit in 64 bits and bounded accepts
      // the loads. Otherwise the full pass below scores the whole load list for each rotation.
      if (std::optional<SparseMove> move = sparse_decision(d); move && move->bounded(loads)) {
        best = move->best(loads, current);
        if (best != current) changed = true;
        d.rotation = static_cast<std::uint16_t>(best);
        add_decision(d, best);
        continue;
      }
      // The full pass scores the current rotation with d in place, then takes d out again before
      // trying the others. This costs O(T) per candidate and O(T²) per decision.
      add_decision(d, current);
      Score best_score = score_of(loads);
      remove_decision(d, current);
      for (std::size_t r = 0; r < tiles; ++r) {
        if (r == current) continue;
        add_decision(d, r);
        const Score candidate = score_of(loads);
        remove_decision(d, r);
        // The strict < keeps the current rotation on ties and otherwise the lowest of equal
        // rotations, the same as SparseMove::best.
        if (candidate < best_score) {
          best = r;
          best_score = candidate;
        }
      }
      if (best != current) changed = true;
      d.rotation = static_cast<std::uint16_t>(best);
      add_decision(d, best);
    }
    for (ResidentOwnerDecision& o : owners) {
      // Owners move by their base tile. Every instance then follows at its fixed offset from it,
      // with the same sparse-then-full scheme as the decisions.
      const std::size_t current = o.tile % tiles;
      remove_owner(o, current);
      if (const SparseMove move = sparse_owner(o); move.bounded(loads)) {
        const std::size_t best = move.best(loads, current);
        if (best != current) changed = true;
        o.tile = static_cast<std::uint16_t>(best);
        ZARN_TRY(add_owner(o, best));
        continue;
      }
      ZARN_TRY(add_owner(o, current));
      std::size_t best = current;
      Score best_score = score_of(loads);
      remove_owner(o, current);
      for (std::size_t d = 0; d < tiles; ++d) {
        if (d == current) continue;
        ZARN_TRY(add_owner(o, d));
        const Score candidate = score_of(loads);
        remove_owner(o, d);
        if (candidate < best_score) {
          best = d;
          best_score = candidate;
        }
      }
      if (best != current) changed = true;
      o.tile = static_cast<std::uint16_t>(best);
      ZARN_TRY(add_owner(o, best));
    }
  }
  // The improved rotations and tiles are written back. The slack comes from the final loads, which
  // already include the headroom and the unmoved bytes.
  placement_template.replace_decisions(std::move(decisions));
  placement_template.replace_owner_decisions(std::move(owners));
  return slack_of(capacity, loads, "optimized repeated-placement slack exceeds i64");
}

Result<RepeatedResidentSlack> optimize_repeated_resident_global_rotation(
    const MemoryPolicy& policy, const ResidentPlacementTemplate& placement_template, const Schedule& probe,
    std::size_t allocation_start, std::size_t repetitions, std::span<const std::uint64_t> fixed_headroom,
    std::span<const std::uint64_t> role_headroom) {
  // The zero vectors make both transient terms max(0, 0) = 0. fixed_headroom serves as the
  // resident headroom and role_headroom as the static headroom of the repeated part.
  const std::vector<std::uint64_t> zeros(probe.tile_count, 0);
  return optimize_repeated_resident_global_rotation_with_transients(
      policy, placement_template, probe, allocation_start, repetitions, fixed_headroom, zeros, zeros, role_headroom);
}

Result<RepeatedResidentSlack> optimize_repeated_resident_global_rotation_with_transients(
    const MemoryPolicy& policy, const ResidentPlacementTemplate& placement_template, const Schedule& probe,
    std::size_t allocation_start, std::size_t repetitions, std::span<const std::uint64_t> fixed_resident_headroom,
    std::span<const std::uint64_t> fixed_transient_headroom, std::span<const std::uint64_t> role_transient_headroom,
    std::span<const std::uint64_t> role_static_headroom) {
  // Instead of moving each decision separately, one common offset shifts the whole repeated part
  // around the tiles while the fixed load stays in place. Every offset is tried.
  const std::size_t tiles = probe.tile_count;
  if (tiles == 0 || allocation_start > probe.allocations.size() || repetitions == 0 ||
      fixed_resident_headroom.size() != tiles || fixed_transient_headroom.size() != tiles ||
      role_transient_headroom.size() != tiles || role_static_headroom.size() != tiles) {
    return memory_error("invalid repeated resident global-rotation optimization");
  }
  std::vector<ResidentPlacementDecision> decisions = placement_template.decisions();
  std::vector<ResidentOwnerDecision> owners = placement_template.owner_decisions();
  if (!complete(decisions, tiles)) {
    return memory_error("global-rotation optimization has no complete placement decisions");
  }
  const OccupiedIntervals resident = arena_intervals(policy.resident);
  const std::uint64_t capacity = capacity_of(resident);

  // Room for the largest object the repeated layer places, on every tile.
  std::uint64_t packing_headroom = 0;
  std::vector<std::uint64_t> fixed(fixed_resident_headroom.begin(), fixed_resident_headroom.end());
  std::vector<std::uint64_t> probed(tiles, 0);
  const std::vector<Allocation>& values = probe.allocations.values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Allocation& a = values[i];
    if (!is_resident(a) || a.tile >= tiles) continue;
    const std::uint64_t bytes = stored_bytes(a, resident);
    // Only allocations of the repeated part, at index allocation_start or later, set the packing
    // headroom.
    if (i >= allocation_start) packing_headroom = std::max(packing_headroom, bytes);
    std::uint64_t& into = i < allocation_start ? fixed[a.tile] : probed[a.tile];
    const auto sum = checked::add(into, bytes);
    if (!sum) return memory_error("repeated resident global-rotation aggregate overflow");
    into = *sum;
  }
  // Falls to 0 when the largest object fills the capacity or more. For example, capacity 1000 with
  // a largest object of 200 gives a limit of 800.
  const std::uint64_t packing_limit = capacity > packing_headroom ? capacity - packing_headroom : 0;
  const std::vector<std::uint64_t> represented = represented_bytes(decisions, owners, tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    if (represented[t] > probed[t])
      return memory_error("recorded resident-placement bytes exceed probe resident storage");
    // The unrepresented remainder joins the fixed load and does not rotate. Unlike the local
    // search, overflow here is an error.
    const auto repeated = checked::mul<std::uint64_t>(probed[t] - represented[t], repetitions);
    if (!repeated) return memory_error("repeated resident global-rotation byte count overflow");
    const auto sum = checked::add(fixed[t], *repeated);
    if (!sum) return memory_error("repeated resident global-rotation aggregate overflow");
    fixed[t] = *sum;
  }
  ZARN_ASSIGN_OR_RETURN(const std::vector<std::size_t> offsets, owner_offsets(tiles, repetitions));
  // Role is the movable load at offset 0: the decisions at their recorded rotations plus each
  // owner spread over the instance offsets.
  std::vector<std::uint64_t> role(tiles, 0);
  const auto add = [](std::uint64_t& into, std::uint64_t value) -> Result<void> {
    const auto sum = checked::add(into, value);
    if (!sum) return memory_error("repeated resident global-rotation aggregate overflow");
    into = *sum;
    return {};
  };
  for (const ResidentPlacementDecision& d : decisions) {
    for (std::size_t t = 0; t < tiles; ++t) {
      const auto bytes = checked::mul<std::uint64_t>(rotated_bytes(d, d.rotation, t, tiles), repetitions);
      if (!bytes) return memory_error("repeated resident global-rotation byte count overflow");
      ZARN_TRY(add(role[t], *bytes));
    }
  }
  for (const ResidentOwnerDecision& o : owners) {
    for (const std::size_t offset : offsets) ZARN_TRY(add(role[(offset + o.tile) % tiles], o.key.bytes));
  }
  // Role-static adds the per-tile static headroom to the role, so that headroom rotates along with
  // the repeated part.
  std::vector<std::uint64_t> role_static = role;
  for (std::size_t t = 0; t < tiles; ++t) ZARN_TRY(add(role_static[t], role_static_headroom[t]));

  // Sums of at most three u64 terms are kept in 128 bits.
  const auto combined_at = [&](std::size_t offset, std::size_t t) {
    // At an offset, tile t receives the role of tile s = t − offset, taken modulo T. For example,
    // with T = 4 and offset 1, tile 0 takes role tile 3. The two transient headrooms are combined
    // by max, not by sum. Working leaves out the static headroom, while combined includes it.
    const std::size_t s = (t + tiles - offset) % tiles;
    const U128 transient = std::max(fixed_transient_headroom[t], role_transient_headroom[s]);
    return std::pair<U128, U128>{static_cast<U128>(fixed[t]) + role[s] + transient,
                                 static_cast<U128>(fixed[t]) + role_static[s] + transient};
  };
  const auto clamp = [](U128 v) {
    return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(v);
  };
  std::optional<OffsetScore> best_packing;
  std::optional<OffsetScore> best_resident;
  std::optional<OffsetScore> best_any;
  std::size_t packing_feasible = 0;
  std::size_t resident_feasible = 0;
  // Scoring every offset over every tile costs O(T²).
  for (std::size_t offset = 0; offset < tiles; ++offset) {
    OffsetScore score;
    score.offset = offset;
    constexpr U128 kMax = ~U128{0};
    for (std::size_t t = 0; t < tiles; ++t) {
      const auto [working, combined] = combined_at(offset, t);
      // Working decides feasibility and comes first in the order. Combined peaks and their squares
      // only order offsets with equal working peaks.
      score.working = std::max(score.working, clamp(working));
      score.combined = std::max(score.combined, clamp(combined));
      const std::uint64_t c = clamp(combined);
      const U128 square = static_cast<U128>(c) * c;
      score.squares = score.squares > kMax - square ? kMax : score.squares + square;
    }
    const auto keep = [&](std::optional<OffsetScore>& into) {
      if (!into || score < *into) into = score;
    };
    // Offsets fall into three tiers. A packing-feasible offset leaves room for the largest object
    // on every tile, a resident-feasible one keeps the working load within capacity, and any other
    // offset falls back on the best score.
    if (score.working <= packing_limit) {
      ++packing_feasible;
      keep(best_packing);
    }
    if (score.working <= capacity) {
      ++resident_feasible;
      keep(best_resident);
    }
    keep(best_any);
  }
  // tiles > 0 means the loop runs at least once, so best_any is always set when the first two
  // tiers are empty.
  const OffsetScore chosen = best_packing ? *best_packing : best_resident ? *best_resident : *best_any;
  if (diagnostics::enabled(diagnostics::Level::Info)) {
    diagnostics::emit({kPlacementTarget,
                       diagnostics::Level::Info,
                       "selected repeated resident global rotation",
                       {{"capacity", capacity},
                        {"packing_headroom", packing_headroom},
                        {"resident_packing_limit", packing_limit},
                        {"packing_feasible_offsets", packing_feasible},
                        {"resident_feasible_offsets", resident_feasible},
                        {"selected_offset", chosen.offset},
                        {"selected_working_maximum", chosen.working},
                        {"selected_combined_maximum", chosen.combined}}});
  }
  // Shifting every rotation and owner tile by the chosen offset, modulo the tile count, moves the
  // whole repeated part by that many tiles.
  for (ResidentPlacementDecision& d : decisions)
    d.rotation = static_cast<std::uint16_t>((d.rotation + chosen.offset) % tiles);
  for (ResidentOwnerDecision& o : owners) o.tile = static_cast<std::uint16_t>((o.tile + chosen.offset) % tiles);
  placement_template.replace_decisions(std::move(decisions));
  placement_template.replace_owner_decisions(std::move(owners));

  std::vector<std::uint64_t> loads(tiles, 0);
  // The slack uses the combined loads, static headroom included, at the chosen offset, clamped to
  // u64.
  for (std::size_t t = 0; t < tiles; ++t) loads[t] = clamp(combined_at(chosen.offset, t).second);
  return slack_of(capacity, loads, "globally rotated repeated-placement slack exceeds i64");
}

}  // namespace zarn::placement
