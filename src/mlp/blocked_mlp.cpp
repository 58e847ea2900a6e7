// The blocked MLP planner: per-layer GEMM plans stacked in the data window,
// renumbered and composed, with GeLU transitions fusing the layer boundaries.
#include "zarn/mlp/blocked_mlp.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/exchange/constants.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/memory/allocation.h"
#include "zarn/schedule/kernel_names.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::mlp {
namespace {

/// Every layer's slice of the data window starts on this boundary.
constexpr std::uint32_t kArenaAlignment = 32;
// Alignment placed in the specialization key of each GeLU command.
constexpr std::uint32_t kGeluAlignment = 8;

/// The GeLU that reads a layer's accumulator block and writes the next
/// layer's activations: 16-bit results for the 16-bit types, and the 32-bit
/// kernel for `F32`. Native FP8 has none (its activations are 8-bit), which
/// `plan_blocked_mlp` rejects before planning.
const char* gelu_kernel(GemmDataType type) noexcept {
  return type.variant() == GemmDataType::Variant::F32 ? "gelu_c16_to_a8" : "gelu_f16_c16_to_a16";
}

/// `rows` × `columns` × `element_bytes`, when it fits 32 bits.
std::optional<std::uint32_t> block_bytes(const BlockPlacement& b, std::uint32_t element_bytes) {
  const auto elements = checked::mul<std::uint32_t>(b.rows, b.columns);
  if (!elements) return std::nullopt;
  return checked::mul(*elements, element_bytes);
}

/// Applies `change` to a private copy of every command of every compute phase.
template <typename Change>
void rewrite_commands(std::vector<Phase>& phases, Change change) {
  for (Phase& phase : phases) {
    auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute == nullptr) continue;
    for (KernelCommandRef& ref : compute->commands) {
      // Commands are shared references that other holders may also point to. The change goes into
      // a fresh copy and only this phase's reference is repointed, so other holders keep the old
      // command unchanged.
      auto copy = std::make_shared<KernelCommand>(*ref);
      change(*copy);
      ref = std::move(copy);
    }
  }
}

}  // namespace

// Returns the first address above a plan's resident data: the largest address + rows × columns ×
// element_bytes over its left, right and output blocks. A 16 × 32 block of 2-byte elements at
// 0x1000 ends at 0x1400. An empty plan or an overflow is an error.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  if (plan.left.empty() && plan.right.empty() && plan.output.empty()) {
    return graph_error("empty GEMM plan in MLP");
  }
  std::uint32_t end = 0;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *blocks) {
      const auto bytes = block_bytes(b, element_bytes);
      const auto block_end = bytes ? checked::add(b.address, *bytes) : std::nullopt;
      if (!block_end) return memory_error("MLP resident range overflow");
      end = std::max(end, *block_end);
    }
  }
  return end;
}

// Adds base to the tensor IDs in blocks, allocations and their alias sources, transfers, and
// command outputs and inputs. An overflowing shift returns an error before anything changes; base
// 0 is a no-op.
Result<void> remap_tensors(BlockedGemmPlan& plan, std::size_t base) {
  if (base == 0) return {};
  // Find the largest number first so that an overflow changes nothing.
  std::size_t largest = 0;
  const auto see = [&](TensorId t) { largest = std::max(largest, t.value); };
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *blocks) see(b.tensor);
  }
  for (const Allocation& a : plan.schedule.allocations) {
    see(a.tensor);
    if (a.kind.is_home_alias()) see(a.kind.source);
  }
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (const Transfer& t : exchange->transfers) see(t.tensor);
      continue;
    }
    for (const KernelCommandRef& c : std::get<ComputePhase>(phase).commands) {
      see(c->output);
      for (TensorId input : c->inputs) see(input);
    }
  }
  if (!checked::add(largest, base)) return graph_error("MLP tensor ID overflow");

  const auto shift = [base](TensorId& t) { t = TensorId(t.value + base); };
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& b : *blocks) shift(b.tensor);
  }
  // The allocations are rebuilt into a new AllocationStore from shifted copies, not edited in
  // place.
  std::vector<Allocation> allocations = plan.schedule.allocations.values();
  for (Allocation& a : allocations) {
    shift(a.tensor);
    if (a.kind.is_home_alias()) shift(a.kind.source);
  }
  plan.schedule.allocations = AllocationStore(std::move(allocations));
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (Transfer& t : exchange->transfers) shift(t.tensor);
    }
  }
  rewrite_commands(plan.schedule.phases, [&](KernelCommand& c) {
    shift(c.output);
    for (TensorId& input : c.inputs) shift(input);
  });
  return {};
}

