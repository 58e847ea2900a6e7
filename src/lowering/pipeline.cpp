// The lowering pipeline as one call: validate, lower, verify, resolve.
#include "zarn/lowering/pipeline.h"

#include <fmt/format.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <utility>

#include "verifier_internal.h"
#include "zarn/lowering/memory_constraints.h"
#include "zarn/schedule/validation.h"
#include "zarn/support/invariant.h"
#include "zarn/support/parallel.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ExchangeTotals totals(const std::vector<LoweredExchangePhase>& exchanges) {
  ExchangeTotals sum;
  sum.phases = exchanges.size();
  for (const LoweredExchangePhase& phase : exchanges) {
    sum.epochs += phase.epochs.size();
    sum.launches += phase.cost.launches;
    sum.estimated_cycles += phase.cost.estimated_cycles;
    sum.payload_words += phase.cost.payload_words;
  }
  return sum;
}

/// The address range of a memory class, as [base, limit).
std::pair<std::uint64_t, std::uint64_t> class_range(KernelMemoryClass memory_class) {
  switch (memory_class) {
    case KernelMemoryClass::TovekInterleaved:
      return {TOVEK_INTERLEAVED_MEMORY_BASE, TOVEK_INTERLEAVED_MEMORY_LIMIT};
  }
  ZARN_UNREACHABLE("every kernel memory class has an address range");
}

std::vector<std::string> class_violations(const ResolvedKernelMemoryConstraints& constraints) {
  std::vector<std::string> violations;
  for (const ResolvedMemoryClassConstraint& c : constraints.classes) {
    const auto [base, limit] = class_range(c.memory_class);
    if (c.operand.address < base || std::uint64_t{c.operand.address} + c.operand.bytes > limit) {
      violations.push_back(fmt::format("kernel operand on tile {} at 0x{:x} ({} bytes) lies outside interleaved memory",
                                       c.operand.tile, c.operand.address, c.operand.bytes));
    }
  }
  return violations;
}

/// The stages in order; `stage` names the one running, for the host memory guard.
Result<PipelineReport> run_stages(const Schedule& schedule, const exchange::Topology& topology,
                                  const PipelineOptions& options, const char*& stage) {
  PipelineReport report;

  auto start = Clock::now();
  ZARN_TRY(validate_allocations(schedule, options.threads));
  report.validated_allocations = schedule.allocations.size();
  report.times.validation_ms = ms_since(start);

  stage = "tile program lowering";
  start = Clock::now();
  ZARN_ASSIGN_OR_RETURN(TileProgramLowering prepared,
                        prepare_tile_program_lowering(schedule, topology, options.threads));
  const double prepare_ms = ms_since(start);
  start = Clock::now();
  report.threads = resolved_thread_count(options.threads);
  ZARN_ASSIGN_OR_RETURN(report.programs, lower_tile_programs_impl(prepared, options.idle_steps, options.threads));
  const TileProgramLowering::Timings& timings = prepared.timings();
  report.times.allocation_index_ms = timings.allocation_index_ms;
  report.times.exchange_lowering_ms = timings.exchange_ms;
  report.times.tile_lowering_ms = prepare_ms - timings.allocation_index_ms - timings.exchange_ms + ms_since(start);
  report.phase_cache = prepared.exchange_stats();
  // The verifier reads the allocations through the index lowering built: an
  // index of the schedule alone, nothing lowering derived.
  const AllocationIndex& index = prepared.allocation_index();
  // The programs share their rows with the lowered phases, which outlive the
  // prepared state in the report.
  report.exchanges = std::move(prepared).take_exchanges();
  report.exchange_totals = totals(report.exchanges);

  stage = "exchange verification";
  start = Clock::now();
  ZARN_ASSIGN_OR_RETURN(report.verification, verify_exchange_programs_in_parallel(schedule, topology, report.exchanges,
                                                                                  index, options.threads));
  report.times.verification_ms = ms_since(start);

  if (options.memory_constraints == MemoryConstraintResolution::Resolve) {
    stage = "kernel memory constraint resolution";
    start = Clock::now();
    ZARN_ASSIGN_OR_RETURN(report.memory_constraints,
                          resolve_memory_constraints_with_index(index, report.programs, options.threads));
    report.memory_class_violations = class_violations(*report.memory_constraints);
    report.times.constraint_resolution_ms = ms_since(start);
  }
  return report;
}

}  // namespace

Result<PipelineReport> lower_and_verify(const Schedule& schedule, const exchange::Topology& topology,
                                        const PipelineOptions& options) {
  // Every stage builds host data that grows with the schedule. When the host
  // runs out of memory, the error names the stage and is never mistaken for
  // the device's SRAM running out.
  const char* stage = "allocation validation";
  try {
    return run_stages(schedule, topology, options, stage);
  } catch (const std::bad_alloc&) {
    return host_memory_error(stage);
  } catch (const std::length_error&) {
    return host_memory_error(stage);
  }
}

}  // namespace zarn
