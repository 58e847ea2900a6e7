// The whole-graph compiler: layouts, phases, first-fit memory and the encoder's schedule.
#include "zarn/graph/compile.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/support/exchange_schedule.h"
#include "tests/support/host_memory.h"
#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "tests/support/schedule_builders.h"
#include "zarn/graph/encoder.h"
#include "zarn/support/diagnostics.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;
using testing::IsOk;

// Builds and compiles the default encoder graph with default options for the tests that share it.
// The failure message after EXPECT_TRUE is streamed only when the check fails, so schedule.error()
// is read only on an error.
Schedule compile_encoder() {
  auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value()) << schedule.error().message();
  return std::move(*schedule);
}

// Pairwise check over every allocation: two regions on one tile whose lifetimes overlap must have
// disjoint [address, end) ranges. A region may end exactly where another starts.
TEST(Compiler, live_allocations_do_not_overlap) {
  const Schedule s = compile_encoder();
  const auto& all = s.allocations.values();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const Allocation& a = all[i];
      const Allocation& b = all[j];
      if (a.tile != b.tile || !lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) continue;
      EXPECT_TRUE(a.end() <= b.address || b.end() <= a.address)
          << "allocations " << i << " and " << j << " overlap on tile " << a.tile;
    }
  }
}

// allocate_region takes the tile, size, live_from, live_until and alignment, then the kind, the
// arenas and a label. The first arena holds only 256 bytes, so both 512-byte regions go to the
// second arena.
TEST(Compiler, segmented_allocator_never_spans_holes_and_reuses_lifetimes) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x58000, 0x58100), MemoryArena::low(0x60000, 0x60400)};
  std::vector<Allocation> allocations;
  TileAllocations per_tile;
  ASSERT_TRUE(allocate_region(allocations, per_tile, TensorId(1), 3, 512, 0, 2, 32, AllocationKind::home(), arenas,
                              "large tensor"));
  // This region lives 2..4 and the first lives 0..2, so half-open lifetimes do not overlap and the
  // second takes the first's address 0x60000.
  ASSERT_TRUE(allocate_region(allocations, per_tile, TensorId(2), 3, 512, 2, 4, 32, AllocationKind::home(), arenas,
                              "later tensor"));
  ASSERT_EQ(allocations.size(), 2U);
  EXPECT_EQ(allocations[0].address, 0x60000U);
  EXPECT_EQ(allocations[1].address, 0x60000U);
  EXPECT_EQ(allocations[1].tile, 3);

  // A third region live alongside the first lands after it; a fourth fits in neither arena.
  ASSERT_TRUE(
      allocate_region(allocations, per_tile, TensorId(3), 3, 512, 1, 2, 32, AllocationKind::home(), arenas, "third"));
  // Live 1..2 beside the first region, it starts after it at 0x60000 + 512 = 0x60200.
  EXPECT_EQ(allocations[2].address, 0x60200U);
  // The 1024-byte second arena is full with two live 512-byte regions, and the first arena is too
  // small. The error names the tile, the size and the label.
  EXPECT_THAT(
      allocate_region(allocations, per_tile, TensorId(4), 3, 512, 1, 2, 32, AllocationKind::home(), arenas, "fourth")
          .map([] { return 0; }),
      FailsWith("SRAM allocation failed: tile 3 has no arena for 512 bytes allocating fourth"));
}

// The first-fit rule written as literally as possible: restart the scan of the
// tile's regions, in placement order, after every conflict.
std::optional<std::uint32_t> literal_first_fit(const std::vector<Allocation>& placed, std::uint32_t size,
                                               std::size_t from, std::size_t until, std::uint32_t alignment,
                                               const std::vector<MemoryArena>& arenas) {
  // Walks the arenas in order. Each candidate starts at the arena base rounded up to the
  // alignment; with base 0x1001 and alignment 8 it is 0x1008. The candidate fails once its end
  // passes the arena limit.
  for (const MemoryArena& arena : arenas) {
    std::uint64_t candidate = (arena.base + alignment - 1) / alignment * alignment;
    while (candidate < arena.limit) {
      const std::uint64_t end = candidate + size;
      if (end > arena.limit) break;
      const Allocation* conflict = nullptr;
      // Scans every placed region for the first one that overlaps the candidate in both lifetime
      // and bytes. The tile is not checked, so callers must pass regions of a single tile.
      for (const Allocation& a : placed) {
        // With a zero-size placed region, the byte test is true only when its address lies
        // strictly after the candidate start and before the candidate end.
        if (lifetimes_overlap(from, until, a.live_from, a.live_until) &&
            candidate < a.address + std::uint64_t{a.size} && a.address < end) {
          conflict = &a;
          break;
        }
      }
      if (conflict == nullptr) return static_cast<std::uint32_t>(candidate);
      // After a conflict, jump to the end of the conflicting region, rounded up to the alignment,
      // and rescan every placed region from the start.
      const std::uint64_t next = conflict->address + std::uint64_t{conflict->size};
      candidate = (next + alignment - 1) / alignment * alignment;
    }
  }
  return std::nullopt;
}

