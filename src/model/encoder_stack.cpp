// The encoder stack planner: one pre-norm encoder layer built from the fused
// planners, recorded once on a probe copy of the schedule, its resident
// placement optimised over every repetition, then replayed layer by layer.
#include "zarn/model/encoder_stack.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "zarn/attention/attention_composition.h"
#include "zarn/attention/attention_gather.h"
#include "zarn/attention/flash_attention.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/gemm/row_block.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/memory/region_allocator.h"
#include "zarn/placement/a16_gemm_input.h"
#include "zarn/placement/repeated_placement.h"
#include "zarn/placement/resident_placement.h"
#include "zarn/rowwise/a16_gemm_input.h"
#include "zarn/rowwise/gelu.h"
#include "zarn/rowwise/layer_norm.h"
#include "zarn/rowwise/residual_add.h"
#include "zarn/rowwise/row_reblock.h"
#include "zarn/schedule/composition.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::model {
namespace {

using rowwise::RowShardPlacement;

/// Allocatable SRAM: everything above the exchange window, which the planners
/// stage into and which no arena may reach.
constexpr std::uint32_t kAllocatableBase = 0x58000;
constexpr std::uint32_t kAllocatableLimit = 0xE8000;
/// The window the planners plan their blocks in before the policy relocates
/// them: the ordinary region above the interleaved one.
constexpr std::uint32_t kPlanningBase = 0x88000;
constexpr std::uint32_t kPlanningLimit = 0xE8000;
/// Rows per residual shard unless the tiles are too few for them.
constexpr std::uint16_t kResidualRows = 16;
/// Column blocks of every GEMM, and the inner block of the first GEMM of a
/// pair: the down GEMM's inner block equals the up GEMM's column block.
constexpr std::uint16_t kBlock = 64;
constexpr std::int8_t kWeightScale = -7;

/// The stages of one layer, in order; the summary names them so.
constexpr std::string_view kStageNames[] = {
    "layer norm 1", "Q GEMM",           "K GEMM",       "V GEMM",         "Q reblock",      "K reblock",    "V reblock",
    "attention",    "attention gather", "output GEMM",  "output reblock", "residual add 1", "layer norm 2", "up GEMM",
    "GeLU",         "down GEMM",        "down reblock", "residual add 2"};

/// `error` with "{prefix}: " in front of its text, of the same kind.
CompileError prefixed(std::string_view prefix, const CompileError& error) {
  switch (error.kind()) {
    case CompileError::Kind::Graph:
      return CompileError::graph(fmt::format("{}: {}", prefix, error.detail()));
    case CompileError::Kind::Configuration:
      return CompileError::configuration(fmt::format("{}: {}", prefix, error.detail()));
    case CompileError::Kind::Memory:
      return CompileError::memory(fmt::format("{}: {}", prefix, error.detail()));
    case CompileError::Kind::HostMemory:
      return CompileError::host_memory(fmt::format("{}: {}", prefix, error.detail()));
    case CompileError::Kind::Exchange:
      break;
  }
  return CompileError(exchange::ExchangeError::schedule(fmt::format("{}: {}", prefix, error.message())));
}

template <typename T>
std::vector<TensorId> tensors_of(const std::vector<T>& items) {
  std::vector<TensorId> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(item.tensor);
  return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

/// The fixed parts of every layer: shapes, configurations and the arenas the
/// arena-taking planners draw transient storage from.
struct LayerShape {
  std::uint16_t rows = 0;
  std::uint16_t hidden = 0;
  std::uint16_t residual_rows = 0;
  BlockedGemmConfig projection;  ///< Q, K, V and output: hidden × hidden
  BlockedGemmConfig up;          ///< hidden × feed-forward
  BlockedGemmConfig down;        ///< feed-forward × hidden
  attention::FlashAttentionConfig attention;
  rowwise::AppendAffineLayerNormConfig norm;
  std::vector<MemoryArena> transient;
  /// The standalone plans of the three GEMM shapes, planned once for every
  /// layer; null when planning failed, so that the stage fails with its error.
  std::shared_ptr<const BlockedGemmPlan> projection_plan;
  std::shared_ptr<const BlockedGemmPlan> up_plan;
  std::shared_ptr<const BlockedGemmPlan> down_plan;
  /// The attention's standalone plan, likewise.
  std::shared_ptr<const attention::FlashAttentionPlan> attention_plan;
};

/// Builds one layer onto a schedule. Every intermediate ends right after its
/// last reader; the lifetimes it ends were all placed by this layer, so the
/// lookups start at the layer's first allocation and cost what the layer costs.
class LayerBuilder {
 public:
  LayerBuilder(Schedule& schedule, const LayerShape& shape, const MemoryPolicy& policy, std::size_t layer,
               std::size_t layers, const std::function<void(const EncoderStackProgress&)>& progress)
      : s_(schedule),
        shape_(shape),
        policy_(policy),
        layer_(layer),
        layers_(layers),
        progress_(progress),
        allocation_start_(schedule.allocations.size()) {}

  /// Appends the layer; the residual shards are updated in place.
  Result<EncoderLayerSummary> build(std::span<const RowShardPlacement> residual) {
    summary_.phases.start = s_.phases.size();
    // Pre-norm attention block.
    ZARN_ASSIGN_OR_RETURN(const auto ln1, step(0, [&] {
                            return rowwise::append_affine_layer_norm_f16_with_memory_policy(s_, residual, shape_.norm,
                                                                                            policy_);
                          }));
    const auto gemm_from_shards = [&](std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
                                      const std::shared_ptr<const BlockedGemmPlan>& standalone) {
      return rowwise::append_blocked_gemm_f16_with_a16_input_with_memory_policy(s_, input, config, policy_,
                                                                                standalone.get());
    };
    summary_.norm_owners.push_back(ln1.affine.front().tile);
    ZARN_ASSIGN_OR_RETURN(const AppendedBlockedGemm q, step(1, [&] {
                            return gemm_from_shards(ln1.output, shape_.projection, shape_.projection_plan);
                          }));
    ZARN_ASSIGN_OR_RETURN(const AppendedBlockedGemm k, step(2, [&] {
                            return gemm_from_shards(ln1.output, shape_.projection, shape_.projection_plan);
                          }));
    ZARN_ASSIGN_OR_RETURN(
        const AppendedBlockedGemm v,
        step(
            3, [&] { return gemm_from_shards(ln1.output, shape_.projection, shape_.projection_plan); }, ln1.output));
    const auto reblock = [&](const AppendedBlockedGemm& gemm) {
      return rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s_, gemm.output, shape_.hidden,
                                                                       shape_.residual_rows, shape_.transient);
    };
    ZARN_ASSIGN_OR_RETURN(const auto qs, step(
                                             4, [&] { return reblock(q); }, q.output));
    ZARN_ASSIGN_OR_RETURN(const auto ks, step(
                                             5, [&] { return reblock(k); }, k.output));
    ZARN_ASSIGN_OR_RETURN(const auto vs, step(
                                             6, [&] { return reblock(v); }, v.output));
    // The composition ends the Q, K and V shards after the pack stages that read them.
    ZARN_ASSIGN_OR_RETURN(const attention::FlashAttentionPlan plan, step(7, [&] {
                            return attention::append_flash_attention_from_a16_qkv_in_arenas(
                                s_, qs, ks, vs, shape_.attention, shape_.transient, shape_.attention_plan.get());
                          }));
    ZARN_ASSIGN_OR_RETURN(const auto attended, step(8, [&] {
                            return attention::append_flash_attention_to_a16_row_shards_in_arenas(s_, plan,
                                                                                                 shape_.transient);
                          }));
    ZARN_ASSIGN_OR_RETURN(
        const AppendedBlockedGemm o,
        step(
            9, [&] { return gemm_from_shards(attended, shape_.projection, shape_.projection_plan); }, attended));
    ZARN_ASSIGN_OR_RETURN(const auto os, step(
                                             10, [&] { return reblock_onto(o, residual); }, o.output));
    ZARN_TRY(step(
        11, [&] { return rowwise::append_add_f16_row_shards_in_place(s_, residual, os); }, os));
    // Pre-norm feed-forward block.
    ZARN_ASSIGN_OR_RETURN(const auto ln2, step(12, [&] {
                            return rowwise::append_affine_layer_norm_f16_with_memory_policy(s_, residual, shape_.norm,
                                                                                            policy_);
                          }));
    summary_.norm_owners.push_back(ln2.affine.front().tile);
    ZARN_ASSIGN_OR_RETURN(const AppendedBlockedGemm up,
                          step(
                              13, [&] { return gemm_from_shards(ln2.output, shape_.up, shape_.up_plan); }, ln2.output));
    ZARN_ASSIGN_OR_RETURN(
        const auto activated,
        step(
            14, [&] { return rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s_, up.output, shape_.transient); },
            up.output));
    ZARN_ASSIGN_OR_RETURN(const AppendedBlockedGemm down,
                          step(
                              15,
                              [&] {
                                return placement::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                                    s_, activated, shape_.down, policy_, shape_.down_plan.get());
                              },
                              activated));
    ZARN_ASSIGN_OR_RETURN(const auto ds, step(
                                             16, [&] { return reblock_onto(down, residual); }, down.output));
    ZARN_TRY(step(
        17, [&] { return rowwise::append_add_f16_row_shards_in_place(s_, residual, ds); }, ds));
    summary_.phases.end = s_.phases.size();
    for (const AppendedBlockedGemm* gemm : {&q, &k, &v, &o, &up, &down}) summary_.weights.push_back(gemm->right);
    return std::move(summary_);
  }

 private:
  /// GEMM output blocks reblocked onto the residual's shards (same rows, same tiles).
  Result<std::vector<RowShardPlacement>> reblock_onto(const AppendedBlockedGemm& gemm,
                                                      std::span<const RowShardPlacement> residual) {
    std::vector<rowwise::ReblockSource> sources;
    sources.reserve(gemm.output.size());
    for (const BlockPlacement& b : gemm.output) {
      sources.push_back({b.tensor, b.tile, b.address, b.row_start, b.rows, b.column_start, b.columns,
                         rowwise::ReblockSourceLayout::C16});
    }
    return rowwise::append_to_a16_row_shards_reblocked_in_arenas(s_, sources, shape_.hidden, shape_.residual_rows,
                                                                 shape_.transient, residual);
  }

  /// Runs stage `index`, records its phases, wraps its error with the layer
  /// and stage, and then ends `finished` (the inputs it was the last reader of).
  template <typename Run, typename Finished = std::vector<BlockPlacement>>
  auto step(std::size_t index, Run&& run, const Finished& finished = {}) -> decltype(run()) {
    const std::string_view name = kStageNames[index];
    if (progress_) progress_(EncoderStackProgress{layer_, layers_, name});
    const std::size_t first = s_.phases.size();
    auto result = run();
    if (!result) return tl::unexpected(prefixed(fmt::format("layer {} {}", layer_, name), result.error()));
    summary_.stages.push_back({std::string(name), {first, s_.phases.size()}});
    if (!finished.empty()) {
      if (auto ended = end_lifetimes(tensors_of(finished)); !ended) {
        return tl::unexpected(prefixed(fmt::format("layer {} {}", layer_, name), ended.error()));
      }
    }
    return result;
  }

  /// Ends the open-ended storage of `tensors` placed by this layer at the
  /// current phase count: a lookup in the layer's own allocations only.
  Result<void> end_lifetimes(const std::vector<TensorId>& tensors) {
    std::vector<std::size_t> positions = s_.allocations.home_indices_for_tensors_since(tensors, allocation_start_);
    std::erase_if(positions, [&](std::size_t p) { return !s_.allocations[p].is_resident(); });
    return s_.allocations.set_live_until(positions, s_.phases.size());
  }

  Schedule& s_;
  const LayerShape& shape_;
  const MemoryPolicy& policy_;
  std::size_t layer_;
  std::size_t layers_;
  const std::function<void(const EncoderStackProgress&)>& progress_;
  std::size_t allocation_start_;
  EncoderLayerSummary summary_;
};

