// Fuzzes the exchange planners on random requests. Each input holds a few
// direct planner calls, whose accept/reject decisions are checked against the
// documented order of checks and whose rows must be well formed, and then a
// small schedule of exchange phases that goes through the library pipeline:
// whatever lowers must pass the exchange verifier, and lowering with the
// groups kept must give the same programs as the pipeline's cached lowering.
#include <fmt/ranges.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "zarn/exchange/constants.h"
#include "zarn/exchange/topology.h"
#include "zarn/exchange/word_format.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/schedule/schedule.h"

namespace {

using zarn::fuzz::check;
using zarn::fuzz::finding;
namespace ex = zarn::exchange;
using Kind = ex::ExchangeError::Kind;

constexpr std::uint32_t kMaxCount = 4148;

const ex::Topology& pelm() {
  static const ex::Topology topology = ex::Topology::pelm();
  return topology;
}

/// Entry word first, one return word, zeros after it.
void check_normal_row(const ex::Row& row, const char* what) {
  check(row[0] == ex::kEntryWord, std::string(what) + ": row does not start with the entry word");
  const auto ret = std::find(row.begin() + 1, row.end(), ex::kReturnWord);
  check(ret != row.end(), std::string(what) + ": row has no return word");
  check(std::all_of(ret + 1, row.end(), [](std::uint32_t w) { return w == 0; }),
        std::string(what) + ": words after the return word are not zero");
}

void expect_error(const ex::ExchangeError& error, Kind kind, std::uint32_t value, const std::string& call) {
  check(error.kind() == kind, call + " failed with " + error.debug() + " where another check comes first");
  if (kind == Kind::Tile || kind == Kind::Count) check(error.value() == value, call + " reported " + error.debug());
}

std::uint16_t draw_tile(FuzzedDataProvider& in) {
  // Mostly real tiles, sometimes just past the card.
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint16_t>(0, 1471)
                          : in.ConsumeIntegralInRange<std::uint16_t>(1440, 1500);
}

std::uint32_t draw_count(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<std::uint32_t>(0, 70);
    case 1:
      return in.ConsumeIntegralInRange<std::uint32_t>(kMaxCount - 4, kMaxCount + 2);
    case 2:
      return in.ConsumeIntegral<std::uint32_t>();
    default:
      return in.ConsumeIntegralInRange<std::uint32_t>(1, kMaxCount);
  }
}

void fuzz_point_to_point(FuzzedDataProvider& in) {
  const std::uint16_t sender = draw_tile(in);
  const std::uint16_t receiver = in.ConsumeBool() ? sender : draw_tile(in);
  const std::uint32_t count = draw_count(in);
  const std::string call = fmt::format("point_to_point({}, {}, {})", sender, receiver, count);
  const auto plan = pelm().point_to_point(sender, receiver, count);
  const std::size_t tiles = pelm().tile_count();
  if (count < 1 || count > kMaxCount) return expect_error(plan.error(), Kind::Count, count, call);
  if (sender == receiver) return expect_error(plan.error(), Kind::DuplicateTile, 0, call);
  if (sender >= tiles) return expect_error(plan.error(), Kind::Tile, sender, call);
  if (receiver >= tiles) return expect_error(plan.error(), Kind::Tile, receiver, call);
  if (!plan) finding(call + " fails: " + plan.error().debug());
  check_normal_row(plan->sender, "point-to-point sender");
  check(plan->receiver[0] == 1, call + ": unfinalized receiver does not name word 1");
  ex::Row shifted{};
  std::copy(plan->receiver.begin() + 1, plan->receiver.end(), shifted.begin());
  check_normal_row(shifted, "point-to-point receiver");
}