// Differential test: 50 trials of 60 random requests on tile 0, each compared with the literal
// scan on both success and address. The fixed seed makes every run draw the same requests.
TEST(Compiler, FirstFitMatchesTheLiteralRestartingScan) {
  std::mt19937_64 rng(0x5eedf00d);
  // Calls alternate between two arena lists that overlap each other, as a
  // caller outside `plan_memory` may do.
  const std::vector<MemoryArena> split = {MemoryArena::low(0x1000, 0x1400), MemoryArena::low(0x2000, 0x2800)};
  const std::vector<MemoryArena> spanning = {MemoryArena::low(0x1200, 0x2400)};
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<Allocation> allocations;
    TileAllocations per_tile;
    for (int n = 0; n < 60; ++n) {
      // Zero sizes are drawn on purpose, so empty regions are part of the comparison.
      const auto size = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, 300)(rng));
      const std::size_t from = std::uniform_int_distribution<std::size_t>(0, 20)(rng);
      // until may equal from, which gives some regions an empty lifetime.
      const std::size_t until = from + std::uniform_int_distribution<std::size_t>(0, 6)(rng);
      const std::uint32_t alignment = 1U << std::uniform_int_distribution<int>(0, 6)(rng);
      // About one call in four uses the spanning arena, which covers the gap between the two split
      // arenas and part of each.
      const auto& arenas = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? spanning : split;
      const auto expected = literal_first_fit(allocations, size, from, until, alignment, arenas);
      const auto got = allocate_region(allocations, per_tile, TensorId(static_cast<std::size_t>(n)), 0, size, from,
                                       until, alignment, AllocationKind::home(), arenas, "t");
      ASSERT_EQ(got.has_value(), expected.has_value()) << "trial " << trial << " allocation " << n;
      if (expected) {
        // The new address is read from back(), because a successful allocate_region appends its
        // region.
        ASSERT_EQ(allocations.back().address, *expected) << "trial " << trial << " allocation " << n;
      }
    }
  }
}

// In the literal scan, a 16-byte candidate at 0x1000 conflicts with an empty region at 0x1008 and
// jumps to 0x1008. An empty region at 0x1000 or 0x1010 does not conflict.
TEST(Compiler, FirstFitTreatsAnEmptyRegionInsideTheCandidateAsAConflict) {
  // An empty region is placed first, in an arena starting at its address; a
  // 16-byte region then looks for room from 0x1000, alignment 8.
  struct Case {
    const char* name;
    std::uint32_t empty_at;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"strictly inside the candidate range", 0x1008, 0x1008},
      {"at the candidate's start", 0x1000, 0x1000},
      {"at the candidate's end", 0x1010, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Allocation> allocations;
    TileAllocations per_tile;
    // Allocation with size 0 and alignment 8, using an arena that begins at the empty region's own
    // address, so that is where it lands.
    ASSERT_THAT(allocate_region(allocations, per_tile, TensorId(1), 0, 0, 0, 1, 8, AllocationKind::home(),
                                {MemoryArena::low(c.empty_at, 0x1100)}, "empty")
                    .map([] { return 0; }),
                IsOk());
    ASSERT_EQ(allocations.at(0).address, c.empty_at);
    ASSERT_THAT(allocate_region(allocations, per_tile, TensorId(2), 0, 16, 0, 1, 8, AllocationKind::home(),
                                {MemoryArena::low(0x1000, 0x1100)}, "sixteen")
                    .map([] { return 0; }),
                IsOk());
    EXPECT_EQ(allocations.at(1).address, c.expected);
  }
}