Result<void> check_config(const EncoderStackConfig& c) {
  const auto bad = [](std::string what) { return configuration_error(fmt::format("encoder stack: {}", what)); };
  if (c.layers == 0) return bad("needs at least one layer");
  if (c.batch == 0 || c.sequence == 0 || c.hidden == 0 || c.heads == 0 || c.feed_forward == 0)
    return bad("batch, sequence, hidden, heads and feed-forward must be non-zero");
  if (c.hidden % kBlock != 0) return bad(fmt::format("hidden {} is not a multiple of {}", c.hidden, kBlock));
  if (c.feed_forward % kBlock != 0)
    return bad(fmt::format("feed-forward {} is not a multiple of {}", c.feed_forward, kBlock));
  if (c.hidden % c.heads != 0) return bad(fmt::format("{} heads do not divide hidden {}", c.heads, c.hidden));
  if (c.tile_count < 2 || c.tile_count > 1472)
    return bad(fmt::format("tile count {} is outside 2..1472", c.tile_count));
  const std::uint32_t rows = std::uint32_t{c.batch} * c.sequence;
  if (rows > 0xFFFF) return bad(fmt::format("{} x {} rows exceed 65535", c.batch, c.sequence));
  if (rows < kMinimumShardRows)
    return bad(fmt::format("{} rows are fewer than the {} a GEMM row shard needs", rows, kMinimumShardRows));
  return {};
}

