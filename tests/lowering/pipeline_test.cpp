// The lowering pipeline as one call: what its report holds, which failures
// are errors and which are verdicts, and independence from the thread count.
#include "zarn/lowering/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/exchange_schedule.h"
#include "tests/support/host_memory.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"
#include "zarn/support/parallel.h"

namespace zarn {
namespace {

using testing::alloc;
using testing::FailsWith;
using testing::pelm;

/// Four tiles. Tile 0 multicasts tensor 0 (64 bytes) to tiles 1 and 2 into
/// their own staging addresses twice, in exchange phases 0 and 2, which
/// resolve identically. Tile 1 runs a generic kernel on it in phase 1; tile 2
/// runs a `Pace` kernel in phase 3 whose output home (0x60000) lies outside
/// interleaved memory. Exchange phase 4 moves nothing.
Schedule multicast_twice() {
  using namespace testing;
  const std::vector<Transfer> fan_out = {Transfer{0, 1, TensorId(0), 64, 0x50000},
                                         Transfer{0, 2, TensorId(0), 64, 0x50000}};
  const auto pace = key("pace_kernel", "test", {}, 6, 32, KernelAbi::pace_with_left_access_tail(64, 64, 64, 16, false));
  return schedule_of(4,
                     {exchange_phase(fan_out), compute_phase(1, {command(1, 1, {0}, key("gelu"))}),
                      exchange_phase(fan_out), compute_phase(3, {command(2, 2, {0, 0}, pace)}), exchange_phase()},
                     {resident(0, 0, 0x60000, 64), alloc(1, 1, 0x60000, 64, 1, 2), alloc(2, 2, 0x60000, 64, 3, 4)});
}

TEST(Pipeline, ReportCountsEveryStageOfASmallSchedule) {
  const Schedule schedule = multicast_twice();
  ZARN_ASSERT_OK_AND_ASSIGN(
      report,
      lower_and_verify(schedule, pelm(), {.threads = 1, .memory_constraints = MemoryConstraintResolution::Resolve}));

  EXPECT_EQ(report.validated_allocations, 3U);
  EXPECT_EQ(report.threads, 1);
  // The second phase is the first one again: encoded once, found in the cache once.
  EXPECT_EQ(report.phase_cache.phase_cache_hits, 1U);
  EXPECT_EQ(report.phase_cache.phase_cache_misses, 2U);
  ASSERT_EQ(report.exchanges.size(), 3U);
  EXPECT_EQ(report.exchanges[0].phase, 0U);
  EXPECT_EQ(report.exchanges[1].phase, 2U);
  EXPECT_EQ(report.exchanges[2].phase, 4U);
  EXPECT_EQ(report.exchanges[1].cost, report.exchanges[0].cost);
  // One epoch and launch per phase that moves data; the multicast's 16 words
  // count once per phase.
  EXPECT_EQ(report.exchanges[0].cost, (ExchangeCost{1, 77, 16}));
  EXPECT_EQ(report.exchange_totals, (ExchangeTotals{3, 2, 2, 154, 32}));
  // The same costs as lowering with every group kept and no cache.
  ZARN_ASSERT_OK_AND_ASSIGN(retained, lower_exchanges(schedule, pelm()));
  ASSERT_EQ(retained.size(), 3U);
  for (std::size_t i = 0; i < retained.size(); ++i) EXPECT_EQ(retained[i].cost, report.exchanges[i].cost) << i;

  // Every tile has a step per epoch and per compute phase (idle or not).
  ASSERT_EQ(report.programs.size(), 4U);
  for (const LoweredTileProgram& program : report.programs) EXPECT_EQ(program.step_count(), 4U) << program.tile;

  EXPECT_TRUE(report.verification.ok()) << report.verification.summary();
  EXPECT_EQ(report.verification.epochs, 2U);
  EXPECT_EQ(report.verification.programs, 6U);
  EXPECT_EQ(report.verification.sends, 2U);
  EXPECT_EQ(report.verification.receives, 4U);

  // The misplaced output is a verdict, not an error: the report still comes back whole.
  ASSERT_TRUE(report.memory_constraints.has_value());
  EXPECT_EQ(report.memory_constraints->accesses.size(), 3U);
  EXPECT_EQ(report.memory_constraints->classes.size(), 1U);
  EXPECT_EQ(report.memory_constraints->separations.size(), 1U);
  EXPECT_THAT(report.memory_class_violations,
              ::testing::ElementsAre("kernel operand on tile 2 at 0x60000 (64 bytes) lies outside interleaved memory"));
  EXPECT_FALSE(report.ok());
}

TEST(Pipeline, OptionsSelectIdleStepsAndConstraintResolution) {
  const Schedule schedule = multicast_twice();
  ZARN_ASSERT_OK_AND_ASSIGN(report, lower_and_verify(schedule, pelm(), {.idle_steps = IdleSteps::Omit}));
  std::vector<std::size_t> steps;
  for (const LoweredTileProgram& program : report.programs) steps.push_back(program.step_count());
  EXPECT_EQ(steps, (std::vector<std::size_t>{2, 3, 3, 2}));
  // Without resolution nothing is checked against memory classes.
  EXPECT_FALSE(report.memory_constraints.has_value());
  EXPECT_TRUE(report.memory_class_violations.empty());
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.times.constraint_resolution_ms, 0.0);
}

TEST(Pipeline, ValidationAndLoweringFailuresAreErrors) {
  using namespace testing;
  const auto reader = [](std::size_t input) { return compute_phase(0, {command(1, 1, {input}, key("gelu"))}); };
  struct Case {
    const char* name;
    Schedule schedule;
    std::string message;
  };
  const Case cases[] = {
      // Validation runs first: the unresolvable input never gets to lowering.
      {"overlapping live homes",
       schedule_of(2, {reader(5)}, {alloc(1, 1, 0x60000, 64, 0, 2), alloc(2, 1, 0x60020, 64, 1, 3)}),
       "SRAM allocation failed: live tensors 2 (Home; ) and 1 (Home; 0:gelu:body) overlap on tile 1: "
       "0x60020..0x60060 at phases 1..3 and 0x60000..0x60040 at phases 0..2"},
      {"input without storage", schedule_of(2, {reader(5)}, {alloc(1, 1, 0x60000, 64, 0, 1)}),
       "SRAM allocation failed: kernel gelu input 0 tensor 5 on tile 1 at phase 0 cannot be resolved: SRAM "
       "allocation failed: missing live home allocation for tensor 5 on tile 1 at phase 0; homes: none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(lower_and_verify(c.schedule, pelm(), {}), FailsWith(c.message));
  }
}

TEST(Pipeline, ThreadCountDoesNotChangeTheResult) {
  // The whole card, so that tile lowering really runs in parallel.
  ZARN_ASSERT_OK_AND_ASSIGN(graph, encoder_graph(EncoderConfig{}));
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(graph, CompilerOptions{.tile_count = 1472}));
  ZARN_ASSERT_OK_AND_ASSIGN(single, lower_and_verify(schedule, pelm(), {.threads = 1}));
  ASSERT_EQ(single.programs.size(), 1472U);
  EXPECT_TRUE(single.ok()) << single.verification.summary();
  for (const int threads : {2, 4, 7}) {
    SCOPED_TRACE(threads);
    ZARN_ASSERT_OK_AND_ASSIGN(several, lower_and_verify(schedule, pelm(), {.threads = threads}));
    EXPECT_EQ(several.threads, resolved_thread_count(threads));
    EXPECT_EQ(several.programs, single.programs);
    EXPECT_EQ(several.exchanges, single.exchanges);
    EXPECT_EQ(several.exchange_totals, single.exchange_totals);
    EXPECT_EQ(several.verification.summary(), single.verification.summary());
  }
}

// The pipeline's validation runs on the pipeline's threads: with overlaps on
// a high and a low tile of the whole card, the low tile's is reported at every
// thread count.
TEST(Pipeline, ValidationReportsTheLowestTileAtEveryThreadCount) {
  const Schedule schedule = testing::schedule_of(1472, {},
                                                 {alloc(1, 1400, 0x60000, 64, 0, 2), alloc(2, 1400, 0x60020, 64, 1, 3),
                                                  alloc(3, 37, 0x70000, 64, 0, 2), alloc(4, 37, 0x70000, 32, 1, 2)});
  const std::string expected =
      "SRAM allocation failed: live tensors 4 (Home; ) and 3 (Home; ) overlap on tile 37: "
      "0x70000..0x70020 at phases 1..2 and 0x70000..0x70040 at phases 0..2";
  for (const int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    EXPECT_THAT(lower_and_verify(schedule, pelm(), {.threads = threads}), FailsWith(expected));
  }
}

// A host that cannot hold the lowered programs gets an error naming what was
// being built, as host memory: not an SRAM failure, not an abort. The child
// process caps its address space a little above what it already uses, then
// lowers 1472 tiles x 2000 phases of work (hundreds of megabytes).
TEST(Pipeline, HostMemoryExhaustionIsAnErrorNotAnAbort) {
#ifdef ZARN_TEST_HOST_MEMORY_UNRELIABLE
  GTEST_SKIP() << "sanitizer runtimes reserve and map memory of their own";
#else
  // The child starts afresh, before any thread of the lowering runtime exists.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto lower_capped = [] {
    constexpr std::uint16_t kTiles = 1472;
    std::vector<Allocation> allocations;
    std::vector<KernelCommandRef> commands;
    const SpecializationRef copy = testing::key("copy_u32", "tail");
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      allocations.push_back(alloc(0, t, 0x60000, 64, 0, 2000));
      commands.push_back(testing::command(t, 0, {0}, copy));
    }
    std::vector<Phase> phases;
    for (std::size_t p = 0; p < 2000; ++p) phases.push_back(testing::compute_phase(p, commands));
    const Schedule schedule = testing::schedule_of(kTiles, std::move(phases), std::move(allocations));

    const auto limit = static_cast<rlim_t>(testing::address_space_bytes() + (std::size_t{32} << 20));
    const rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
    const auto report = lower_and_verify(schedule, pelm(), {.threads = 1});
    std::fprintf(stderr, "%s\n", report ? "lowered" : report.error().message().c_str());
    std::_Exit(report ? 0 : 1);
  };
  EXPECT_EXIT(lower_capped(), ::testing::ExitedWithCode(1),
              "out of host memory: (tile program lowering state|program of tile [0-9]+)");
  GTEST_FLAG_SET(death_test_style, style);
#endif
}

}  // namespace
}  // namespace zarn
