// Relocation of appended GEMMs into a running schedule's free SRAM, tensor
// renumbering, and the append that puts both together.
#include "zarn/placement/gemm_relocation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "zarn/exchange/constants.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/placement/gemm_rotation.h"
#include "zarn/schedule/command_rewrite.h"
#include "zarn/schedule/composition.h"
#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/try.h"

namespace zarn::placement {
namespace {

// Target name given to the Info diagnostic that `plan_rotated_and_relocated` emits when it moves
// away from the preferred rotation.
constexpr const char* kTarget = "zarn_compiler";
// Every block address chosen by `allocate_from_occupied_arenas` in `relocate_storage` is aligned
// to this many bytes.
constexpr std::uint32_t kBlockAlignment = 32;

/// One block to move: its tensor, tile, byte size, whether it is resident
/// (a weight block), and where the standalone plan put it.
struct Region {
  TensorId tensor{};
  std::uint16_t tile = 0;
  // Bytes the block needs, computed as rows × columns × element width for its kind.
  std::uint32_t size = 0;
  bool resident = false;
  // The address the standalone plan gave the block. Aliases and any storage lying inside this
  // range are moved by the same offset as the block.
  std::uint32_t old_address = 0;
};

using TensorTile = std::pair<std::size_t, std::uint16_t>;

/// True when some range of `occupied` (normal form) shares a byte with `range`.
bool intersects(std::span<const OccupiedInterval> occupied, OccupiedInterval range) {
  // In normal form the ranges are sorted and disjoint, so the first range ending after
  // `range.first` is the only one that can overlap. Bounds are half-open. For example, with
  // {[0,32),[64,96)}, the range [40,70) meets [64,96) and is true, while [32,64) finds [64,96)
  // with 64 < 64 false and is false.
  const auto it = std::upper_bound(occupied.begin(), occupied.end(), range.first,
                                   [](std::uint32_t address, const OccupiedInterval& r) { return address < r.second; });
  return it != occupied.end() && it->first < range.second;
}

// Fails when the parent and the plan disagree on tile count. Every per-tile index below relies on
// the two being equal.
Result<void> check_tile_counts(const Schedule& parent, const BlockedGemmPlan& plan) {
  if (parent.tile_count != plan.schedule.tile_count) {
    return configuration_error("composed schedules have different tile counts");
  }
  return {};
}

}  // namespace

namespace {

/// The storage of a plan: everything relocation reads and moves, without the
/// phases, so that trying a rotation copies no command.
struct PlanStorage {
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;
  // Allocations held as a plain vector taken from the plan's store, so they can be edited and
  // rebuilt into a store on success.
  std::vector<Allocation> allocations;
};

/// (tensor, tile) of a moved block and its (old, new) address, sorted by key.
struct MovedBlock {
  TensorTile key;
  std::uint32_t old_address = 0;
  std::uint32_t new_address = 0;
};

// Binary search; `moved` must be sorted by key with one entry per key. Returns null when the
// (tensor, tile) was not relocated.
const MovedBlock* find_moved(const std::vector<MovedBlock>& moved, TensorTile key) {
  const auto it = std::lower_bound(moved.begin(), moved.end(), key,
                                   [](const MovedBlock& m, const TensorTile& k) { return m.key < k; });
  return it != moved.end() && it->key == key ? &*it : nullptr;
}

/// Relocates `storage` (the storage of a plan of `plan_tiles` tiles) into the
/// parent's free memory; `storage` changes only on success.
Result<void> relocate_storage(const Schedule& parent, std::uint16_t plan_tiles, PlanStorage& storage,
                              const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  if (parent.tile_count != plan_tiles) return configuration_error("composed schedules have different tile counts");
  const std::uint16_t tiles = parent.tile_count;
  // With no arena of either kind, no block could be placed.
  if (memory.resident.empty() && memory.transient.empty()) {
    return memory_error("appended GEMM requires at least one SRAM arena");
  }
  // Exchange phases stage their data in the window without allocations, so a
  // block placed there would be overwritten by the next exchange.
  for (const auto* arenas : {&memory.resident, &memory.transient}) {
    for (const MemoryArena& arena : *arenas) {
      if (overlaps_exchange_window(arena.base, arena.limit)) {
        return memory_error(fmt::format("appended GEMM SRAM arena 0x{:x}..0x{:x} overlaps the exchange window",
                                        arena.base, arena.limit));
      }
    }
  }

  const GemmDataType type = config.data_type;
  std::vector<Region> regions;
  regions.reserve(storage.left.size() + storage.output.size() + storage.right.size());
  const auto add_regions = [&](const std::vector<BlockPlacement>& blocks, std::uint32_t element_bytes, bool resident) {
    for (const BlockPlacement& b : blocks) {
      // Block dimensions are u16 and element widths at most 4: the size fits 32 bits.
      const auto size = static_cast<std::uint32_t>(std::uint64_t{b.rows} * b.columns * element_bytes);
      regions.push_back(Region{b.tensor, b.tile, size, resident, b.address});
    }
  };
  add_regions(storage.left, type.input_element_bytes(), false);
  add_regions(storage.output, type.output_element_bytes(), false);
  add_regions(storage.right, type.weight_element_bytes(), true);
  // Places the largest blocks first. The stable sort keeps the left, output, right order among
  // blocks of equal size.
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.size > b.size; });
  // Tensor ids that are blocks. They are excluded from scratch, and aliases to them are checked
  // for a source on another tile.
  std::unordered_set<std::size_t> block_tensors;
  block_tensors.reserve(regions.size());
  for (const Region& r : regions) block_tensors.insert(r.tensor.value);

