// Tile rotation of appended GEMMs: the load model that chooses the rotation
// putting a GEMM's resident weight blocks on lightly loaded tiles, the
// recorded or replayed choice of a repeated layer, and the rotation itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::placement {

/// Per tile below `tile_count`, the bytes of the blocks on it (`rows` ×
/// `columns` × `element_bytes` each). Blocks on other tiles are left out.
[[nodiscard]] std::vector<std::uint64_t> resident_block_bytes_by_tile(std::uint16_t tile_count,
                                                                      std::span<const BlockPlacement> blocks,
                                                                      std::uint32_t element_bytes);

/// The inputs of the rotation choice, one entry per tile: `base` is the load a
/// tile carries whatever the rotation (parent residents, projections,
/// headroom), `child` the load of the child's planned tile s, which rotation r
/// moves to tile (s + r) mod T, and `activity` the tile's transfers and commands.
struct RotationLoads {
  std::vector<std::uint64_t> base;
  std::vector<std::uint64_t> child;
  std::vector<std::uint64_t> activity;
};

/// The rotation r whose projected loads base[t] + child[(t + T − r) mod T]
/// have the smallest key (peak load, sum of squared loads, highest activity
/// among the peak-load tiles, sum of load × activity, r).
///
/// Only the K tiles that hold child load change with r, so one rotation costs
/// O(K) after an O(T log T) sort; rotations are evaluated in ascending order
/// of a cheap lower bound of their peak and the search stops once the bound
/// passes the best peak found. The worst case (a child on every tile of an
/// evenly loaded parent) stays O(T²): the peak is a max-plus correlation of
/// the two load lists. All three lists must have the same length; 0 for an
/// empty list.
[[nodiscard]] std::uint16_t choose_rotation(const RotationLoads& loads);

/// The same choice evaluated directly, every tile for every rotation (O(T²)):
/// the reference the fast form is tested and measured against.
[[nodiscard]] std::uint16_t choose_rotation_direct(const RotationLoads& loads);

/// `choose_resident_tile_rotation_with_projection` with no projected extra, no
/// transient headroom and one child instance.
[[nodiscard]] std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                                    std::span<const BlockPlacement> child_resident,
                                                                    std::uint32_t element_bytes,
                                                                    const MemoryPolicy& memory);

/// The rotation that balances resident bytes: per tile, the parent's resident
/// bytes inside the policy's resident arenas, the projected extra, the policy's
/// projected resident bytes and the transient headroom, plus the child's
/// resident bytes × `child_instances` rotated onto the tile; ties broken by
/// static activity, then by the smaller rotation. 0 when the parent has no
/// tiles, a list has the wrong length or `child_instances` is 0.
[[nodiscard]] std::uint16_t choose_resident_tile_rotation_with_projection(
    const Schedule& parent, std::span<const BlockPlacement> child_resident, std::uint32_t element_bytes,
    const MemoryPolicy& memory, std::span<const std::uint64_t> projected_extra,
    std::span<const std::uint64_t> transient_headroom, std::size_t child_instances);

/// A rotation chosen for one GEMM, and what a recording or replaying session
/// must do with it once the GEMM is placed.
struct ResidentRotationChoice {
  std::uint16_t rotation = 0;
  /// The session's decision index, when the policy carries a session.
  std::optional<std::size_t> index;
  /// Set when the rotation was replayed: it must be used as it is.
  bool replayed = false;
  ResidentPlacementKey key;
  std::shared_ptr<const std::vector<std::uint64_t>> resident_bytes;
};

/// The preferred rotation of a GEMM with resident blocks `child_resident`:
/// without a session the balanced choice (0 under `Fixed` assignment); when
/// replaying, the recorded rotation of the next decision after checking its
/// key; when recording, the balanced choice projected over every repetition.
/// Advances the session's cursor; appends nothing (see `commit_resident_rotation`).
///
/// Errors (`Memory`): "resident placement instance has an unexpected operation
/// at index {}"; "resident placement operation {} changed from {} to {}".
[[nodiscard]] Result<ResidentRotationChoice> begin_resident_rotation(const Schedule& parent,
                                                                     const BlockedGemmConfig& config,
                                                                     std::span<const BlockPlacement> child_resident,
                                                                     const MemoryPolicy& memory);

/// Records `used_rotation` for a choice made by a recording session; nothing
/// otherwise.
///
/// Error (`Memory`): "resident placement template was recorded out of order".
[[nodiscard]] Result<void> commit_resident_rotation(const MemoryPolicy& memory, const ResidentRotationChoice& choice,
                                                    std::uint16_t used_rotation);

/// `begin_resident_rotation`, then records the preferred rotation when recording.
[[nodiscard]] Result<std::uint16_t> resident_tile_rotation(const Schedule& parent, const BlockedGemmConfig& config,
                                                           std::span<const BlockPlacement> child_resident,
                                                           const MemoryPolicy& memory);

/// Maps every tile t of the plan to (t + rotation) mod T: placements,
/// allocations, transfers, commands (copied first when shared), layouts and
/// the peak-SRAM map. Rotation 0 changes nothing.
///
/// Errors: `Configuration` "GEMM tile rotation needs a schedule with tiles";
/// `Graph` "GEMM tile rotation produced duplicate peak SRAM entries".
[[nodiscard]] Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

}  // namespace zarn::placement
