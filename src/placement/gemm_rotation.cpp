// Tile rotation of appended GEMMs: the load model, the recorded and replayed
// choice, and the rotation of a plan's tile numbers.
#include "zarn/placement/gemm_rotation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <utility>
#include <variant>

#include "zarn/memory/region_allocator.h"
#include "zarn/schedule/command_rewrite.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::placement {
namespace {

__extension__ using U128 = unsigned __int128;

constexpr U128 kU128Max = ~U128{0};

U128 saturating_add128(U128 a, U128 b) { return a > kU128Max - b ? kU128Max : a + b; }

U128 saturating_mul128(std::uint64_t a, std::uint64_t b) {
  // Two 64-bit factors never overflow 128 bits.
  return static_cast<U128>(a) * b;
}

std::uint64_t saturating_mul64(std::uint64_t a, std::uint64_t b) {
  const auto product = checked::mul(a, b);
  return product ? *product : std::numeric_limits<std::uint64_t>::max();
}

/// The rotation key of one rotation; smaller is better.
struct RotationKey {
  std::uint64_t peak = 0;
  U128 squares = 0;
  std::uint64_t peak_activity = 0;
  U128 load_activity = 0;
  std::size_t rotation = 0;

  friend bool operator<(const RotationKey& a, const RotationKey& b) {
    if (a.peak != b.peak) return a.peak < b.peak;
    if (a.squares != b.squares) return a.squares < b.squares;
    if (a.peak_activity != b.peak_activity) return a.peak_activity < b.peak_activity;
    if (a.load_activity != b.load_activity) return a.load_activity < b.load_activity;
    return a.rotation < b.rotation;
  }
};

/// Loads below this bound keep every square sum of the fast form inside 128
/// bits for any tile count a u16 can name, and activities below the second
/// bound do the same for the load × activity sum; larger inputs take the
/// direct form with saturating sums.
constexpr std::uint64_t kFastLoadBound = std::uint64_t{1} << 52;
constexpr std::uint64_t kFastActivityBound = std::uint64_t{1} << 40;

std::uint16_t to_rotation(std::size_t r) { return static_cast<std::uint16_t>(r); }

/// The resident bytes of the parent on each tile inside the policy's resident
/// arenas: resident allocations clipped to the arenas' hull, merged per tile,
/// then each merged range counted once per resident arena it overlaps.
std::vector<std::uint64_t> parent_resident_bytes(const Schedule& parent, const MemoryPolicy& memory) {
  const std::uint16_t tiles = parent.tile_count;
  std::vector<std::uint64_t> bytes(tiles, 0);
  if (memory.resident.empty()) return bytes;
  std::uint32_t base = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t limit = 0;
  for (const MemoryArena& arena : memory.resident) {
    base = std::min(base, arena.base);
    limit = std::max(limit, arena.limit);
  }
  std::vector<TileInterval> ranges;
  for (const Allocation& a : parent.allocations) {
    if (!a.kind.is_home() || a.live_from != 0 || a.live_until != kLiveForever || a.tile >= tiles) continue;
    if (const auto clipped = clip_interval({a.address, a.end()}, base, limit)) ranges.push_back({a.tile, *clipped});
  }
  const std::vector<OccupiedIntervals> merged = group_intervals_by_tile(ranges, tiles);
  for (std::size_t t = 0; t < merged.size(); ++t) {
    for (const OccupiedInterval& range : merged[t]) {
      for (const MemoryArena& arena : memory.resident) {
        if (const auto inside = clip_interval(range, arena.base, arena.limit))
          bytes[t] += inside->second - inside->first;
      }
    }
  }
  return bytes;
}

/// Per tile, the transfers it sends or receives and the commands it runs over
/// every phase of the parent.
std::vector<std::uint64_t> static_activity(const Schedule& parent) {
  std::vector<std::uint64_t> activity(parent.tile_count, 0);
  const auto count = [&](std::uint16_t tile) {
    if (tile < activity.size()) ++activity[tile];
  };
  for (const Phase& phase : parent.phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (const Transfer& t : exchange->transfers) {
        count(t.source_tile);
        count(t.destination_tile);
      }
    } else {
      for (const KernelCommandRef& command : std::get<ComputePhase>(phase).commands) count(command->tile);
    }
  }
  return activity;
}

}  // namespace

