// Cost of flash attention on the 1472-tile card: planning and the whole
// lowering pipeline per task for encoder-sized attentions, and tile balancing
// against a loaded parent, split into the candidate trials and the matching,
// with the recursive matching that rescans every list as the reference.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zarn/attention/flash_attention.h"
#include "zarn/attention/tile_balancing.h"
#include "zarn/exchange/topology.h"
#include "zarn/lowering/pipeline.h"

namespace {

using namespace zarn;
using namespace zarn::attention;

constexpr std::uint16_t kTiles = 1472;
constexpr MemoryArena kArenas[] = {MemoryArena::low(0x88000, 0xe8000)};

struct Case {
  std::string name;
  FlashAttentionConfig config;
};

FlashAttentionConfig config_of(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads) {
  return FlashAttentionConfig{.batch_size = batch,
                              .sequence_length = sequence,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .tile_count = kTiles,
                              .data_base = 0x88000,
                              .data_limit = 0xe8000};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> out;
    for (const int sequence : {128, 384, 512}) {
      for (const int batch : {1, 4, 8}) {
        const auto s = static_cast<std::uint16_t>(sequence);
        const auto b = static_cast<std::uint16_t>(batch);
        out.push_back({fmt::format("s{}_b{}_h768_n12", sequence, batch), config_of(b, s, 768, 12)});
        out.push_back({fmt::format("s{}_b{}_h1024_n16", sequence, batch), config_of(b, s, 1024, 16)});
      }
    }
    return out;
  }();
  return all;
}

const exchange::Topology& pelm() {
  static const exchange::Topology topology = exchange::Topology::pelm();
  return topology;
}

FlashAttentionPlan plan_or_die(const FlashAttentionConfig& config) {
  auto plan = plan_flash_attention(config);
  if (!plan) {
    fmt::print(stderr, "planning failed: {}\n", plan.error().message());
    std::abort();
  }
  return std::move(*plan);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

/// Plans and runs the pipeline (validation, lowering, verifier, constraint
/// resolution) as `zarnc attention` does; time per task as a counter.
void BM_PlanAndLower(benchmark::State& state, const FlashAttentionConfig& config) {
  const PipelineOptions options{.memory_constraints = MemoryConstraintResolution::Resolve};
  double plan_ms = 0;
  double lower_ms = 0;
  std::size_t tasks = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto plan = plan_flash_attention(config);
    plan_ms += ms_since(start);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    const auto lowering = std::chrono::steady_clock::now();
    auto report = lower_and_verify(plan->schedule, pelm(), options);
    lower_ms += ms_since(lowering);
    if (!report || !report->ok()) {
      state.SkipWithError("attention pipeline failed");
      return;
    }
    tasks = plan->tasks.size();
    benchmark::DoNotOptimize(report);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["tasks"] = static_cast<double>(tasks);
  state.counters["per_task"] = benchmark::Counter(
      static_cast<double>(tasks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["plan_share"] = plan_ms / (plan_ms + lower_ms);
  state.counters["plan_ms"] = plan_ms / runs;
}

/// A parent whose 1472 tiles hold 0 to 352 KiB of never-ending storage in the
/// arena, a third of it started after phase 0: tiles near the top of that range
/// cannot take the bundles with key and value blocks, so the matching must
/// route around them.
const Schedule& loaded_parent() {
  static const Schedule parent = [] {
    Schedule s;
    s.tile_count = kTiles;
    s.phases.emplace_back(ComputePhase{OpId(0), {}});
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      const std::uint32_t bytes = (t * 37U % 23U) * 0x4000U;
      if (bytes == 0) continue;
      const std::size_t from = t % 3 == 0 ? 1 : 0;
      s.allocations.push(
          Allocation{TensorId(t), t, 0xe8000 - bytes, bytes, from, kLiveForever, AllocationKind::home()});
    }
    return s;
  }();
  return parent;
}

/// 8 sequences of 384 rows, 16 heads of 64: 1408 tasks, key blocks on the first
/// task tiles of each head, 64 tiles without data.
const FlashAttentionPlan& balancing_plan() {
  static const FlashAttentionPlan plan = plan_or_die(config_of(8, 384, 1024, 16));
  return plan;
}

/// The matching as the recursion states it, every level rescanning its list:
/// the reference the iterative search is measured against.
std::optional<std::vector<std::uint16_t>> recursive_matching(const AttentionTileCandidates& c) {
  const std::size_t n = c.candidates.size();
  std::vector<std::optional<std::uint16_t>> owner(n);
  std::vector<bool> visited(n);
  std::function<bool(std::uint16_t)> assign = [&](std::uint16_t logical) {
    for (const std::uint16_t p : *c.candidates[logical]) {
      if (visited[p]) continue;
      visited[p] = true;
      if (!owner[p] || assign(*owner[p])) {
        owner[p] = logical;
        return true;
      }
    }
    return false;
  };
  for (auto l = c.logical_order.rbegin(); l != c.logical_order.rend(); ++l) {
    std::fill(visited.begin(), visited.end(), false);
    if (!assign(*l)) return std::nullopt;
  }
  std::vector<std::uint16_t> mapping(n);
  for (std::size_t p = 0; p < n; ++p) mapping[*owner[p]] = static_cast<std::uint16_t>(p);
  return mapping;
}

/// Candidates and matching of one balancing, each timed, with the matching's share.
void BM_Balance(benchmark::State& state) {
  const Schedule& parent = loaded_parent();
  double candidates_ms = 0;
  double matching_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto candidates = attention_tile_candidates(parent, balancing_plan(), kArenas, 1);
    candidates_ms += ms_since(start);
    if (!candidates) {
      state.SkipWithError(candidates.error().message().c_str());
      return;
    }
    const auto matching = std::chrono::steady_clock::now();
    auto mapping = match_attention_tiles(*candidates);
    matching_ms += ms_since(matching);
    if (!mapping) {
      state.SkipWithError(mapping.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(mapping);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["candidates_ms"] = candidates_ms / runs;
  state.counters["matching_ms"] = matching_ms / runs;
  state.counters["matching_share"] = matching_ms / (candidates_ms + matching_ms);
}

void BM_Match(benchmark::State& state, bool reference) {
  const auto candidates = attention_tile_candidates(loaded_parent(), balancing_plan(), kArenas, 1);
  if (!candidates) {
    state.SkipWithError(candidates.error().message().c_str());
    return;
  }
  if (recursive_matching(*candidates) != match_attention_tiles(*candidates).value()) {
    state.SkipWithError("the iterative matching differs from the recursive one");
    return;
  }
  for (auto _ : state) {
    if (reference) {
      benchmark::DoNotOptimize(recursive_matching(*candidates));
    } else {
      benchmark::DoNotOptimize(match_attention_tiles(*candidates));
    }
  }
}

[[maybe_unused]] const bool registered = [] {
  for (const Case& c : cases()) {
    benchmark::RegisterBenchmark(fmt::format("attention/plan_and_lower/{}", c.name).c_str(), BM_PlanAndLower, c.config)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("attention/balance/loaded_1472", BM_Balance)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("attention/match/iterative", BM_Match, false)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("attention/match/recursive_reference", BM_Match, true)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