// Each share is 256 four-byte elements, or 1024 bytes. Home regions are packed from the first
// arena base 0x58000, and the staging copy of a uses the exchange window at 0x50000.
TEST(Compiler, SmallGraphGetsItsHandComputedLifetimesAddressesAndPeak) {
  // a [16, 16] (1 tile) x b [16, 32] (2 tiles) -> m (2 tiles) -> gelu g (output).
  // Phase 0 brings a's share to tile 1, phase 1 computes m, phase 2 computes g.
  Graph graph;
  const TensorId a = graph.input("a", {16, 16});
  const TensorId b = graph.input("b", {16, 32});
  ZARN_ASSERT_OK_AND_ASSIGN(m, graph.matmul("m", a, b));
  ZARN_ASSERT_OK_AND_ASSIGN(g, graph.gelu("g", m));
  ASSERT_TRUE(graph.mark_output(g));
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(graph, CompilerOptions{}));
  ASSERT_EQ(schedule.phases.size(), 3U);
  // The transfer goes from tile 0 to tile 1 with tensor a and 1024 bytes. It has no fixed staging
  // address; the allocator places the staging region.
  EXPECT_EQ(std::get<ExchangePhase>(schedule.phases[0]).transfers,
            (std::vector<Transfer>{{0, 1, a, 1024, std::nullopt}}));

  using testing::alloc;
  // a and b live 0..2 (read in phase 1); m lives from its producing phase 1
  // until read in phase 2; g from phase 2 to the end. g reuses a's and b's
  // storage, which died before it is produced.
  EXPECT_EQ(schedule.allocations.values(),
            (std::vector<Allocation>{
                alloc(a.value, 0, 0x58000, 1024, 0, 2),
                alloc(b.value, 0, 0x58400, 1024, 0, 2),
                alloc(b.value, 1, 0x58000, 1024, 0, 2),
                alloc(m.value, 0, 0x58800, 1024, 1, 3),
                alloc(m.value, 1, 0x58400, 1024, 1, 3),
                alloc(g.value, 0, 0x58000, 1024, 2, 3),
                alloc(g.value, 1, 0x58000, 1024, 2, 3),
                alloc(a.value, 1, 0x50000, 1024, 0, 1, AllocationKind::exchange_staging(0)),
            }));
  // Measured from the exchange window's base, the lower of it and the first arena.
  EXPECT_EQ(schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0x8c00}, {1, 0x8800}}));
  EXPECT_THAT(testing::run_pipeline(schedule, testing::pelm()), IsOk());
}