  // Transient blocks live only after the parent's last phase; resident blocks
  // live from phase 0, so they must avoid everything the parent ever holds,
  // including transients that have ended.
  const std::size_t parent_end = parent.phases.size();
  // Queries the whole 32-bit address space of each tile.
  constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();
  std::vector<OccupiedIntervals> after_end =
      parent.allocations.occupied_intervals_by_tile(tiles, parent_end, kLiveForever, 0, kAll).to_lists();
  // `every_phase` is only built and maintained when there are resident blocks to place in it.
  const bool any_resident = !storage.right.empty();
  std::vector<OccupiedIntervals> every_phase;
  if (any_resident)
    every_phase = parent.allocations.occupied_intervals_by_tile(tiles, 0, kLiveForever, 0, kAll).to_lists();

  // Accumulators and expanded weights keep their addresses: they must be free
  // while the GEMM runs, and every block must keep clear of them.
  const auto is_scratch = [&](const Allocation& a) {
    // Scratch is any non-empty home allocation on a valid tile that is not itself a block.
    return a.kind.is_home() && !block_tensors.contains(a.tensor.value) && a.size != 0 && a.tile < tiles;
  };
  // All scratch is checked against the parent before any is inserted. Scratch allocations are
  // therefore tested only against parent storage, not against each other.
  for (const Allocation& a : storage.allocations) {
    if (!is_scratch(a)) continue;
    const OccupiedInterval range{a.address, a.end()};
    if (intersects(after_end[a.tile], range)) {
      return memory_error(fmt::format("GEMM scratch tensor {} at 0x{:x}..0x{:x} on tile {} is not free after phase {}",
                                      a.tensor.value, a.address, a.end(), a.tile, parent_end));
    }
  }
  for (const Allocation& a : storage.allocations) {
    if (!is_scratch(a)) continue;
    // Reserving scratch in both maps keeps every block, resident or transient, off it.
    insert_occupied_interval(after_end[a.tile], {a.address, a.end()});
    if (any_resident) insert_occupied_interval(every_phase[a.tile], {a.address, a.end()});
  }

