// Adapting a standalone GEMM plan to a running schedule: choosing its tile
// rotation, moving its blocks into the parent's free SRAM, renumbering its
// tensors, and appending it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::placement {

/// Plans `config` and adapts it to `parent`: the plan is rotated by the
/// preferred rotation (`begin_resident_rotation`) and its blocks relocated into
/// free memory of the parent; when that fails, each further single-tile
/// rotation is tried on a fresh copy of the plan, and the event "rotated GEMM
/// placement to satisfy tile memory" reports the one that fitted. A recording
/// session records the rotation actually used. A replaying session tries only
/// the recorded rotation, so every instance has the template's layout.
///
/// Errors: those of `plan_blocked_gemm` and of the session; `Configuration`
/// "composed schedules have different tile counts" when the plan's tile count
/// is not the parent's; `Memory` "no tile rotation can place appended GEMM:
/// {}" (the last relocation error); `Memory` "replayed GEMM rotation {} cannot
/// place appended GEMM: {}".
[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                                    const BlockedGemmConfig& config,
                                                                                    const MemoryPolicy& memory);

/// `plan_appended_blocked_gemm_with_memory_policy`, then `remap_gemm_tensors`
/// with `tensor_base`, in one pass over the commands. `standalone` is the
/// result of `plan_blocked_gemm(config)` when the caller already holds it (the
/// instances of a repeated layer share one); null plans it here. The errors
/// of both steps, in that order.
[[nodiscard]] Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                                    const BlockedGemmConfig& config,
                                                                                    const MemoryPolicy& memory,
                                                                                    std::size_t tensor_base,
                                                                                    const BlockedGemmPlan* standalone);

/// Moves every left, right and output block of `plan` into SRAM the parent
/// leaves free, on the block's tile, largest block first, at 32-byte
/// alignment. Weight blocks are resident (live in every phase) and are placed
/// in the resident arenas against every allocation the parent ever holds;
/// left and output blocks live only while the GEMM runs and are placed in the
/// transient arenas against what the parent still holds after its last
/// phase. The plan's other storage (accumulators, expanded weights) keeps its
/// address and must be free of the parent's storage after its last phase.
/// Aliases follow their source blocks. On error the plan is unchanged.
///
/// Errors: `Configuration` "composed schedules have different tile counts";
/// `Memory` "appended GEMM requires at least one SRAM arena"; `Memory`
/// "appended GEMM SRAM arena 0x{}..0x{} overlaps the exchange window";
/// `Memory` "GEMM scratch tensor {} at 0x{}..0x{} on tile {} is not free after
/// phase {}"; `Memory` "cannot place {}-byte {} GEMM tensor {} on tile {}:
/// {}"; `Memory` "appended GEMM allocation address overflow"; the alias errors
/// "GEMM alias precedes its source allocation", "GEMM alias relocation
/// overflow", "GEMM alias tensor {} references relocated source tensor {} on
/// another tile".
[[nodiscard]] Result<void> relocate_appended_blocked_gemm(const Schedule& parent, BlockedGemmPlan& plan,
                                                          const BlockedGemmConfig& config, const MemoryPolicy& memory);

/// Adds `base` to every tensor number of the plan: placements, allocations and
/// alias sources, transfers, and command outputs and inputs (commands copied
/// first). On error the plan is unchanged.
///
/// Error (`Configuration`): "GEMM tensor ID overflow".
[[nodiscard]] Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

/// Where an appended GEMM's blocks ended up, with its tensors renumbered.
struct AppendedGemmBlocks {
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;
  /// The rotation the plan was placed with.
  std::uint16_t rotation = 0;
  /// The parent's phases before the GEMM: its first phase.
  std::size_t first_phase = 0;
};

/// Appends a GEMM whose left blocks the caller fills: plans and relocates it
/// (`plan_appended_blocked_gemm_with_memory_policy`), renumbers its tensors
/// after the parent's, gives the left blocks the GEMM's phases as their
/// lifetime and the output blocks a start at the GEMM's first compute phase
/// (the caller ends them), and appends the plan. Weight blocks stay resident.
/// The parent is unchanged on error.
[[nodiscard]] Result<AppendedGemmBlocks> append_blocked_gemm_with_memory_policy(Schedule& parent,
                                                                                const BlockedGemmConfig& config,
                                                                                const MemoryPolicy& memory);

}  // namespace zarn::placement