// The cases match one tile for every started 1024 bytes of four-byte elements, capped at the tile
// count: 257 elements take 1028 bytes and two tiles. Sharding follows kind and rank.
TEST(Compiler, LayoutsFollowTensorSizeAndRank) {
  Graph g;
  struct Case {
    const char* name;
    std::vector<std::size_t> shape;
    TensorKind kind;
    std::uint16_t tile_count;
    std::vector<std::uint16_t> tiles;
    Sharding sharding;
  };
  const Case cases[] = {
      {"256 elements, one tile", {16, 16}, TensorKind::Input, 64, {0}, Sharding::Rows},
      {"1024 elements, four tiles", {32, 32}, TensorKind::Input, 64, {0, 1, 2, 3}, Sharding::Rows},
      {"clamped to the tile count", {32, 32}, TensorKind::Input, 2, {0, 1}, Sharding::Rows},
      {"rank-2 weight", {32, 32}, TensorKind::Weight, 64, {0, 1, 2, 3}, Sharding::Columns},
      {"rank-1 weight", {8}, TensorKind::Weight, 64, {0}, Sharding::Replicated},
      {"rank 3", {2, 2, 2}, TensorKind::Input, 64, {0}, Sharding::Heads},
      {"one element over 1024 bytes", {257}, TensorKind::Input, 64, {0, 1}, Sharding::Replicated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case adds its tensor to the same graph g, so each layout is built for a distinct id.
    const TensorId id = g.tensor(c.name, c.shape, c.kind, std::nullopt);
    const Layout layout = choose_layout(g.tensors[id.value], c.tile_count);
    EXPECT_EQ(layout, (Layout{id, c.tiles, c.sharding, 16}));
  }
}

// Each of the three graphs compiles to one compute phase with no exchange phase, because every
// output tile already holds the input shares it reads.
TEST(Compiler, InputsSharingTheOutputPlacementNeedNoExchange) {
  // The output of gelu keeps its input's shape; a transpose of a weight differs only in sharding.
  Graph same;
  const TensorId x = same.input("x", {32, 32});
  ZARN_ASSERT_OK_AND_ASSIGN(y, same.gelu("y", x));
  ASSERT_TRUE(same.mark_output(y));
  ZARN_ASSERT_OK_AND_ASSIGN(s1, compile(same, CompilerOptions{}));
  ASSERT_EQ(s1.phases.size(), 1U);
  EXPECT_TRUE(is_compute(s1.phases[0]));

  Graph sharding_only;  // weight (Columns) -> transpose output (Rows), same four tiles
  const TensorId w = sharding_only.weight("w", {32, 32});
  ZARN_ASSERT_OK_AND_ASSIGN(t, sharding_only.transpose("t", w, {1, 0}));
  ASSERT_TRUE(sharding_only.mark_output(t));
  ZARN_ASSERT_OK_AND_ASSIGN(s2, compile(sharding_only, CompilerOptions{}));
  EXPECT_EQ(s2.phases.size(), 1U);

  // a takes 8 tiles (2048 elements), while b and c each fit on tile 0, where a also has a share.
  Graph wider_input;  // [32, 64] x [64, 4] -> [32, 4]: inputs span more tiles than the output
  const TensorId a = wider_input.input("a", {32, 64});
  const TensorId b = wider_input.weight("b", {64, 4});
  ZARN_ASSERT_OK_AND_ASSIGN(c, wider_input.matmul("c", a, b));
  ASSERT_TRUE(wider_input.mark_output(c));
  ZARN_ASSERT_OK_AND_ASSIGN(s3, compile(wider_input, CompilerOptions{}));
  EXPECT_EQ(s3.phases.size(), 1U);
}

// 16 elements fit on one tile, so the phase has a single command, and it carries the tail role.
TEST(Compiler, SingleOutputTileCommandIsTheTail) {
  Graph g;
  const TensorId x = g.input("x", {4, 4});
  ZARN_ASSERT_OK_AND_ASSIGN(y, g.gelu("y", x));
  ASSERT_TRUE(g.mark_output(y));
  ZARN_ASSERT_OK_AND_ASSIGN(s, compile(g, CompilerOptions{}));
  const auto& compute = std::get<ComputePhase>(s.phases.at(0));
  ASSERT_EQ(compute.commands.size(), 1U);
  const SpecializationKey& key = *compute.commands[0]->specialization;
  EXPECT_EQ(key.role, "tail");
  EXPECT_EQ(key.operation, "gelu");
  EXPECT_EQ(key.worker_count, 1);  // 16 elements
  EXPECT_EQ(key.alignment, 16U);
  EXPECT_FALSE(key.abi.is_pace());
}

// With 17 phases, exactly two of them are exchanges. The first 360 allocations are homes, followed
// by one staging region for each transfer in the two exchanges: 4, then 24.
TEST(Compiler, EncoderScheduleHasTheExpectedPhasesAndAllocations) {
  const Schedule s = compile_encoder();
  ASSERT_EQ(s.phases.size(), 17U);
  std::vector<std::size_t> exchange_positions;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (is_exchange(s.phases[p])) exchange_positions.push_back(p);
  }
  ASSERT_EQ(exchange_positions.size(), 2U);

  // attention_softmax (4 tiles) feeds attention_context (8 tiles).
  const auto& first = std::get<ExchangePhase>(s.phases[exchange_positions[0]]).transfers;
  ASSERT_EQ(first.size(), 4U);
  for (std::uint16_t i = 0; i < 4; ++i) {
    // Softmax tile i sends its 1024-byte share of tensor 13 to tile i + 4. Tiles 0..3 already hold
    // their own shares.
    EXPECT_EQ(first[i], (Transfer{i, static_cast<std::uint16_t>(i + 4), TensorId(13), 1024, std::nullopt}));
  }
  // norm2 (8 tiles) feeds ffn_up (32 tiles): tile i mod 8 sends to tile i.
  const auto& second = std::get<ExchangePhase>(s.phases[exchange_positions[1]]).transfers;
  ASSERT_EQ(second.size(), 24U);
  for (std::uint16_t i = 8; i < 32; ++i) {
    const Transfer& t = second[i - 8U];
    EXPECT_EQ(t.source_tile, i % 8);
    EXPECT_EQ(t.destination_tile, i);
  }

  const auto& all = s.allocations.values();
  ASSERT_EQ(all.size(), 388U);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind.is_home(), i < 360) << "allocation " << i;
  }
  // Staging regions for the first exchange are 1024 bytes each and lie wholly inside the window
  // 0x50000..0x58000.
  for (std::size_t i = 360; i < 364; ++i) {
    EXPECT_EQ(all[i].size, 1024U);
    EXPECT_EQ(all[i].kind, AllocationKind::exchange_staging(exchange_positions[0]));
    EXPECT_GE(all[i].address, 0x50000U);
    EXPECT_LE(all[i].end(), 0x58000U);
  }
  for (const auto& [tile, peak] : s.peak_sram) EXPECT_LT(peak, 0x8e000U) << "tile " << tile;
}

