// First-fit placement over the regions already placed on one tile.
#include "zarn/graph/first_fit.h"

#include <algorithm>

#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

// Regions per block before it splits in two. Small enough that a block mixing
// live and dead regions costs a search few region checks, large enough that a
// tile's few hundred regions make a few dozen summaries (16 measured fewest
// instructions planning a 24-layer BERT-base, against 8, 32 and 64).
constexpr std::size_t kMaxBlockRegions = 16;

}  // namespace

void TileRegions::Block::summarise() {
  const Region& first = regions.front();
  first_start = first.start;
  max_end = first.end;
  min_from = max_from = first.live_from;
  min_until = max_until = first.live_until;
  gapless = true;
  for (const Region& r : regions) {
    if (r.start > max_end) gapless = false;
    max_end = std::max(max_end, r.end);
    min_from = std::min(min_from, r.live_from);
    max_from = std::max(max_from, r.live_from);
    min_until = std::min(min_until, r.live_until);
    max_until = std::max(max_until, r.live_until);
  }
}

// Most inserts leave a block's summary to be widened by the new region, not
// recomputed: the bounds take it in, and a gapless block stays gapless unless
// the new region starts above every end before it or, placed first, ends below
// the next start. A block with gaps may have one filled, so it is summarised
// afresh.
void TileRegions::extend_summary(Block& block, std::size_t at) {
  const std::vector<Region>& regions = block.regions;
  if (!block.gapless || regions.size() == 1) {
    block.summarise();
    return;
  }
  const Region& r = regions[at];
  if (at == 0) {
    block.gapless = regions[1].start <= r.end;
  } else {
    std::uint32_t reach = 0;
    for (std::size_t i = 0; i < at; ++i) reach = std::max(reach, regions[i].end);
    block.gapless = r.start <= reach;
  }
  block.first_start = regions.front().start;
  block.max_end = std::max(block.max_end, r.end);
  block.min_from = std::min(block.min_from, r.live_from);
  block.max_from = std::max(block.max_from, r.live_from);
  block.min_until = std::min(block.min_until, r.live_until);
  block.max_until = std::max(block.max_until, r.live_until);
}

Result<std::optional<std::uint32_t>> TileRegions::find(std::uint32_t size, std::size_t live_from,
                                                       std::size_t live_until, std::uint32_t alignment,
                                                       const MemoryArena& arena) const {
  const auto first = align_u32(arena.base, alignment);
  if (!first) return memory_error("address overflow");
  std::uint32_t candidate = *first;
  // Every new candidate is checked as the restarting scan checks it: at or past
  // the arena's limit, or ending beyond it, the arena has no room; an end past
  // 32 bits is an error.
  auto open = [&](std::uint32_t c) -> Result<bool> {
    if (c >= arena.limit) return false;
    const auto end = checked::add(c, size);
    if (!end) return memory_error("address overflow");
    return *end <= arena.limit;
  };
  ZARN_ASSIGN_OR_RETURN(bool searching, open(candidate));
  if (!searching) return std::nullopt;

  // A candidate moves only upward, and the sweep visits regions by start: a
  // conflicting region that ends above the candidate pushes it past its end,
  // and the first conflicting region starting at or past the candidate's end
  // (like every later one) leaves room below it. Only regions live during the
  // new lifetime conflict. A block whose regions are all live then and cover
  // one gapless range pushes the candidate past the range's end exactly as its
  // regions one by one would; that shortcut skips the intermediate candidates,
  // which is safe only when none of them can overflow (limit + size fits) and
  // the size is not 0 (an empty candidate fits in front of a region starting
  // at it).
  const bool jumps = size > 0 && checked::add(arena.limit, size).has_value();
  for (const Block& block : blocks_) {
    const std::uint64_t candidate_end = std::uint64_t{candidate} + size;
    if (block.first_start >= candidate_end) break;
    if (block.max_end <= candidate || block.max_until <= live_from || block.min_from >= live_until) continue;
    if (jumps && block.gapless && live_from < block.min_until && block.max_from < live_until) {
      if (const auto past = align_u32(block.max_end, alignment)) {
        candidate = *past;
        ZARN_ASSIGN_OR_RETURN(searching, open(candidate));
        if (!searching) return std::nullopt;
        continue;
      }
    }
    bool fits = false;
    for (const Region& r : block.regions) {
      if (!lifetimes_overlap(live_from, live_until, r.live_from, r.live_until)) continue;
      if (r.start >= std::uint64_t{candidate} + size) {
        fits = true;
        break;
      }
      if (r.end <= candidate) continue;
      const auto past = align_u32(r.end, alignment);
      if (!past) return memory_error("address overflow");
      candidate = *past;
      ZARN_ASSIGN_OR_RETURN(searching, open(candidate));
      if (!searching) return std::nullopt;
    }
    if (fits) break;
  }
  return candidate;
}

void TileRegions::insert(std::uint32_t address, std::uint32_t size, std::size_t live_from, std::size_t live_until) {
  // Placed regions were checked to end within 32 bits; saturate rather than wrap all the same.
  const Region region{address, checked::saturating_add(address, size), live_from, live_until};
  ++count_;
  if (blocks_.empty()) {
    blocks_.push_back(Block{{}, {}, {}, {}, {}, {}, true, {region}});
    blocks_.back().summarise();
    return;
  }
  auto block = std::upper_bound(blocks_.begin(), blocks_.end(), address,
                                [](std::uint32_t a, const Block& b) { return a < b.first_start; });
  if (block != blocks_.begin()) --block;
  auto& regions = block->regions;
  const auto at = std::upper_bound(regions.begin(), regions.end(), address,
                                   [](std::uint32_t a, const Region& r) { return a < r.start; }) -
                  regions.begin();
  regions.insert(regions.begin() + at, region);
  if (regions.size() <= kMaxBlockRegions) {
    extend_summary(*block, static_cast<std::size_t>(at));
    return;
  }
  const auto half = static_cast<std::ptrdiff_t>(regions.size() / 2);
  Block upper{{}, {}, {}, {}, {}, {}, true, std::vector<Region>(regions.begin() + half, regions.end())};
  regions.erase(regions.begin() + half, regions.end());
  block->summarise();
  upper.summarise();
  blocks_.insert(block + 1, std::move(upper));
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