void fuzz_multicast(FuzzedDataProvider& in) {
  const std::uint16_t sender = draw_tile(in);
  std::vector<std::uint16_t> receivers(in.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& r : receivers) r = in.ConsumeIntegralInRange(0, 3) == 0 ? sender : draw_tile(in);
  const std::uint32_t count = draw_count(in);
  const std::uint32_t offset =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 4200) : in.ConsumeIntegral<std::uint32_t>();
  const std::string call = fmt::format("multicast({}, {}, {}, {})", sender, receivers, count, offset);
  const auto plan = pelm().multicast(sender, receivers, count, offset);
  const std::size_t tiles = pelm().tile_count();
  if (count < 1 || count > kMaxCount) return expect_error(plan.error(), Kind::Count, count, call);
  if (sender >= tiles) return expect_error(plan.error(), Kind::Tile, sender, call);
  std::set<std::uint16_t> seen{sender};
  bool valid_set = !receivers.empty();
  for (const std::uint16_t r : receivers) valid_set = valid_set && r < tiles && seen.insert(r).second;
  if (!valid_set) return expect_error(plan.error(), Kind::ReceiverSet, 0, call);
  if (offset > 4095) return expect_error(plan.error(), Kind::Schedule, 0, call);
  if (!plan) {
    // Only the cycle limits may still refuse: the start cannot be encoded once
    // the earliest arrival is pushed past the offset, nor a late arrival.
    check(plan.error().kind() == Kind::Schedule, call + " fails: " + plan.error().debug());
    return;
  }
  check_normal_row(plan->sender, "multicast sender");
  check(plan->receivers.size() == receivers.size(), call + ": one receiver row per receiver");
  for (const ex::Row& row : plan->receivers) check_normal_row(row, "multicast receiver");
}

/// Hands out disjoint address ranges per tile from `start` up, so that
/// allocations never overlap whatever their lifetimes.
class TileBump {
 public:
  explicit TileBump(std::uint32_t start) : start_(start) {}

  std::uint32_t take(std::uint16_t tile, std::uint32_t bytes) {
    auto [it, added] = next_.try_emplace(tile, start_);
    const std::uint32_t address = it->second;
    it->second += (bytes + 63U) & ~63U;
    return address;
  }

 private:
  std::uint32_t start_;
  std::map<std::uint16_t, std::uint32_t> next_;
};

std::uint32_t draw_bytes(FuzzedDataProvider& in) {
  // An input that has run out draws zeros: they must give an ordinary size.
  if (in.ConsumeIntegralInRange(0, 255) == 255) return in.ConsumeIntegralInRange<std::uint32_t>(0, 300);  // any bytes
  // Pieces near and past the largest exchange are rarer: they fill the receive window fast.
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 9:
      return 4 * in.ConsumeIntegralInRange<std::uint32_t>(ex::MAX_TRANSFER_WORDS - 3, ex::MAX_TRANSFER_WORDS + 3);
    case 8:
      return 4 * in.ConsumeIntegralInRange<std::uint32_t>(1, 2 * ex::MAX_TRANSFER_WORDS + 8);
    case 7:
    case 6:
      return 4 * in.ConsumeIntegralInRange<std::uint32_t>(1, 300);
    default:
      return 4 * in.ConsumeIntegralInRange<std::uint32_t>(1, 70);
  }
}

