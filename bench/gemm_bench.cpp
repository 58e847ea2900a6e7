// Cost of each stage of a blocked GEMM on the 1472-tile card, per output
// block: planning, allocation validation, exchange lowering, tile program
// lowering and memory-constraint resolution, each alone and as one pipeline.
// Square F32 GEMMs of growing size show how each stage scales with the
// problem; the FP16 feed-forward GEMM is the shape a transformer layer spends
// most of its bytes on.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/gemm/row_block.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/lowering/memory_constraints.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/lowering/tile_program.h"
#include "zarn/schedule/validation.h"

namespace {

using namespace zarn;

// The tile count is passed to both row-block choosers and to every config.
constexpr std::uint16_t kTiles = 1472;

// `name` becomes the last part of each registered benchmark name, for example
// `gemm/plan/f32_1024`.
struct Case {
  std::string name;
  BlockedGemmConfig config;
};

Case square_f32(std::uint16_t d) {
  // Rows, inner dimension and columns are all `d`, with inner blocks of 32. If the chooser returns
  // no row block, 64 is used.
  const std::uint16_t row_block =
      choose_gemm_row_block(
          {.rows = d, .inner_block_dimension = 32, .columns = d, .block_dimension = 64, .tile_count = kTiles})
          .value_or(64);
  // The name carries only the side length, so `square_f32(2048)` registers as `f32_2048`.
  return {fmt::format("f32_{}", d), BlockedGemmConfig{.rows = d,
                                                      .inner_dimension = d,
                                                      .columns = d,
                                                      .block_dimension = 64,
                                                      .inner_block_dimension = 32,
                                                      .row_block_dimension = row_block,
                                                      .tile_count = kTiles,
                                                      .data_base = 0xa0000,
                                                      .data_limit = 0xe8000}};
}

Case feed_forward_f16() {
  // The shape-aware chooser also sees the inner dimension and the F16 data type. As in the square
  // case, it falls back to 64 when it finds no row block.
  const std::uint16_t row_block = choose_gemm_row_block_for_shape({.rows = 1536,
                                                                   .inner_dimension = 1024,
                                                                   .inner_block_dimension = 64,
                                                                   .columns = 4096,
                                                                   .block_dimension = 64,
                                                                   .tile_count = kTiles,
                                                                   .data_type = GemmDataType::f16()})
                                      .value_or(64);
  return {"f16_ffn_1536x1024x4096", BlockedGemmConfig{.rows = 1536,
                                                      .inner_dimension = 1024,
                                                      .columns = 4096,
                                                      .block_dimension = 64,
                                                      .inner_block_dimension = 64,
                                                      .row_block_dimension = row_block,
                                                      .tile_count = kTiles,
                                                      .data_base = 0xa0000,
                                                      .data_limit = 0xe8000,
                                                      .data_type = GemmDataType::f16()}};
}

const std::vector<Case>& cases() {
  // The function-local static builds the four cases once, on the first call during registration,
  // and every later call reuses them.
  static const std::vector<Case> all = {square_f32(1024), square_f32(2048), square_f32(4096), feed_forward_f16()};
  return all;
}

const exchange::Topology& pelm() {
  // One topology is built on first use and shared by every benchmark in this file, so its
  // construction stays out of the timed loops.
  static const exchange::Topology topology = exchange::Topology::pelm();
  return topology;
}

// A benchmark that needs a plan cannot run without one, so a planning failure prints its message
// and aborts the whole process.
BlockedGemmPlan plan_or_die(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  if (!plan) {
    fmt::print(stderr, "planning failed: {}\n", plan.error().message());
    std::abort();
  }
  return std::move(*plan);
}

/// Reports the time per output block and the plan's size beside the time per run.
void describe(benchmark::State& state, const BlockedGemmPlan& plan) {
  // With `kIsIterationInvariantRate | kInvert`, the counter is elapsed time divided by (blocks ×
  // iterations). For example, 2 ms per run over 1000 output blocks reports 2 µs per block.
  const auto blocks = static_cast<double>(plan.output.size());
  state.counters["output_blocks"] = blocks;
  state.counters["phases"] = static_cast<double>(plan.schedule.phases.size());
  state.counters["per_block"] =
      benchmark::Counter(blocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Plan(benchmark::State& state, const BlockedGemmConfig& config) {
  // The loop times planning alone. `plan_or_die` then plans once more after the loop, only to
  // supply the counters, and aborts if planning fails.
  for (auto _ : state) benchmark::DoNotOptimize(plan_blocked_gemm(config));
  describe(state, plan_or_die(config));
}

void BM_Validate(benchmark::State& state, const BlockedGemmConfig& config) {
  // The plan is built before the loop, so only validation is timed; the same applies to the
  // lowering and constraint benchmarks below.
  const BlockedGemmPlan plan = plan_or_die(config);
  for (auto _ : state) benchmark::DoNotOptimize(validate_allocations(plan.schedule));
  describe(state, plan);
}

void BM_LowerExchanges(benchmark::State& state, const BlockedGemmConfig& config) {
  const BlockedGemmPlan plan = plan_or_die(config);
  for (auto _ : state) benchmark::DoNotOptimize(lower_exchanges(plan.schedule, pelm()));
  describe(state, plan);
}

void BM_LowerTilePrograms(benchmark::State& state, const BlockedGemmConfig& config) {
  const BlockedGemmPlan plan = plan_or_die(config);
  // The argument comes from registration: 1 forces a single thread, and 0 is passed through to
  // `lower_tile_programs`.
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(lower_tile_programs(plan.schedule, pelm(), threads));
  describe(state, plan);
}

void BM_ResolveMemoryConstraints(benchmark::State& state, const BlockedGemmConfig& config) {
  const BlockedGemmPlan plan = plan_or_die(config);
  // Constraint resolution works on lowered tile programs. The full pipeline with default options
  // therefore runs once, untimed, and its programs are reused by every iteration.
  const auto lowered = lower_and_verify(plan.schedule, pelm(), {});
  if (!lowered) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(resolve_memory_constraints(plan.schedule, lowered->programs));
  describe(state, plan);
}

/// The whole pipeline as `zarnc gemm` runs it, with each stage's share of the
/// last run as a counter: the stage benchmarks above time them in isolation.
void BM_Pipeline(benchmark::State& state, const BlockedGemmConfig& config) {
  const BlockedGemmPlan plan = plan_or_die(config);
  const PipelineOptions options{.memory_constraints = MemoryConstraintResolution::Resolve};
  PipelineStageTimes times;
  // Each iteration overwrites `times`, so the stage counters show the last run's times, not an
  // average over iterations.
  for (auto _ : state) {
    auto report = lower_and_verify(plan.schedule, pelm(), options);
    if (!report) {
      state.SkipWithError(report.error().message().c_str());
      return;
    }
    times = report->times;
    benchmark::DoNotOptimize(report);
  }
  describe(state, plan);
  state.counters["validation_ms"] = times.validation_ms;
  state.counters["index_ms"] = times.allocation_index_ms;
  state.counters["exchange_ms"] = times.exchange_lowering_ms;
  state.counters["tiles_ms"] = times.tile_lowering_ms;
  state.counters["verify_ms"] = times.verification_ms;
  state.counters["constraints_ms"] = times.constraint_resolution_ms;
}

// The namespace-scope initializer registers every benchmark during static initialization, before
// the benchmark library lists or runs them; the bool exists only to hold the lambda's result.
[[maybe_unused]] const bool registered = [] {
  for (const Case& c : cases()) {
    // Each case gets one benchmark per stage plus the whole pipeline, named `gemm/<stage>/<case>`.
    benchmark::RegisterBenchmark(fmt::format("gemm/plan/{}", c.name).c_str(), BM_Plan, c.config)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("gemm/validate/{}", c.name).c_str(), BM_Validate, c.config)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("gemm/lower_exchanges/{}", c.name).c_str(), BM_LowerExchanges, c.config)
        ->Unit(benchmark::kMillisecond);
    // One thread against the default team: the parallel tile step's share.
    benchmark::RegisterBenchmark(fmt::format("gemm/lower_tile_programs/{}", c.name).c_str(), BM_LowerTilePrograms,
                                 c.config)
        ->Arg(1)
        ->Arg(0)
        ->ArgName("threads")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // This benchmark runs the full pipeline once during setup, before its timed loop starts.
    benchmark::RegisterBenchmark(fmt::format("gemm/resolve_memory_constraints/{}", c.name).c_str(),
                                 BM_ResolveMemoryConstraints, c.config)
        ->Unit(benchmark::kMillisecond);
    // Real time is used here and for the tile stage, because those stages can run on several
    // threads and CPU time would not reflect their wall time.
    benchmark::RegisterBenchmark(fmt::format("gemm/pipeline/{}", c.name).c_str(), BM_Pipeline, c.config)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
