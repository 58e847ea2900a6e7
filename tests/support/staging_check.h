// The check every test of an operation that stages directly into the
// exchange window runs: such staging has no allocation, so allocation
// validation cannot see it land on live storage; this check can.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/checked.h"

namespace zarn::testing {

/// Succeeds when no transfer with a staging address lands on bytes of an
/// allocation (of any kind but a landing buffer of that same exchange) that is live, on the destination tile, during
/// the exchange phase or the phase after it, which reads the staged data; and when no two staged ranges of one phase
/// share a byte on a tile.
///
///   EXPECT_TRUE(staging_avoids_live_storage(schedule));
inline ::testing::AssertionResult staging_avoids_live_storage(const Schedule& schedule) {
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const Allocation& a : schedule.allocations) by_tile[a.tile].push_back(&a);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange = std::get_if<ExchangePhase>(&schedule.phases[p]);
    if (exchange == nullptr) continue;
    std::map<std::uint16_t, std::vector<const Transfer*>> staged_on;
    for (const Transfer& t : exchange->transfers) {
      if (!t.staging_address) continue;
      const std::uint32_t begin = *t.staging_address;
      const std::uint32_t end = checked::saturating_add(begin, t.bytes);
      for (const Transfer* other : staged_on[t.destination_tile]) {
        if (*other->staging_address < end && begin < *other->staging_address + other->bytes) {
          return ::testing::AssertionFailure()
                 << "phase " << p << ": tensors " << other->tensor.value << " and " << t.tensor.value
                 << " are staged on overlapping bytes of tile " << t.destination_tile;
        }
      }
      staged_on[t.destination_tile].push_back(&t);
      for (const Allocation* a : by_tile[t.destination_tile]) {
        if (a->size == 0 || !lifetimes_overlap(a->live_from, a->live_until, p, p + 2)) continue;
        // A landing buffer of this very phase records staged bytes; it is not other storage.
        if (a->kind.tag == AllocationKind::Tag::ExchangeStaging && a->kind.phase == p) continue;
        if (a->address >= end || begin >= a->end()) continue;
        return ::testing::AssertionFailure()
               << "phase " << p << ": tensor " << t.tensor.value << " staged at 0x" << std::hex << begin << "..0x"
               << end << " on tile " << std::dec << t.destination_tile << " overlaps tensor " << a->tensor.value
               << " at 0x" << std::hex << a->address << "..0x" << a->end() << std::dec << " live " << a->live_from
               << ".." << a->live_until;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zarn::testing