// Returns the largest tensor ID among the plan's allocations, or 0 when it has none.
std::size_t maximum_tensor(const BlockedGemmPlan& plan) {
  return plan.schedule.allocations.maximum_tensor_id().value_or(0);
}

// Marks each command with its layer and prefixes any label: "GEMM 3" in layer 1 becomes "MLP layer
// 1: GEMM 3".
void annotate_layer(Schedule& schedule, std::size_t layer) {
  const std::string number = std::to_string(layer);
  rewrite_commands(schedule.phases, [&](KernelCommand& c) {
    c.metadata["layer"] = number;
    if (auto it = c.metadata.find("label"); it != c.metadata.end()) {
      it->second = fmt::format("MLP layer {}: {}", layer, it->second);
    }
  });
}

// For a layer that feeds another, drops the GEMM's final evacuation exchange and copy phase. For
// each output block it returns where the accumulator already lies (tensor, tile and home address),
// so the next GeLU reads it in place. Needs no more output blocks than tiles and at least three
// phases.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& s = plan.schedule;
  if (plan.output.size() > s.tile_count || s.phases.size() < 3) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  // A single wave ends with the evacuation exchange and the copy phase; the
  // phase before holds the last inner batch's commands.
  const std::size_t evacuation = s.phases.size() - 2;
  const auto* last_gemms = std::get_if<ComputePhase>(&s.phases[evacuation - 1]);
  const auto unidentified = [] { return graph_error("MLP could not identify the final GEMM accumulator phase"); };
  if (last_gemms == nullptr) return unidentified();
  // That batch may cover several inner blocks and expand weights before each
  // GEMM, but on every computing tile its last command is the GEMM of the last
  // inner block, writing the accumulator. The wave puts output block i on the
  // i-th computing tile.
  std::vector<const KernelCommand*> last_on_tile(s.tile_count, nullptr);
  for (const KernelCommandRef& c : last_gemms->commands) {
    if (c->tile >= s.tile_count) return unidentified();
    // A later command on the same tile replaces an earlier one, leaving each tile's last command.
    last_on_tile[c->tile] = c.get();
  }
  std::vector<const KernelCommand*> accumulating;
  accumulating.reserve(plan.output.size());
  for (const KernelCommand* c : last_on_tile) {
    if (c != nullptr) accumulating.push_back(c);
  }
  // Tiles are visited in ascending order, so accumulating[i] pairs with output block i. A count
  // mismatch means this phase is not the expected one.
  if (accumulating.size() != plan.output.size()) return unidentified();

  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  std::vector<std::size_t> positions;
  positions.reserve(plan.output.size());
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const KernelCommand& c = *accumulating[i];
    const std::array<TensorId, 1> tensor{c.output};
    std::optional<std::size_t> home;
    for (std::size_t p : s.allocations.indices_for_tensors(tensor)) {
      const Allocation& a = s.allocations[p];
      // Picks the lowest-indexed home allocation of the accumulator tensor on the command's tile.
      if (a.tile == c.tile && a.kind.is_home() && (!home || p < *home)) home = p;
    }
    if (!home) return graph_error("MLP accumulator has no home allocation");
    BlockPlacement forwarded = plan.output[i];
    forwarded.tensor = c.output;
    forwarded.tile = c.tile;
    forwarded.address = s.allocations[*home].address;
    accumulators.push_back(forwarded);
    // Only homes ending before evacuation + 2 are extended; a home that already lives longer is
    // left alone.
    if (s.allocations[*home].live_until < evacuation + 2) positions.push_back(*home);
  }
  // The transition that follows reads each accumulator in its exchange phase
  // (here numbered `evacuation`) when it moves to another tile, and in its
  // compute phase when the GeLU runs on the accumulator's own tile.
  ZARN_TRY(s.allocations.set_live_until(positions, evacuation + 2));

  std::vector<std::size_t> outputs;
  outputs.reserve(plan.output.size());
  for (const BlockPlacement& b : plan.output) outputs.push_back(b.tensor.value);
  std::sort(outputs.begin(), outputs.end());
  // Keeps only allocations that start before the evacuation and do not belong to the GEMM's output
  // tensors. This removes the erased phases' storage and the output homes that nothing writes any
  // more.
  s.allocations.retain([&](const Allocation& a) {
    return a.live_from < evacuation && !std::binary_search(outputs.begin(), outputs.end(), a.tensor.value);
  });
  s.phases.erase(s.phases.begin() + static_cast<std::ptrdiff_t>(evacuation), s.phases.end());
  return accumulators;
}