Result<LayerShape> layer_shape(const EncoderStackConfig& c, const MemoryPolicy& policy) {
  LayerShape shape;
  shape.rows = static_cast<std::uint16_t>(c.batch * c.sequence);
  shape.hidden = c.hidden;
  const std::uint32_t least = (std::uint32_t{shape.rows} + c.tile_count - 1) / c.tile_count;
  shape.residual_rows = static_cast<std::uint16_t>(std::max<std::uint32_t>(kResidualRows, least));
  const GemmDataType type =
      c.element_type == EncoderElementType::F16 ? GemmDataType::f16() : GemmDataType::f16_f8_weights(kWeightScale);
  const auto gemm = [&](std::uint16_t inner, std::uint16_t columns) -> Result<BlockedGemmConfig> {
    const auto row_block = choose_gemm_row_block_for_shape({.rows = shape.rows,
                                                            .inner_dimension = inner,
                                                            .inner_block_dimension = kBlock,
                                                            .columns = columns,
                                                            .block_dimension = kBlock,
                                                            .tile_count = c.tile_count,
                                                            .data_type = type});
    if (!row_block) {
      return configuration_error(
          fmt::format("encoder stack: no GEMM row block cuts {} rows for {} x {}", shape.rows, inner, columns));
    }
    return BlockedGemmConfig{.rows = shape.rows,
                             .inner_dimension = inner,
                             .columns = columns,
                             .block_dimension = kBlock,
                             .inner_block_dimension = kBlock,
                             .row_block_dimension = *row_block,
                             .tile_count = c.tile_count,
                             .data_base = kPlanningBase,
                             .data_limit = kPlanningLimit,
                             .data_type = type};
  };
  ZARN_ASSIGN_OR_RETURN(shape.projection, gemm(c.hidden, c.hidden));
  ZARN_ASSIGN_OR_RETURN(shape.up, gemm(c.hidden, c.feed_forward));
  ZARN_ASSIGN_OR_RETURN(shape.down, gemm(c.feed_forward, c.hidden));
  shape.down.inner_block_dimension = shape.up.block_dimension;
  shape.attention = {.batch_size = c.batch,
                     .query_sequence_length = 0,
                     .sequence_length = c.sequence,
                     .hidden_size = c.hidden,
                     .attention_heads = c.heads,
                     .query_block_rows = 0,
                     .key_block_rows = 0,
                     .tile_count = c.tile_count,
                     .data_base = kPlanningBase,
                     .data_limit = kPlanningLimit};
  shape.norm = {kAllocatableBase, kAllocatableLimit, std::bit_cast<std::uint32_t>(c.layer_norm_epsilon)};
  shape.transient = policy.transient;
  const auto standalone = [](const BlockedGemmConfig& config) -> std::shared_ptr<const BlockedGemmPlan> {
    auto plan = plan_blocked_gemm(config);
    return plan ? std::make_shared<const BlockedGemmPlan>(std::move(*plan)) : nullptr;
  };
  shape.projection_plan = standalone(shape.projection);
  shape.up_plan = standalone(shape.up);
  shape.down_plan = standalone(shape.down);
  if (auto plan = attention::plan_flash_attention(shape.attention)) {
    shape.attention_plan = std::make_shared<const attention::FlashAttentionPlan>(std::move(*plan));
  }
  return shape;
}

