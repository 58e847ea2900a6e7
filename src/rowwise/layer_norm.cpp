// Affine layer norm over FP16 row shards, plain and fused with a residual add.
#include "zarn/rowwise/layer_norm.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "exchange_staging.h"
#include "zarn/exchange/constants.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/schedule/kernel_names.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::rowwise {
namespace {

// Required alignment for shard addresses, data_base and every new allocation.
constexpr std::uint32_t kAlignment = 8;
constexpr std::uint32_t kF16Bytes = 2;
// Column count must be a whole multiple of this panel width.
constexpr std::uint16_t kColumnPanel = 16;
/// Smallest encoded epsilon that is not usable: 2^-10 in the kernels' fixed point.
constexpr std::uint32_t kEpsilonLimit = 0x100000;

// A single message shared by every shard, SRAM and epsilon check.
constexpr char kIncompatibleMessage[] = "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";

/// The lowest base and highest limit of the arenas (non-empty list).
OccupiedInterval arena_window(std::span<const MemoryArena> arenas) {
  // Starts from the first arena, so the list must hold at least one arena.
  OccupiedInterval window{arenas.front().base, arenas.front().limit};
  for (const MemoryArena& arena : arenas) {
    window.first = std::min(window.first, arena.base);
    window.second = std::max(window.second, arena.limit);
  }
  return window;
}

// Only the start address is tested, against half-open arena bounds.
bool inside_some_arena(std::uint32_t address, std::span<const MemoryArena> arenas) {
  return std::any_of(arenas.begin(), arenas.end(),
                     [&](const MemoryArena& a) { return a.base <= address && address < a.limit; });
}

// All shards must share the first shard's column count, have nonzero rows, sit on an existing tile
// and be 8-byte aligned. The encoded epsilon must lie in 1..kEpsilonLimit-1. For example, 1e-5
// encodes to about 10737 and passes, while 1e-10 encodes to 0 and fails.
Result<void> check_shards(const Schedule& schedule, std::span<const RowShardPlacement> input,
                          const AppendAffineLayerNormConfig& config, std::uint32_t epsilon) {
  const std::uint16_t columns = input.empty() ? 0 : input.front().columns;
  // The raw float is checked for being finite, since the encoder saturates infinity rather than
  // rejecting it.
  const float value = std::bit_cast<float>(config.epsilon_bits);
  const bool bad_shard = std::any_of(input.begin(), input.end(), [&](const RowShardPlacement& s) {
    return s.columns != columns || s.rows == 0 || s.tile >= schedule.tile_count || s.address % kAlignment != 0;
  });
  if (input.empty() || columns == 0 || columns % kColumnPanel != 0 || bad_shard || config.data_base % kAlignment != 0 ||
      config.data_base >= config.data_limit || !std::isfinite(value) || epsilon < 1 || epsilon >= kEpsilonLimit) {
    return configuration_error(kIncompatibleMessage);
  }
  return {};
}

// A fresh key is made on every call. append_norm caches them per row count.
SpecializationRef norm_key(bool fused, std::uint16_t rows, std::uint16_t columns) {
  return std::make_shared<const SpecializationKey>(
      SpecializationKey{fused ? "add_layer_norm_affine_f16" : "layer_norm_affine_f16",
                        {rows, columns},
                        kPlannerWorkerCount,
                        fused ? "add-and-normalize" : "normalize",
                        kAlignment,
                        KernelAbi::generic()});
}

/// The general appended norm; `right` is empty unless fused, and then pairs
/// with `input` shard by shard (checked by the caller).
Result<AppendedAffineLayerNorm> append_norm(Schedule& schedule, std::span<const RowShardPlacement> input,
                                            std::span<const RowShardPlacement> right,
                                            const AppendAffineLayerNormConfig& config, const MemoryPolicy& policy) {
  // The policy is validated first, then the shards, then both arena lists against the exchange
  // window, where the parameters are staged.
  ZARN_TRY(policy.validate());
  const std::uint32_t epsilon = encode_layer_norm_epsilon(config.epsilon_bits);
  ZARN_TRY(check_shards(schedule, input, config, epsilon));
  ZARN_TRY(detail::reject_arenas_in_exchange_window(policy.resident));
  ZARN_TRY(detail::reject_arenas_in_exchange_window(policy.transient));
  const bool fused = !right.empty();
  const std::uint16_t tile_count = schedule.tile_count;
  const std::uint16_t columns = input.front().columns;
  const AllocationStore& store = schedule.allocations;

  const std::size_t first_tensor = store.next_tensor_id();
  // Reserves the ids for scale and shift plus one output per shard. The end must neither overflow
  // nor equal kLiveForever.
  const auto tensor_end = checked::add<std::size_t>(first_tensor, input.size() + 2);
  if (!tensor_end || *tensor_end == kLiveForever) return memory_error("affine LayerNorm tensor identifier overflow");
  // The exchange phase that copies parameters comes first, followed by the compute phase that runs
  // the norm.
  const std::size_t exchange_phase = schedule.phases.size();
  const auto compute_phase = checked::add<std::size_t>(exchange_phase, 1);
  if (!compute_phase || *compute_phase == kLiveForever) return memory_error("allocation phase overflow");
  const std::uint32_t row_bytes = std::uint32_t{columns} * kF16Bytes;
  // Two rows, scale then shift. For example, 768 columns gives 1536 row bytes and 3072 parameter
  // bytes.
  const std::uint32_t parameter_bytes = row_bytes * 2;

  // Resident load: storage in the resident arenas live up to the norm.
  std::vector<std::uint64_t> load(tile_count, 0);
  // Only allocations overlapping phases 0 up to the compute phase that start inside a resident
  // arena count toward a tile's load.
  for (const std::size_t p : store.overlapping_indices(0, *compute_phase)) {
    const Allocation& a = store[p];
    if (a.tile < tile_count && inside_some_arena(a.address, policy.resident)) load[a.tile] += a.size;
  }
  // Marks the tiles that hold at least one input shard.
  std::vector<bool> input_tile(tile_count, false);
  for (const RowShardPlacement& s : input) input_tile[s.tile] = true;

  // The parameters are resident, live from phase 0: they must avoid every
  // byte used at any phase, not only the storage still live after the norm.
  const OccupiedInterval resident_window = arena_window(policy.resident);
  const TileOccupancy resident_occupied =
      store.occupied_intervals_by_tile(tile_count, 0, kLiveForever, resident_window.first, resident_window.second);
  std::vector<std::optional<std::uint32_t>> candidate(tile_count);
  std::optional<std::tuple<std::uint64_t, bool, std::uint16_t>> preferred;
  OccupiedIntervals scratch;
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    const auto ranges = resident_occupied[t];
    // The trial runs on scratch, so resident_occupied is never changed and a single buffer serves
    // every tile.
    scratch.assign(ranges.begin(), ranges.end());
    const auto address = allocate_from_occupied_arenas(scratch, parameter_bytes, policy.resident, kAlignment);
    if (!address) continue;
    candidate[t] = *address;
    // Ranked by lowest load, then tiles holding shards ahead of others, then lowest index. For
    // example, two tiles with equal load, one of them holding a shard, resolve to the one holding
    // the shard.
    const auto rank = std::make_tuple(load[t], !input_tile[t], t);
    if (!preferred || rank < *preferred) preferred = rank;
  }
  if (!preferred) {
    return memory_error(fmt::format("no tile can hold the {}-byte affine LayerNorm parameters", parameter_bytes));
  }
  // A policy that records or replays a repeated layer may move the owner to
  // spread the instances' parameters around the tiles.
  ZARN_ASSIGN_OR_RETURN(const std::uint16_t owner,
                        policy.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(parameter_bytes),
                                                              tile_count, std::get<2>(*preferred)));
  // The owner returned by the policy must be a tile where a parameter slot was actually found
  // above.
  if (owner >= tile_count || !candidate[owner]) {
    return memory_error(
        fmt::format("replayed affine LayerNorm owner tile {} cannot hold {} bytes", owner, parameter_bytes));
  }
  const std::uint32_t parameter_address = *candidate[owner];
  const TensorId scale(first_tensor);
  const TensorId shift(first_tensor + 1);

  std::vector<Allocation> created;
  created.reserve(input.size() + 2);
  // The scale allocation covers both rows. shift is an alias of its second row, so the pair stays
  // contiguous.
  created.push_back(
      Allocation{scale, owner, parameter_address, parameter_bytes, 0, kLiveForever, AllocationKind::home()});
  created.push_back(Allocation{shift, owner, parameter_address + row_bytes, row_bytes, 0, kLiveForever,
                               AllocationKind::home_alias(scale)});
  AppendedAffineLayerNorm result;
  // Scale and shift are reported as one-row placements, with row_start 0 and 1 on the owner tile.
  result.affine = {RowShardPlacement{owner, 0, 1, columns, scale, parameter_address},
                   RowShardPlacement{owner, 1, 1, columns, shift, parameter_address + row_bytes}};

  // Outputs are transient from the compute phase on; the new parameters count
  // as occupied where the arenas share bytes.
  const OccupiedInterval transient_window = arena_window(policy.transient);
  std::vector<OccupiedIntervals> transient =
      store
          .occupied_intervals_by_tile(tile_count, *compute_phase, kLiveForever, transient_window.first,
                                      transient_window.second)
          .to_lists();
  // Clipping to the transient window means parameters placed entirely outside it add nothing to
  // the occupancy.
  if (const auto clipped = clip_interval({parameter_address, parameter_address + parameter_bytes},
                                         transient_window.first, transient_window.second)) {
    insert_occupied_interval(transient[owner], *clipped);
  }

  // The window is built once from the schedule as it stands before this call appends anything.
  const detail::StagingWindow window(schedule, exchange_phase);
  std::vector<Transfer> transfers;
  std::vector<bool> staged(tile_count, false);
  std::vector<KernelCommandRef> commands;
  commands.reserve(input.size());
  std::map<std::uint16_t, SpecializationRef> keys_by_rows;
  // Output ids start right after scale and shift.
  std::size_t next_tensor = first_tensor + 2;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const RowShardPlacement& s = input[i];
    // Output size is row_bytes × rows. For example, 1536 × 32 gives 49152 bytes.
    const auto out_bytes_checked = checked::mul<std::uint32_t>(row_bytes, s.rows);
    if (!out_bytes_checked) return memory_error("affine LayerNorm output size overflow");
    const std::uint32_t out_bytes = *out_bytes_checked;
    const TensorId output(next_tensor++);
    OccupiedIntervals& ranges = transient[s.tile];
    // The occupied byte count and range count feed only the error message below.
    std::uint64_t occupied_bytes = 0;
    for (const OccupiedInterval& r : ranges) occupied_bytes += r.second - r.first;
    const std::size_t range_count = ranges.size();
    // ranges refers into transient, so whatever the allocator records there carries over to later
    // shards on the same tile.
    auto address = allocate_from_occupied_arenas(ranges, out_bytes, policy.transient, kAlignment);
    if (!address) {
      return memory_error(fmt::format(
          "cannot place {}-byte LayerNorm output on tile {} for rows {}..{} at phase {} ({} occupied bytes across {} "
          "ranges): {}",
          out_bytes, s.tile, s.row_start, std::size_t{s.row_start} + s.rows, *compute_phase, occupied_bytes,
          range_count, address.error().message()));
    }
    // Each receiving tile gets the parameters once, however many shards it holds.
    if (s.tile != owner && !staged[s.tile]) {
      if (parameter_bytes > EXCHANGE_WINDOW_BYTES) {
        return memory_error(
            fmt::format("{}-byte affine LayerNorm parameters for tile {} do not fit the {}-byte exchange window",
                        parameter_bytes, s.tile, EXCHANGE_WINDOW_BYTES));
      }
      // The parameters always go to the window base. That span must be free of storage live during
      // the exchange phase and the compute phase.
      ZARN_TRY(window.check(s.tile, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + parameter_bytes));
      staged[s.tile] = true;
      // Scale and shift land back to back at the window base, matching their layout on the owner.
      // The owner's own shards read them in place with no transfer.
      transfers.push_back(Transfer{owner, s.tile, scale, row_bytes, EXCHANGE_WINDOW_BASE});
      transfers.push_back(Transfer{owner, s.tile, shift, row_bytes, EXCHANGE_WINDOW_BASE + row_bytes});
    }
    result.output.push_back(RowShardPlacement{s.tile, s.row_start, s.rows, columns, output, *address});
    created.push_back(
        Allocation{output, s.tile, *address, out_bytes, *compute_phase, kLiveForever, AllocationKind::home()});

    // Commands with equal row counts share one key.
    SpecializationRef& key = keys_by_rows[s.rows];
    if (!key) key = norm_key(fused, s.rows, columns);
    // Operands are the input, then the right shard when fused, then scale. Shift follows scale by
    // row_bytes on every tile.
    CommandInputs operands{s.tensor};
    if (fused) operands.push_back(right[i].tensor);
    operands.push_back(scale);
    // Arguments are rows, columns and the encoded epsilon.
    commands.push_back(std::make_shared<const KernelCommand>(
        KernelCommand{s.tile,
                      output,
                      std::move(operands),
                      {s.rows, columns, epsilon},
                      key,
                      {{"label", fused ? "fused residual add and LayerNorm" : "affine LayerNorm"},
                       {"row_start", std::to_string(s.row_start)},
                       {"rows", std::to_string(s.rows)},
                       {"columns", std::to_string(columns)}}}));
  }

  // Schedule changes are made only after every check has passed. One exchange phase is appended
  // even when it has no transfers.
  schedule.allocations.extend(created);
  schedule.phases.emplace_back(ExchangePhase{std::move(transfers)});
  schedule.phases.emplace_back(ComputePhase{OpId(*compute_phase), std::move(commands)});
  return result;
}

}  // namespace

