// Cost of a transformer feed-forward block built from the appending planners
// on the 1472-tile card: up GEMM from resident A16 row shards, GeLU into A16
// blocks, down GEMM from those blocks, and the reblock back into row shards.
// Each stage's time and the allocations it adds are reported as counters, for
// BERT-base (128 x 768 x 3072) and BERT-large (384 x 1024 x 4096) in F16 and
// in F16 with FP8 weights. The feed-forward sweep at BERT-base's other sizes
// shows how each stage grows with the number of blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zarn/placement/a16_gemm_input.h"
#include "zarn/rowwise/a16_gemm_input.h"
#include "zarn/rowwise/gelu.h"
#include "zarn/rowwise/row_reblock.h"
#include "zarn/rowwise/row_shards.h"

namespace {

using namespace zarn;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint16_t kRowBlock = 16;
constexpr std::uint32_t kInputAddress = 0xA0000;
constexpr std::uint32_t kDataLimit = 0xE8000;

enum Stage : std::size_t { Up, Gelu, Down, Reblock, StageCount };

struct StageCost {
  std::array<double, StageCount> seconds{};
  std::array<std::size_t, StageCount> allocations{};
};

template <typename T>
T must(Result<T> result, benchmark::State& state) {
  if (!result) {
    state.SkipWithError(result.error().message().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

void must(const Result<void>& result, benchmark::State& state) {
  if (!result) {
    state.SkipWithError(result.error().message().c_str());
    std::exit(1);
  }
}

std::vector<TensorId> tensors_of(const std::vector<BlockPlacement>& blocks) {
  std::vector<TensorId> out;
  out.reserve(blocks.size());
  for (const BlockPlacement& b : blocks) out.push_back(b.tensor);
  return out;
}

/// Builds one feed-forward block and adds each stage's wall time and the
/// allocations it created to `cost`.
void build_ffn(std::uint16_t rows, std::uint16_t hidden, std::uint16_t feed_forward, GemmDataType type,
               benchmark::State& state, StageCost& cost) {
  Schedule s;
  s.tile_count = kTiles;
  std::vector<rowwise::RowShardPlacement> input;
  const std::uint32_t shard_bytes = std::uint32_t{kRowBlock} * hidden * 2;
  for (std::uint16_t i = 0, row = 0; row < rows; ++i, row = static_cast<std::uint16_t>(row + kRowBlock)) {
    const auto height = std::min<std::uint16_t>(kRowBlock, static_cast<std::uint16_t>(rows - row));
    const TensorId t(i);
    s.allocations.push({t, i, kInputAddress, std::uint32_t{height} * hidden * 2, 0, kLiveForever, {}});
    input.push_back({i, row, height, hidden, t, kInputAddress});
  }
  const std::uint32_t data_base = (kInputAddress + shard_bytes + 63) / 64 * 64;
  const auto config = [&](std::uint16_t inner, std::uint16_t columns) {
    return BlockedGemmConfig{.rows = rows,
                             .inner_dimension = inner,
                             .columns = columns,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = kRowBlock,
                             .tile_count = kTiles,
                             .data_base = data_base,
                             .data_limit = kDataLimit,
                             .data_type = type};
  };
  const MemoryArena arena = MemoryArena::low(data_base, kDataLimit);
  auto start = std::chrono::steady_clock::now();
  std::size_t allocations = s.allocations.size();
  const auto finish = [&](Stage stage) {
    const auto now = std::chrono::steady_clock::now();
    cost.seconds[stage] += std::chrono::duration<double>(now - start).count();
    cost.allocations[stage] += s.allocations.size() - allocations;
    allocations = s.allocations.size();
    start = now;
  };

  const auto up = must(rowwise::append_blocked_gemm_f16_with_a16_input(s, input, config(hidden, feed_forward)), state);
  finish(Up);
  const auto activated =
      must(rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, up.output, std::span(&arena, 1)), state);
  must(rowwise::end_tensor_lifetimes(s, tensors_of(up.output)), state);
  finish(Gelu);
  const auto down =
      must(placement::append_blocked_gemm_f16_with_a16_blocks(s, activated, config(feed_forward, hidden)), state);
  must(rowwise::end_tensor_lifetimes(s, tensors_of(activated)), state);
  finish(Down);
  const auto out = must(rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s, down.output, hidden, kRowBlock,
                                                                                  std::span(&arena, 1)),
                        state);
  must(rowwise::end_tensor_lifetimes(s, tensors_of(down.output)), state);
  finish(Reblock);
  benchmark::DoNotOptimize(out.data());
}

/// Arguments: rows, hidden, feed-forward, FP8 weights (0 or 1).
void BM_FeedForwardBlock(benchmark::State& state) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  const auto hidden = static_cast<std::uint16_t>(state.range(1));
  const auto feed_forward = static_cast<std::uint16_t>(state.range(2));
  const GemmDataType type = state.range(3) != 0 ? GemmDataType::f16_f8_weights(-7) : GemmDataType::f16();
  StageCost cost;
  for (auto _ : state) build_ffn(rows, hidden, feed_forward, type, state, cost);
  const auto iterations = static_cast<double>(state.iterations());
  constexpr std::array<const char*, StageCount> kNames = {"up", "gelu", "down", "reblock"};
  for (std::size_t i = 0; i < StageCount; ++i) {
    state.counters[std::string(kNames[i]) + "_ms"] = 1e3 * cost.seconds[i] / iterations;
    state.counters[std::string(kNames[i]) + "_allocs"] = static_cast<double>(cost.allocations[i]) / iterations;
  }
  // Blocks of the up GEMM's output: the unit the later stages work in.
  state.counters["up_blocks"] = static_cast<double>((rows + kRowBlock - 1) / kRowBlock) * (feed_forward / 64);
}

BENCHMARK(BM_FeedForwardBlock)
    ->ArgNames({"rows", "hidden", "ff", "f8w"})
    ->Args({128, 768, 3072, 0})
    ->Args({128, 768, 3072, 1})
    ->Args({384, 1024, 4096, 0})
    ->Args({384, 1024, 4096, 1})
    ->Args({128, 768, 768, 0})
    ->Args({128, 768, 1536, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
