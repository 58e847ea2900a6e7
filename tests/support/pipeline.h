// The checks every schedule a test produces goes through: allocation
// validation, exchange lowering, the independent exchange verifier and the
// tile programs. A failure comes back as the first error, so tests assert on
// it instead of dereferencing a result they only EXPECTed.
#pragma once

#include <utility>
#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/lowering/tile_program.h"
#include "zarn/lowering/verifier.h"
#include "zarn/schedule/schedule.h"
#include "zarn/schedule/validation.h"
#include "zarn/support/error.h"
#include "zarn/support/try.h"

namespace zarn::testing {

/// What the pipeline made of a schedule.
struct PipelineRun {
  std::vector<LoweredExchangePhase> exchanges;  ///< with groups retained
  std::vector<LoweredTileProgram> programs;
};

/// Validates, lowers and verifies `schedule` on `topology`. A verifier
/// mismatch is returned as a `Graph` error carrying the verifier's summary.
inline Result<PipelineRun> run_pipeline(const Schedule& schedule, const exchange::Topology& topology) {
  ZARN_TRY(validate_allocations(schedule));
  PipelineRun run;
  ZARN_ASSIGN_OR_RETURN(run.exchanges, lower_exchanges(schedule, topology));
  ZARN_ASSIGN_OR_RETURN(const ExchangeVerification verdict,
                        verify_exchange_programs(schedule, topology, run.exchanges));
  if (!verdict.ok()) return graph_error(verdict.summary());
  ZARN_ASSIGN_OR_RETURN(run.programs, lower_tile_programs(schedule, topology));
  return run;
}

}  // namespace zarn::testing