/// The input: balanced row shards (the split reblocking makes), shard i on
/// tile i, resident at the top of the resident arena.
Result<std::vector<RowShardPlacement>> place_input(Schedule& s, const LayerShape& shape) {
  const std::uint16_t count = static_cast<std::uint16_t>((shape.rows + shape.residual_rows - 1) / shape.residual_rows);
  if (count > s.tile_count) {
    return configuration_error(
        fmt::format("encoder stack: {} row shards need {} tiles, only {} are available", count, count, s.tile_count));
  }
  const std::uint16_t base = shape.rows / count;
  const std::uint16_t extra = shape.rows % count;
  std::vector<RowShardPlacement> input;
  input.reserve(count);
  std::uint16_t row = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t rows = static_cast<std::uint16_t>(base + (i < extra ? 1 : 0));
    const std::uint32_t bytes = std::uint32_t{rows} * shape.hidden * 2;
    if (bytes > kAllocatableLimit - kPlanningBase) {
      return memory_error(fmt::format("encoder stack: a {}-byte input shard does not fit tile {}", bytes, i));
    }
    const std::uint32_t address = (kAllocatableLimit - bytes) / 64 * 64;
    const TensorId tensor(i);
    s.allocations.push({tensor, i, address, bytes, 0, kLiveForever, AllocationKind::home()});
    input.push_back({i, row, rows, shape.hidden, tensor, address});
    row = static_cast<std::uint16_t>(row + rows);
  }
  return input;
}

