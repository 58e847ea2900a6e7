// Memory policies: where schedule-appending operations may put resident and
// transient storage, and the named SRAM map of the Tovek tile.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/memory/resident_placement_key.h"
#include "zarn/support/error.h"

namespace zarn {

/// The three allocatable regions of the Tovek tile SRAM map.
enum class TovekMemoryRegion : std::uint8_t {
  OrdinaryLow = 0,   ///< allocatable base .. TOVEK_INTERLEAVED_MEMORY_BASE; always packs downward
  Interleaved = 1,   ///< TOVEK_INTERLEAVED_MEMORY_BASE .. TOVEK_INTERLEAVED_MEMORY_LIMIT
  OrdinaryHigh = 2,  ///< TOVEK_INTERLEAVED_MEMORY_LIMIT .. allocatable limit
};

/// The arena of `region` under the given allocatable bounds. `OrdinaryLow` is
/// always placed `High`, whatever is requested; the others take `placement`.
/// Pure: the bounds are not checked (`MemoryPolicy::tovek` checks them).
[[nodiscard]] constexpr MemoryArena arena(TovekMemoryRegion region, std::uint32_t allocatable_base,
                                          std::uint32_t allocatable_limit, MemoryPlacement placement) noexcept {
  switch (region) {
    case TovekMemoryRegion::OrdinaryLow:
      return MemoryArena::high(allocatable_base, TOVEK_INTERLEAVED_MEMORY_BASE);
    case TovekMemoryRegion::Interleaved:
      return {TOVEK_INTERLEAVED_MEMORY_BASE, TOVEK_INTERLEAVED_MEMORY_LIMIT, placement};
    case TovekMemoryRegion::OrdinaryHigh:
      break;
  }
  return {TOVEK_INTERLEAVED_MEMORY_LIMIT, allocatable_limit, placement};
}

/// True when `regions` is not empty and names no region twice.
[[nodiscard]] bool unique_tovek_regions(std::span<const TovekMemoryRegion> regions) noexcept;

/// Whether consumers that place resident blocks may rotate their tiles to
/// balance resident bytes (`Balanced`) or keep their planner's tiles (`Fixed`).
enum class ResidentTileAssignment : std::uint8_t { Balanced = 0, Fixed = 1 };

/// What owns a block of resident storage that a repeated layer places once per
/// instance on a tile of its choice.
enum class ResidentOwnerKind : std::uint8_t { AffineLayerNorm = 0 };

/// Identifies one owner decision of a recorded layer: its kind and the bytes it owns.
struct ResidentOwnerKey {
  ResidentOwnerKind kind = ResidentOwnerKind::AffineLayerNorm;
  std::uint32_t bytes = 0;

  [[nodiscard]] static constexpr ResidentOwnerKey affine_layer_norm(std::uint32_t bytes) noexcept {
    return {ResidentOwnerKind::AffineLayerNorm, bytes};
  }
  friend constexpr bool operator==(const ResidentOwnerKey&, const ResidentOwnerKey&) = default;
};

/// One recorded GEMM placement: the tile rotation the GEMM used and, per tile,
/// the bytes of its own resident blocks before rotation. Copies share `resident_bytes`.
struct ResidentPlacementDecision {
  ResidentPlacementKey key;
  std::uint16_t rotation = 0;
  std::shared_ptr<const std::vector<std::uint64_t>> resident_bytes;

  /// The per-tile bytes; empty when none were recorded.
  [[nodiscard]] std::span<const std::uint64_t> bytes() const noexcept {
    if (!resident_bytes) return {};
    return *resident_bytes;
  }
};

/// One recorded owner placement: the tile chosen when recording.
struct ResidentOwnerDecision {
  ResidentOwnerKey key;
  std::uint16_t tile = 0;
  friend constexpr bool operator==(const ResidentOwnerDecision&, const ResidentOwnerDecision&) = default;
};

/// A list shared by every copy of a template, each access under its own lock.
template <typename T>
struct LockedList {
  mutable std::mutex mutex;
  std::vector<T> items;
};

/// The ordered placement decisions of one instance of a repeated layer: one
/// per GEMM and one per owner block, in the order the instance issued them.
///
/// Copies share both lists (a copy sees and makes the same changes);
/// `snapshot` makes an independent deep copy. Every access locks only the list
/// it touches, for the duration of one read, append, copy or replacement.
///
///   ResidentPlacementTemplate layer;                   // two new empty lists
///   ResidentPlacementTemplate kept = layer.snapshot(); // unaffected by later recording
class ResidentPlacementTemplate {
 public:
  ResidentPlacementTemplate();

