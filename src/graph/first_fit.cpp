// First-fit placement over the regions already placed on one tile.
#include "zarn/graph/first_fit.h"

#include <algorithm>
#include <limits>

#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

// Regions per block before it splits in two. Small enough that a block mixing
// live and dead regions costs a search few region checks, large enough that a
// tile's few hundred regions make a few dozen blocks.
constexpr std::size_t kMaxBlockRegions = 16;

// Blocks per group. The weights of a deep stack are live from the first phase
// and fill a tile's low addresses, so every search for another weight meets
// all of them: in groups, it passes them a group at a time.
constexpr std::size_t kGroupBlocks = 8;

}  // namespace

/// One search: the new region's shape, its arena and the candidate address,
/// which only ever moves upward.
struct TileRegions::Search {
  enum class State { Searching, Fits, NoRoom, Overflow };
  enum class Step { Pass, Enter };

  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  std::uint32_t alignment = 0;
  std::uint32_t limit = 0;
  std::uint32_t candidate = 0;
  // Passing a run of conflicting regions in one step skips the candidates the
  // region-by-region sweep would try in between; that is safe only when none
  // of them can overflow (limit + size fits) and the size is not 0 (an empty
  // candidate fits in front of a region starting at it).
  bool jumps = false;
  State state = State::Searching;

  [[nodiscard]] std::uint64_t candidate_end() const { return std::uint64_t{candidate} + size; }

  // Every new candidate is checked as the restarting scan checks it: at or past
  // the arena's limit, or ending beyond it, the arena has no room; an end past
  // 32 bits is an error.
  void move_to(std::uint32_t c) {
    candidate = c;
    if (c >= limit) {
      state = State::NoRoom;
      return;
    }
    const auto end = checked::add(c, size);
    if (!end) {
      state = State::Overflow;
    } else if (*end > limit) {
      state = State::NoRoom;
    }
  }

  // A run of regions all start at or above its first start: when that is at
  // or past the candidate's end, the candidate fits below every region left.
  // Only regions live during the new lifetime conflict, so a run whose
  // regions are all dead then, not yet born, or below the candidate is passed
  // whole. A run whose regions are all live then and leave no hole as wide as
  // the new region pushes the candidate past its latest end exactly as its
  // regions one by one would: each region the sweep reaches starts less than
  // `size` above the ends before it, which the candidate has passed, so it
  // conflicts unless it ends below the candidate too.
  Step step(const Summary& s) {
    if (s.first_start >= candidate_end()) {
      state = State::Fits;
      return Step::Pass;
    }
    if (s.max_end <= candidate || s.max_until <= live_from || s.min_from >= live_until) return Step::Pass;
    if (jumps && s.max_gap < size && live_from < s.min_until && s.max_from < live_until) {
      if (const auto past = align_u32(s.max_end, alignment)) {
        move_to(*past);
        return Step::Pass;
      }
    }
    return Step::Enter;
  }

  // The sweep over one block's regions by start: a conflicting region that
  // ends above the candidate pushes it past its end, and the first conflicting
  // region starting at or past the candidate's end leaves room below it.
  void scan(const std::vector<Region>& regions) {
    for (const Region& r : regions) {
      if (!lifetimes_overlap(live_from, live_until, r.live_from, r.live_until)) continue;
      if (r.start >= candidate_end()) {
        state = State::Fits;
        return;
      }
      if (r.end <= candidate) continue;
      const auto past = align_u32(r.end, alignment);
      if (!past) {
        state = State::Overflow;
        return;
      }
      move_to(*past);
      if (state != State::Searching) return;
    }
  }
};

void TileRegions::Summary::widen(const Region& r) {
  max_end = std::max(max_end, r.end);
  min_from = std::min(min_from, r.live_from);
  max_from = std::max(max_from, r.live_from);
  min_until = std::min(min_until, r.live_until);
  max_until = std::max(max_until, r.live_until);
}

