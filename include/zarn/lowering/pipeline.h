// The lowering pipeline as one call: allocation validation, exchange and tile
// program lowering, the exchange verifier and, on request, kernel memory
// constraint resolution, with what each stage found and how long it took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/lowering/tile_program.h"
#include "zarn/lowering/verifier.h"
#include "zarn/schedule/kernel_abi.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// Whether the pipeline resolves the kernels' memory constraints against the
/// lowered programs and checks every operand against its memory class.
enum class MemoryConstraintResolution : std::uint8_t { Skip, Resolve };

struct PipelineOptions {
  /// Threads for allocation validation and tile program lowering; 0 uses the
  /// runtime's default. Nothing the pipeline returns depends on it.
  int threads = 0;
  IdleSteps idle_steps = IdleSteps::Include;
  MemoryConstraintResolution memory_constraints = MemoryConstraintResolution::Skip;
};

/// Wall time of each stage, in milliseconds. Allocation indexing and exchange
/// lowering are timed inside tile program preparation; tile lowering is the
/// rest of the preparation (bucketing commands by tile) plus the per-tile step.
struct PipelineStageTimes {
  double validation_ms = 0;
  double allocation_index_ms = 0;
  double exchange_lowering_ms = 0;
  double tile_lowering_ms = 0;
  double verification_ms = 0;
  double constraint_resolution_ms = 0;  ///< 0 when constraints are not resolved
};

/// Sums over every lowered exchange phase.
struct ExchangeTotals {
  std::size_t phases = 0;
  std::size_t epochs = 0;
  std::uint64_t launches = 0;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t payload_words = 0;

  friend bool operator==(const ExchangeTotals&, const ExchangeTotals&) = default;
};

/// What the pipeline produced and what its checks found. A report exists only
/// for a schedule whose allocations passed validation and that lowered
/// completely; the checks that run on the lowered result record their findings
/// here as verdicts instead of failing, so a caller sees every mismatch.
struct PipelineReport {
  /// Allocations that validation proved disjoint while live and backed when
  /// aliased (all of the schedule's: a failing validation is an error).
  std::size_t validated_allocations = 0;
  /// One per exchange phase, in phase order. Groups are not retained, and
  /// identical phases share their programs.
  std::vector<LoweredExchangePhase> exchanges;
  /// One per tile, in tile order.
  std::vector<LoweredTileProgram> programs;
  ExchangeTotals exchange_totals;
  ExchangeLoweringStats phase_cache;
  /// The verifier's verdict on the exchange programs, with every mismatch.
  ExchangeVerification verification;
  /// Set when constraints were resolved.
  std::optional<ResolvedKernelMemoryConstraints> memory_constraints;
  /// Each resolved class constraint whose operand bytes leave the class's
  /// address range: "kernel operand on tile {} at 0x{} ({} bytes) lies outside
  /// interleaved memory".
  std::vector<std::string> memory_class_violations;
  /// The thread count tile lowering ran with.
  int threads = 0;
  PipelineStageTimes times;

  /// True when the verifier and the memory-class check found nothing.
  [[nodiscard]] bool ok() const noexcept { return verification.ok() && memory_class_violations.empty(); }
};

/// Validates the schedule's allocations, lowers its exchange phases once and
/// every tile's program, verifies the exchange programs and, when asked,
/// resolves the kernels' memory constraints and checks their classes.
///
/// Errors stop the pipeline and no report is returned: a failed allocation
/// validation (its own text), a lowering error, a verifier or constraint
/// resolution error. Findings about a lowered result are verdicts in the
/// report: verifier mismatches and memory-class violations.
///
///   ZARN_ASSIGN_OR_RETURN(PipelineReport report, lower_and_verify(schedule, Topology::pelm(), {}));
///   if (!report.ok()) ...;  // report.verification.mismatches, report.memory_class_violations
[[nodiscard]] Result<PipelineReport> lower_and_verify(const Schedule& schedule, const exchange::Topology& topology,
                                                      const PipelineOptions& options);

}  // namespace zarn