// Appends one exchange phase, then one compute phase. Blocks on different tiles move from source
// tile to destination tile through EXCHANGE_WINDOW_BASE. A GeLU on each destination tile then
// reads the source tensor and writes the destination tensor. Paired blocks must have equal row and
// column ranges, and a destination tile may receive only one block.
Result<void> append_activation_transition(std::vector<Phase>& phases, const std::vector<BlockPlacement>& source,
                                          const std::vector<BlockPlacement>& destination, std::size_t layer,
                                          GemmDataType data_type) {
  if (source.size() != destination.size()) return graph_error("MLP activation block counts differ between layers");
  const std::uint32_t element_bytes = data_type.element_bytes();
  // role and label name the source layer: the GeLU between layers 0 and 1 is "layer-0" and "MLP
  // layer 0 GeLU".
  const std::string role = fmt::format("layer-{}", layer);
  const std::string label = fmt::format("MLP layer {} GeLU", layer);
  const std::string layer_number = std::to_string(layer);

  ExchangePhase exchange;
  // phases.size() + 1 is taken before either phase is pushed, which is the index the compute phase
  // lands at, just after the exchange.
  ComputePhase compute{OpId(phases.size() + 1), {}};
  compute.commands.reserve(destination.size());
  // One flag for each possible 16-bit tile number, so any to.tile indexes it.
  std::vector<bool> receives(std::size_t{1} << 16, false);
  // Blocks of one shape share one key.
  std::map<std::pair<std::uint16_t, std::uint16_t>, SpecializationRef> keys;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& from = source[i];
    const BlockPlacement& to = destination[i];
    if (from.row_start != to.row_start || from.rows != to.rows || from.column_start != to.column_start ||
        from.columns != to.columns) {
      return graph_error("MLP activation block layouts differ between layers");
    }
    const auto bytes = block_bytes(from, element_bytes);
    if (!bytes) return graph_error("MLP activation block size overflow");
    if (from.tile != to.tile) {
      if (receives[to.tile]) return graph_error("MLP transition assigns multiple blocks to one destination tile");
      receives[to.tile] = true;
      exchange.transfers.push_back(Transfer{from.tile, to.tile, from.tensor, *bytes, EXCHANGE_WINDOW_BASE});
    }
    SpecializationRef& key = keys[{from.rows, from.columns}];
    if (!key) {
      key = std::make_shared<const SpecializationKey>(SpecializationKey{gelu_kernel(data_type),
                                                                        {from.rows, from.columns},
                                                                        kPlannerWorkerCount,
                                                                        role,
                                                                        kGeluAlignment,
                                                                        KernelAbi::generic()});
    }
    const std::uint32_t rows = from.rows;
    // The row split is total rows, rows per worker and leftover rows: 64 rows with a worker count
    // of 6 give {64, 10, 4}. The source tensor fills both inputs.
    compute.commands.push_back(std::make_shared<const KernelCommand>(
        KernelCommand{to.tile,
                      to.tensor,
                      {from.tensor, from.tensor},
                      {rows, rows / kPlannerWorkerCount, rows % kPlannerWorkerCount},
                      key,
                      {{"label", label},
                       {"layer", layer_number},
                       {"rows", std::to_string(from.rows)},
                       {"columns", std::to_string(from.columns)},
                       {"output_block_row", std::to_string(from.block_row)},
                       {"output_block_column", std::to_string(from.block_column)}}}));
  }
  phases.emplace_back(std::move(exchange));
  phases.emplace_back(std::move(compute));
  return {};
}