void TileRegions::Summary::extend(const Summary& upper) {
  // Inside `upper` the ends before a region can only reach further once this
  // run's come first, so its holes can only shrink.
  if (upper.first_start > max_end) max_gap = std::max(max_gap, upper.first_start - max_end);
  max_gap = std::max(max_gap, upper.max_gap);
  max_end = std::max(max_end, upper.max_end);
  min_from = std::min(min_from, upper.min_from);
  max_from = std::max(max_from, upper.max_from);
  min_until = std::min(min_until, upper.min_until);
  max_until = std::max(max_until, upper.max_until);
}

void TileRegions::Block::summarise() {
  const Region& first = regions.front();
  Summary& s = summary;
  s = Summary{first.start, first.end, 0, first.live_from, first.live_from, first.live_until, first.live_until};
  for (const Region& r : regions) {
    if (r.start > s.max_end) s.max_gap = std::max(s.max_gap, r.start - s.max_end);
    s.widen(r);
  }
}

void TileRegions::Blocks::summarise_groups(std::size_t first_block) {
  groups_.resize((blocks_.size() + kGroupBlocks - 1) / kGroupBlocks);
  for (std::size_t g = first_block / kGroupBlocks; g < groups_.size(); ++g) {
    const std::size_t begin = g * kGroupBlocks;
    const std::size_t end = std::min(begin + kGroupBlocks, blocks_.size());
    Summary& s = groups_[g];
    s = blocks_[begin].summary;
    for (std::size_t b = begin + 1; b < end; ++b) s.extend(blocks_[b].summary);
  }
}

Result<std::optional<std::uint32_t>> TileRegions::Blocks::find(std::uint32_t size, std::size_t live_from,
                                                               std::size_t live_until, std::uint32_t alignment,
                                                               const MemoryArena& arena) const {
  const auto first = align_u32(arena.base, alignment);
  if (!first) return memory_error("address overflow");
  Search search{size, live_from, live_until, alignment, arena.limit};
  search.jumps = size > 0 && checked::add(arena.limit, size).has_value();
  search.move_to(*first);
  using State = Search::State;
  for (std::size_t g = 0; g < groups_.size() && search.state == State::Searching; ++g) {
    if (search.step(groups_[g]) == Search::Step::Pass) continue;
    const std::size_t end = std::min((g + 1) * kGroupBlocks, blocks_.size());
    for (std::size_t b = g * kGroupBlocks; b < end && search.state == State::Searching; ++b) {
      if (search.step(blocks_[b].summary) == Search::Step::Enter) search.scan(blocks_[b].regions);
    }
  }
  switch (search.state) {
    case State::NoRoom:
      return std::nullopt;
    case State::Overflow:
      return memory_error("address overflow");
    case State::Searching:
    case State::Fits:
      break;
  }
  return search.candidate;
}

void TileRegions::Blocks::insert(const Region& region) {
  const std::uint32_t address = region.start;
  ++count_;
  if (blocks_.empty()) {
    blocks_.push_back(Block{{}, {region}});
    blocks_.back().summarise();
    summarise_groups(0);
    return;
  }
  auto block = std::upper_bound(blocks_.begin(), blocks_.end(), address,
                                [](std::uint32_t a, const Block& b) { return a < b.summary.first_start; });
  if (block != blocks_.begin()) --block;
  const auto index = static_cast<std::size_t>(block - blocks_.begin());
  auto& regions = block->regions;
  const auto at = std::upper_bound(regions.begin(), regions.end(), address,
                                   [](std::uint32_t a, const Region& r) { return a < r.start; }) -
                  regions.begin();
  regions.insert(regions.begin() + at, region);
  if (regions.size() > kMaxBlockRegions) {
    const auto half = static_cast<std::ptrdiff_t>(regions.size() / 2);
    Block upper{{}, std::vector<Region>(regions.begin() + half, regions.end())};
    regions.erase(regions.begin() + half, regions.end());
    block->summarise();
    upper.summarise();
    blocks_.insert(block + 1, std::move(upper));
    // Every block above the split moved one place: regroup from here on.
    summarise_groups(index);
    return;
  }
  // Without a split, summaries are widened in place rather than recomputed:
  // the bounds take the region in, and the holes a sweep meets can only shrink
  // as regions arrive, except the one the region leaves below itself, so the
  // widest hole stays an upper bound. (A block's first start never drops,
  // except the first block's, which has nothing below it.) The next split
  // summarises afresh.
  Summary& s = block->summary;
  std::uint32_t reach = 0;
  for (std::ptrdiff_t i = 0; i < at; ++i) reach = std::max(reach, regions[static_cast<std::size_t>(i)].end);
  if (at > 0 && region.start > reach) s.max_gap = std::max(s.max_gap, region.start - reach);
  if (at == 0) {
    const std::uint32_t next = regions[1].start;
    if (next > region.end) s.max_gap = std::max(s.max_gap, next - region.end);
    s.first_start = region.start;
  }
  s.widen(region);
  Summary& g = groups_[index / kGroupBlocks];
  g.first_start = std::min(g.first_start, s.first_start);
  g.max_gap = std::max(g.max_gap, s.max_gap);
  g.widen(region);
}