std::vector<std::uint64_t> resident_block_bytes_by_tile(std::uint16_t tile_count,
                                                        std::span<const BlockPlacement> blocks,
                                                        std::uint32_t element_bytes) {
  std::vector<std::uint64_t> bytes(tile_count, 0);
  for (const BlockPlacement& b : blocks) {
    if (b.tile >= tile_count) continue;
    // A u16 × u16 × u32 product fits 64 bits; the sum over blocks saturates.
    const std::uint64_t size = std::uint64_t{b.rows} * b.columns * element_bytes;
    bytes[b.tile] = checked::saturating_add(bytes[b.tile], size);
  }
  return bytes;
}

std::uint16_t choose_rotation_direct(const RotationLoads& loads) {
  const std::size_t tiles = loads.base.size();
  if (tiles == 0 || loads.child.size() != tiles || loads.activity.size() != tiles) return 0;
  std::optional<RotationKey> best;
  for (std::size_t r = 0; r < tiles; ++r) {
    RotationKey key;
    key.rotation = r;
    for (std::size_t t = 0; t < tiles; ++t) {
      const std::uint64_t load = checked::saturating_add(loads.base[t], loads.child[(t + tiles - r) % tiles]);
      if (load > key.peak) {
        key.peak = load;
        key.peak_activity = loads.activity[t];
      } else if (load == key.peak) {
        key.peak_activity = std::max(key.peak_activity, loads.activity[t]);
      }
      key.squares = saturating_add128(key.squares, saturating_mul128(load, load));
      key.load_activity = saturating_add128(key.load_activity, saturating_mul128(load, loads.activity[t]));
    }
    if (!best || key < *best) best = key;
  }
  return to_rotation(best->rotation);
}