// Moves a layer's phases onto the program and its allocations into the program's store, shifting
// phases and operation IDs by base, the number of phases already present. All shifts are checked
// before anything moves. With base 10, a transient allocation live 2 .. 5 becomes 12 .. 15. A
// resident allocation from phase 0 stays at 0, and one from phase 3 starts at 13; both keep their
// end.
Result<void> append_schedule(std::vector<Phase>& phases, AllocationStore& allocations, Schedule& schedule) {
  const std::size_t base = phases.size();
  // Check every shift first so that a failure moves nothing.
  std::vector<AllocationPhases> shifted;
  shifted.reserve(schedule.allocations.size());
  for (const Allocation& a : schedule.allocations) {
    AllocationPhases s{a.live_from, a.live_until, a.kind.phase};
    // Only storage live for the whole program stays put. A layer's transient
    // allocation that starts at its phase 0 (a first wave's accumulator) must
    // move with the layer, or every layer's accumulator would share the
    // interleaved region from the program's first phase.
    if (!a.is_resident() || a.live_from != 0) {
      const auto from = checked::add(a.live_from, base);
      if (!from) return graph_error("MLP allocation phase overflow");
      s.live_from = *from;
    }
    if (!a.is_resident()) {
      const auto until = checked::add(a.live_until, base);
      // A shifted end may not equal kLiveForever, the end used for storage that lives for the
      // whole program.
      if (!until || *until == kLiveForever) return graph_error("MLP allocation phase overflow");
      s.live_until = *until;
    }
    if (a.kind.is_exchange_staging()) {
      const auto phase = checked::add(a.kind.phase, base);
      if (!phase) return graph_error("MLP staging phase overflow");
      s.staging_phase = *phase;
    }
    shifted.push_back(s);
  }
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute != nullptr && !checked::add(compute->op.value, base)) return graph_error("MLP operation ID overflow");
  }

  ZARN_TRY(schedule.allocations.set_all_phases(shifted));
  phases.reserve(phases.size() + schedule.phases.size());
  for (Phase& phase : schedule.phases) {
    if (auto* compute = std::get_if<ComputePhase>(&phase)) compute->op = OpId(compute->op.value + base);
    phases.push_back(std::move(phase));
  }
  // The moved-from phases are cleared, so the layer schedule is left with none.
  schedule.phases.clear();
  allocations.append(schedule.allocations);
  return {};
}

