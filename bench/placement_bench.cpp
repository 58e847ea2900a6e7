// Cost of placing appended GEMMs on the 1472-tile card: the tile-rotation
// choice against parents holding 10k, 100k and 1M allocations, the rotation
// search alone in its fast and direct forms, relocation of a GEMM with
// 4096 × 4096 FP16 weights into a loaded parent, recording one layer then
// replaying it for 24 instances against appending them without a session, and
// the two optimisers on such a recorded layer.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "zarn/gemm/blocked_gemm.h"
#include "zarn/gemm/row_block.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/placement/gemm_relocation.h"
#include "zarn/placement/gemm_rotation.h"
#include "zarn/placement/repeated_placement.h"
#include "zarn/placement/resident_placement.h"

namespace {

using namespace zarn;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kBase = 0xa0000;
constexpr std::uint32_t kLimit = 0xe8000;

BlockedGemmConfig f16_gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns) {
  const std::uint16_t row_block = choose_gemm_row_block_for_shape({.rows = rows,
                                                                   .inner_dimension = inner,
                                                                   .inner_block_dimension = 64,
                                                                   .columns = columns,
                                                                   .block_dimension = 64,
                                                                   .tile_count = kTiles,
                                                                   .data_type = GemmDataType::f16()})
                                      .value_or(64);
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = row_block,
                           .tile_count = kTiles,
                           .data_base = kBase,
                           .data_limit = kLimit,
                           .data_type = GemmDataType::f16()};
}

/// A 1472-tile parent with `count` 64-byte allocations packed upward from
/// 0xa0000 tile by tile, every fourth resident and the rest transient over 16
/// phases of which every other is an exchange with one transfer per tile.
Schedule loaded_parent(std::size_t count) {
  constexpr std::size_t kPhases = 16;
  Schedule parent;
  parent.tile_count = kTiles;
  for (std::size_t p = 0; p < kPhases; ++p) {
    if (p % 2 == 0) {
      ExchangePhase exchange;
      for (std::uint16_t t = 0; t < kTiles; ++t) {
        exchange.transfers.push_back(
            Transfer{t, static_cast<std::uint16_t>((t + 1 + p) % kTiles), TensorId(1), 64, 0x50000});
      }
      parent.phases.emplace_back(std::move(exchange));
    } else {
      parent.phases.emplace_back(ComputePhase{OpId(p), {}});
    }
  }
  std::mt19937_64 rng(1472);
  std::uniform_int_distribution<std::size_t> phase(0, kPhases - 1);
  std::vector<std::uint32_t> cursor(kTiles, kBase);
  parent.allocations.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto tile = static_cast<std::uint16_t>(i % kTiles);
    const std::uint32_t address = cursor[tile];
    cursor[tile] += 64;
    if (i % 4 == 0) {
      parent.allocations.push(Allocation{TensorId(i + 2), tile, address, 64, 0, kLiveForever, AllocationKind::home()});
    } else {
      const std::size_t from = phase(rng);
      parent.allocations.push(Allocation{TensorId(i + 2), tile, address, 64, from, from + 1, AllocationKind::home()});
    }
  }
  return parent;
}

const BlockedGemmPlan& weights_plan() {
  static const BlockedGemmPlan plan = *plan_blocked_gemm(f16_gemm(1024, 1024, 4096));
  return plan;
}