  std::vector<MovedBlock> moved;
  moved.reserve(regions.size());
  for (const Region& r : regions) {
    if (r.tile >= tiles) return configuration_error("composed schedules have different tile counts");
    // Resident blocks search the map of everything the parent ever holds; transient blocks search
    // only what is live after the parent's last phase.
    OccupiedIntervals& primary = r.resident ? every_phase[r.tile] : after_end[r.tile];
    // Resident blocks may only go in resident arenas and transient blocks only in transient
    // arenas.
    const auto address = allocate_from_occupied_arenas(primary, r.size, r.resident ? memory.resident : memory.transient,
                                                       kBlockAlignment);
    if (!address) {
      return memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", r.size,
                                      r.resident ? "resident" : "transient", r.tensor.value, r.tile,
                                      address.error().detail()));
    }
    // A block whose end would pass 2^32 is refused rather than wrapped.
    const auto end = checked::add(*address, r.size);
    if (!end) return memory_error("appended GEMM allocation address overflow");
    // Each placement is recorded in the other map too. Because sizes interleave residents and
    // transients, a later block of either kind must avoid this one.
    if (r.resident) {
      insert_occupied_interval(after_end[r.tile], {*address, *end});
    } else if (any_resident) {
      insert_occupied_interval(every_phase[r.tile], {*address, *end});
    }
    moved.push_back({{r.tensor.value, r.tile}, r.old_address, *address});
  }
  // A block placed twice keeps its last address, as a map assignment would.
  std::stable_sort(moved.begin(), moved.end(), [](const MovedBlock& a, const MovedBlock& b) { return a.key < b.key; });
  // The stable sort keeps equal keys in placement order. Walking backwards copies the last entry
  // of each run down to its first, and `unique` then keeps that first entry. For a run at 0, 1, 2:
  // i=2 copies 2 onto 1, then i=1 copies it onto 0.
  for (std::size_t i = moved.size(); i-- > 1;) {
    if (moved[i - 1].key == moved[i].key) moved[i - 1] = moved[i];
  }
  moved.erase(
      std::unique(moved.begin(), moved.end(), [](const MovedBlock& a, const MovedBlock& b) { return a.key == b.key; }),
      moved.end());
  // Each block in left, right and output produced a region and so a moved entry, so this lookup
  // finds one for any of them.
  const auto moved_to = [&](TensorId tensor, std::uint16_t tile) {
    return find_moved(moved, {tensor.value, tile})->new_address;
  };

  // Everything is decided; apply it to copies so that the storage changes only on success.
  std::vector<BlockPlacement> left = storage.left;
  std::vector<BlockPlacement> right = storage.right;
  std::vector<BlockPlacement> output = storage.output;
  for (auto* blocks : {&left, &right, &output}) {
    for (BlockPlacement& b : *blocks) b.address = moved_to(b.tensor, b.tile);
  }
  std::vector<Allocation> allocations = storage.allocations;
  for (Allocation& a : allocations) {
    // An alias keeps its offset from its source. For example, source 0x100 moved to 0x400 takes an
    // alias at 0x120 to 0x420.
    if (a.kind.is_home_alias()) {
      if (const MovedBlock* source = find_moved(moved, {a.kind.source.value, a.tile})) {
        if (a.address < source->old_address) return memory_error("GEMM alias precedes its source allocation");
        const auto address = checked::add(source->new_address, a.address - source->old_address);
        if (!address) return memory_error("GEMM alias relocation overflow");
        a.address = *address;
      } else if (block_tensors.contains(a.kind.source.value)) {
        return memory_error(fmt::format("GEMM alias tensor {} references relocated source tensor {} on another tile",
                                        a.tensor.value, a.kind.source.value));
      }
      // Aliases whose source is not a block keep their address.
      continue;
    }
    // Only home allocations at or above the configured data base can belong to a moved block.
    if (!a.kind.is_home() || a.address < config.data_base) continue;
    if (const MovedBlock* block = find_moved(moved, {a.tensor.value, a.tile})) {
      a.address = block->new_address;
      continue;
    }
    // Other storage inside a block's old range moves with the block.
    for (const Region& r : regions) {
      if (r.tile != a.tile || a.address < r.old_address || a.end() > checked::saturating_add(r.old_address, r.size)) {
        continue;
      }
      const auto address = checked::add(moved_to(r.tensor, r.tile), a.address - r.old_address);
      if (!address) return memory_error("appended GEMM allocation address overflow");
      a.address = *address;
      break;
    }
  }
  // Reached only once every block and allocation has a new address; the storage is replaced in one
  // step.
  storage.left = std::move(left);
  storage.right = std::move(right);
  storage.output = std::move(output);
  storage.allocations = std::move(allocations);
  return {};
}

}  // namespace

