// Costs of the tile-memory structures, each beside its reference in the same
// run: indexed occupancy queries (flat, as lists, and into a reused buffer)
// against full scans, allocation validation growth and thread scaling, and
// the lowering index's build and live-home lookups against scans.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "zarn/lowering/allocation_index.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/memory/allocation_validation.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/schedule/schedule.h"
#include "zarn/schedule/validation.h"

namespace {

using namespace zarn;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kWindowBase = 0x50000;
constexpr std::uint32_t kWindowLimit = 0xE8000;

/// A sound memory plan of `n` allocations spread round-robin over 1472 tiles.
/// Every tenth allocation of a tile is resident (packed upward from 0xA0000);
/// the others cycle through 8 transient slots of 512 bytes, each slot reused
/// every four phases (one generation), so the plan validates and a store of n
/// allocations spans about n / 2900 phases. On every eighth tile the last
/// transient stays live past the end. Four consecutive allocations
/// (on four tiles) belong to one tensor; one transient in seven is staging.
struct Workload {
  Schedule schedule;
  std::size_t phases = 0;
};

Workload make_workload(std::size_t n) {
  Workload w;
  std::vector<Allocation> values;
  values.reserve(n);
  std::size_t last_generation = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Allocation a;
    a.tensor = TensorId(i / 4);
    a.tile = static_cast<std::uint16_t>(i % kTiles);
    const std::size_t k = i / kTiles;
    if (k % 10 == 0) {
      a.address = static_cast<std::uint32_t>(0xA0000 + (k / 10) * 64);
      a.size = 64;
      a.live_from = 0;
      a.live_until = kLiveForever;
    } else {
      const std::size_t slot = k % 8;
      const std::size_t generation = k / 8;
      last_generation = std::max(last_generation, generation);
      a.address = static_cast<std::uint32_t>(0x60000 + slot * 512);
      a.size = 512;
      a.live_from = 4 * generation + slot % 2;
      a.live_until = a.live_from + 1 + slot % 3;
      if (k % 7 == 3) a.kind = AllocationKind::exchange_staging(a.live_from);
    }
    values.push_back(a);
  }
  w.phases = 4 * (last_generation + 1);
  // On one tile in eight (184 tiles, like a row-sharded activation) the last
  // transient is an output still in flight: it stays live a few phases past
  // the end, as the tensors a planner has just appended do.
  std::vector<bool> extended(kTiles, false);
  for (std::size_t i = values.size(); i-- > 0;) {
    Allocation& a = values[i];
    if (a.tile % 8 != 0 || extended[a.tile] || a.is_resident()) continue;
    a.live_until = w.phases + 4;
    extended[a.tile] = true;
  }
  w.schedule.allocations = AllocationStore(std::move(values));
  w.schedule.tile_count = kTiles;
  return w;
}

/// One workload per size, built once and indexed once.
const Workload& workload(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Workload>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Workload>(make_workload(n));
    (void)slot->schedule.allocations.next_tensor_id();  // build the store index outside the timings
  }
  return *slot;
}

struct Span {
  std::size_t from;
  std::size_t until;
};

/// The resident-placement question asked at the end of the schedule, where
/// only the residents and the in-flight outputs are still live.
Span resident_span(const Workload& w) { return {w.phases, kLiveForever}; }
/// Everything the schedule ever held, as bias placement asks (phase 0 onward).
Span whole_span(const Workload&) { return {0, kLiveForever}; }
/// A two-phase span at the end of the schedule, where appending operations ask.
Span end_span(const Workload& w) { return {w.phases - 4, w.phases - 2}; }
/// A two-phase span in the middle, where half the transients still lie above the start.
Span middle_span(const Workload& w) { return {w.phases / 2, w.phases / 2 + 2}; }

template <Span (*Choose)(const Workload&)>
void BM_OccupancyIndexed(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const Span span = Choose(w);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        w.schedule.allocations.occupied_intervals_by_tile(kTiles, span.from, span.until, kWindowBase, kWindowLimit));
  }
}

/// The flat answer turned into one list per tile, as callers that go on to
/// allocate into the lists (bias placement) use it.
template <Span (*Choose)(const Workload&)>
void BM_OccupancyIndexedLists(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const Span span = Choose(w);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        w.schedule.allocations.occupied_intervals_by_tile(kTiles, span.from, span.until, kWindowBase, kWindowLimit)
            .to_lists());
  }
}