// ScopedSink routes events to the collecting sink until the end of the test, so only this
// compile's events are counted.
TEST(Compiler, CompileEmitsItsThreeEvents) {
  auto sink = std::make_shared<diagnostics::CollectingSink>();
  diagnostics::ScopedSink scope(sink);
  const Schedule s = compile_encoder();
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].to_string(), "zarn_compiler info compiling graph operations=15 tensors=22 tiles=64");
  EXPECT_EQ(events[1].message, "planned tile SRAM");
  EXPECT_EQ(events[1].level, diagnostics::Level::Debug);
  EXPECT_EQ(events[2].message, "graph compilation completed");
  EXPECT_EQ(events[2].field_text("phases"), "17");
  EXPECT_EQ(events[2].field_text("allocations"), "388");
  // The completion event repeats the peak that was reported when SRAM was planned.
  EXPECT_EQ(events[2].field_text("peak_bytes"), events[1].field_text("peak_bytes"));
}

TEST(Compiler, InvalidOptionsAreRejected) {
  Graph g;
  const TensorId x = g.input("x", {4});
  ASSERT_TRUE(g.mark_output(x));
  struct Case {
    const char* name;
    CompilerOptions options;
  };
  // Each case starts from default options and changes one field, so every failure can be traced to
  // that one edit.
  auto with = [](auto edit) {
    CompilerOptions o;
    edit(o);
    return o;
  };
  const Case cases[] = {
      {"no tiles", with([](CompilerOptions& o) { o.tile_count = 0; })},
      {"window below the exchange window", with([](CompilerOptions& o) { o.exchange_base = 0x4fff0; })},
      {"window above the exchange window", with([](CompilerOptions& o) { o.exchange_limit = 0x58010; })},
      {"empty window", with([](CompilerOptions& o) { o.exchange_limit = o.exchange_base; })},
      {"no arenas", with([](CompilerOptions& o) { o.data_arenas.clear(); })},
      {"arena below the window limit",
       with([](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x57000, 0x60000)}; })},
      {"arenas out of order", with([](CompilerOptions& o) {
         o.data_arenas = {MemoryArena::low(0x88000, 0x90000), MemoryArena::low(0x60000, 0x70000)};
       })},
      {"overlapping arenas", with([](CompilerOptions& o) {
         o.data_arenas = {MemoryArena::low(0x60000, 0x70000), MemoryArena::low(0x6f000, 0x80000)};
       })},
      {"empty arena", with([](CompilerOptions& o) { o.data_arenas = {MemoryArena::low(0x60000, 0x60000)}; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every bad option gives the same generic message, so the case name is the only way to tell
    // failures apart.
    EXPECT_THAT(compile(g, c.options), FailsWith("invalid configuration: invalid compiler options"));
  }
  // Graph errors come first and unchanged.
  Graph empty;
  // An empty graph compiled with zero tiles reports the graph error. The graph is checked before
  // the options.
  EXPECT_THAT(compile(empty, cases[0].options), FailsWith("invalid graph: graph has no outputs"));
}

// Each share size is checked against 32 bits before any allocation. With 2^80 elements, even the
// product overflows, and that case gets the same error instead of a wrapped size.
TEST(Compiler, OversizedTensorsAreRejectedNotTruncated) {
  Graph g;
  const TensorId x = g.input("huge", {std::size_t{1} << 40, 1});
  ZARN_ASSERT_OK_AND_ASSIGN(y, g.gelu("y", x));
  ASSERT_TRUE(g.mark_output(y));
  EXPECT_THAT(compile(g, CompilerOptions{}),
              FailsWith(R"(SRAM allocation failed: tensor 0 ("huge") share does not fit in 32 bits)"));

  Graph overflowing;  // the element count itself overflows a machine word
  const TensorId z = overflowing.input("z", {std::size_t{1} << 40, std::size_t{1} << 40});
  ASSERT_TRUE(overflowing.mark_output(z));
  EXPECT_THAT(compile(overflowing, CompilerOptions{}),
              FailsWith(R"(SRAM allocation failed: tensor 0 ("z") share does not fit in 32 bits)"));

  Graph too_big_for_sram;
  const TensorId w = too_big_for_sram.input("w", {1024, 1024});
  ASSERT_TRUE(too_big_for_sram.mark_output(w));
  CompilerOptions one_tile;
  one_tile.tile_count = 1;
  // 1024 × 1024 four-byte elements on one tile come to 4194304 bytes, which is larger than every
  // arena.
  EXPECT_THAT(compile(too_big_for_sram, one_tile),
              FailsWith(R"(SRAM allocation failed: tile 0 has no arena for 4194304 bytes allocating tensor 0 ("w"))"));

  Graph staged;  // a's 1024-byte staging buffer on tile 1 does not fit a 256-byte exchange window
  const TensorId a = staged.input("a", {16, 16});
  const TensorId b = staged.input("b", {16, 32});
  ZARN_ASSERT_OK_AND_ASSIGN(m, staged.matmul("m", a, b));
  ASSERT_TRUE(staged.mark_output(m));
  CompilerOptions small_window;
  // A 256-byte window cannot hold a's 1024-byte staging copy on tile 1, so the message ends with
  // "exchange staging".
  small_window.exchange_limit = small_window.exchange_base + 0x100;
  EXPECT_THAT(
      compile(staged, small_window),
      FailsWith(
          R"(SRAM allocation failed: tile 1 has no arena for 1024 bytes allocating tensor 0 ("a") exchange staging)"));
}

// A graph too large for the host's memory is an error naming host memory,
// returned by compile: not an SRAM failure, and no exception leaves the
// library. The child caps its address space a little above what it uses,
// then compiles a chain of 2000 element-wise operations, each spread over
// all 1472 tiles (millions of allocations and commands).
TEST(Compiler, HostMemoryExhaustionIsAnErrorNotAnException) {
#ifdef ZARN_TEST_HOST_MEMORY_UNRELIABLE
  // Sanitizer runtimes make the address-space cap unreliable, so the test is skipped in sanitizer
  // builds.
  GTEST_SKIP() << "sanitizer runtimes reserve and map memory of their own";
#else
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The threadsafe style re-runs the test binary in the child instead of forking. The previous
  // style is restored at the end of the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto compile_capped = [] {
    Graph g;
    TensorId x = g.input("x", {std::size_t{1472} * 16, 64});
    for (int i = 0; i < 2000; ++i) {
      auto next = g.gelu(fmt::format("g{}", i), x);
      // Exit code 2 marks a setup failure, which cannot be mistaken for the expected code 1.
      if (!next) std::_Exit(2);
      x = *next;
    }
    if (!g.mark_output(x)) std::_Exit(2);
    CompilerOptions options;
    options.tile_count = 1472;
    options.threads = 1;
    // The cap is the current address space plus 32 MiB, small enough that the 2000 compiled layers
    // over 1472 tiles run out of it.
    const auto limit = static_cast<rlim_t>(testing::address_space_bytes() + (std::size_t{32} << 20));
    const rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
    // Any exception escaping here ends the child with an uncaught-exception abort.
    const auto schedule = compile(g, options);
    std::fprintf(stderr, "%s\n", schedule ? "compiled" : schedule.error().message().c_str());
    // _Exit ends the child without running destructors or exit handlers. Code 0 means the compile
    // succeeded and code 1 means it returned an error.
    std::_Exit(schedule ? 0 : 1);
  };
  // The child must return an error, not throw, and stderr must carry the host-memory message.
  EXPECT_EXIT(compile_capped(), ::testing::ExitedWithCode(1), "out of host memory: ");
  GTEST_FLAG_SET(death_test_style, style);
#endif
}

