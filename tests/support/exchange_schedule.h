// The one-phase exchange schedule the lowering tests build from a list of transfers.
#pragma once

#include <set>
#include <vector>

#include "tests/support/schedule_builders.h"
#include "zarn/exchange/topology.h"
#include "zarn/schedule/schedule.h"

namespace zarn::testing {

/// The 1472-tile card, built once for all tests.
inline const exchange::Topology& pelm() {
  static const exchange::Topology topology = exchange::Topology::pelm();
  return topology;
}

/// A schedule with no layouts and one exchange phase holding `transfers`. Per
/// transfer: a `Home` of `bytes` at 0x62000 on the source tile (once per tensor
/// and tile) and, when the transfer has no staging address, an `ExchangeStaging`
/// (phase 0) of `bytes` at 0x52000 on the destination tile (once per tensor and
/// tile); all live from phase 0 to 1.
inline Schedule exchange_schedule(std::vector<Transfer> transfers, std::uint16_t tile_count = 16) {
  std::vector<Allocation> allocations;
  std::set<std::pair<TensorId, std::uint16_t>> homes;
  std::set<std::pair<TensorId, std::uint16_t>> staging;
  for (const Transfer& t : transfers) {
    if (homes.emplace(t.tensor, t.source_tile).second) {
      allocations.push_back(Allocation{t.tensor, t.source_tile, 0x62000, t.bytes, 0, 1, AllocationKind::home()});
    }
    if (!t.staging_address && staging.emplace(t.tensor, t.destination_tile).second) {
      allocations.push_back(
          Allocation{t.tensor, t.destination_tile, 0x52000, t.bytes, 0, 1, AllocationKind::exchange_staging(0)});
    }
  }
  return schedule_of(tile_count, {exchange_phase(std::move(transfers))}, std::move(allocations));
}

/// A transfer without a staging address.
inline Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor, std::uint32_t bytes) {
  return Transfer{source, destination, TensorId(tensor), bytes, std::nullopt};
}

}  // namespace zarn::testing