std::uint16_t choose_rotation(const RotationLoads& loads) {
  const std::size_t tiles = loads.base.size();
  if (tiles == 0 || loads.child.size() != tiles || loads.activity.size() != tiles) return 0;
  const std::uint64_t max_base = *std::max_element(loads.base.begin(), loads.base.end());
  const std::uint64_t max_child = *std::max_element(loads.child.begin(), loads.child.end());
  const std::uint64_t max_activity = *std::max_element(loads.activity.begin(), loads.activity.end());
  if (max_base >= kFastLoadBound || max_child >= kFastLoadBound || max_activity >= kFastActivityBound) {
    return choose_rotation_direct(loads);
  }
  // Planned tiles that carry child load: only the tiles they rotate onto change.
  std::vector<std::size_t> child_tiles;
  for (std::size_t s = 0; s < tiles; ++s) {
    if (loads.child[s] != 0) child_tiles.push_back(s);
  }
  // Without child load every rotation has the same loads; the smallest wins.
  if (child_tiles.empty()) return 0;
  // Largest child load first, so that a rotation whose peak passes the best
  // one is abandoned early; every sum and maximum below is order-free.
  std::sort(child_tiles.begin(), child_tiles.end(), [&](std::size_t a, std::size_t b) {
    if (loads.child[a] != loads.child[b]) return loads.child[a] > loads.child[b];
    return a < b;
  });
  // Tiles by (base load, activity) descending: the first one a rotation leaves
  // alone is the peak of the unchanged tiles, with the highest activity among
  // the unchanged tiles of that load.
  std::vector<std::size_t> order(tiles);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (loads.base[a] != loads.base[b]) return loads.base[a] > loads.base[b];
    if (loads.activity[a] != loads.activity[b]) return loads.activity[a] > loads.activity[b];
    return a < b;
  });
  U128 base_squares = 0;
  U128 base_activity = 0;
  U128 child_squares = 0;
  for (const std::size_t s : child_tiles) child_squares += static_cast<U128>(loads.child[s]) * loads.child[s];
  for (std::size_t t = 0; t < tiles; ++t) {
    base_squares += static_cast<U128>(loads.base[t]) * loads.base[t];
    base_activity += static_cast<U128>(loads.base[t]) * loads.activity[t];
  }
  // A lower bound of each rotation's peak: every tile carries at least its
  // base load, and the tile a large child block lands on at least base + child.
  // Rotations are evaluated exactly in ascending bound order until the bound
  // passes the best exact peak; no later rotation can win on the key's first
  // component. An uneven parent leaves few rotations to evaluate.
  constexpr std::size_t kBoundTiles = 16;
  std::vector<std::size_t> largest = child_tiles;
  const std::size_t bound_tiles = std::min(kBoundTiles, largest.size());
  std::partial_sort(largest.begin(), largest.begin() + static_cast<std::ptrdiff_t>(bound_tiles), largest.end(),
                    [&](std::size_t a, std::size_t b) {
                      if (loads.child[a] != loads.child[b]) return loads.child[a] > loads.child[b];
                      return a < b;
                    });
  std::vector<std::pair<std::uint64_t, std::size_t>> bounds(tiles);
  for (std::size_t r = 0; r < tiles; ++r) {
    std::uint64_t bound = max_base;
    for (std::size_t k = 0; k < bound_tiles; ++k) {
      const std::size_t s = largest[k];
      const std::size_t t = s + r < tiles ? s + r : s + r - tiles;
      bound = std::max(bound, loads.base[t] + loads.child[s]);
    }
    bounds[r] = {bound, r};
  }
  std::sort(bounds.begin(), bounds.end());

  std::vector<std::size_t> changed_mark(tiles, std::numeric_limits<std::size_t>::max());
  std::optional<RotationKey> best;
  for (const auto& [bound, r] : bounds) {
    if (best && bound > best->peak) break;
    RotationKey key;
    key.rotation = r;
    // A changed tile's square grows by (2 base + child) child: only the sum
    // of base x child depends on the rotation.
    U128 cross = 0;
    U128 load_activity = base_activity;
    std::uint64_t changed_peak = 0;
    std::uint64_t changed_peak_activity = 0;
    bool beaten = false;
    for (const std::size_t s : child_tiles) {
      const std::size_t t = s + r < tiles ? s + r : s + r - tiles;
      changed_mark[t] = r;
      const std::uint64_t old_load = loads.base[t];
      const std::uint64_t load = old_load + loads.child[s];
      // The key's peak is at least this load: above the best peak it loses.
      if (best && load > best->peak) {
        beaten = true;
        break;
      }
      cross += static_cast<U128>(old_load) * loads.child[s];
      load_activity += static_cast<U128>(loads.child[s]) * loads.activity[t];
      if (load > changed_peak) {
        changed_peak = load;
        changed_peak_activity = loads.activity[t];
      } else if (load == changed_peak) {
        changed_peak_activity = std::max(changed_peak_activity, loads.activity[t]);
      }
    }
    if (beaten) continue;
    key.peak = changed_peak;
    key.peak_activity = changed_peak_activity;
    for (const std::size_t t : order) {
      if (changed_mark[t] == r) continue;
      if (loads.base[t] > key.peak) {
        key.peak = loads.base[t];
        key.peak_activity = loads.activity[t];
      } else if (loads.base[t] == key.peak) {
        key.peak_activity = std::max(key.peak_activity, loads.activity[t]);
      }
      break;
    }
    key.squares = base_squares + cross * 2 + child_squares;
    key.load_activity = load_activity;
    if (!best || key < *best) best = key;
  }
  return to_rotation(best->rotation);
}

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, const MemoryPolicy& memory) {
  const std::vector<std::uint64_t> zeros(parent.tile_count, 0);
  return choose_resident_tile_rotation_with_projection(parent, child_resident, element_bytes, memory, zeros, zeros, 1);
}

std::uint16_t choose_resident_tile_rotation_with_projection(const Schedule& parent,
                                                            std::span<const BlockPlacement> child_resident,
                                                            std::uint32_t element_bytes, const MemoryPolicy& memory,
                                                            std::span<const std::uint64_t> projected_extra,
                                                            std::span<const std::uint64_t> transient_headroom,
                                                            std::size_t child_instances) {
  const std::size_t tiles = parent.tile_count;
  const std::span<const std::uint64_t> projected = memory.projected_bytes();
  if (tiles == 0 || projected_extra.size() != tiles || transient_headroom.size() != tiles ||
      (!projected.empty() && projected.size() != tiles) || child_instances == 0) {
    return 0;
  }
  RotationLoads loads;
  loads.base = parent_resident_bytes(parent, memory);
  for (std::size_t t = 0; t < tiles; ++t) {
    std::uint64_t& base = loads.base[t];
    base = checked::saturating_add(base, projected_extra[t]);
    if (!projected.empty()) base = checked::saturating_add(base, projected[t]);
    base = checked::saturating_add(base, transient_headroom[t]);
  }
  loads.child = resident_block_bytes_by_tile(parent.tile_count, child_resident, element_bytes);
  for (std::uint64_t& bytes : loads.child) bytes = saturating_mul64(bytes, child_instances);
  loads.activity = static_activity(parent);
  return choose_rotation(loads);
}