/// The bytes of `a` inside `arenas` when it is resident `Home` storage (live
/// from phase 0 for ever) on a tile below `tiles`; 0 for anything else.
std::uint64_t resident_arena_bytes(const Allocation& a, std::span<const MemoryArena> arenas, std::size_t tiles) {
  if (!a.kind.is_home() || a.live_from != 0 || !a.is_resident() || a.tile >= tiles) return 0;
  const std::uint64_t end = std::uint64_t{a.address} + a.size;
  std::uint64_t bytes = 0;
  // The arenas may overlap (resident arenas never do in the Tovek map).
  for (const MemoryArena& arena : arenas) {
    const std::uint64_t lo = std::max<std::uint64_t>(a.address, arena.base);
    const std::uint64_t hi = std::min<std::uint64_t>(end, arena.limit);
    if (hi > lo) bytes += hi - lo;
  }
  return bytes;
}

/// Per tile, the stored bytes of resident `Home` storage inside `arenas`.
std::vector<std::uint64_t> resident_bytes_by_tile(const Schedule& s, std::span<const MemoryArena> arenas) {
  std::vector<std::uint64_t> bytes(s.tile_count, 0);
  for (const Allocation& a : s.allocations) {
    if (const std::uint64_t b = resident_arena_bytes(a, arenas, bytes.size()); b != 0) bytes[a.tile] += b;
  }
  return bytes;
}

/// Per tile, the merged byte ranges the layers appended so far hold for
/// ever (weights, parameters) and those any of their finite storage used at
/// some phase. A child schedule built from it lets a layer's resident storage
/// avoid every byte used before (resident storage is live from phase 0) and
/// its transient storage reuse the bytes earlier layers freed.
class Footprint {
 public:
  explicit Footprint(std::uint16_t tiles) : resident_(tiles), transient_(tiles) {}

  /// Adds the allocations of `schedule` from position `from` on.
  void add(const Schedule& schedule, std::size_t from) {
    for (std::size_t p = from; p < schedule.allocations.size(); ++p) {
      const Allocation& a = schedule.allocations[p];
      if (a.tile >= resident_.size() || a.size == 0) continue;
      auto& lists = a.live_from == 0 && a.is_resident() ? resident_ : transient_;
      lists[a.tile].emplace_back(a.address, static_cast<std::uint32_t>(std::min<std::uint64_t>(a.end(), UINT32_MAX)));
    }
    for (OccupiedIntervals& list : resident_) normalize_occupied_intervals(list);
    for (OccupiedIntervals& list : transient_) normalize_occupied_intervals(list);
  }