/// A schedule of up to four exchange phases (with compute phases between
/// some), its homes, staging buffers and transfer-owned staging addresses laid
/// out disjointly, so that it mostly passes allocation validation and the
/// lowering gets to work on it.
zarn::Schedule draw_schedule(FuzzedDataProvider& in) {
  zarn::Schedule schedule;
  schedule.tile_count = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint16_t>(2, 24)
                                         : in.ConsumeIntegralInRange<std::uint16_t>(2, 200);
  const std::uint16_t tiles = schedule.tile_count;
  const std::size_t exchange_phases = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  std::vector<std::vector<zarn::Transfer>> transfers(exchange_phases);
  for (std::size_t p = 0; p < exchange_phases; ++p) {
    if (p > 0 && in.ConsumeIntegralInRange(0, 3) == 0) {
      transfers[p] = transfers[p - 1];  // a repeated phase, for the phase cache
      continue;
    }
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 20);
    std::set<std::pair<zarn::TensorId, std::uint16_t>> sent;
    std::size_t fresh_tensor = 8;
    // Stops early when the input runs out, whose zeros would only repeat one transfer.
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
      zarn::Transfer& t = transfers[p].emplace_back();
      t.source_tile = in.ConsumeIntegralInRange<std::uint16_t>(0, tiles - 1);
      t.destination_tile = in.ConsumeIntegralInRange<std::uint16_t>(0, tiles - 1);
      if (t.destination_tile == t.source_tile && in.ConsumeIntegralInRange(0, 63) != 63) {
        t.destination_tile = static_cast<std::uint16_t>((t.source_tile + 1) % tiles);
      }
      t.tensor = zarn::TensorId(in.ConsumeIntegralInRange<std::size_t>(0, 7));
      // One send of a tensor to a tile per phase, apart from the odd repeat that
      // the transfer check must refuse.
      if (!sent.emplace(t.tensor, t.destination_tile).second && in.ConsumeIntegralInRange(0, 63) != 63) {
        t.tensor = zarn::TensorId(fresh_tensor++);
      }
      t.bytes = draw_bytes(in);
    }
  }
  // Phases: exchange phases at the positions chosen, compute phases between.
  std::vector<std::size_t> phase_of(exchange_phases);
  for (std::size_t p = 0; p < exchange_phases; ++p) {
    if (p > 0 && in.ConsumeBool()) schedule.phases.emplace_back(zarn::ComputePhase{});
    phase_of[p] = schedule.phases.size();
    schedule.phases.emplace_back(zarn::ExchangePhase{});
  }
  const std::size_t phase_count = schedule.phases.size();

  // Data is received in the exchange window and sent from anywhere below 1 MiB.
  TileBump staging(ex::EXCHANGE_WINDOW_BASE);
  TileBump home(0x60000);
  std::vector<zarn::Allocation> allocations;
  std::set<std::pair<zarn::TensorId, std::uint16_t>> homes;
  for (std::size_t p = 0; p < exchange_phases; ++p) {
    const std::size_t phase = phase_of[p];
    std::set<std::pair<zarn::TensorId, std::uint16_t>> staged;
    for (zarn::Transfer& t : transfers[p]) {
      const std::uint32_t room = std::max<std::uint32_t>(t.bytes, 4);
      // The source: a home for the whole schedule, unless the data is to be relayed.
      if (in.ConsumeIntegralInRange(0, 23) != 23 && homes.emplace(t.tensor, t.source_tile).second) {
        allocations.push_back(zarn::Allocation{t.tensor, t.source_tile, home.take(t.source_tile, room), t.bytes, 0,
                                               phase_count, zarn::AllocationKind::home()});
      }
      // The destination: the transfer's own address, or a staging buffer of the phase.
      if (in.ConsumeIntegralInRange(0, 3) == 0) {
        t.staging_address = staging.take(t.destination_tile, room);
      } else if (staged.emplace(t.tensor, t.destination_tile).second) {
        const std::size_t until = in.ConsumeBool() ? phase + 1 : phase_count;
        allocations.push_back(zarn::Allocation{t.tensor, t.destination_tile, staging.take(t.destination_tile, room),
                                               t.bytes, phase, until, zarn::AllocationKind::exchange_staging(phase)});
      }
    }
    std::get<zarn::ExchangePhase>(schedule.phases[phase]).transfers = std::move(transfers[p]);
  }
  schedule.allocations = zarn::AllocationStore(std::move(allocations));
  return schedule;
}

/// The programs and costs of two lowerings of the same schedule.
bool same_programs(const std::vector<zarn::LoweredExchangePhase>& a, const std::vector<zarn::LoweredExchangePhase>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].phase != b[i].phase || a[i].cost != b[i].cost || a[i].epochs.size() != b[i].epochs.size()) return false;
    for (std::size_t e = 0; e < a[i].epochs.size(); ++e) {
      const auto& x = a[i].epochs[e].tile_rows;
      const auto& y = b[i].epochs[e].tile_rows;
      if (x.size() != y.size()) return false;
      for (auto it = x.begin(), jt = y.begin(); it != x.end(); ++it, ++jt) {
        if (it->first != jt->first || *it->second != *jt->second) return false;
      }
    }
  }
  return true;
}

void fuzz_schedule(FuzzedDataProvider& in) {
  const zarn::Schedule schedule = draw_schedule(in);
  zarn::PipelineOptions options;
  options.threads = 1;
  const auto report = zarn::lower_and_verify(schedule, pelm(), options);
  if (!report) {  // refused input: invalid transfers, a missing source, a staging cycle
    zarn::fuzz::note_refusal("the pipeline", report.error().message());
    return;
  }
  if (!report->ok()) finding("a lowered schedule fails verification: " + report->verification.summary());
  const auto retained = zarn::lower_exchanges(schedule, pelm());
  if (!retained) finding("lowering with groups kept fails where the pipeline lowered: " + retained.error().message());
  check(same_programs(*retained, report->exchanges), "lowering with groups kept gives other programs than the cache");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int calls = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < calls; ++i) {
    if (in.ConsumeBool()) {
      fuzz_point_to_point(in);
    } else {
      fuzz_multicast(in);
    }
  }
  fuzz_schedule(in);
  return 0;
}
