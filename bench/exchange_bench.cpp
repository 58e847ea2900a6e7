// Costs of the exchange timing model and planners on the pelm card.
//
// time_to_mux runs for every receiver of every group in lowering, the planners
// once per group; route_displacement (a part of time_to_mux) is the reference
// for the timing model, one time_to_mux call the reference for a plan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "zarn/exchange/constants.h"
#include "zarn/exchange/row_edits.h"
#include "zarn/exchange/timing.h"
#include "zarn/exchange/topology.h"

namespace {

namespace ex = zarn::exchange;

// A fixed seed gives every run, and every benchmark that samples, the same sequence of requests,
// so their timings compare the same work.
constexpr std::uint64_t kSeed = 0x5eed0e4cULL;
// The benchmarks cycle through the sample with `i % size`, so the 4096 requests repeat in the same
// order however many iterations run.
constexpr std::size_t kSampleSize = 4096;

// One transfer: a sender tile, its distinct receiver tiles (none equal to the sender) and the word
// count sent.
struct Request {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count = 0;
};

// A seeded sample of transfers: 1 to `max_receivers` distinct receivers other
// than the sender, counts from 1 to 4148.
std::vector<Request> sample_requests(std::size_t max_receivers) {
  std::mt19937_64 rng(kSeed);
  // Tile numbers 0 to 1471 cover all 1472 tiles, and they are passed to the planners as the sender
  // and receiver ids.
  std::uniform_int_distribution<std::uint16_t> tile(0, 1471);
  std::uniform_int_distribution<std::uint32_t> count(1, ex::MAX_TRANSFER_WORDS);
  // Callers pass 1 for point-to-point and 4 for multicast, so each request draws one receiver or
  // one to four.
  std::uniform_int_distribution<std::size_t> receiver_count(1, max_receivers);
  std::vector<Request> requests(kSampleSize);
  for (Request& r : requests) {
    r.sender = tile(rng);
    r.count = count(rng);
    const std::size_t wanted = receiver_count(rng);
    // Draws are rejected until `wanted` distinct receivers are found; with at most four receivers
    // the linear `find` stays cheap.
    while (r.receivers.size() < wanted) {
      const std::uint16_t d = tile(rng);
      if (d == r.sender || std::find(r.receivers.begin(), r.receivers.end(), d) != r.receivers.end()) continue;
      r.receivers.push_back(d);
    }
  }
  return requests;
}

template <typename F>
void over_all_pairs(benchmark::State& state, F f) {
  // The timing functions are fed physical tile ids, so the loops walk the topology's
  // logical-to-physical table rather than 0..1471.
  const auto physical = ex::Topology::pelm().logical_to_physical();
  for (auto _ : state) {
    // The results are summed and the sum is passed to DoNotOptimize, so the compiler cannot drop
    // the calls.
    std::int64_t sum = 0;
    for (const std::uint16_t s : physical) {
      for (const std::uint16_t d : physical) {
        if (s != d) sum += f(s, d);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  // Each iteration makes one call per ordered pair of distinct tiles, 1472 × 1471 = 2,165,312
  // calls, which is the item count reported.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1472 * 1471);
}

void BM_TimeToMuxAllPairs(benchmark::State& state) {
  over_all_pairs(state, [](std::uint32_t s, std::uint32_t d) { return ex::time_to_mux(s, d); });
}
BENCHMARK(BM_TimeToMuxAllPairs)->Unit(benchmark::kMillisecond);

void BM_RouteDisplacementAllPairs(benchmark::State& state) {
  over_all_pairs(state, [](std::uint32_t s, std::uint32_t d) { return ex::route_displacement(s, d); });
}
BENCHMARK(BM_RouteDisplacementAllPairs)->Unit(benchmark::kMillisecond);

void BM_PointToPointPlans(benchmark::State& state) {
  const ex::Topology topology = ex::Topology::pelm();
  const std::vector<Request> requests = sample_requests(1);
  std::size_t i = 0;
  for (auto _ : state) {
    // `sample_requests(1)` gives exactly one receiver per request, so `receivers[0]` always
    // exists.
    const Request& r = requests[i++ % requests.size()];
    auto plan = topology.point_to_point(r.sender, r.receivers[0], r.count);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PointToPointPlans);

// A point-to-point plan as lowering uses it: finalized and patched.
void BM_PointToPointPlansPatched(benchmark::State& state) {
  const ex::Topology topology = ex::Topology::pelm();
  const auto physical = topology.logical_to_physical();
  const std::vector<Request> requests = sample_requests(1);
  std::size_t i = 0;
  for (auto _ : state) {
    const Request& r = requests[i++ % requests.size()];
    auto plan = topology.point_to_point(r.sender, r.receivers[0], r.count);
    // The receiver is finalized with the sender's physical id, looked up from its logical number
    // in the sample.
    auto receiver = ex::finalize_point_receiver(plan->receiver, physical[r.sender]);
    // Fixed sender and receiver addresses make each iteration do the same patching work as
    // lowering does.
    auto sent = ex::patch_sender_address(plan->sender, 0x62000);
    auto received = ex::patch_receiver_address(*receiver, 0x52000);
    benchmark::DoNotOptimize(plan);
    benchmark::DoNotOptimize(receiver);
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(received);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PointToPointPlansPatched);

void BM_MulticastPlans(benchmark::State& state) {
  const ex::Topology topology = ex::Topology::pelm();
  const std::vector<Request> requests = sample_requests(4);
  std::size_t i = 0;
  for (auto _ : state) {
    const Request& r = requests[i++ % requests.size()];
    auto plan = topology.multicast(r.sender, r.receivers, r.count, 0);
    benchmark::DoNotOptimize(plan);
  }
  // One multicast plan is counted as one item, whatever its receiver count.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MulticastPlans);

}  // namespace