  /// A schedule of no phases holding the first `inputs` allocations of
  /// `schedule` (the input shards) unchanged, and the footprint as allocations
  /// of tensor `marker`: resident ranges resident, used ranges live only in
  /// phase 0, before any storage of the layer (which starts after its first
  /// exchange) but within the "every phase" question resident placement asks.
  [[nodiscard]] Schedule child(const Schedule& schedule, std::size_t inputs, std::size_t marker) const {
    Schedule child;
    child.tile_count = schedule.tile_count;
    for (std::size_t p = 0; p < inputs; ++p) child.allocations.push(schedule.allocations[p]);
    for (std::size_t t = 0; t < resident_.size(); ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      for (const OccupiedInterval& r : resident_[t]) {
        child.allocations.push(
            {TensorId(marker), tile, r.first, r.second - r.first, 0, kLiveForever, AllocationKind::home()});
      }
      for (const OccupiedInterval& r : transient_[t]) {
        child.allocations.push({TensorId(marker), tile, r.first, r.second - r.first, 0, 1, AllocationKind::home()});
      }
    }
    return child;
  }

 private:
  std::vector<OccupiedIntervals> resident_;
  std::vector<OccupiedIntervals> transient_;
};

/// Per tile, the resident bytes `repetitions` replays of the template place,
/// with the storage the probe held before `allocation_start` once: the layer's
/// resident storage that no decision governs repeats on its tile, each GEMM's
/// weights repeat on the tiles of its final rotation, and each layer norm's
/// parameters go, instance i, to the recorded owner plus floor(i x T / R),
/// as replay places them. `recorded` is the template as the probe holds it.
///
/// Error (`Memory`): "encoder stack resident projection overflows".
Result<std::vector<std::uint64_t>> project_resident_bytes(const MemoryPolicy& policy, const Schedule& probe,
                                                          std::size_t allocation_start, std::size_t repetitions,
                                                          const ResidentPlacementTemplate& recorded,
                                                          const ResidentPlacementTemplate& final) {
  const std::size_t tiles = probe.tile_count;
  const auto overflow = [] { return memory_error("encoder stack resident projection overflows"); };
  std::vector<std::uint64_t> once(tiles, 0);
  std::vector<std::uint64_t> each(tiles, 0);
  std::vector<std::uint64_t> governed(tiles, 0);
  for (std::size_t p = 0; p < probe.allocations.size(); ++p) {
    const Allocation& a = probe.allocations[p];
    if (const std::uint64_t b = resident_arena_bytes(a, policy.resident, tiles); b != 0) {
      (p < allocation_start ? once : each)[a.tile] += b;
    }
  }
  // What the recorded decisions placed in the probe, to take out of `each`.
  for (const ResidentPlacementDecision& d : recorded.decisions()) {
    const auto bytes = d.bytes();
    if (bytes.size() != tiles) continue;
    for (std::size_t t = 0; t < tiles; ++t) governed[t] += bytes[(t + tiles - d.rotation % tiles) % tiles];
  }
  for (const ResidentOwnerDecision& d : recorded.owner_decisions()) {
    if (d.tile < tiles) governed[d.tile] += d.key.bytes;
  }
  std::vector<std::uint64_t> projected(tiles, 0);
  for (std::size_t t = 0; t < tiles; ++t) {
    if (each[t] < governed[t]) return memory_error("encoder stack probe holds fewer resident bytes than recorded");
    const auto repeated = checked::mul<std::uint64_t>(each[t] - governed[t], repetitions);
    if (!repeated) return overflow();
    const auto sum = checked::add<std::uint64_t>(once[t], *repeated);
    if (!sum) return overflow();
    projected[t] = *sum;
  }
  for (const ResidentPlacementDecision& d : final.decisions()) {
    const auto bytes = d.bytes();
    if (bytes.size() != tiles) continue;
    for (std::size_t t = 0; t < tiles; ++t) {
      const auto repeated = checked::mul<std::uint64_t>(bytes[(t + tiles - d.rotation % tiles) % tiles], repetitions);
      const auto sum = repeated ? checked::add<std::uint64_t>(projected[t], *repeated) : std::nullopt;
      if (!sum) return overflow();
      projected[t] = *sum;
    }
  }
  for (const ResidentOwnerDecision& d : final.owner_decisions()) {
    for (std::size_t i = 0; i < repetitions; ++i) {
      const auto shifted = checked::mul<std::size_t>(i, tiles);
      if (!shifted) return overflow();
      const std::size_t tile = (*shifted / repetitions + d.tile) % tiles;
      const auto sum = checked::add<std::uint64_t>(projected[tile], d.key.bytes);
      if (!sum) return overflow();
      projected[tile] = *sum;
    }
  }
  return projected;
}

}  // namespace