// Transfers list the source tile, destination tile, tensor, bytes and an optional staging address.
// Per-transfer faults and repeats are reported in list order. An overlap is reported only if the
// whole list passed the earlier checks.
TEST(Compiler, TransferValidation) {
  const TensorId t(1);
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"self transfer", {{2, 2, t, 16, std::nullopt}}, "invalid configuration: invalid exchange transfer"},
      {"zero bytes", {{1, 2, t, 0, std::nullopt}}, "invalid configuration: invalid exchange transfer"},
      {"unaligned staging",
       {{1, 2, t, 16, 0x50002}},
       "invalid configuration: exchange staging address is not word aligned"},
      {"staging overflow", {{1, 2, t, 16, 0xfffffff8}}, "SRAM allocation failed: exchange staging address overflow"},
      {"same tensor twice to one tile",
       {{1, 2, t, 16, std::nullopt}, {3, 2, t, 16, std::nullopt}},
       "invalid configuration: multiple sends target one tensor region in an epoch"},
      {"ranges overlap by one word",
       {{1, 2, TensorId(1), 16, 0x50000}, {3, 2, TensorId(2), 16, 0x5000c}},
       "SRAM allocation failed: direct exchange staging regions overlap on one tile"},
      // A walk in list order reports whichever fault it meets first.
      {"repeat before a malformed transfer",
       {{1, 2, t, 16, std::nullopt}, {3, 2, t, 16, std::nullopt}, {4, 4, t, 16, std::nullopt}},
       "invalid configuration: multiple sends target one tensor region in an epoch"},
      {"malformed transfer before a repeat",
       {{1, 2, t, 16, std::nullopt}, {5, 6, t, 16, 0x50002}, {3, 2, t, 16, std::nullopt}},
       "invalid configuration: exchange staging address is not word aligned"},
      {"repeat that is malformed too",
       {{1, 2, t, 16, std::nullopt}, {3, 2, t, 0, std::nullopt}},
       "invalid configuration: invalid exchange transfer"},
      {"overlap found only after every transfer is checked",
       {{1, 2, TensorId(1), 16, 0x50000}, {3, 2, TensorId(2), 16, 0x50000}, {1, 2, TensorId(1), 16, std::nullopt}},
       "invalid configuration: multiple sends target one tensor region in an epoch"},
      {"ranges that touch", {{1, 2, TensorId(1), 16, 0x50000}, {3, 2, TensorId(2), 16, 0x50010}}, nullptr},
      {"same range on different tiles", {{1, 2, TensorId(1), 16, 0x50000}, {3, 4, TensorId(2), 16, 0x50000}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // map turns success into 0 and keeps the error, so IsOk and FailsWith can match the result.
    const auto result = validate_transfers(c.transfers).map([] { return 0; });
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      EXPECT_THAT(result, FailsWith(c.message));
    }
  }
}