  /// An independent template holding copies of both lists.
  [[nodiscard]] ResidentPlacementTemplate snapshot() const;
  /// The rotation of every GEMM decision in order, then the tile of every owner decision.
  [[nodiscard]] std::vector<std::uint16_t> rotation_signature() const;

  [[nodiscard]] std::vector<ResidentPlacementDecision> decisions() const;
  [[nodiscard]] std::vector<ResidentOwnerDecision> owner_decisions() const;
  [[nodiscard]] std::size_t decision_count() const;
  [[nodiscard]] std::size_t owner_decision_count() const;
  /// The GEMM decision at `index`, or nothing past the end.
  [[nodiscard]] std::optional<ResidentPlacementDecision> decision_at(std::size_t index) const;
  /// The owner decision at `index`, or nothing past the end.
  [[nodiscard]] std::optional<ResidentOwnerDecision> owner_decision_at(std::size_t index) const;
  /// Appends `decision` when the list holds exactly `index` entries; false otherwise.
  [[nodiscard]] bool append_decision_at(std::size_t index, ResidentPlacementDecision decision) const;
  /// Appends `decision` when the owner list holds exactly `index` entries; false otherwise.
  [[nodiscard]] bool append_owner_decision_at(std::size_t index, ResidentOwnerDecision decision) const;
  /// Replaces the GEMM decisions (under their lock).
  void replace_decisions(std::vector<ResidentPlacementDecision> decisions) const;
  /// Replaces the owner decisions (under their lock).
  void replace_owner_decisions(std::vector<ResidentOwnerDecision> decisions) const;
  /// Empties both lists, each under its lock.
  void clear() const;

  /// True when both templates share the same lists.
  [[nodiscard]] bool shares_lists_with(const ResidentPlacementTemplate& other) const noexcept {
    return decisions_ == other.decisions_ && owner_decisions_ == other.owner_decisions_;
  }

 private:
  std::shared_ptr<LockedList<ResidentPlacementDecision>> decisions_;
  std::shared_ptr<LockedList<ResidentOwnerDecision>> owner_decisions_;
};

enum class ResidentPlacementMode : std::uint8_t { Record = 0, Replay = 1 };

/// The state a memory policy carries while one instance of a repeated layer is
/// appended. Copies share the template, both cursors and the headroom list, so
/// every copy of one policy advances the same cursors, from any thread (the
/// cursors are relaxed atomic counters).
struct ResidentPlacementSession {
  ResidentPlacementTemplate placement_template;
  ResidentPlacementMode mode = ResidentPlacementMode::Record;
  /// Index of the next GEMM decision.
  std::shared_ptr<std::atomic<std::size_t>> cursor = std::make_shared<std::atomic<std::size_t>>(0);
  /// Recording: allocations of the parent schedule when recording began; replay: 0.
  std::size_t allocation_start = 0;
  /// Instances of the repeated layer.
  std::size_t repetitions = 1;
  /// Recording: per tile, transient bytes to keep free beside resident storage; replay: empty.
  std::shared_ptr<const std::vector<std::uint64_t>> transient_headroom;
  /// Index of the next owner decision.
  std::shared_ptr<std::atomic<std::size_t>> owner_cursor = std::make_shared<std::atomic<std::size_t>>(0);
  /// Replay: the instance being placed; recording: 0.
  std::size_t instance = 0;

  /// The headroom list; empty when none.
  [[nodiscard]] std::span<const std::uint64_t> headroom() const noexcept {
    if (!transient_headroom) return {};
    return *transient_headroom;
  }
};

/// Where schedule-appending operations may put storage: resident storage from
/// `resident`, transient storage from `transient`, each list tried in order of
/// preference. Copies share the projected-bytes list and the session's shared
/// state, so a policy handed on by value keeps one view of them.
///
///   auto policy = MemoryPolicy::tovek(0x68000, 0xe8000,
///                                     {TovekMemoryRegion::OrdinaryHigh, TovekMemoryRegion::OrdinaryLow},
///                                     {TovekMemoryRegion::OrdinaryHigh});
struct MemoryPolicy {
  std::vector<MemoryArena> resident;
  std::vector<MemoryArena> transient;
  ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced;
  /// Per tile, resident bytes expected from work not yet in the schedule; null
  /// or empty means none.
  std::shared_ptr<const std::vector<std::uint64_t>> projected_resident_bytes;
  std::optional<ResidentPlacementSession> resident_placement_session;