/// The same query into a buffer kept across calls, as a planner asking
/// repeatedly would use it: list allocations drop out of the cost.
template <Span (*Choose)(const Workload&)>
void BM_OccupancyIndexedReused(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const Span span = Choose(w);
  std::vector<OccupiedIntervals> buffer;
  for (auto _ : state) {
    w.schedule.allocations.occupied_intervals_by_tile_into(buffer, kTiles, span.from, span.until, kWindowBase,
                                                           kWindowLimit);
    benchmark::DoNotOptimize(buffer.data());
  }
}

template <Span (*Choose)(const Workload&)>
void BM_OccupancyScan(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const Span span = Choose(w);
  for (auto _ : state) {
    benchmark::DoNotOptimize(occupied_intervals_by_tile(w.schedule.allocations.values(), kTiles, span.from, span.until,
                                                        kWindowBase, kWindowLimit));
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_OccupancyIndexed, resident_span)->Name("occupancy_resident/indexed")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyIndexedReused, resident_span)->Name("occupancy_resident/indexed_reused")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyIndexedLists, resident_span)->Name("occupancy_resident/indexed_lists")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyScan, resident_span)->Name("occupancy_resident/scan")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyIndexed, whole_span)->Name("occupancy_whole/indexed")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyIndexedLists, whole_span)->Name("occupancy_whole/indexed_lists")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyScan, whole_span)->Name("occupancy_whole/scan")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyIndexed, end_span)->Name("occupancy_span_end/indexed")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyIndexedReused, end_span)->Name("occupancy_span_end/indexed_reused")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyScan, end_span)->Name("occupancy_span_end/scan")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyIndexed, middle_span)->Name("occupancy_span_middle/indexed")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_OccupancyScan, middle_span)->Name("occupancy_span_middle/scan")->Apply(sizes);

void BM_ValidateAllocations(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ok = w.schedule.validate_allocations();
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ValidateAllocations)->Name("validate_allocations")->Apply(sizes);

/// The tile sweeps on a fixed number of threads (second argument).
void BM_ValidateAllocationsThreads(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto ok = validate_allocation_list(w.schedule.allocations.values(), kTiles, nullptr, threads);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ValidateAllocationsThreads)
    ->Name("validate_allocations/threads")
    ->ArgsProduct({{100'000, 1'000'000}, {1, 2}})
    ->Unit(benchmark::kMicrosecond);

void BM_AllocationIndexBuild(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    AllocationIndex index(w.schedule.allocations.values());
    benchmark::DoNotOptimize(index.entries.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AllocationIndexBuild)->Name("allocation_index/build")->Apply(sizes);

/// 1024 (tensor, tile, phase) questions about `Home` allocations, fixed per size.
struct Lookup {
  TensorId tensor;
  std::uint16_t tile;
  std::size_t phase;
};
std::vector<Lookup> lookups(const Workload& w) {
  std::mt19937_64 rng(0x6c6f6f6b7570ULL);
  const auto& values = w.schedule.allocations.values();
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  std::vector<Lookup> result;
  while (result.size() < 1024) {
    const Allocation& a = values[pick(rng)];
    if (a.kind.is_home()) result.push_back({a.tensor, a.tile, a.live_from});
  }
  return result;
}

void BM_LiveHomeIndexed(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const AllocationIndex index(w.schedule.allocations.values());
  const auto questions = lookups(w);
  std::size_t i = 0;
  for (auto _ : state) {
    const Lookup& q = questions[i++ % questions.size()];
    benchmark::DoNotOptimize(index.home_address_at(q.tensor, q.tile, q.phase));
  }
}
BENCHMARK(BM_LiveHomeIndexed)->Name("live_home/indexed")->Apply(sizes);

void BM_LiveHomeScan(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const auto& values = w.schedule.allocations.values();
  const auto questions = lookups(w);
  std::size_t i = 0;
  for (auto _ : state) {
    const Lookup& q = questions[i++ % questions.size()];
    std::uint32_t address = 0;
    for (const Allocation& a : values) {
      if (a.tensor == q.tensor && a.tile == q.tile && a.kind.has_home_address() && a.live_from <= q.phase &&
          q.phase < a.live_until) {
        address = a.address;
        break;
      }
    }
    benchmark::DoNotOptimize(address);
  }
}
BENCHMARK(BM_LiveHomeScan)->Name("live_home/scan")->Apply(sizes);

}  // namespace
