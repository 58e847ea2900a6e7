// Cost of a whole encoder stack on the 1472-tile card: planning (the first
// layer recorded, every layer replayed), then validation, lowering on 1 and 2
// threads and the exchange verifier, each stage's time a counter. BERT-base
// (12 layers, F16) and BERT-large (24 layers, FP8 weights) run beside a single
// layer of the same shape, so the per-layer cost of the whole stack compares
// with one layer's: a stack that grows faster than its layers shows at once.
// Peak resident set size of the process so far is a counter too (the figure is
// the process's, so run one benchmark at a time with --benchmark_filter for
// each model's own).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "zarn/exchange/topology.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/model/encoder_stack.h"

namespace {

using namespace zarn;
using model::EncoderElementType;
using model::EncoderStack;
using model::EncoderStackConfig;

/// Arguments: model (0 bert-base, 1 bert-large), layers, FP8 weights (0 or 1).
EncoderStackConfig config_of(const benchmark::State& state) {
  auto config = model::encoder_stack_preset(state.range(0) == 0 ? "bert-base" : "bert-large");
  if (!config) std::abort();  // both names are presets
  config->layers = static_cast<std::size_t>(state.range(1));
  config->element_type = state.range(2) != 0 ? EncoderElementType::F16F8Weights : EncoderElementType::F16;
  return *config;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // reported in KiB on Linux
}

std::optional<EncoderStack> plan(const EncoderStackConfig& config, benchmark::State& state) {
  auto stack = model::plan_encoder_stack(config);
  if (!stack) {
    state.SkipWithError(stack.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*stack);
}

void BM_EncoderStackPlan(benchmark::State& state) {
  const EncoderStackConfig config = config_of(state);
  model::EncoderStackTimes times;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stack = plan(config, state);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!stack) return;
    times = stack->times;
    benchmark::DoNotOptimize(stack->schedule.phases.data());
  }
  double replay_ms = 0;
  for (const double ms : times.layer_ms) replay_ms += ms;
  state.counters["probe_ms"] = times.probe_ms;
  state.counters["optimise_ms"] = times.optimise_ms;
  state.counters["replay_ms"] = replay_ms;
  state.counters["finish_ms"] = times.finish_ms;
  // The whole plan's time over its layers: equal for 1 and N layers when
  // planning grows linearly.
  state.counters["per_layer_ms"] =
      1e3 * seconds / static_cast<double>(state.iterations()) / static_cast<double>(config.layers);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

/// The pipeline on a stack planned once, outside the timed loop. Extra
/// argument: threads.
void BM_EncoderStackLower(benchmark::State& state) {
  const EncoderStackConfig config = config_of(state);
  const int threads = static_cast<int>(state.range(3));
  const auto stack = plan(config, state);
  if (!stack) return;
  const exchange::Topology topology = exchange::Topology::pelm();
  PipelineStageTimes times;
  std::size_t phases = 0;
  for (auto _ : state) {
    auto report = lower_and_verify(stack->schedule, topology, {.threads = threads});
    if (!report || !report->ok()) {
      state.SkipWithError(report ? "verification failed" : report.error().message().c_str());
      return;
    }
    times = report->times;
    phases = report->exchanges.size();
  }
  state.counters["validate_ms"] = times.validation_ms;
  state.counters["lower_ms"] = times.allocation_index_ms + times.exchange_lowering_ms + times.tile_lowering_ms;
  state.counters["verify_ms"] = times.verification_ms;
  state.counters["exchange_phases"] = static_cast<double>(phases);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// One layer beside the whole stack of each model.
void stacks(benchmark::internal::Benchmark* b) {
  b->ArgNames({"large", "layers", "f8w"});
  b->Args({0, 1, 0})->Args({0, 12, 0})->Args({1, 1, 1})->Args({1, 24, 1});
}

void stacks_on_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"large", "layers", "f8w", "threads"});
  for (const int threads : {1, 2}) {
    b->Args({0, 1, 0, threads})->Args({0, 12, 0, threads})->Args({1, 1, 1, threads})->Args({1, 24, 1, threads});
  }
}

BENCHMARK(BM_EncoderStackPlan)->Apply(stacks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncoderStackLower)->Apply(stacks_on_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
