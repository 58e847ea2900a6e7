// First fit over a tile's blocks of regions against the literal restarting scan.
#include "zarn/graph/first_fit.h"

#include <gtest/gtest.h>

#include <random>

#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"
#include "zarn/support/checked.h"

namespace zarn {
namespace {

struct Placed {
  std::uint32_t address;
  std::uint32_t size;
  std::size_t live_from;
  std::size_t live_until;
};

// First fit written as literally as possible: try each arena from its aligned
// base; after any conflict, restart the scan of every region in placement order
// from just past the conflicting one.
std::optional<std::uint32_t> literal_first_fit(const std::vector<Placed>& placed, std::uint32_t size, std::size_t from,
                                               std::size_t until, std::uint32_t alignment,
                                               const std::vector<MemoryArena>& arenas) {
  for (const MemoryArena& arena : arenas) {
    std::uint64_t candidate = (arena.base + std::uint64_t{alignment} - 1) / alignment * alignment;
    while (candidate < arena.limit) {
      const std::uint64_t end = candidate + size;
      if (end > arena.limit) break;
      const Placed* conflict = nullptr;
      for (const Placed& p : placed) {
        if (lifetimes_overlap(from, until, p.live_from, p.live_until) &&
            candidate < p.address + std::uint64_t{p.size} && p.address < end) {
          conflict = &p;
          break;
        }
      }
      if (conflict == nullptr) return static_cast<std::uint32_t>(candidate);
      const std::uint64_t next = conflict->address + std::uint64_t{conflict->size};
      candidate = (next + alignment - 1) / alignment * alignment;
    }
  }
  return std::nullopt;
}

// Tiles filled the way stacked layers fill them: hundreds of regions per tile
// (so blocks split), many of them live from phase 0 to a late phase and packed
// back to back (the gapless blocks a search passes in one step), mixed with
// short-lived regions of any size and alignment, some empty, in two arena
// lists that overlap each other.
TEST(FirstFit, BlockSweepMatchesTheLiteralRestartingScan) {
  std::mt19937_64 rng(0x5eedf00d);
  const std::vector<MemoryArena> split = {MemoryArena::low(0x1000, 0x1800), MemoryArena::low(0x2000, 0x3000)};
  const std::vector<MemoryArena> spanning = {MemoryArena::low(0x1400, 0x2800)};
  std::size_t placed_count = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const bool packed = trial % 2 == 0;
    std::vector<Placed> placed;
    TileRegions tile;
    for (int n = 0; n < 400; ++n) {
      auto pick = [&rng](auto lo, auto hi) { return std::uniform_int_distribution<decltype(lo)>(lo, hi)(rng); };
      std::uint32_t size = packed ? 16 * pick(1U, 6U) : pick(0U, 200U);
      std::uint32_t alignment = packed ? 16 : 1U << pick(0, 6);
      std::size_t from = pick(std::size_t{0}, std::size_t{60});
      std::size_t until = from + pick(std::size_t{0}, std::size_t{8});
      if (pick(0, 2) != 0) {  // long-lived, like a weight
        from = 0;
        until = pick(std::size_t{40}, std::size_t{80});
      }
      if (pick(0, 30) == 0) size = 0;
      const auto& arenas = pick(0, 3) == 0 ? spanning : split;
      const auto expected = literal_first_fit(placed, size, from, until, alignment, arenas);
      const auto got = first_fit(tile, size, from, until, alignment, arenas);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(*got, expected) << "trial " << trial << " region " << n;
      if (!expected) continue;
      placed.push_back(Placed{*expected, size, from, until});
      tile.insert(*expected, size, from, until);
      ++placed_count;
    }
    ASSERT_EQ(tile.size(), placed.size());
  }
  // Enough placements succeed that the tiles hold many blocks.
  EXPECT_GT(placed_count, 40U * 100U);
}

// Placements in the order a stack of layers makes them: each layer's weights,
// live from phase 0 to their use, then its activations at rising phases (now
// and then one starting a little earlier than the last), and after every
// layer one-phase buffers from the first phase on, in an arena of their own. The union answers the weights, the horizon
// copy the rest; the cases add empty regions (no union), an arena whose candidates can end past 32 bits (every region
// swept) and coarse alignment, each mixed into the same tile so the horizon keeps moving down and back up.
TEST(FirstFit, PhaseOrderedStackMatchesTheLiteralRestartingScan) {
  struct Case {
    const char* name;
    bool empty_regions;
    bool top_arena;
    std::uint32_t alignment;
  };
  const Case cases[] = {
      {"weights and activations", false, false, 16},
      {"with empty regions", true, false, 16},
      {"with candidates past 32 bits", false, true, 16},
      {"coarse alignment", false, false, 256},
  };
  const std::vector<MemoryArena> data = {MemoryArena::low(0x1000, 0x9000), MemoryArena::low(0xa000, 0x20000)};
  const std::vector<MemoryArena> window = {MemoryArena::low(0x100, 0x1000)};
  const std::vector<MemoryArena> top = {MemoryArena::low(0xffff'f000, 0xffff'fff0)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(0x1a7e5);
    auto pick = [&rng](auto lo, auto hi) { return std::uniform_int_distribution<decltype(lo)>(lo, hi)(rng); };
    std::vector<Placed> placed;
    TileRegions tile;
    std::size_t errors = 0;
    auto place = [&](std::uint32_t size, std::size_t from, std::size_t until, std::uint32_t alignment,
                     const std::vector<MemoryArena>& arenas) {
      const auto expected = literal_first_fit(placed, size, from, until, alignment, arenas);
      const auto got = first_fit(tile, size, from, until, alignment, arenas);
      if (!got) {
        // Only where a candidate's end passes 32 bits, which the literal scan
        // (in 64 bits) sees as no room.
        EXPECT_EQ(got.error().message(), "SRAM allocation failed: address overflow");
        EXPECT_EQ(expected, std::nullopt);
        ++errors;
        return;
      }
      ASSERT_EQ(*got, expected) << "region " << placed.size() << " live " << from << ".." << until;
      if (!expected) return;
      placed.push_back(Placed{*expected, size, from, until});
      tile.insert(*expected, size, from, until);
    };
    std::size_t phase = 0;
    for (int layer = 0; layer < 12; ++layer) {
      const std::size_t layer_start = phase;
      for (int w = 0; w < 6; ++w) {
        place(c.alignment * pick(1U, 8U), 0, layer_start + pick(std::size_t{1}, std::size_t{20}), c.alignment, data);
      }
      for (int a = 0; a < 14; ++a) {
        phase += pick(std::size_t{0}, std::size_t{2});
        const std::size_t from = pick(0, 5) == 0 ? phase - std::min<std::size_t>(phase, 3) : phase;
        std::uint32_t size = pick(1U, 60U) * 16;
        if (c.empty_regions && pick(0, 6) == 0) size = 0;
        place(size, from, from + pick(std::size_t{1}, std::size_t{12}), pick(0, 3) == 0 ? c.alignment : 16U, data);
        if (c.top_arena && pick(0, 3) == 0) place(pick(1U, 0xc00U), from, from + 4, 16, top);
      }
    }
    for (std::size_t p = 0; p < phase; ++p) {
      for (int n = pick(0, 3); n > 0; --n) place(16 * pick(1U, 12U), p, p + 1, 16, window);
    }
    EXPECT_GT(tile.size(), 12U * 20U);
    if (c.top_arena) {
      EXPECT_GT(errors, 0U);
    }
  }
}

// Every home and staging buffer of a stacked encoder sits where the literal
// scan, replayed over its tile's earlier regions in creation order, puts it.
TEST(FirstFit, StackedEncoderAddressesAreTheLiteralFirstFit) {
  const EncoderConfig config{64, 128, 4, 512, 6};
  const auto graph = encoder_graph(config);
  ASSERT_TRUE(graph.has_value());
  const CompilerOptions options;
  const auto schedule = compile(*graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
  const std::vector<MemoryArena> window = {MemoryArena::low(options.exchange_base, options.exchange_limit)};
  std::vector<std::vector<Placed>> tiles(options.tile_count);
  for (const Allocation& a : schedule->allocations) {
    auto& placed = tiles.at(a.tile);
    const auto& arenas = a.kind.is_exchange_staging() ? window : options.data_arenas;
    ASSERT_EQ(literal_first_fit(placed, a.size, a.live_from, a.live_until, 16, arenas),
              std::optional<std::uint32_t>(a.address))
        << "tensor " << a.tensor.value << " on tile " << a.tile;
    placed.push_back(Placed{a.address, a.size, a.live_from, a.live_until});
  }
  EXPECT_GT(tiles[0].size(), 6 * 21U);
}

// Near the top of the address space a candidate's end may not fit in 32 bits;
// that is an error, not a lack of room, wherever the sweep meets it.
TEST(FirstFit, CandidateEndPastThirtyTwoBitsIsAnError) {
  const std::vector<MemoryArena> top = {MemoryArena::low(0xffff'f000, 0xffff'fff0)};
  TileRegions tile;
  tile.insert(0xffff'f000, 0x800, 0, 10);
  const auto fits = first_fit(tile, 0x700, 0, 10, 16, top);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(*fits, std::optional<std::uint32_t>(0xffff'f800));
  const auto overflows = first_fit(tile, 0x1000, 0, 10, 16, top);
  ASSERT_FALSE(overflows.has_value());
  EXPECT_EQ(overflows.error().message(), "SRAM allocation failed: address overflow");
}

}  // namespace
}  // namespace zarn
