// The checks every schedule a test produces goes through: allocation
// validation, exchange lowering, the independent exchange verifier and the
// tile programs. A failure comes back as the first error, so tests assert on
// it instead of dereferencing a result they only EXPECTed.
#pragma once

#include <utility>
#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/lowering/tile_program.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"
#include "zarn/support/try.h"

namespace zarn::testing {

/// What the pipeline made of a schedule.
struct PipelineRun {
  std::vector<LoweredExchangePhase> exchanges;  ///< with groups retained
  std::vector<LoweredTileProgram> programs;
};

/// Runs the library pipeline (validation, lowering, the verifier) on
/// `schedule`. A verifier mismatch is returned as a `Graph` error carrying the
/// verifier's summary. The pipeline discards exchange groups, so the exchanges
/// are lowered once more with groups kept for tests that inspect them.
inline Result<PipelineRun> run_pipeline(const Schedule& schedule, const exchange::Topology& topology) {
  ZARN_ASSIGN_OR_RETURN(PipelineReport report, lower_and_verify(schedule, topology, {}));
  if (!report.ok()) return graph_error(report.verification.summary());
  PipelineRun run;
  ZARN_ASSIGN_OR_RETURN(run.exchanges, lower_exchanges(schedule, topology));
  run.programs = std::move(report.programs);
  return run;
}

}  // namespace zarn::testing