// Relocates a plan already rotated or standalone, in place. Only its blocks and allocations
// change, and only when relocation succeeds; the plan's phases are not touched.
Result<void> relocate_appended_blocked_gemm(const Schedule& parent, BlockedGemmPlan& plan,
                                            const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  // The storage is copied out of the plan; `ZARN_TRY` returns before any write-back on failure.
  PlanStorage storage{plan.left, plan.right, plan.output, plan.schedule.allocations.values()};
  ZARN_TRY(relocate_storage(parent, plan.schedule.tile_count, storage, config, memory));
  plan.left = std::move(storage.left);
  plan.right = std::move(storage.right);
  plan.output = std::move(storage.output);
  plan.schedule.allocations = AllocationStore(std::move(storage.allocations));
  return {};
}

// Adds `base` to every tensor id the plan names: blocks, allocations, alias sources, layouts,
// transfers and command operands. The work is done on a copy, so an overflow leaves `plan`
// unchanged.
Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
  // A zero base changes no id.
  if (base == 0) return {};
  const auto shift = [&](TensorId& id) -> bool {
    const auto value = checked::add(id.value, base);
    if (!value) return false;
    id = TensorId(*value);
    return true;
  };
  const auto overflow = [] { return configuration_error("GEMM tensor ID overflow"); };
  BlockedGemmPlan result = plan;
  for (auto* blocks : {&result.left, &result.right, &result.output}) {
    for (BlockPlacement& b : *blocks) {
      if (!shift(b.tensor)) return overflow();
    }
  }
  std::vector<Allocation> allocations = result.schedule.allocations.values();
  for (Allocation& a : allocations) {
    if (!shift(a.tensor)) return overflow();
    if (a.kind.is_home_alias() && !shift(a.kind.source)) return overflow();
  }
  result.schedule.allocations = AllocationStore(std::move(allocations));
  for (Layout& layout : result.schedule.layouts) {
    if (!shift(layout.tensor)) return overflow();
  }
  for (Phase& phase : result.schedule.phases) {
    if (auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (Transfer& t : exchange->transfers) {
        if (!shift(t.tensor)) return overflow();
      }
      continue;
    }
    for (KernelCommandRef& command : std::get<ComputePhase>(phase).commands) {
      // A new command is built rather than editing the referenced one, so the commands `plan`
      // still refers to stay as they were until the copy is committed.
      auto copy = std::make_shared<KernelCommand>(*command);
      if (!shift(copy->output)) return overflow();
      for (TensorId& input : copy->inputs) {
        if (!shift(input)) return overflow();
      }
      command = std::move(copy);
    }
  }
  plan = std::move(result);
  return {};
}

namespace {

/// Tile t of a plan of `tiles` tiles goes to (t + rotation) mod `tiles`.
struct TileRotation {
  std::uint16_t rotation = 0;
  std::size_t tiles = 0;

