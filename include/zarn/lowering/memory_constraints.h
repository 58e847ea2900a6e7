// Resolution of kernel memory constraints against lowered tile programs: every
// constrained operand access mapped to the allocation that owns its address.
#pragma once

#include <vector>

#include "zarn/lowering/allocation_index.h"
#include "zarn/lowering/tile_program.h"
#include "zarn/schedule/kernel_abi.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// For every lowered compute step whose kernel has a `Pace` ABI: its output,
/// left and right operand accesses, the class constraints and the separations
/// of its ABI, each operand resolved to the allocation that owns its address at
/// the step's phase (following in-place aliases to their source; none when no
/// allocation owns it, as for directly staged inputs). `programs` must be a
/// lowering of `schedule`.
///
/// Errors: `Graph` "kernel {} memory ABI refers to missing input {}", "lowered
/// kernel {} has no address for input {}" and those of `operand_access_bytes`;
/// `Memory` "allocation alias chain for tensor {} is cyclic or unreasonably
/// deep", "kernel operand tensor {} on tile {} at phase {} and 0x{} has
/// multiple owning allocations", "kernel operand tensor {} on tile {} at phase
/// {} has ambiguous aliases". Nothing is resolved partially.
[[nodiscard]] Result<ResolvedKernelMemoryConstraints> resolve_memory_constraints(
    const Schedule& schedule, const std::vector<LoweredTileProgram>& programs);

/// The same over an index of the schedule's allocations already built, with
/// the programs resolved on up to `threads` threads (0: all cores); the result
/// and the error returned are the same at every thread count.
[[nodiscard]] Result<ResolvedKernelMemoryConstraints> resolve_memory_constraints_with_index(
    const AllocationIndex& index, const std::vector<LoweredTileProgram>& programs, int threads);

}  // namespace zarn