Result<EncoderStackConfig> encoder_stack_preset(std::string_view name) {
  EncoderStackConfig config;
  if (name == "bert-base") {
    config.layers = 12;
    config.sequence = 128;
    config.hidden = 768;
    config.heads = 12;
    config.feed_forward = 3072;
    return config;
  }
  if (name == "bert-large") {
    config.layers = 24;
    config.sequence = 384;
    config.hidden = 1024;
    config.heads = 16;
    config.feed_forward = 4096;
    return config;
  }
  return configuration_error(fmt::format("unknown encoder model '{}' (expected bert-base or bert-large)", name));
}

Result<EncoderStack> plan_encoder_stack(const EncoderStackConfig& config) {
  ZARN_TRY(check_config(config));
  const TovekMemoryRegion regions[] = {TovekMemoryRegion::OrdinaryHigh, TovekMemoryRegion::OrdinaryLow};
  ZARN_ASSIGN_OR_RETURN(const MemoryPolicy policy,
                        MemoryPolicy::tovek(kAllocatableBase, kAllocatableLimit, regions, regions));
  ZARN_ASSIGN_OR_RETURN(const LayerShape shape, layer_shape(config, policy));
  const auto report = [&](std::size_t layer, std::string_view stage) {
    if (config.progress) config.progress(EncoderStackProgress{layer, config.layers, stage});
  };

  EncoderStack stack;
  stack.schedule.tile_count = config.tile_count;
  ZARN_ASSIGN_OR_RETURN(stack.input, place_input(stack.schedule, shape));
  const std::size_t layers = config.layers;

  // Layer 0 recorded on a probe copy: its decisions, and the transient peak
  // the layer needs on each tile.
  auto start = std::chrono::steady_clock::now();
  report(0, "probe");
  ResidentPlacementTemplate layer_template;
  const std::size_t probe_start = stack.schedule.allocations.size();
  Schedule probe = stack.schedule;
  PhaseRange probe_phases;
  {
    ZARN_ASSIGN_OR_RETURN(const MemoryPolicy recording,
                          placement::record_resident_placement(policy, layer_template, probe, layers));
    std::vector<RowShardPlacement> residual = stack.input;
    const std::function<void(const EncoderStackProgress&)> quiet;
    LayerBuilder builder(probe, shape, recording, 0, layers, quiet);
    ZARN_ASSIGN_OR_RETURN(const EncoderLayerSummary probed, builder.build(residual));
    probe_phases = probed.phases;
    if (auto finished = recording.finish_resident_placement(); !finished) {
      return tl::unexpected(prefixed("layer 0 probe", finished.error()));
    }
  }
  auto headroom = placement::transient_peak_bytes_by_tile(policy, probe, probe_phases);
  if (!headroom) return tl::unexpected(prefixed("layer 0 probe", headroom.error()));
  stack.transient_headroom = std::move(*headroom);
  stack.times.probe_ms = elapsed_ms(start);

  start = std::chrono::steady_clock::now();
  report(layers, "optimise");
  const ResidentPlacementTemplate recorded = layer_template.snapshot();
  if (config.optimise) {
    auto optimised = placement::optimize_repeated_resident_placement(policy, layer_template, probe, probe_start, layers,
                                                                     stack.transient_headroom);
    if (!optimised) return tl::unexpected(prefixed("optimise", optimised.error()));
  }
  auto projected = project_resident_bytes(policy, probe, probe_start, layers, recorded, layer_template);
  if (!projected) return tl::unexpected(prefixed("optimise", projected.error()));
  stack.projected_resident_bytes = std::move(*projected);
  // The projection and the transient peak must fit every tile's resident arenas.
  std::uint64_t capacity = 0;
  for (const MemoryArena& arena : policy.resident) capacity += arena.limit - arena.base;
  placement::RepeatedResidentSlack slack;
  slack.by_tile.reserve(config.tile_count);
  for (std::size_t t = 0; t < config.tile_count; ++t) {
    // Past i64 a tile is hopelessly overcommitted; the clamp keeps it so.
    constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max() / 2;
    const std::uint64_t used =
        std::min(checked::saturating_add(stack.projected_resident_bytes[t], stack.transient_headroom[t]), kMost);
    slack.by_tile.push_back(static_cast<std::int64_t>(capacity) - static_cast<std::int64_t>(used));
  }
  if (auto fits = slack.require_fit(); !fits) return tl::unexpected(prefixed("optimise", fits.error()));
  stack.rotation_signature = layer_template.rotation_signature();
  stack.times.optimise_ms = elapsed_ms(start);
  // Room for every layer at once: appending a layer then never copies the
  // storage and phases of all the layers before it. Replayed layers may place
  // a few more allocations than the probe (moved GeLU blocks, extra passes).
  const std::size_t per_layer_allocations = probe.allocations.size() - probe_start;
  if (const auto all = checked::mul<std::size_t>(per_layer_allocations + per_layer_allocations / 4, layers)) {
    stack.schedule.allocations.reserve(checked::saturating_add<std::size_t>(*all, probe_start));
  }
  if (const auto all = checked::mul<std::size_t>(probe_phases.end + probe_phases.end / 4, layers)) {
    stack.schedule.phases.reserve(*all);
  }
  probe = Schedule{};

  // Every layer replayed, the residual updated in place. Each layer is built
  // on a child schedule that holds the input and a merged summary of what the
  // earlier layers occupy, then appended: the planners' questions about free
  // memory then cost what one layer costs, whatever the depth of the stack.
  std::vector<RowShardPlacement> residual = stack.input;
  Footprint footprint(config.tile_count);
  std::size_t next_tensor = stack.schedule.allocations.next_tensor_id();
  stack.layers.reserve(layers);
  stack.times.layer_ms.reserve(layers);
  for (std::size_t layer = 0; layer < layers; ++layer) {
    start = std::chrono::steady_clock::now();
    auto replaying = policy.replay_resident_placement_instance(layer_template, layer, layers);
    if (!replaying) return tl::unexpected(prefixed(fmt::format("layer {} replay", layer), replaying.error()));
    Schedule child = footprint.child(stack.schedule, stack.input.size(), next_tensor);
    const std::size_t first_new = child.allocations.next_tensor_id();
    LayerBuilder builder(child, shape, *replaying, layer, layers, config.progress);
    ZARN_ASSIGN_OR_RETURN(EncoderLayerSummary summary, builder.build(residual));
    if (auto finished = replaying->finish_resident_placement(); !finished) {
      return tl::unexpected(prefixed(fmt::format("layer {} replay", layer), finished.error()));
    }
    // Only the layer's own storage moves into the schedule: the summary and
    // the input copies carry tensor numbers below the child's first new one.
    child.allocations.retain([first_new](const Allocation& a) { return a.tensor.value >= first_new; });
    next_tensor = std::max(first_new, child.allocations.next_tensor_id());
    const std::size_t phase_base = stack.schedule.phases.size();
    const std::size_t allocation_base = stack.schedule.allocations.size();
    if (auto appended = append_child_schedule(stack.schedule, child); !appended) {
      return tl::unexpected(prefixed(fmt::format("layer {} append", layer), appended.error()));
    }
    footprint.add(stack.schedule, allocation_base);
    summary.phases = {summary.phases.start + phase_base, summary.phases.end + phase_base};
    for (EncoderStageRange& stage : summary.stages) {
      stage.phases = {stage.phases.start + phase_base, stage.phases.end + phase_base};
    }
    summary.rotations = stack.rotation_signature;
    stack.layers.push_back(std::move(summary));
    stack.times.layer_ms.push_back(elapsed_ms(start));
  }

  start = std::chrono::steady_clock::now();
  report(layers, "finish");
  auto region = RepeatedRegion::create("encoder layer", stack.schedule, stack.layers.front().phases);
  if (!region) return tl::unexpected(prefixed("repeated region", region.error()));
  for (std::size_t layer = 1; layer < layers; ++layer) {
    if (auto pushed = region->push_instance(stack.schedule, stack.layers[layer].phases); !pushed) {
      return tl::unexpected(prefixed(fmt::format("layer {} repeated region", layer), pushed.error()));
    }
  }
  stack.region = std::move(*region);
  stack.output = residual;
  stack.resident_bytes = resident_bytes_by_tile(stack.schedule, policy.resident);
  stack.times.finish_ms = elapsed_ms(start);
  return stack;
}

}  // namespace zarn::model
