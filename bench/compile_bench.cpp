// Whole-graph compile cost as the graph grows: a chain mixing matmul, add,
// layer norm and gelu over a few widths, on 64 and on 1472 tiles.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>

#include "zarn/graph/compile.h"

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

}  // namespace