  std::uint16_t operator()(std::uint16_t tile) const {
    // Rotation 0 is the identity and skips the modulo. For example, with 4 tiles and rotation 3,
    // tile 2 goes to (2+3) mod 4 = 1.
    return rotation == 0 ? tile : static_cast<std::uint16_t>((tile + rotation) % tiles);
  }
};

/// The storage of `plan` rotated by `rotation` and relocated into the
/// parent, with the rotated peak-SRAM map: what `rotate_gemm_plan_tiles` and
/// `relocate_appended_blocked_gemm` leave of a copy of the plan, without its
/// phases.
struct PlacedStorage {
  PlanStorage storage;
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  std::uint16_t rotation = 0;
};

// Works on a copy of the plan's storage, so each rotation can be tried without touching `plan` or
// copying its phases. Tiles are rotated first, then the result is relocated into the parent.
Result<PlacedStorage> place_rotated(const Schedule& parent, const BlockedGemmPlan& plan, std::uint16_t rotation,
                                    const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  PlacedStorage placed;
  placed.rotation = rotation;
  const TileRotation map{rotation, plan.schedule.tile_count};
  if (rotation != 0) {
    // A non-zero rotation over zero tiles would divide by zero, so it is refused.
    if (map.tiles == 0) return configuration_error("GEMM tile rotation needs a schedule with tiles");
    for (const auto& [tile, peak] : plan.schedule.peak_sram) {
      // Rotation is a bijection on valid tiles. A clash can only come from peak entries whose tile
      // numbers lie outside the tile count.
      if (!placed.peak_sram.emplace(map(tile), peak).second) {
        return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
      }
    }
  } else {
    placed.peak_sram = plan.schedule.peak_sram;
  }
  PlanStorage& storage = placed.storage;
  storage.left = plan.left;
  storage.right = plan.right;
  storage.output = plan.output;
  storage.allocations = plan.schedule.allocations.values();
  if (rotation != 0) {
    for (auto* blocks : {&storage.left, &storage.right, &storage.output}) {
      for (BlockPlacement& b : *blocks) b.tile = map(b.tile);
    }
    // Allocations move with their blocks, so scratch and aliases stay on the same tile as the data
    // they serve.
    for (Allocation& a : storage.allocations) a.tile = map(a.tile);
  }
  ZARN_TRY(relocate_storage(parent, plan.schedule.tile_count, storage, config, memory));
  return placed;
}

/// The plan `standalone` placed as `placed` says, its tensors renumbered from
/// `base`: each command is built once, rotated and renumbered together.
Result<BlockedGemmPlan> assemble_placed_plan(const BlockedGemmPlan& standalone, PlacedStorage placed,
                                             std::size_t base) {
  // `shift` raises its `overflow` flag instead of failing, so the flag is checked once after every
  // id has been shifted.
  TensorShift shift{base};
  const TileRotation map{placed.rotation, standalone.schedule.tile_count};
  BlockedGemmPlan plan;
  plan.waves = standalone.waves;
  plan.inner_batches = standalone.inner_batches;
  plan.inner_batch_size = standalone.inner_batch_size;
  plan.left = std::move(placed.storage.left);
  plan.right = std::move(placed.storage.right);
  plan.output = std::move(placed.storage.output);
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& b : *blocks) b.tensor = shift(b.tensor);
  }
  std::vector<Allocation> allocations = std::move(placed.storage.allocations);
  for (Allocation& a : allocations) {
    a.tensor = shift(a.tensor);
    if (a.kind.is_home_alias()) a.kind.source = shift(a.kind.source);
  }
  Schedule& schedule = plan.schedule;
  schedule.tile_count = standalone.schedule.tile_count;
  schedule.peak_sram = std::move(placed.peak_sram);
  schedule.allocations = AllocationStore(std::move(allocations));
  schedule.layouts = standalone.schedule.layouts;
  for (Layout& layout : schedule.layouts) {
    layout.tensor = shift(layout.tensor);
    // Layouts name tiles as well as tensors, so they take the same rotation as the storage.
    for (std::uint16_t& t : layout.tiles) t = map(t);
  }
  // With no rotation and no renumbering, the standalone phases are appended unchanged and no
  // command is rebuilt.
  const bool identity = placed.rotation == 0 && base == 0;
  if (identity) {
    schedule.phases.insert(schedule.phases.end(), standalone.schedule.phases.begin(), standalone.schedule.phases.end());
  } else {
    append_remapped_phases(standalone.schedule.phases, schedule.phases, map, shift);
  }
  // Any id that overflowed during the shifts above fails the whole assembly.
  if (shift.overflow) return configuration_error("GEMM tensor ID overflow");
  return plan;
}

