// The one-phase exchange schedule the lowering tests build from a list of transfers.
#pragma once

#include <map>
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
/// transfer: a `Home` of `bytes` on the source tile (once per tensor and tile)
/// and, when the transfer has no staging address, an `ExchangeStaging` (phase 0)
/// of `bytes` on the destination tile (once per tensor and tile); all live from
/// phase 0 to 1. A tile's homes are stacked from 0x62000 and its staging buffers
/// from 0x52000, in transfer order, so the schedule passes allocation validation.
inline Schedule exchange_schedule(std::vector<Transfer> transfers, std::uint16_t tile_count = 16) {
  std::vector<Allocation> allocations;
  std::set<std::pair<TensorId, std::uint16_t>> homes;
  std::set<std::pair<TensorId, std::uint16_t>> staging;
  std::map<std::uint16_t, std::uint32_t> next_home;
  std::map<std::uint16_t, std::uint32_t> next_staging;
  for (const Transfer& t : transfers) {
    if (homes.emplace(t.tensor, t.source_tile).second) {
      const auto it = next_home.emplace(t.source_tile, 0x62000).first;
      allocations.push_back(Allocation{t.tensor, t.source_tile, it->second, t.bytes, 0, 1, AllocationKind::home()});
      it->second += t.bytes;
    }
    if (!t.staging_address && staging.emplace(t.tensor, t.destination_tile).second) {
      const auto it = next_staging.emplace(t.destination_tile, 0x52000).first;
      allocations.push_back(
          Allocation{t.tensor, t.destination_tile, it->second, t.bytes, 0, 1, AllocationKind::exchange_staging(0)});
      it->second += t.bytes;
    }
  }
  return schedule_of(tile_count, {exchange_phase(std::move(transfers))}, std::move(allocations));
}

/// A transfer without a staging address.
inline Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor, std::uint32_t bytes) {
  return Transfer{source, destination, TensorId(tensor), bytes, std::nullopt};
}

}  // namespace zarn::testing