std::uint32_t encode_layer_norm_epsilon(std::uint32_t epsilon_bits) noexcept {
  // Scaling a float by 2^30 is exact in double, so one rounding step remains.
  const double scaled = static_cast<double>(std::bit_cast<float>(epsilon_bits)) * 1073741824.0;
  // NaN, zero and negative values encode to 0, which check_shards rejects.
  if (std::isnan(scaled) || scaled <= 0.0) return 0;
  const double rounded = std::round(scaled);  // halves away from zero
  // Values at or above 2^32 - 1 saturate instead of overflowing the cast.
  if (rounded >= 4294967295.0) return 0xFFFF'FFFFU;
  return static_cast<std::uint32_t>(rounded);
}

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  if (config.rows == 0 || config.columns == 0 || config.columns % kColumnPanel != 0 ||
      config.row_block_dimension == 0 || config.tile_count == 0 || config.data_base >= config.data_limit ||
      config.data_base % kAlignment != 0) {
    return configuration_error(
        "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM");
  }
  // The shard count is the rows divided by the block size, rounded up. For example, 100 rows in
  // blocks of 32 give 4 shards.
  const std::size_t shards = (std::size_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
  // Each shard needs its own tile.
  if (shards > config.tile_count) {
    return configuration_error(
        fmt::format("FP16 affine layer norm needs {} tiles for its row shards but only {} are available", shards,
                    config.tile_count));
  }
  AffineLayerNormPlan plan;
  plan.input.reserve(shards);
  std::vector<Allocation> allocations;
  allocations.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) {
    const auto row_start = static_cast<std::uint16_t>(i * config.row_block_dimension);
    // The last shard takes the remainder. In the example above it holds 4 rows.
    const auto rows = std::min<std::uint16_t>(config.row_block_dimension, config.rows - row_start);
    const auto bytes = checked::mul<std::uint32_t>(std::uint32_t{config.columns} * kF16Bytes, rows);
    const auto end = bytes ? checked::add<std::uint32_t>(config.data_base, *bytes) : std::nullopt;
    // Every shard sits at data_base on its own tile and must end at or below data_limit.
    if (!end || *end > config.data_limit) {
      return memory_error(fmt::format("FP16 affine layer norm shard {} exceeds 0x{:x}", i, config.data_limit));
    }
    const auto tile = static_cast<std::uint16_t>(i);
    // Shard i goes on tile i with tensor id i.
    plan.input.push_back(RowShardPlacement{tile, row_start, rows, config.columns, TensorId(i), config.data_base});
    allocations.push_back(
        Allocation{TensorId(i), tile, config.data_base, *bytes, 0, kLiveForever, AllocationKind::home()});
  }
  // A new schedule holding only the input shards, live from phase 0, to which the norm is then
  // appended.
  plan.schedule.allocations = AllocationStore(std::move(allocations));
  plan.schedule.tile_count = config.tile_count;
  ZARN_ASSIGN_OR_RETURN(AppendedAffineLayerNorm appended,
                        append_affine_layer_norm_f16(plan.schedule, plan.input,
                                                     {config.data_base, config.data_limit, config.epsilon_bits}));
  plan.affine = std::move(appended.affine);
  plan.output = std::move(appended.output);
  return plan;
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                             std::span<const RowShardPlacement> input,
                                                             const AppendAffineLayerNormConfig& config) {
  // One low arena over data_base..data_limit, used here for the parameters and, through the arena
  // overload, for the outputs too.
  const MemoryArena arena[] = {MemoryArena::low(config.data_base, config.data_limit)};
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, arena);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(Schedule& schedule,
                                                                       std::span<const RowShardPlacement> input,
                                                                       const AppendAffineLayerNormConfig& config,
                                                                       std::span<const MemoryArena> parameter_arenas) {
  MemoryPolicy policy;
  policy.resident.assign(parameter_arenas.begin(), parameter_arenas.end());
  // Outputs always go in data_base..data_limit, whatever arenas hold the parameters.
  policy.transient = {MemoryArena::low(config.data_base, config.data_limit)};
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, policy);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& policy) {
  return append_norm(schedule, input, {}, config, policy);
}

Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual, std::span<const RowShardPlacement> right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& policy) {
  // Each residual shard needs a right shard with the same tile, rows and columns. The right shards
  // are reordered to follow the residual order, and an empty list or a size mismatch fails.
  bool paired = !residual.empty() && residual.size() == right.size();
  std::vector<RowShardPlacement> ordered_right;
  ordered_right.reserve(residual.size());
  for (std::size_t i = 0; paired && i < residual.size(); ++i) {
    const RowShardPlacement& s = residual[i];
    const auto match = std::find_if(right.begin(), right.end(), [&](const RowShardPlacement& r) {
      return r.tile == s.tile && r.row_start == s.row_start && r.rows == s.rows && r.columns == s.columns;
    });
    paired = match != right.end();
    if (paired) ordered_right.push_back(*match);
  }
  // The first residual shard without a match ends the loop and fails the whole call.
  if (!paired) return configuration_error("fused residual LayerNorm requires matching colocated row shards");
  return append_norm(schedule, residual, ordered_right, config, policy);
}

}  // namespace zarn::rowwise
