// Building blocks of exchange lowering: the send groups of one exchange phase,
// their conflict colouring, and the order of the colours on the timeline.
//
// Exchange lowering cuts a phase's transfers into groups, colours them so that
// no tile plays two roles at once, orders the colours so that every group's
// source is readable when its slot starts, and then encodes slot after slot.
// The two middle steps live here so that their exact results can be checked
// without encoding rows.
//
//   ZARN_ASSIGN_OR_RETURN(ExchangeColours colours, colour_exchange_groups(groups));
//   ZARN_ASSIGN_OR_RETURN(ExchangeColours slots,
//                         order_exchange_slots(phase, groups, std::move(colours), available, has_home));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn {

/// One send of one piece of a tensor, to every destination that wants that piece.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor{};
  std::uint32_t bytes = 0;
  std::uint32_t source_address = 0;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;  ///< (tile, address), ascending by tile
};

/// A tensor's copy on a tile.
using TensorTile = std::pair<TensorId, std::uint16_t>;

/// Group indices per colour (or per slot), each list in ascending group order.
using ExchangeColours = std::vector<std::vector<std::size_t>>;

/// Whether a tensor has an allocation with a home address on a tile.
using HasHomeOnTile = std::function<bool(TensorId, std::uint16_t)>;

/// Greedy saturation colouring: groups that share a tile in any role get
/// different colours. The next group coloured is the one with the largest key
/// (saturation, degree, lowest source tile, lowest tensor id, highest index);
/// it takes the smallest colour none of its neighbours has.
[[nodiscard]] Result<ExchangeColours> colour_exchange_groups(const std::vector<PendingGroup>& groups);

/// Orders `colours` into time slots: each slot is the lowest-numbered
/// remaining colour whose every group can read its source, either as a copy
/// in `readable` (staged before the phase, or received in an earlier slot) or
/// through a home on its source tile. Fails, naming every blocked group, when
/// no remaining colour can start (a staging cycle or a missing source in
/// exchange phase `phase`).
[[nodiscard]] Result<ExchangeColours> order_exchange_slots(std::size_t phase, const std::vector<PendingGroup>& groups,
                                                           ExchangeColours colours, std::set<TensorTile> readable,
                                                           const HasHomeOnTile& has_home);

}  // namespace zarn
