// Whole-graph compile cost as the graph grows: a chain mixing matmul, add,
// layer norm and gelu over a few widths, on 64 and on 1472 tiles.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>

#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"
#include "zarn/lowering/pipeline.h"

namespace {

// A chain of `operations` operations: layer_norm -> matmul (width changes) ->
// gelu -> add with the last tensor of the same width, repeated. The three
// weights are shared, so every weight lives for the whole chain.
zarn::Graph chain_graph(std::size_t operations) {
  constexpr std::size_t kRows = 32;
  const std::size_t widths[] = {64, 128, 256};
  zarn::Graph g;
  std::size_t width = widths[0];
  zarn::TensorId current = g.input("x", {kRows, width});
  std::map<std::size_t, zarn::TensorId> last_of_width{{width, current}};
  std::map<std::pair<std::size_t, std::size_t>, zarn::TensorId> weights;
  std::size_t made = 0;
  std::size_t step = 0;
  while (made < operations) {
    const std::string name = fmt::format("t{}", made);
    switch (step % 4) {
      case 0:
        current = *g.layer_norm(name, current, 1e-5F);
        break;
      case 1: {
        const std::size_t next = widths[(step / 4 + 1) % 3];
        // One weight per width change, shared by every matmul that makes it.
        auto key = std::make_pair(width, next);
        auto found = weights.find(key);
        if (found == weights.end()) {
          found = weights.emplace(key, g.weight(fmt::format("w{}", weights.size()), {width, next})).first;
        }
        const zarn::TensorId w = found->second;
        current = *g.matmul(name, current, w);
        width = next;
        break;
      }
      case 2:
        current = *g.gelu(name, current);
        break;
      default: {
        const auto it = last_of_width.find(width);
        current = *g.add(name, current, it == last_of_width.end() ? current : it->second);
        last_of_width[width] = current;
        break;
      }
    }
    ++made;
    ++step;
  }
  (void)g.mark_output(current);
  return g;
}

void BM_CompileChain(benchmark::State& state) {
  const auto operations = static_cast<std::size_t>(state.range(0));
  const zarn::Graph graph = chain_graph(operations);
  zarn::CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(state.range(1));
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto schedule = zarn::compile(graph, options);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["ops"] = static_cast<double>(operations);
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["per_op"] = benchmark::Counter(
      static_cast<double>(operations), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_CompileChain)->ArgsProduct({{10, 100, 1000, 10000}, {64, 1472}})->Unit(benchmark::kMillisecond);

// A whole encoder stack on the full card, stage by stage: whole-graph compile
// (layouts, phases, memory planning), allocation validation, exchange and tile
// lowering, and the exchange verifier. Arguments: model (0 BERT-base, 1
// BERT-large), layers, threads for every parallel stage. Compare a layer count
// against 1 layer, and 2 threads against 1, in the same run.
void BM_EncoderStack(benchmark::State& state) {
  zarn::EncoderConfig config =
      state.range(0) == 0 ? zarn::EncoderConfig{128, 768, 12, 3072, 1} : zarn::EncoderConfig{128, 1024, 16, 4096, 1};
  config.layers = static_cast<std::size_t>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  auto graph = zarn::encoder_graph(config);
  if (!graph) {
    state.SkipWithError(graph.error().message().c_str());
    return;
  }
  zarn::CompilerOptions options;
  options.tile_count = 1472;
  options.threads = threads;
  const zarn::exchange::Topology topology = zarn::exchange::Topology::pelm();
  double compile_ms = 0;
  double total_ms = 0;
  zarn::PipelineStageTimes stages;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto schedule = zarn::compile(*graph, options);
    compile_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    auto report = zarn::lower_and_verify(*schedule, topology, {.threads = threads});
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!report || !report->ok()) {
      state.SkipWithError(report ? "verification failed" : report.error().message().c_str());
      return;
    }
    const zarn::PipelineStageTimes& t = report->times;
    stages.validation_ms += t.validation_ms;
    stages.allocation_index_ms += t.allocation_index_ms;
    stages.exchange_lowering_ms += t.exchange_lowering_ms;
    stages.tile_lowering_ms += t.tile_lowering_ms;
    stages.verification_ms += t.verification_ms;
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(report);
  }
  const auto per_iteration = [&](double ms) { return benchmark::Counter(ms, benchmark::Counter::kAvgIterations); };
  state.counters["compile_ms"] = per_iteration(compile_ms);
  state.counters["validate_ms"] = per_iteration(stages.validation_ms);
  state.counters["lower_ms"] =
      per_iteration(stages.allocation_index_ms + stages.exchange_lowering_ms + stages.tile_lowering_ms);
  state.counters["verify_ms"] = per_iteration(stages.verification_ms);
  // Compiled, validated, lowered and verified: the end-to-end time whose
  // 2-thread speed-up the thread arguments compare.
  state.counters["total_ms"] = per_iteration(total_ms);
  state.counters["allocations"] = static_cast<double>(allocations);
}

BENCHMARK(BM_EncoderStack)
    ->ArgNames({"large", "layers", "threads"})
    ->ArgsProduct({{0}, {1, 12, 24}, {1, 2}})
    ->ArgsProduct({{1}, {1, 12}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
