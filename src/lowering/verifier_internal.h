// The exchange verifier as the pipeline runs it: over the allocation index
// lowering built, with its phases checked in parallel.
#pragma once

#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/lowering/allocation_index.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/lowering/verifier.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// `verify_exchange_programs` over an index of the schedule's allocations
/// already built, with its phases checked on up to `threads` threads (0: all
/// cores); the report is the same at every thread count.
[[nodiscard]] Result<ExchangeVerification> verify_exchange_programs_in_parallel(
    const Schedule& schedule, const exchange::Topology& topology, const std::vector<LoweredExchangePhase>& lowered,
    const AllocationIndex& index, int threads);

}  // namespace zarn
