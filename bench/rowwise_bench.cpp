// Cost of the row-wise norms on the 1472-tile card: the stand-alone affine
// layer norm and the fused residual add and norm appended to resident shards,
// for a BERT-large activation (384 × 1024) and a long one (4096 × 1024). The
// lowering pipeline of the same schedule is the reference each planning cost
// is read against; the shard-height chooser is measured on the planned norm.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/rowwise/layer_norm.h"
#include "zarn/rowwise/row_shards.h"

namespace {

using namespace zarn;
using namespace zarn::rowwise;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kBase = 0xA0000;
constexpr std::uint32_t kLimit = 0xE8000;

// Ceiling division of rows over the tiles: 384 rows give 1 row per shard, and 4096 rows give (4096
// + 1471) / 1472 = 3, so 1366 shards are used and the last one holds a single row.
std::uint16_t rows_per_shard(std::uint16_t rows) { return static_cast<std::uint16_t>((rows + kTiles - 1) / kTiles); }

AffineLayerNormConfig plain_config(std::uint16_t rows, std::uint16_t columns) {
  // The epsilon is passed as the bit pattern of the float 1e-5, and the whole row block of the
  // card sits between kBase and kLimit.
  return {rows, columns, rows_per_shard(rows), kTiles, kBase, kLimit, std::bit_cast<std::uint32_t>(1e-5F)};
}

/// Residual and addend shards resident side by side on tiles 0, 1, ...
struct FusedInput {
  Schedule schedule;
  std::vector<RowShardPlacement> residual;
  std::vector<RowShardPlacement> right;
  std::uint32_t base = 0;
};

// Lays out each tile's residual shard at kBase and its addend right after it, and records both as
// allocations live from phase 0 onward, so the fused norm finds them resident.
FusedInput fused_input(std::uint16_t rows, std::uint16_t columns) {
  FusedInput in;
  in.schedule.tile_count = kTiles;
  const std::uint16_t block = rows_per_shard(rows);
  // Two bytes per f16 element, sized on the full block height: the addend's offset stays the same
  // even on a shorter last shard, so the two shards never overlap.
  const std::uint32_t bytes = std::uint32_t{block} * columns * 2;
  for (std::uint16_t start = 0, tile = 0; start < rows; start = static_cast<std::uint16_t>(start + block), ++tile) {
    const auto shard_rows = static_cast<std::uint16_t>(std::min<int>(block, rows - start));
    const std::uint32_t shard_bytes = std::uint32_t{shard_rows} * columns * 2;
    // Even and odd ids keep each tile's two tensors distinct from every other tile's.
    const TensorId residual(2 * std::size_t{tile});
    const TensorId right(2 * std::size_t{tile} + 1);
    in.residual.push_back({tile, start, shard_rows, columns, residual, kBase});
    in.right.push_back({tile, start, shard_rows, columns, right, kBase + bytes});
    in.schedule.allocations.push({residual, tile, kBase, shard_bytes, 0, kLiveForever, {}});
    in.schedule.allocations.push({right, tile, kBase + bytes, shard_bytes, 0, kLiveForever, {}});
  }
  // The first address above both shards, from which the norm may place its own buffers.
  in.base = kBase + 2 * bytes;
  return in;
}

void BM_LayerNormPlan(benchmark::State& state) {
  const auto config =
      plain_config(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
  // Plans inside the loop, so each iteration times the whole planning cost of the norm.
  for (auto _ : state) {
    auto plan = plan_affine_layer_norm_f16(config);
    if (!plan) state.SkipWithError(plan.error().message().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_LayerNormPlan)->Args({384, 1024})->Args({4096, 1024})->Unit(benchmark::kMillisecond);

void BM_LayerNormPipeline(benchmark::State& state) {
  // Plans once before the loop, so only lowering and verification are timed.
  const auto plan = plan_affine_layer_norm_f16(
      plain_config(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1))));
  if (!plan) {
    state.SkipWithError(plan.error().message().c_str());
    return;
  }
  const exchange::Topology topology = exchange::Topology::pelm();
  for (auto _ : state) {
    auto report = lower_and_verify(plan->schedule, topology, {});
    if (!report || !report->ok()) state.SkipWithError("pipeline failed");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_LayerNormPipeline)->Args({384, 1024})->Args({4096, 1024})->Unit(benchmark::kMillisecond);

void BM_FusedResidualNormAppend(benchmark::State& state) {
  const FusedInput in =
      fused_input(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
  // Confines the norm's new buffers to the range between in.base and kLimit, above the resident
  // shards.
  const MemoryPolicy policy = MemoryPolicy::contiguous(in.base, kLimit);
  for (auto _ : state) {
    // Appending changes the schedule, so each iteration needs a fresh copy of the resident layout,
    // and that copy is kept out of the timing.
    state.PauseTiming();
    Schedule schedule = in.schedule;
    state.ResumeTiming();
    auto norm = append_add_affine_layer_norm_f16_with_memory_policy(
        schedule, in.residual, in.right, {in.base, kLimit, std::bit_cast<std::uint32_t>(1e-5F)}, policy);
    if (!norm) state.SkipWithError(norm.error().message().c_str());
    benchmark::DoNotOptimize(norm);
  }
}
BENCHMARK(BM_FusedResidualNormAppend)->Args({384, 1024})->Args({4096, 1024})->Unit(benchmark::kMillisecond);

void BM_RowShardChoiceAfterNorm(benchmark::State& state) {
  // Two live copies of the norm's output shape, placed around everything the
  // planned norm leaves live.
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  const auto plan = plan_affine_layer_norm_f16(plain_config(rows, 1024));
  if (!plan) {
    state.SkipWithError(plan.error().message().c_str());
    return;
  }
  // A single low arena over the same range that the norm's plan used.
  const MemoryArena arenas[] = {MemoryArena::low(kBase, kLimit)};
  for (auto _ : state) {
    // Chooses a shard height for two copies of a rows × 1024 tensor around the allocations that
    // the planned norm leaves live.
    auto height = choose_row_shard_rows_for_copies_in_arenas(plan->schedule, rows, 1024, 64, 2, arenas);
    benchmark::DoNotOptimize(height);
  }
}
BENCHMARK(BM_RowShardChoiceAfterNorm)->Arg(384)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
