// Lowering cost: the encoder at its default size and scaled up, a synthetic
// 1472-tile schedule of many exchange phases, threads, the phase cache, and a
// long chain of one-tile operations on the whole card (mostly idle steps).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/lowering/tile_program.h"

namespace {

using zarn::Allocation;
using zarn::AllocationKind;
using zarn::Transfer;

const zarn::exchange::Topology& pelm() {
  static const zarn::exchange::Topology topology = zarn::exchange::Topology::pelm();
  return topology;
}

zarn::Schedule encoder_schedule(bool scaled) {
  zarn::EncoderConfig config;
  zarn::CompilerOptions options;
  if (scaled) {
    config = {512, 1024, 16, 4096};
    options.tile_count = 1472;
  }
  return *zarn::compile(*zarn::encoder_graph(config), options);
}

// Exchange phases on 1472 tiles, each followed by a compute phase: fan-outs
// from one tile to 15, rings over 64 tiles, and all-to-all inside groups of
// 8, cycling through the three shapes. With `distinct` the shapes move over
// the card so that no two phases match; without it every shape stays on the
// same tiles, so each phase repeats the one three before it in tiles, sizes
// and addresses (only the tensor numbers differ), which the cache shares.
zarn::Schedule synthetic_schedule(std::size_t exchange_phases, bool distinct) {
  zarn::Schedule s;
  s.tile_count = 1472;
  std::vector<Allocation> allocations;
  std::size_t tensor = 0;
  for (std::size_t e = 0; e < exchange_phases; ++e) {
    const std::size_t p = s.phases.size();
    const std::size_t shape = e % 3;
    const std::size_t variant = distinct ? e : shape;  // selects the tile block
    const auto base = static_cast<std::uint16_t>((variant * 64) % 1408);
    std::vector<Transfer> transfers;
    std::map<std::uint16_t, std::uint32_t> landing;  // next free receive address per tile
    auto add = [&](std::uint16_t from, std::uint16_t to, std::size_t t, std::uint32_t bytes) {
      auto [it, inserted] = landing.try_emplace(to, 0x50000U);
      transfers.push_back(Transfer{from, to, zarn::TensorId(t), bytes, std::nullopt});
      allocations.push_back(
          Allocation{zarn::TensorId(t), to, it->second, bytes, p, p + 1, AllocationKind::exchange_staging(p)});
      it->second += bytes;
    };
    if (shape == 0) {
      for (std::uint16_t g = 0; g < 4; ++g) {
        const auto source = static_cast<std::uint16_t>(base + g * 16);
        allocations.push_back(
            Allocation{zarn::TensorId(tensor), source, 0x60000, 1024, 0, zarn::kLiveForever, AllocationKind::home()});
        for (std::uint16_t d = 1; d < 16; ++d) add(source, static_cast<std::uint16_t>(source + d), tensor, 1024);
        ++tensor;
      }
    } else if (shape == 1) {
      for (std::uint16_t i = 0; i < 64; ++i) {
        const auto source = static_cast<std::uint16_t>(base + i);
        allocations.push_back(
            Allocation{zarn::TensorId(tensor), source, 0x60000, 256, 0, zarn::kLiveForever, AllocationKind::home()});
        add(source, static_cast<std::uint16_t>(base + (i + 1) % 64), tensor, 256);
        ++tensor;
      }
    } else {
      for (std::uint16_t g = 0; g < 8; ++g) {
        for (std::uint16_t i = 0; i < 8; ++i) {
          const auto source = static_cast<std::uint16_t>(base + g * 8 + i);
          allocations.push_back(
              Allocation{zarn::TensorId(tensor), source, 0x60000, 512, 0, zarn::kLiveForever, AllocationKind::home()});
          for (std::uint16_t j = 0; j < 8; ++j) {
            if (j != i) add(source, static_cast<std::uint16_t>(base + g * 8 + j), tensor, 512);
          }
          ++tensor;
        }
      }
    }
    s.phases.emplace_back(zarn::ExchangePhase{std::move(transfers)});
    s.phases.emplace_back(zarn::ComputePhase{zarn::OpId(p + 1), {}});
  }
  s.allocations = zarn::AllocationStore(std::move(allocations));
  return s;
}

std::size_t transfer_count(const zarn::Schedule& s) {
  std::size_t n = 0;
  for (const auto& p : s.phases) {
    if (const auto* x = std::get_if<zarn::ExchangePhase>(&p)) n += x->transfers.size();
  }
  return n;
}

void BM_LowerEncoder(benchmark::State& state) {
  const zarn::Schedule schedule = encoder_schedule(state.range(0) != 0);
  const int threads = static_cast<int>(state.range(1));
  std::size_t steps = 0;
  for (auto _ : state) {
    auto programs = zarn::lower_tile_programs(schedule, pelm(), threads);
    if (!programs) {
      state.SkipWithError(programs.error().message().c_str());
      return;
    }
    steps = 0;
    for (const auto& p : *programs) steps += p.step_count();
    benchmark::DoNotOptimize(programs);
  }
  state.counters["transfers"] = static_cast<double>(transfer_count(schedule));
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["per_step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LowerEncoder)
    ->ArgNames({"scaled", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LowerSynthetic(benchmark::State& state) {
  const zarn::Schedule schedule = synthetic_schedule(static_cast<std::size_t>(state.range(0)), true);
  const int threads = static_cast<int>(state.range(1));
  const std::size_t transfers = transfer_count(schedule);
  for (auto _ : state) {
    auto programs = zarn::lower_tile_programs(schedule, pelm(), threads);
    if (!programs) {
      state.SkipWithError(programs.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs);
  }
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(transfers), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LowerSynthetic)
    ->ArgNames({"phases", "threads"})
    ->ArgsProduct({{30}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The exchange lowering alone over phases that repeat: with the cache
// (groups not retained) identical phases are encoded once.
void BM_PhaseCache(benchmark::State& state) {
  const zarn::Schedule schedule = synthetic_schedule(30, false);
  const zarn::AllocationIndex index(schedule.allocations.values());
  const bool cached = state.range(0) != 0;
  for (auto _ : state) {
    auto lowered = zarn::lower_exchanges_with_index(
        schedule, pelm(), index, cached ? zarn::ExchangeGroups::Discard : zarn::ExchangeGroups::Retain);
    if (!lowered) {
      state.SkipWithError(lowered.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_PhaseCache)->ArgName("cached")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A chain of small operations, each on one tile of 1472: the programs hold one
// step per operation, while the complete sequences have tiles x operations
// steps, nearly all idle and implied.
void BM_LowerChain(benchmark::State& state) {
  const auto operations = static_cast<std::size_t>(state.range(0));
  zarn::Graph graph;
  zarn::TensorId current = graph.input("x", {4, 4});
  for (std::size_t i = 0; i < operations; ++i) current = *graph.gelu("g" + std::to_string(i), current);
  (void)graph.mark_output(current);
  zarn::CompilerOptions options;
  options.tile_count = 1472;
  const zarn::Schedule schedule = *zarn::compile(graph, options);
  std::size_t stored = 0;
  std::size_t steps = 0;
  for (auto _ : state) {
    auto programs = zarn::lower_tile_programs(schedule, pelm(), 1);
    if (!programs) {
      state.SkipWithError(programs.error().message().c_str());
      return;
    }
    stored = 0;
    steps = 0;
    for (const auto& p : *programs) {
      stored += p.stored_step_count();
      steps += p.step_count();
    }
    benchmark::DoNotOptimize(programs);
  }
  state.counters["stored_steps"] = static_cast<double>(stored);
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_LowerChain)->ArgName("operations")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
