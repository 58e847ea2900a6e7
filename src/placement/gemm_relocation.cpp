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
#include "zarn/schedule/composition.h"
#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/try.h"

namespace zarn::placement {
namespace {

constexpr const char* kTarget = "zarn_compiler";
constexpr std::uint32_t kBlockAlignment = 32;

/// One block to move: its tensor, tile, byte size, whether it is resident
/// (a weight block), and where the standalone plan put it.
struct Region {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  bool resident = false;
  std::uint32_t old_address = 0;
};

using TensorTile = std::pair<std::size_t, std::uint16_t>;

/// True when some range of `occupied` (normal form) shares a byte with `range`.
bool intersects(std::span<const OccupiedInterval> occupied, OccupiedInterval range) {
  const auto it = std::upper_bound(occupied.begin(), occupied.end(), range.first,
                                   [](std::uint32_t address, const OccupiedInterval& r) { return address < r.second; });
  return it != occupied.end() && it->first < range.second;
}

Result<void> check_tile_counts(const Schedule& parent, const BlockedGemmPlan& plan) {
  if (parent.tile_count != plan.schedule.tile_count) {
    return configuration_error("composed schedules have different tile counts");
  }
  return {};
}

}  // namespace

Result<void> relocate_appended_blocked_gemm(const Schedule& parent, BlockedGemmPlan& plan,
                                            const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  ZARN_TRY(check_tile_counts(parent, plan));
  const std::uint16_t tiles = parent.tile_count;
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
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  const auto add_regions = [&](const std::vector<BlockPlacement>& blocks, std::uint32_t element_bytes, bool resident) {
    for (const BlockPlacement& b : blocks) {
      // Block dimensions are u16 and element widths at most 4: the size fits 32 bits.
      const auto size = static_cast<std::uint32_t>(std::uint64_t{b.rows} * b.columns * element_bytes);
      regions.push_back(Region{b.tensor, b.tile, size, resident, b.address});
    }
  };
  add_regions(plan.left, type.input_element_bytes(), false);
  add_regions(plan.output, type.output_element_bytes(), false);
  add_regions(plan.right, type.weight_element_bytes(), true);
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.size > b.size; });
  std::unordered_set<std::size_t> block_tensors;
  for (const Region& r : regions) block_tensors.insert(r.tensor.value);

  // Transient blocks live only after the parent's last phase; resident blocks
  // live from phase 0, so they must avoid everything the parent ever holds,
  // including transients that have ended.
  const std::size_t parent_end = parent.phases.size();
  constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();
  std::vector<OccupiedIntervals> after_end =
      parent.allocations.occupied_intervals_by_tile(tiles, parent_end, kLiveForever, 0, kAll).to_lists();
  const bool any_resident = !plan.right.empty();
  std::vector<OccupiedIntervals> every_phase;
  if (any_resident)
    every_phase = parent.allocations.occupied_intervals_by_tile(tiles, 0, kLiveForever, 0, kAll).to_lists();

  // Accumulators and expanded weights keep their addresses: they must be free
  // while the GEMM runs, and every block must keep clear of them.
  for (const Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || block_tensors.contains(a.tensor.value) || a.size == 0 || a.tile >= tiles) continue;
    const OccupiedInterval range{a.address, a.end()};
    if (intersects(after_end[a.tile], range)) {
      return memory_error(fmt::format("GEMM scratch tensor {} at 0x{:x}..0x{:x} on tile {} is not free after phase {}",
                                      a.tensor.value, a.address, a.end(), a.tile, parent_end));
    }
  }
  for (const Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home() || block_tensors.contains(a.tensor.value) || a.size == 0 || a.tile >= tiles) continue;
    insert_occupied_interval(after_end[a.tile], {a.address, a.end()});
    if (any_resident) insert_occupied_interval(every_phase[a.tile], {a.address, a.end()});
  }

  std::map<TensorTile, std::pair<std::uint32_t, std::uint32_t>> moved;  // (old, new) address
  for (const Region& r : regions) {
    if (r.tile >= tiles) return configuration_error("composed schedules have different tile counts");
    OccupiedIntervals& primary = r.resident ? every_phase[r.tile] : after_end[r.tile];
    const auto address = allocate_from_occupied_arenas(primary, r.size, r.resident ? memory.resident : memory.transient,
                                                       kBlockAlignment);
    if (!address) {
      return memory_error(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", r.size,
                                      r.resident ? "resident" : "transient", r.tensor.value, r.tile,
                                      address.error().detail()));
    }
    const auto end = checked::add(*address, r.size);
    if (!end) return memory_error("appended GEMM allocation address overflow");
    if (r.resident) {
      insert_occupied_interval(after_end[r.tile], {*address, *end});
    } else if (any_resident) {
      insert_occupied_interval(every_phase[r.tile], {*address, *end});
    }
    moved[{r.tensor.value, r.tile}] = {r.old_address, *address};
  }

  // Everything is decided; apply it to a copy so that the plan changes only on success.
  BlockedGemmPlan result = plan;
  for (auto* blocks : {&result.left, &result.right, &result.output}) {
    for (BlockPlacement& b : *blocks) b.address = moved.at({b.tensor.value, b.tile}).second;
  }
  std::vector<Allocation> allocations = result.schedule.allocations.values();
  for (Allocation& a : allocations) {
    if (a.kind.is_home_alias()) {
      const auto source = moved.find({a.kind.source.value, a.tile});
      if (source != moved.end()) {
        const auto [old_source, new_source] = source->second;
        if (a.address < old_source) return memory_error("GEMM alias precedes its source allocation");
        const auto address = checked::add(new_source, a.address - old_source);
        if (!address) return memory_error("GEMM alias relocation overflow");
        a.address = *address;
      } else if (block_tensors.contains(a.kind.source.value)) {
        return memory_error(fmt::format("GEMM alias tensor {} references relocated source tensor {} on another tile",
                                        a.tensor.value, a.kind.source.value));
      }
      continue;
    }
    if (!a.kind.is_home() || a.address < config.data_base) continue;
    if (const auto block = moved.find({a.tensor.value, a.tile}); block != moved.end()) {
      a.address = block->second.second;
      continue;
    }
    // Other storage inside a block's old range moves with the block.
    for (const Region& r : regions) {
      if (r.tile != a.tile || a.address < r.old_address || a.end() > checked::saturating_add(r.old_address, r.size)) {
        continue;
      }
      const std::uint32_t new_block = moved.at({r.tensor.value, r.tile}).second;
      const auto address = checked::add(new_block, a.address - r.old_address);
      if (!address) return memory_error("appended GEMM allocation address overflow");
      a.address = *address;
      break;
    }
  }
  result.schedule.allocations = AllocationStore(std::move(allocations));
  plan = std::move(result);
  return {};
}

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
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