Result<BlockedGemmPlan> plan_rotated_and_relocated(const Schedule& parent, const BlockedGemmConfig& config,
                                                   const MemoryPolicy& memory, std::size_t base,
                                                   const BlockedGemmPlan* standalone, std::uint16_t* rotation_used) {
  // `planned` owns a freshly planned GEMM when the caller supplies none, and keeps it alive for
  // the `standalone` pointer.
  std::optional<BlockedGemmPlan> planned;
  if (standalone == nullptr) {
    ZARN_ASSIGN_OR_RETURN(planned, plan_blocked_gemm(config));
    standalone = &*planned;
  }
  const BlockedGemmPlan& plan = *standalone;
  ZARN_TRY(check_tile_counts(parent, plan));
  const std::uint16_t tiles = parent.tile_count;
  // Gives the preferred rotation, and whether it was replayed from a recorded template.
  ZARN_ASSIGN_OR_RETURN(const ResidentRotationChoice choice,
                        begin_resident_rotation(parent, config, plan.right, memory));
  const auto attempt = [&](std::uint16_t rotation) { return place_rotated(parent, plan, rotation, config, memory); };
  const auto finish = [&](PlacedStorage placed) {
    if (rotation_used != nullptr) *rotation_used = placed.rotation;
    return assemble_placed_plan(plan, std::move(placed), base);
  };
  // The chosen rotation is reduced modulo the parent's tile count.
  const auto preferred = static_cast<std::uint16_t>(choice.rotation % tiles);
  if (choice.replayed) {
    // Every instance must have the recorded layout: no other rotation is tried.
    auto placed = attempt(preferred);
    if (!placed) {
      return memory_error(
          fmt::format("replayed GEMM rotation {} cannot place appended GEMM: {}", preferred, placed.error().detail()));
    }
    return finish(std::move(*placed));
  }
  // Holds the most recent failure, which is reported if every rotation fails.
  CompileError last = CompileError::memory("no rotation was tried");
  // Tries each rotation once, starting from the preferred one and wrapping. For example, with 4
  // tiles and preferred 3, the order is 3, 0, 1, 2.
  for (std::size_t additional = 0; additional < tiles; ++additional) {
    const auto rotation = static_cast<std::uint16_t>((preferred + additional) % tiles);
    auto placed = attempt(rotation);
    if (!placed) {
      last = std::move(placed).error();
      continue;
    }
    if (additional > 0 && diagnostics::enabled(diagnostics::Level::Info)) {
      diagnostics::emit({kTarget,
                         diagnostics::Level::Info,
                         "rotated GEMM placement to satisfy tile memory",
                         {{"preferred_rotation", preferred}, {"additional_rotation", additional}}});
    }
    // Records the rotation actually used, which may differ from the preferred one, before the plan
    // is assembled.
    ZARN_TRY(commit_resident_rotation(memory, choice, rotation));
    return finish(std::move(*placed));
  }
  // The message carries the detail of the last rotation tried.
  return memory_error(fmt::format("no tile rotation can place appended GEMM: {}", last.detail()));
}

}  // namespace

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory) {
  // Renumbers nothing, plans the GEMM from `config`, and does not report the rotation.
  return plan_rotated_and_relocated(parent, config, memory, 0, nullptr, nullptr);
}

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory,
                                                                      std::size_t tensor_base,
                                                                      const BlockedGemmPlan* standalone) {
  // Uses the caller's standalone plan when given and numbers tensors from `tensor_base`.
  return plan_rotated_and_relocated(parent, config, memory, tensor_base, standalone, nullptr);
}

Result<AppendedGemmBlocks> append_blocked_gemm_with_memory_policy(Schedule& parent, const BlockedGemmConfig& config,
                                                                  const MemoryPolicy& memory) {
  // The policy is validated before any planning or rotation choice uses it.
  ZARN_TRY(memory.validate());
  std::uint16_t rotation = 0;
  // Numbers the GEMM's tensors from the parent's next tensor id, and reports the rotation used.
  ZARN_ASSIGN_OR_RETURN(
      BlockedGemmPlan plan,
      plan_rotated_and_relocated(parent, config, memory, parent.allocations.next_tensor_id(), nullptr, &rotation));
  // Left blocks die with the GEMM; output blocks come to life with its first
  // compute phase. Neither is then resident, so composition shifts both.
  const std::size_t completion = plan.schedule.phases.size();
  std::unordered_set<std::size_t> left;
  std::unordered_set<std::size_t> output;
  for (const BlockPlacement& b : plan.left) left.insert(b.tensor.value);
  for (const BlockPlacement& b : plan.output) output.insert(b.tensor.value);
  std::vector<Allocation> allocations = plan.schedule.allocations.values();
  for (Allocation& a : allocations) {
    if (!a.kind.is_home()) continue;
    if (left.contains(a.tensor.value)) a.live_until = completion;
    // Outputs that start live at phase 0 are moved to phase 1; later starts are kept.
    if (output.contains(a.tensor.value) && a.live_from == 0) a.live_from = 1;
  }
  plan.schedule.allocations = AllocationStore(std::move(allocations));
  AppendedGemmBlocks result;
  // The index in the parent where the GEMM's first phase will land, taken before the append.
  result.first_phase = parent.phases.size();
  result.rotation = rotation;
  // On failure `result` is dropped and the blocks are not returned.
  ZARN_TRY(append_child_schedule(parent, plan.schedule));
  result.left = std::move(plan.left);
  result.right = std::move(plan.right);
  result.output = std::move(plan.output);
  return result;
}

}  // namespace zarn::placement
