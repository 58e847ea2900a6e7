// An independent check of lowered exchange programs: it re-derives every
// send and receive from the program words alone and proves their timing,
// sizes and receive addresses against the schedule's transfers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// What the verifier looked at and every mismatch it found (empty when the
/// programs are correct). Each mismatch names the phase, the tiles, the
/// cycles and the disassembled words involved.
struct ExchangeVerification {
  std::size_t epochs = 0;
  std::size_t programs = 0;
  std::size_t sends = 0;
  std::size_t receives = 0;
  std::vector<std::string> mismatches;

  [[nodiscard]] bool ok() const noexcept { return mismatches.empty(); }
  /// "verified N epochs, ..." or the first mismatch and the count of the rest.
  [[nodiscard]] std::string summary() const;
};

/// Checks, for every epoch of `lowered` (one entry per exchange phase of `schedule`):
/// - every program has exactly one entry word first and one return word last,
///   and takes exactly the epoch's `estimated_cycles`;
/// - every receive's arrival (start cycle of its arrival XPIC delay plus that
///   word's advance field) equals the start cycle of a send issued by the tile
///   the XPIC word names, plus `time_to_mux` between the two physical tiles;
/// - the words of that send (with its continuation) equal what the receive expects;
/// - the receive address patched into each PIC word is the transfer's resolved
///   destination (its staging address, or its staging allocation for the phase),
///   and every piece of every transfer is received exactly once.
[[nodiscard]] Result<ExchangeVerification> verify_exchange_programs(const Schedule& schedule,
                                                                    const exchange::Topology& topology,
                                                                    const std::vector<LoweredExchangePhase>& lowered);

}  // namespace zarn