// Plans each layer as a batch × width by width × width GEMM, stacking its data 32-byte aligned
// above the previous layer and renumbering tensors so no two layers share one. The final
// activations are dealt round the tiles above all layer data and checked against data_limit. The
// schedules are then joined: each layer's GEMMs, then a GeLU into the next layer's left blocks,
// ending with a GeLU into the final activations.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0) return graph_error("blocked MLP requires at least one layer");
  // The transition writes 16-bit GeLU results into the next layer's left
  // blocks, which native FP8 stores at one byte per element.
  if (config.data_type.variant() == GemmDataType::Variant::F8F143) {
    return graph_error("blocked MLP does not support native FP8: no GeLU kernel writes FP8 activations");
  }
  const std::uint32_t element_bytes = config.data_type.element_bytes();

  std::vector<BlockedGemmPlan> plans;
  plans.reserve(config.layers);
  std::uint32_t data_base = config.data_base;
  std::size_t tensor_base = 0;
  for (std::size_t layer = 0; layer < config.layers; ++layer) {
    const BlockedGemmConfig gemm{.rows = config.batch,
                                 .inner_dimension = config.width,
                                 .columns = config.width,
                                 .block_dimension = config.block_dimension,
                                 .inner_block_dimension = config.inner_block_dimension,
                                 .row_block_dimension = config.row_block_dimension,
                                 .tile_count = config.tile_count,
                                 .data_base = data_base,
                                 .data_limit = config.data_limit,
                                 .data_type = config.data_type,
                                 .retain_profile_metadata = true};
    ZARN_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_blocked_gemm(gemm));
    ZARN_ASSIGN_OR_RETURN(const std::uint32_t end, resident_end(plan, element_bytes));
    // An end of 0x1234 gives the next layer a data base of 0x1240.
    const auto next_base = checked::align_up(end, kArenaAlignment);
    if (!next_base) return memory_error("MLP data arena alignment overflow");
    data_base = *next_base;
    ZARN_TRY(remap_tensors(plan, tensor_base));
    const auto next_tensor = checked::add<std::size_t>(maximum_tensor(plan), 1);
    if (!next_tensor) return graph_error("MLP tensor ID overflow");
    // IDs continue past the largest so far: if layer 0 ends at ID 41, layer 1 starts at 42.
    tensor_base = *next_tensor;
    plans.push_back(std::move(plan));
  }

  // The final activations, dealt round the tiles above every layer's data.
  BlockedMlpPlan result;
  const std::vector<BlockPlacement>& last_output = plans.back().output;
  std::vector<std::uint32_t> cursors(config.tile_count, data_base);
  result.output.reserve(last_output.size());
  for (std::size_t i = 0; i < last_output.size(); ++i) {
    // With 4 tiles, block 5 goes to tile 1, just past block 1 on that tile.
    const auto tile = checked::narrow<std::uint16_t>(i % config.tile_count);
    if (!tile) return graph_error("MLP output tile overflow");
    const auto tensor = checked::add(tensor_base, i);
    if (!tensor) return graph_error("MLP tensor ID overflow");
    const auto size = block_bytes(last_output[i], element_bytes);
    const auto next = size ? checked::add(cursors[*tile], *size) : std::nullopt;
    if (!next) return memory_error("MLP output address overflow");
    BlockPlacement block = last_output[i];
    block.tensor = TensorId(*tensor);
    block.tile = *tile;
    block.address = cursors[*tile];
    cursors[*tile] = *next;
    result.output.push_back(block);
  }
  // A tile's cursor only grows, so its final value bounds each block placed there.
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_limit) {
      return memory_error(fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursors[tile],
                                      config.data_limit));
    }
  }

  result.input = plans.front().left;
  result.weights.reserve(plans.size());
  for (const BlockedGemmPlan& plan : plans) result.weights.push_back(plan.right);

  std::vector<Phase> phases;
  AllocationStore allocations;
  std::vector<BlockPlacement> previous;
  for (std::size_t layer = 0; layer < plans.size(); ++layer) {
    BlockedGemmPlan& plan = plans[layer];
    annotate_layer(plan.schedule, layer);
    std::optional<std::vector<BlockPlacement>> deferred;
    // The last layer keeps its evacuation, so the final GeLU reads its regular output blocks.
    if (layer + 1 < plans.size()) {
      ZARN_ASSIGN_OR_RETURN(deferred, defer_single_wave_output(plan));
    }
    // The transition out of layer - 1 is appended before this layer's schedule. This gives the
    // order GEMMs 0, GeLU 0, GEMMs 1, and so on, with each GeLU writing the next layer's left
    // blocks.
    if (layer > 0) ZARN_TRY(append_activation_transition(phases, previous, plan.left, layer - 1, config.data_type));
    ZARN_TRY(append_schedule(phases, allocations, plan.schedule));
    previous = deferred ? std::move(*deferred) : plan.output;
  }
  allocations.reserve(allocations.size() + result.output.size());
  for (const BlockPlacement& b : result.output) {
    // Sizes were checked when the blocks were placed.
    allocations.push(Allocation{b.tensor, b.tile, b.address, *block_bytes(b, element_bytes), 0, kLiveForever,
                                AllocationKind::home()});
  }
  // The last GeLU reads the last layer's output blocks and writes the final activations.
  ZARN_TRY(append_activation_transition(phases, previous, result.output, plans.size() - 1, config.data_type));

  result.schedule.phases = std::move(phases);
  result.schedule.allocations = std::move(allocations);
  result.schedule.tile_count = config.tile_count;
  return result;
}

}  // namespace zarn::mlp