// x has one tile, while the declared 64 × 64 output spans many. Both operands are x, so x's share
// is sent twice to each output tile, and compile reports the same error that validate_transfers
// gives for repeated sends.
TEST(Compiler, OperandUsedTwiceAcrossLayoutsFailsAsDuplicateSends) {
  // Field-by-field graph: a matmul of x with itself whose output spans more tiles than x.
  Graph g;
  const TensorId x = g.input("x", {16, 16});
  const TensorId out = g.tensor("m", {64, 64}, TensorKind::Intermediate, OpId(0));
  g.ops.push_back(Op{OpId(0), "m", OpKind::MatMul{}, {x, x}, out});
  ASSERT_TRUE(g.mark_output(out));
  EXPECT_THAT(compile(g, CompilerOptions{}),
              FailsWith("invalid configuration: multiple sends target one tensor region in an epoch"));
}

// 514 bytes round up to 516, which is 129 four-byte words. m has 1028 four-byte elements, or 4112
// bytes, which need five tiles. a's shares sit on tiles 0 and 1, so tiles 2..4 are sent a.
TEST(Compiler, SharesArePaddedToWholeExchangeWords) {
  // a [257, 1] is 1028 bytes over two tiles: a 514-byte share, sent as 516.
  // m [257, 4] spans five tiles, so tiles 2..4 receive a's share of tile i mod 2
  // and tiles 1..4 receive b's single 16-byte share.
  Graph graph;
  const TensorId a = graph.input("a", {257, 1});
  const TensorId b = graph.weight("b", {1, 4});
  ZARN_ASSERT_OK_AND_ASSIGN(m, graph.matmul("m", a, b));
  ASSERT_TRUE(graph.mark_output(m));
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(graph, CompilerOptions{}));
  ASSERT_EQ(schedule.phases.size(), 2U);
  EXPECT_EQ(std::get<ExchangePhase>(schedule.phases[0]).transfers, (std::vector<Transfer>{
                                                                       {0, 2, a, 516, std::nullopt},
                                                                       {1, 3, a, 516, std::nullopt},
                                                                       {0, 4, a, 516, std::nullopt},
                                                                       {0, 1, b, 16, std::nullopt},
                                                                       {0, 2, b, 16, std::nullopt},
                                                                       {0, 3, b, 16, std::nullopt},
                                                                       {0, 4, b, 16, std::nullopt},
                                                                   }));
  // The padding fits in the 16-byte-aligned regions that hold the share.
  for (const Allocation& region : schedule.allocations.values()) {
    if (region.tensor == a) {
      // Regions are rounded up to 16 bytes, so 516 bytes become 528 (33 × 16).
      EXPECT_EQ(region.size, 528U);
    }
  }
  ZARN_ASSERT_OK_AND_ASSIGN(run, testing::run_pipeline(schedule, testing::pelm()));
  ASSERT_EQ(run.exchanges.size(), 1U);
  // Sends of one share to several tiles coalesce: a from tiles 0 and 1, b from tile 0.
  EXPECT_EQ(run.exchanges[0].cost.payload_words, 2U * 129U + 4U);
}