/// The whole choice: parent loads from its allocations, activity from its
/// phases, and the search over every rotation.
void BM_RotationChoice(benchmark::State& state) {
  const Schedule parent = loaded_parent(static_cast<std::size_t>(state.range(0)));
  const MemoryPolicy policy = MemoryPolicy::contiguous(kBase, kLimit);
  const std::vector<BlockPlacement>& child = weights_plan().right;
  for (auto _ : state) {
    benchmark::DoNotOptimize(placement::choose_resident_tile_rotation_in_arenas(parent, child, 2, policy));
  }
  state.counters["allocations"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RotationChoice)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

/// The rotation search alone with `state.range(0)` tiles holding child load.
placement::RotationLoads search_loads(std::size_t child_tiles) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> load(0, 200'000);
  placement::RotationLoads loads;
  for (std::size_t t = 0; t < kTiles; ++t) {
    loads.base.push_back(load(rng));
    loads.activity.push_back(load(rng) % 64);
  }
  loads.child.assign(kTiles, 0);
  for (std::size_t k = 0; k < child_tiles; ++k) loads.child[k * kTiles / child_tiles] = 8192;
  return loads;
}

void BM_RotationSearchFast(benchmark::State& state) {
  const placement::RotationLoads loads = search_loads(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(placement::choose_rotation(loads));
}
void BM_RotationSearchDirect(benchmark::State& state) {
  const placement::RotationLoads loads = search_loads(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(placement::choose_rotation_direct(loads));
}
BENCHMARK(BM_RotationSearchFast)->Arg(1)->Arg(16)->Arg(184)->Arg(kTiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RotationSearchDirect)->Arg(1)->Arg(16)->Arg(184)->Arg(kTiles)->Unit(benchmark::kMicrosecond);

/// Relocating a planned 384 × 4096 × 4096 FP16 GEMM into a parent holding
/// 100k allocations (the plan is copied each time, outside the timing).
void BM_Relocate4096(benchmark::State& state) {
  const BlockedGemmConfig config = f16_gemm(384, 4096, 4096);
  const BlockedGemmPlan plan = *plan_blocked_gemm(config);
  const Schedule parent = loaded_parent(100'000);
  const MemoryPolicy policy = MemoryPolicy::contiguous(kBase, kLimit);
  for (auto _ : state) {
    state.PauseTiming();
    BlockedGemmPlan copy = plan;
    state.ResumeTiming();
    auto done = placement::relocate_appended_blocked_gemm(parent, copy, config, policy);
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["blocks"] = static_cast<double>(plan.left.size() + plan.right.size() + plan.output.size());
}
BENCHMARK(BM_Relocate4096)->Unit(benchmark::kMillisecond);

/// 24 instances of a 1024 × 1024 × 4096 FP16 GEMM appended to one schedule:
/// recorded once and replayed (argument 1), or each choosing afresh (0). Each
/// instance's outputs end with it.
void BM_AppendInstances(benchmark::State& state) {
  constexpr std::size_t kInstances = 24;
  const BlockedGemmConfig config = f16_gemm(1024, 1024, 4096);
  const MemoryPolicy policy = MemoryPolicy::contiguous(kBase, kLimit);
  const bool repeat = state.range(0) != 0;
  for (auto _ : state) {
    Schedule schedule;
    schedule.tile_count = kTiles;
    ResidentPlacementTemplate layer;
    for (std::size_t instance = 0; instance < kInstances; ++instance) {
      Result<MemoryPolicy> session = policy;
      if (repeat) {
        session = instance == 0 ? placement::record_resident_placement(policy, layer, schedule, kInstances)
                                : policy.replay_resident_placement_instance(layer, instance, kInstances);
      }
      auto appended = placement::append_blocked_gemm_with_memory_policy(schedule, config, *session);
      if (!appended) {
        state.SkipWithError(appended.error().message().c_str());
        break;
      }
      std::vector<TensorId> outputs;
      for (const BlockPlacement& b : appended->output) outputs.push_back(b.tensor);
      const auto positions = schedule.allocations.home_indices_for_tensors_since(outputs, 0);
      if (!schedule.allocations.set_live_until(positions, schedule.phases.size())) {
        state.SkipWithError("ending outputs failed");
        break;
      }
    }
    benchmark::DoNotOptimize(schedule);
  }
}
BENCHMARK(BM_AppendInstances)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

/// A probe: one layer of two FP16 GEMMs (1024 × 1024 × 1024 and × 4096)
/// recorded for 24 repetitions on an empty 1472-tile schedule.
struct RecordedLayer {
  Schedule probe;
  ResidentPlacementTemplate layer;
  MemoryPolicy policy = MemoryPolicy::contiguous(kBase, kLimit);
  static constexpr std::size_t kRepetitions = 24;

  RecordedLayer() {
    probe.tile_count = kTiles;
    const MemoryPolicy recording = *placement::record_resident_placement(policy, layer, probe, kRepetitions);
    for (const BlockedGemmConfig& config : {f16_gemm(1024, 1024, 1024), f16_gemm(1024, 1024, 4096)}) {
      (void)placement::append_blocked_gemm_with_memory_policy(probe, config, recording);
    }
  }
};

/// The optimisers on the recorded layer; the counters give the smallest
/// per-tile slack before and after, and the peak per-tile resident bytes saved.
void BM_OptimizeRepeatedPlacement(benchmark::State& state) {
  const RecordedLayer recorded;
  const bool global = state.range(0) != 0;
  const std::vector<std::uint64_t> zeros(kTiles, 0);
  const auto before = placement::repeated_resident_slack_by_tile(recorded.policy, recorded.probe, 0,
                                                                 RecordedLayer::kRepetitions, zeros);
  if (!before) {
    state.SkipWithError(before.error().message().c_str());
    return;
  }
  std::int64_t after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const ResidentPlacementTemplate layer = recorded.layer.snapshot();
    state.ResumeTiming();
    const auto slack = global
                           ? placement::optimize_repeated_resident_global_rotation(
                                 recorded.policy, layer, recorded.probe, 0, RecordedLayer::kRepetitions, zeros, zeros)
                           : placement::optimize_repeated_resident_placement(recorded.policy, layer, recorded.probe, 0,
                                                                             RecordedLayer::kRepetitions, zeros);
    if (!slack) {
      state.SkipWithError(slack.error().message().c_str());
      return;
    }
    after = *slack->minimum();
  }
  state.counters["min_slack_before"] = static_cast<double>(*before->minimum());
  state.counters["min_slack_after"] = static_cast<double>(after);
  state.counters["peak_bytes_saved"] = static_cast<double>(after - *before->minimum());
}
BENCHMARK(BM_OptimizeRepeatedPlacement)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