/// A relocated plan and the rotation it was placed with.
struct RotatedPlan {
  BlockedGemmPlan plan;
  std::uint16_t rotation = 0;
};

Result<RotatedPlan> plan_rotated_and_relocated(const Schedule& parent, const BlockedGemmConfig& config,
                                               const MemoryPolicy& memory) {
  ZARN_ASSIGN_OR_RETURN(const BlockedGemmPlan plan, plan_blocked_gemm(config));
  ZARN_TRY(check_tile_counts(parent, plan));
  const std::uint16_t tiles = parent.tile_count;
  ZARN_ASSIGN_OR_RETURN(const ResidentRotationChoice choice,
                        begin_resident_rotation(parent, config, plan.right, memory));
  const auto attempt = [&](std::uint16_t rotation) -> Result<RotatedPlan> {
    RotatedPlan candidate{plan, rotation};
    ZARN_TRY(rotate_gemm_plan_tiles(candidate.plan, rotation));
    ZARN_TRY(relocate_appended_blocked_gemm(parent, candidate.plan, config, memory));
    return candidate;
  };
  const auto preferred = static_cast<std::uint16_t>(choice.rotation % tiles);
  if (choice.replayed) {
    // Every instance must have the recorded layout: no other rotation is tried.
    auto placed = attempt(preferred);
    if (!placed) {
      return memory_error(
          fmt::format("replayed GEMM rotation {} cannot place appended GEMM: {}", preferred, placed.error().detail()));
    }
    return placed;
  }
  CompileError last = CompileError::memory("no rotation was tried");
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
    ZARN_TRY(commit_resident_rotation(memory, choice, rotation));
    return placed;
  }
  return memory_error(fmt::format("no tile rotation can place appended GEMM: {}", last.detail()));
}

}  // namespace

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory) {
  ZARN_ASSIGN_OR_RETURN(RotatedPlan placed, plan_rotated_and_relocated(parent, config, memory));
  return std::move(placed.plan);
}

Result<AppendedGemmBlocks> append_blocked_gemm_with_memory_policy(Schedule& parent, const BlockedGemmConfig& config,
                                                                  const MemoryPolicy& memory) {
  ZARN_TRY(memory.validate());
  ZARN_ASSIGN_OR_RETURN(RotatedPlan placed, plan_rotated_and_relocated(parent, config, memory));
  BlockedGemmPlan& plan = placed.plan;
  ZARN_TRY(remap_gemm_tensors(plan, parent.allocations.next_tensor_id()));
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
    if (output.contains(a.tensor.value) && a.live_from == 0) a.live_from = 1;
  }
  plan.schedule.allocations = AllocationStore(std::move(allocations));
  AppendedGemmBlocks result;
  result.first_phase = parent.phases.size();
  result.rotation = placed.rotation;
  ZARN_TRY(append_child_schedule(parent, plan.schedule));
  result.left = std::move(plan.left);
  result.right = std::move(plan.right);
  result.output = std::move(plan.output);
  return result;
}

}  // namespace zarn::placement