Result<ResidentRotationChoice> begin_resident_rotation(const Schedule& parent, const BlockedGemmConfig& config,
                                                       std::span<const BlockPlacement> child_resident,
                                                       const MemoryPolicy& memory) {
  const std::uint32_t element_bytes = config.data_type.weight_element_bytes();
  ResidentRotationChoice choice;
  if (!memory.resident_placement_session) {
    if (memory.resident_tile_assignment == ResidentTileAssignment::Balanced) {
      choice.rotation = choose_resident_tile_rotation_in_arenas(parent, child_resident, element_bytes, memory);
    }
    return choice;
  }
  const ResidentPlacementSession& session = *memory.resident_placement_session;
  choice.key = resident_placement_key(config);
  const std::size_t index = session.cursor->fetch_add(1, std::memory_order_relaxed);
  choice.index = index;
  if (session.mode == ResidentPlacementMode::Replay) {
    const std::optional<ResidentPlacementDecision> recorded = session.placement_template.decision_at(index);
    if (!recorded) {
      return memory_error(fmt::format("resident placement instance has an unexpected operation at index {}", index));
    }
    if (recorded->key != choice.key) {
      return memory_error(
          fmt::format("resident placement operation {} changed from {} to {}", index, recorded->key, choice.key));
    }
    choice.rotation = recorded->rotation;
    choice.replayed = true;
    return choice;
  }
  choice.resident_bytes = std::make_shared<const std::vector<std::uint64_t>>(
      resident_block_bytes_by_tile(parent.tile_count, child_resident, element_bytes));
  if (memory.resident_tile_assignment == ResidentTileAssignment::Fixed) return choice;
  // Every later repetition places the residents recorded so far again.
  std::vector<std::uint64_t> projected_extra(parent.tile_count, 0);
  const std::size_t additional = session.repetitions > 0 ? session.repetitions - 1 : 0;
  if (additional > 0) {
    const std::vector<Allocation>& values = parent.allocations.values();
    for (std::size_t i = session.allocation_start; i < values.size(); ++i) {
      const Allocation& a = values[i];
      if (!a.kind.is_home() || a.live_from != 0 || a.live_until != kLiveForever || a.tile >= parent.tile_count) {
        continue;
      }
      projected_extra[a.tile] = checked::saturating_add(projected_extra[a.tile], saturating_mul64(additional, a.size));
    }
  }
  choice.rotation = choose_resident_tile_rotation_with_projection(
      parent, child_resident, element_bytes, memory, projected_extra, session.headroom(), session.repetitions);
  return choice;
}

Result<void> commit_resident_rotation(const MemoryPolicy& memory, const ResidentRotationChoice& choice,
                                      std::uint16_t used_rotation) {
  if (!memory.resident_placement_session || !choice.index || choice.replayed) return {};
  const ResidentPlacementSession& session = *memory.resident_placement_session;
  if (session.mode != ResidentPlacementMode::Record) return {};
  ResidentPlacementDecision decision{choice.key, used_rotation, choice.resident_bytes};
  if (!session.placement_template.append_decision_at(*choice.index, std::move(decision))) {
    return memory_error("resident placement template was recorded out of order");
  }
  return {};
}

Result<std::uint16_t> resident_tile_rotation(const Schedule& parent, const BlockedGemmConfig& config,
                                             std::span<const BlockPlacement> child_resident,
                                             const MemoryPolicy& memory) {
  ZARN_ASSIGN_OR_RETURN(const ResidentRotationChoice choice,
                        begin_resident_rotation(parent, config, child_resident, memory));
  ZARN_TRY(commit_resident_rotation(memory, choice, choice.rotation));
  return choice.rotation;
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  if (rotation == 0) return {};
  const std::size_t tiles = plan.schedule.tile_count;
  if (tiles == 0) return configuration_error("GEMM tile rotation needs a schedule with tiles");
  const auto map = [&](std::uint16_t tile) { return static_cast<std::uint16_t>((tile + rotation) % tiles); };
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const auto& [tile, peak] : plan.schedule.peak_sram) {
    if (!peaks.emplace(map(tile), peak).second) {
      return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
    }
  }
  plan.schedule.peak_sram = std::move(peaks);
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& b : *blocks) b.tile = map(b.tile);
  }
  remap_schedule_tiles(plan.schedule, map);
  return {};
}

}  // namespace zarn::placement
