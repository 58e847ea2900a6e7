// Cost of a blocked MLP on the 1472-tile card, per layer: planning alone and
// the whole pipeline (allocation validation, lowering, verification) after
// it. Stacks of 8 and 24 layers of width 1024 in the same run show whether
// the cost per layer stays flat as the stack grows: every stage should be
// linear in the layers, since each layer adds the same phases and blocks.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "zarn/exchange/topology.h"
#include "zarn/gemm/row_block.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/mlp/blocked_mlp.h"

namespace {

using namespace zarn;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint16_t kBatch = 256;
constexpr std::uint16_t kWidth = 1024;
constexpr std::uint16_t kBlock = 64;

mlp::BlockedMlpConfig config(std::uint16_t layers) {
  const GemmDataType type = GemmDataType::f16();
  const std::uint16_t row_block = choose_gemm_row_block_for_shape({.rows = kBatch,
                                                                   .inner_dimension = kWidth,
                                                                   .inner_block_dimension = kBlock,
                                                                   .columns = kWidth,
                                                                   .block_dimension = kBlock,
                                                                   .tile_count = kTiles,
                                                                   .data_type = type})
                                      .value_or(16);
  return mlp::BlockedMlpConfig{.batch = kBatch,
                               .width = kWidth,
                               .layers = layers,
                               .block_dimension = kBlock,
                               .inner_block_dimension = kBlock,
                               .row_block_dimension = row_block,
                               .tile_count = kTiles,
                               .data_base = 0xa0000,
                               .data_limit = 0xe8000,
                               .data_type = type};
}

mlp::BlockedMlpPlan plan_or_die(const mlp::BlockedMlpConfig& c) {
  auto plan = mlp::plan_blocked_mlp(c);
  if (!plan) {
    fmt::print(stderr, "planning failed: {}\n", plan.error().message());
    std::abort();
  }
  return std::move(*plan);
}

/// The time per layer beside the time per run, and the plan's size.
void describe(benchmark::State& state, const mlp::BlockedMlpPlan& plan, std::uint16_t layers) {
  state.counters["layers"] = layers;
  state.counters["phases"] = static_cast<double>(plan.schedule.phases.size());
  state.counters["per_layer"] =
      benchmark::Counter(layers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Plan(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const mlp::BlockedMlpConfig c = config(layers);
  for (auto _ : state) benchmark::DoNotOptimize(mlp::plan_blocked_mlp(c));
  describe(state, plan_or_die(c), layers);
}

void BM_Pipeline(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const mlp::BlockedMlpPlan plan = plan_or_die(config(layers));
  const exchange::Topology topology = exchange::Topology::pelm();
  for (auto _ : state) {
    auto report = lower_and_verify(plan.schedule, topology, {});
    if (!report || !report->ok()) {
      state.SkipWithError(report ? "verification failed" : report.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(report);
  }
  describe(state, plan, layers);
}

BENCHMARK(BM_Plan)->Name("mlp/plan/f16_256x1024")->Arg(8)->Arg(24)->ArgName("layers")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipeline)
    ->Name("mlp/pipeline/f16_256x1024")
    ->Arg(8)
    ->Arg(24)
    ->ArgName("layers")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