// Compiles the encoder layer of `config` on `tiles` tiles and puts the schedule
// through the library pipeline.
Result<testing::PipelineRun> compile_and_lower_encoder(const EncoderConfig& config, std::uint16_t tiles) {
  ZARN_ASSIGN_OR_RETURN(const Graph graph, encoder_graph(config));
  CompilerOptions options;
  options.tile_count = tiles;
  ZARN_ASSIGN_OR_RETURN(const Schedule schedule, compile(graph, options));
  return testing::run_pipeline(schedule, testing::pelm());
}

TEST(Compiler, RealEncoderSizesLowerAndVerify) {
  // Each of these splits the attention scores into shares that are not whole words.
  struct Case {
    const char* name;
    EncoderConfig config;
    std::uint16_t tiles;
  };
  const Case cases[] = {
      {"vision transformer base", {197, 768, 12, 3072}, 1472},
      {"text encoder", {77, 512, 8, 2048}, 1472},
      {"sequence 50 on the default tiles", {50, 64, 4, 256}, CompilerOptions{}.tile_count},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(compile_and_lower_encoder(c.config, c.tiles), IsOk());
  }
}

// Forty random shapes with a fixed seed. The hidden size is a multiple of the head count, and the
// tile counts reach 1472.
TEST(Compiler, RandomEncoderShapesThatCompileAlsoLowerAndVerify) {
  std::mt19937_64 rng(0x67726170);
  auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
  };
  std::size_t compiled = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t heads = pick(1, 8);
    const EncoderConfig config{pick(1, 160), heads * pick(1, 96), heads, pick(1, 1024)};
    const auto tiles = static_cast<std::uint16_t>(pick(1, 1472));
    SCOPED_TRACE(fmt::format("trial {}: sequence {}, hidden {}, heads {}, feed-forward {} on {} tiles", trial,
                             config.sequence, config.hidden, config.heads, config.feed_forward, tiles));
    ZARN_ASSERT_OK_AND_ASSIGN(graph, encoder_graph(config));
    CompilerOptions options;
    options.tile_count = tiles;
    const auto schedule = compile(graph, options);
    // If compile refuses the shape, the trial is skipped. Only schedules that compiled must also
    // lower.
    if (!schedule) continue;  // too large for the tiles given: a clean refusal is fine
    ++compiled;
    EXPECT_THAT(testing::run_pipeline(*schedule, testing::pelm()), IsOk());
  }
  // Most shapes must compile, or the property says little.
  EXPECT_GE(compiled, 30U);
}

// probe has 1024 elements on four tiles, and no later phase reads it. Its homes must span [0, 1),
// covering only the phase that writes them.
TEST(Compiler, UnreadOutputsLiveThroughTheirProducingPhase) {
  // x [16, 64] feeds an unread gelu "probe" (phase 0) and the output "y" (phase 1).
  Graph graph;
  const TensorId x = graph.input("x", {16, 64});
  ZARN_ASSERT_OK_AND_ASSIGN(probe, graph.gelu("probe", x));
  ZARN_ASSERT_OK_AND_ASSIGN(y, graph.layer_norm("y", x, 1e-5F));
  ASSERT_TRUE(graph.mark_output(y));
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(graph, CompilerOptions{}));
  ASSERT_EQ(schedule.phases.size(), 2U);
  std::size_t probe_homes = 0;
  for (const Allocation& region : schedule.allocations.values()) {
    if (region.tensor != probe) continue;
    ++probe_homes;
    EXPECT_EQ(std::make_pair(region.live_from, region.live_until), std::make_pair(std::size_t{0}, std::size_t{1}));
  }
  EXPECT_EQ(probe_homes, 4U);
  // The lowering looks up the live home of every command's output.
  EXPECT_THAT(testing::run_pipeline(schedule, testing::pelm()), IsOk());
}

}  // namespace
}  // namespace zarn