void TileRegions::Blocks::assign(const std::vector<Region>& sorted) {
  // Half-full blocks take the next insertions without splitting at once.
  // The blocks' vectors are refilled rather than freed, since cuts are frequent.
  constexpr std::size_t fill = kMaxBlockRegions / 2;
  blocks_.resize((sorted.size() + fill - 1) / fill);
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const auto begin = sorted.begin() + static_cast<std::ptrdiff_t>(b * fill);
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(std::min((b + 1) * fill, sorted.size()));
    blocks_[b].regions.assign(begin, end);
    blocks_[b].summarise();
  }
  groups_.clear();
  count_ = sorted.size();
  summarise_groups(0);
}

void TileRegions::Blocks::collect_live_after(std::size_t horizon, std::vector<Region>& out) const {
  for (const Block& b : blocks_) {
    if (b.summary.max_until <= horizon) continue;
    for (const Region& r : b.regions) {
      if (r.live_until > horizon) out.push_back(r);
    }
  }
}

void TileRegions::cut_back(std::size_t horizon) const {
  std::vector<Region> kept;
  if (horizon >= horizon_) {
    kept.reserve(recent_.size());
    recent_.collect_live_after(horizon, kept);
  } else if (regions_.size() <= std::numeric_limits<std::uint32_t>::max()) {
    // Regions dropped earlier come back: gather them from the placement
    // order, sorted by start and, among equal starts, by placement, the
    // order the blocks would have them in. One key packs both.
    std::vector<std::uint64_t> keys;
    keys.reserve(regions_.size());
    for (std::size_t i = 0; i < regions_.size(); ++i) {
      if (regions_[i].live_until > horizon) keys.push_back(std::uint64_t{regions_[i].start} << 32U | i);
    }
    std::sort(keys.begin(), keys.end());
    kept.reserve(keys.size());
    for (const std::uint64_t key : keys) kept.push_back(regions_[static_cast<std::uint32_t>(key)]);
  } else {
    for (const Region& r : regions_) {
      if (r.live_until > horizon) kept.push_back(r);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Region& x, const Region& y) { return x.start < y.start; });
  }
  recent_.assign(kept);
  horizon_ = horizon;
}

std::optional<std::uint32_t> TileRegions::find_in_cover(std::uint32_t first, std::uint32_t size,
                                                        std::uint32_t alignment, const MemoryArena& arena) const {
  // The caller made sure no candidate below the limit can overflow and every
  // span's end aligns within 32 bits, so candidates are plain arithmetic.
  std::uint32_t candidate = first;
  auto span = std::upper_bound(cover_.begin(), cover_.end(), candidate,
                               [](std::uint32_t c, const Span& s) { return c < s.end; });
  while (true) {
    if (candidate >= arena.limit || arena.limit - candidate < size) return std::nullopt;
    // Spans the last move's alignment stepped over do not touch the candidate.
    while (span != cover_.end() && span->end <= candidate) ++span;
    if (span == cover_.end() || span->start >= candidate + size) return candidate;
    candidate = align_u32(span->end, alignment).value_or(arena.limit);
    ++span;
  }
}