  /// One range for both kinds: resident storage fills it from the top,
  /// transient storage from the bottom. Not validated (see `validate`).
  [[nodiscard]] static MemoryPolicy contiguous(std::uint32_t base, std::uint32_t limit);

  /// The policy for the Tovek SRAM map: resident arenas placed `High`, transient
  /// ones `Low` (the ordinary low region always `High`), in the given orders.
  ///
  /// Errors: `Memory` "invalid allocatable TOVEK SRAM bounds" when the base is
  /// not below 0x80000, the limit not above 0x88000 or above 0xE8000, or a
  /// region list is empty or names a region twice.
  [[nodiscard]] static Result<MemoryPolicy> tovek(std::uint32_t allocatable_base, std::uint32_t allocatable_limit,
                                                  std::span<const TovekMemoryRegion> resident_regions,
                                                  std::span<const TovekMemoryRegion> transient_regions);

  /// Both lists non-empty and every arena with base < limit; otherwise
  /// `Memory` "invalid tile-memory policy". Arenas may overlap.
  [[nodiscard]] Result<void> validate() const;

  /// The projected resident bytes, indexed by tile; empty when none.
  [[nodiscard]] std::span<const std::uint64_t> projected_bytes() const noexcept {
    if (!projected_resident_bytes) return {};
    return *projected_resident_bytes;
  }

  /// A copy whose projection is `bytes`, shared by every later copy.
  [[nodiscard]] MemoryPolicy with_projected_resident_bytes(std::vector<std::uint64_t> bytes) const;

  // Resident placement of repeated layers. Recording needs the parent
  // schedule and lives with the schedule-level operations
  // (`placement::record_resident_placement`).

  /// `replay_resident_placement_instance(placement_template, 0, 1)`.
  [[nodiscard]] Result<MemoryPolicy> replay_resident_placement(
      const ResidentPlacementTemplate& placement_template) const;
  /// A copy of this policy that hands the template's decisions back, in order,
  /// to the operations of instance `instance` of `repetitions`.
  ///
  /// Errors (`Memory`): "cannot replay an empty resident placement template";
  /// "resident placement replay instance is out of range".
  [[nodiscard]] Result<MemoryPolicy> replay_resident_placement_instance(
      const ResidentPlacementTemplate& placement_template, std::size_t instance, std::size_t repetitions) const;
  /// The owner tile of the next owner block. Without a session the preferred
  /// tile; recording appends (key, preferred); replay returns the recorded tile
  /// shifted by floor(instance × tile_count / repetitions), so the instances of
  /// one owner spread evenly around the tiles.
  ///
  /// Errors (`Memory`): "resident owner selection has an invalid tile";
  /// "resident owner template was recorded out of order"; "resident placement
  /// instance has an unexpected owner at index {}"; "resident owner {} changed
  /// from {} to {}".
  [[nodiscard]] Result<std::uint16_t> select_repeated_resident_owner(const ResidentOwnerKey& key,
                                                                     std::uint16_t tile_count,
                                                                     std::uint16_t preferred) const;
  /// Checks that the instance consumed exactly the template's decisions.
  ///
  /// Error (`Memory`): "resident placement instance consumed {}/{} GEMM/owner
  /// decisions, expected {}/{}".
  [[nodiscard]] Result<void> finish_resident_placement() const;
};

}  // namespace zarn

template <>
struct fmt::formatter<zarn::TovekMemoryRegion> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::TovekMemoryRegion r, Ctx& ctx) const {
    std::string_view name = "OrdinaryHigh";
    if (r == zarn::TovekMemoryRegion::OrdinaryLow) name = "OrdinaryLow";
    if (r == zarn::TovekMemoryRegion::Interleaved) name = "Interleaved";
    return fmt::formatter<std::string_view>::format(name, ctx);
  }
};

template <>
struct fmt::formatter<zarn::ResidentOwnerKind> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::ResidentOwnerKind, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("AffineLayerNorm", ctx);
  }
};

/// Debug form: "ResidentOwnerKey { kind: AffineLayerNorm, bytes: 128 }".
template <>
struct fmt::formatter<zarn::ResidentOwnerKey> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zarn::ResidentOwnerKey& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "ResidentOwnerKey {{ kind: {}, bytes: {} }}", k.kind, k.bytes);
  }
};
