// The lowering stages' read-only index of a schedule's allocation list.
#include "zarn/lowering/allocation_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>

#include "zarn/support/parallel.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

/// Allocations per chunk of the list when bucketing it by tile in parallel.
constexpr std::size_t kBucketChunk = std::size_t{1} << 16U;
/// Tiles built one after another by one thread, sharing scratch lists.
constexpr std::size_t kTileBlock = 32;
/// Tiles of the largest card: room a chunk's counts start with.
constexpr std::size_t kPelmTiles = 1472;

/// A list position with its tensor, so that grouping a tile's positions by
/// tensor reads no allocation.
struct Keyed {
  std::size_t tensor = 0;
  std::size_t position = 0;
};

/// Bits of the smallest power of two of at least four slots holding twice `keys`.
unsigned table_bits(std::size_t keys) {
  unsigned bits = 2;
  while ((std::size_t{1} << bits) < keys || (std::size_t{1} << bits) - keys < keys) ++bits;
  return bits;
}

/// Runs `body` over 0 .. n-1 in parallel. The loop must not throw, so
/// running out of host memory inside it is thrown again once it is over,
/// for the callers that report it.
void guarded_parallel_for(std::size_t n, int threads, const std::function<void(std::size_t)>& body, std::size_t work) {
  std::atomic<bool> failed{false};
  parallel_for(
      n, threads,
      [&](std::size_t i) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
          body(i);
        } catch (const std::bad_alloc&) {
          failed.store(true, std::memory_order_relaxed);
        } catch (const std::length_error&) {
          failed.store(true, std::memory_order_relaxed);
        }
      },
      work);
  if (failed.load()) throw std::bad_alloc();
}

/// Groups one tile's list positions (ascending, with their tensors) into one
/// run per tensor, in the order the tensors first appear, writes the runs to
/// `entries` from `base` on, and fills the tile's table.
struct Run {
  std::size_t tensor = 0;
  std::size_t count = 0;
  std::size_t fill = 0;  // the next place of the run in `entries`
};

/// Lists `build_tile` reuses from one tile to the next.
struct TileScratch {
  std::vector<AllocationIndex::Slot> slots;
  std::vector<Run> runs;
  std::vector<std::size_t> run_of;
};

void build_tile(std::span<const Keyed> keyed, std::size_t base, std::span<std::size_t> entries,
                AllocationIndex::TileTable& table, TileScratch& work) {
  const std::size_t n = keyed.size();
  if (n == 0) return;
  // Tensor to run number, sized as if every position were a run of its own.
  const unsigned scratch_bits = table_bits(n);
  const std::size_t scratch_mask = (std::size_t{1} << scratch_bits) - 1;
  std::vector<AllocationIndex::Slot>& scratch = work.slots;
  scratch.assign(scratch_mask + 1, AllocationIndex::Slot{0, AllocationIndex::kNoRun});
  std::vector<Run>& runs = work.runs;
  runs.clear();
  runs.reserve(n);
  std::vector<std::size_t>& run_of = work.run_of;
  run_of.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t tensor = keyed[i].tensor;
    std::size_t s = AllocationIndex::home_slot(tensor, 64 - scratch_bits);
    while (scratch[s].first != AllocationIndex::kNoRun && scratch[s].tensor != tensor) s = (s + 1) & scratch_mask;
    if (scratch[s].first == AllocationIndex::kNoRun) {
      scratch[s] = AllocationIndex::Slot{tensor, runs.size()};
      runs.push_back(Run{tensor, 0, 0});
    }
    run_of[i] = scratch[s].first;
    ++runs[run_of[i]].count;
  }
  std::size_t start = base;
  for (Run& r : runs) {
    r.fill = start;
    start += r.count;
  }
  for (std::size_t i = 0; i < n; ++i) entries[runs[run_of[i]].fill++] = keyed[i].position;
  for (const Run& r : runs) entries[r.fill - 1] |= kRunEnd;

  const unsigned bits = table_bits(runs.size());
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  table.shift = 64 - bits;
  table.slots.assign(mask + 1, AllocationIndex::Slot{0, AllocationIndex::kNoRun});
  for (const Run& r : runs) {
    std::size_t s = AllocationIndex::home_slot(r.tensor, table.shift);
    while (table.slots[s].first != AllocationIndex::kNoRun) s = (s + 1) & mask;
    table.slots[s] = AllocationIndex::Slot{r.tensor, r.fill - r.count};
  }
}

std::string ambiguous_homes(TensorId tensor, std::uint16_t tile, std::size_t phase, std::uint32_t first,
                            std::uint32_t second) {
  return fmt::format("tensor {} has ambiguous live home addresses on tile {} at phase {}: 0x{:x} and 0x{:x}",
                     tensor.value, tile, phase, first, second);
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> list, int threads)
    : allocations(list), entries(list.size()) {
  const std::size_t n = list.size();
  // Bucket the list by tile in chunks: each chunk counts its allocations per
  // tile, the counts become the places of each chunk's share of each tile
  // (tile by tile, chunk by chunk, so every tile's positions ascend), and the
  // chunks scatter into them. The result does not depend on the threads.
  const std::size_t chunks = (n + kBucketChunk - 1) / kBucketChunk;
  const auto chunk_end = [n](std::size_t c) { return std::min(n, (c + 1) * kBucketChunk); };
  std::vector<std::vector<std::size_t>> places(chunks);
  guarded_parallel_for(
      chunks, threads,
      [&](std::size_t c) {
        std::vector<std::size_t>& count = places[c];
        count.reserve(kPelmTiles);
        const std::size_t end = chunk_end(c);
        for (std::size_t p = c * kBucketChunk; p < end; ++p) {
          const std::size_t tile = list[p].tile;
          if (tile >= count.size()) count.resize(tile + 1, 0);
          ++count[tile];
        }
      },
      n);
  std::size_t tiles = 0;
  for (const auto& count : places) tiles = std::max(tiles, count.size());
  std::vector<std::size_t> tile_begin(tiles + 1, 0);
  std::size_t placed = 0;
  for (std::size_t t = 0; t < tiles; ++t) {
    tile_begin[t] = placed;
    for (auto& count : places) {
      if (t >= count.size()) continue;
      const std::size_t k = count[t];
      count[t] = placed;
      placed += k;
    }
  }
  tile_begin[tiles] = placed;
  std::vector<Keyed> keyed(n);
  guarded_parallel_for(
      chunks, threads,
      [&](std::size_t c) {
        std::vector<std::size_t>& next = places[c];
        const std::size_t end = chunk_end(c);
        for (std::size_t p = c * kBucketChunk; p < end; ++p) {
          keyed[next[list[p].tile]++] = Keyed{list[p].tensor.value, p};
        }
      },
      n);
  places.clear();

  // Tiles in blocks, each block reusing one set of scratch lists.
  tables.resize(tiles);
  const std::size_t blocks = (tiles + kTileBlock - 1) / kTileBlock;
  guarded_parallel_for(
      blocks, threads,
      [&](std::size_t b) {
        TileScratch work;
        for (std::size_t t = b * kTileBlock; t < std::min(tiles, (b + 1) * kTileBlock); ++t) {
          const std::size_t first = tile_begin[t];
          build_tile(std::span<const Keyed>(keyed).subspan(first, tile_begin[t + 1] - first), first, entries, tables[t],
                     work);
        }
      },
      n);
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