void TileRegions::cover(std::uint32_t start, std::uint32_t end) {
  // The first span reaching the new one, then every span it overlaps or touches.
  auto first =
      std::lower_bound(cover_.begin(), cover_.end(), start, [](const Span& s, std::uint32_t a) { return s.end < a; });
  // Most regions reuse addresses the union already holds.
  if (first != cover_.end() && first->start <= start && end <= first->end) return;
  auto last = first;
  while (last != cover_.end() && last->start <= end) {
    start = std::min(start, last->start);
    end = std::max(end, last->end);
    ++last;
  }
  first = cover_.erase(first, last);
  cover_.insert(first, Span{start, end});
}

Result<std::optional<std::uint32_t>> TileRegions::find(std::uint32_t size, std::size_t live_from,
                                                       std::size_t live_until, std::uint32_t alignment,
                                                       const MemoryArena& arena) const {
  const auto first = align_u32(arena.base, alignment);
  // The union gives the lowest free address, which is what the sweep gives
  // as long as no step of it can fail: the region has bytes, no candidate
  // below the limit ends past 32 bits and every region's end aligns.
  const bool plain = first && size > 0 && checked::add(arena.limit, size).has_value() &&
                     (regions_.empty() || align_u32(max_end_, alignment).has_value());
  if (plain && !has_empty_ && live_from < min_until_ && max_from_ < live_until) {
    return find_in_cover(*first, size, alignment, arena);
  }
  // A region dead by the horizon is dead for a lifetime starting at or after
  // it and never moves the sweep. Where the sweep could fail part-way, every
  // region takes part, so it fails as it always has.
  const std::size_t horizon = plain ? std::min(horizon_, live_from) : 0;
  if (horizon < horizon_) cut_back(horizon);
  return recent_.find(size, live_from, live_until, alignment, arena);
}

void TileRegions::insert(std::uint32_t address, std::uint32_t size, std::size_t live_from, std::size_t live_until) {
  // Placed regions were checked to end within 32 bits; saturate rather than wrap all the same.
  const Region region{address, checked::saturating_add(address, size), live_from, live_until};
  // Whether the union answered (or would have answered) this region's search.
  const bool overlaps_all = live_from < min_until_ && max_from_ < live_until;
  // A tile holds dozens of regions per layer: skip the first few regrowths.
  if (regions_.empty()) regions_.reserve(64);
  regions_.push_back(region);
  if (region.start == region.end) {
    has_empty_ = true;
  } else {
    cover(region.start, region.end);
  }
  min_until_ = std::min(min_until_, live_until);
  max_from_ = std::max(max_from_, live_from);
  max_end_ = std::max(max_end_, region.end);
  if (live_until > horizon_) recent_.insert(region);
  if (overlaps_all) return;
  // Placements mostly follow the phases, so the next searches start about
  // where the last few did. Once the regions placed since the horizon last
  // moved number half those kept then (which pays for the cut), the horizon
  // moves up to the earliest start among them and the regions dead by then
  // go. Measured against the regions kept rather than all held now, the copy
  // stays within a few times the regions live at once.
  ++window_count_;
  window_from_ = std::min(window_from_, live_from);
  if (window_count_ < std::max<std::size_t>(kMaxBlockRegions, recent_.size() / 3)) return;
  if (window_from_ > horizon_) cut_back(window_from_);
  window_count_ = 0;
  window_from_ = kLiveForever;
}

Result<std::optional<std::uint32_t>> first_fit(const TileRegions& tile, std::uint32_t size, std::size_t live_from,
                                               std::size_t live_until, std::uint32_t alignment,
                                               const std::vector<MemoryArena>& arenas) {
  for (const MemoryArena& arena : arenas) {
    ZARN_ASSIGN_OR_RETURN(const auto address, tile.find(size, live_from, live_until, alignment, arena));
    if (address) return address;
  }
  return std::nullopt;
}

}  // namespace zarn
