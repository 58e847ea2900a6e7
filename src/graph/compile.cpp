// The whole-graph compiler: layouts, exchange and compute phases, first-fit memory planning.
#include "zarn/graph/compile.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "zarn/exchange/constants.h"
#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/parallel.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

constexpr const char* kTarget = "zarn_compiler";
constexpr std::uint32_t kLayoutAlignment = 16;
constexpr std::size_t kBytesPerLayoutTile = 1024;
constexpr std::uint32_t kExchangeWordBytes = 4;

Result<void> validate_options(const CompilerOptions& o) {
  bool ok = o.tile_count != 0 && o.exchange_base >= EXCHANGE_WINDOW_BASE && o.exchange_limit <= kExchangeWindowEnd &&
            o.exchange_base < o.exchange_limit && !o.data_arenas.empty();
  for (std::size_t i = 0; ok && i < o.data_arenas.size(); ++i) {
    const MemoryArena& a = o.data_arenas[i];
    ok = a.base < a.limit && a.base >= o.exchange_limit;
    if (ok && i + 1 < o.data_arenas.size()) {
      const MemoryArena& next = o.data_arenas[i + 1];
      ok = a.base < next.base && a.limit <= next.base;
    }
  }
  if (!ok) return configuration_error("invalid compiler options");
  return {};
}

bool same_placement(const Layout& a, const Layout& b) { return a.tiles == b.tiles && a.sharding == b.sharding; }

// A tensor's per-tile share as a 32-bit byte count, padded to whole exchange
// words: the exchange moves 4-byte words only, and an even split of an odd
// element count over the layout's tiles can leave a share such as 1022 bytes.
// The padding bytes are not data; the home and staging regions, aligned to 16,
// already have room for them. Larger shares are rejected, not truncated.
Result<std::uint32_t> share_bytes(const Tensor& tensor, const Layout& layout) {
  const auto bytes = local_bytes(tensor, layout);
  const auto narrow = bytes ? checked::narrow<std::uint32_t>(*bytes) : std::nullopt;
  const auto words = narrow ? align_u32(*narrow, kExchangeWordBytes) : std::nullopt;
  if (!words) return memory_error(fmt::format("{} share does not fit in 32 bits", describe(tensor)));
  return *words;
}

// Checks every exchange phase's transfers, the phases in parallel; the first
// phase's error in list order is the one returned.
Result<void> validate_exchange_phases(const std::vector<Phase>& phases, const std::vector<std::size_t>& exchanges,
                                      std::size_t transfers, int threads) {
  ZARN_TRY(parallel_map<bool>(
      exchanges.size(), threads,
      [&](std::size_t i) -> Result<bool> {
        return validate_transfers(std::get<ExchangePhase>(phases[exchanges[i]]).transfers).map([] { return true; });
      },
      transfers));
  return {};
}

// Gives each compute phase listed in `computes` its operation's commands, one
// per output tile, the phases in parallel. Running out of host memory on any
// thread is reported as it would be on the calling one.
Result<void> fill_compute_phases(const Graph& graph, const std::vector<Layout>& layouts, std::vector<Phase>& phases,
                                 const std::vector<std::size_t>& computes, std::size_t commands, int threads) {
  std::atomic<bool> out_of_memory = false;
  parallel_for(
      computes.size(), threads,
      [&](std::size_t k) {
        try {
          auto& compute = std::get<ComputePhase>(phases[computes[k]]);
          const Op& op = graph.ops[compute.op.value];
          const Layout& out = layouts[op.output.value];
          const Tensor& output = graph.tensors[op.output.value];
          auto key_for = [&](const char* role) {
            return std::make_shared<const SpecializationKey>(SpecializationKey{operation_name(op.kind), output.shape,
                                                                               worker_count(output), role,
                                                                               out.alignment, KernelAbi::generic()});
          };
          const SpecializationRef body = key_for("body");
          const SpecializationRef tail = key_for("tail");
          // An operation's commands live in one block that each reference
          // shares (an aliasing pointer): one allocation per operation rather
          // than one per tile, and the block goes when the last of its
          // commands does.
          auto block = std::make_shared<std::vector<KernelCommand>>();
          block->reserve(out.tiles.size());
          for (std::size_t i = 0; i < out.tiles.size(); ++i) {
            block->push_back(
                KernelCommand{out.tiles[i], op.output, op.inputs, {}, i + 1 == out.tiles.size() ? tail : body, {}});
          }
          compute.commands.reserve(block->size());
          for (const KernelCommand& command : *block) compute.commands.emplace_back(block, &command);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        } catch (const std::length_error&) {
          out_of_memory = true;
        }
      },
      commands);
  if (out_of_memory) return host_memory_error("schedule of the graph");
  return {};
}

Result<std::vector<Phase>> build_phases(const Graph& graph, const std::vector<Layout>& layouts, int threads) {
  std::vector<Phase> phases;
  phases.reserve(graph.ops.size() * 2);
  // The exchange phases are checked once all are built, in parallel; a share
  // that does not fit stops the building, and is reported only when every
  // phase built before it passes, as checking each phase in turn would.
  std::vector<std::size_t> exchanges;
  std::size_t transfer_count = 0;
  // Compute phases get their commands once all phases are listed, also in
  // parallel.
  std::vector<std::size_t> computes;
  std::size_t command_count = 0;
  for (const Op& op : graph.ops) {
    const Layout& out = layouts[op.output.value];
    std::vector<Transfer> transfers;
    for (const TensorId input : op.inputs) {
      const Layout& in = layouts[input.value];
      if (same_placement(in, out)) continue;
      const Result<std::uint32_t> share = share_bytes(graph.tensors[input.value], in);
      if (!share) {
        ZARN_TRY(validate_exchange_phases(phases, exchanges, transfer_count, threads));
        return tl::unexpected(share.error());
      }
      const std::uint32_t bytes = *share;
      for (std::size_t i = 0; i < out.tiles.size(); ++i) {
        const std::uint16_t source = in.tiles[i % in.tiles.size()];
        const std::uint16_t destination = out.tiles[i];
        if (source != destination) transfers.push_back(Transfer{source, destination, input, bytes, std::nullopt});
      }
    }
    if (!transfers.empty()) {
      exchanges.push_back(phases.size());
      transfer_count += transfers.size();
      phases.emplace_back(ExchangePhase{std::move(transfers)});
    }

    computes.push_back(phases.size());
    command_count += out.tiles.size();
    phases.emplace_back(ComputePhase{op.id, {}});
  }
  ZARN_TRY(fill_compute_phases(graph, layouts, phases, computes, command_count, threads));
  ZARN_TRY(validate_exchange_phases(phases, exchanges, transfer_count, threads));
  return phases;
}

// One region `plan_memory` places: a tensor's home on one layout tile, or a
// staging buffer (with its exchange phase) on a transfer's destination tile.
struct RegionRequest {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  std::uint32_t alignment = 0;
  std::optional<std::size_t> staging_phase;
};

// Marks in `repeated` each transfer whose (tensor, destination) pair an
// earlier transfer of the list names; `pairs` is scratch space.
using TensorTile = std::pair<std::size_t, std::uint16_t>;

void mark_repeated_pairs(const std::vector<Transfer>& transfers, std::vector<TensorTile>& pairs,
                         std::vector<bool>& repeated) {
  const auto pair_of = [](const Transfer& t) { return TensorTile{t.tensor.value, t.destination_tile}; };
  repeated.assign(transfers.size(), false);
  pairs.clear();
  for (const Transfer& t : transfers) pairs.push_back(pair_of(t));
  std::sort(pairs.begin(), pairs.end());
  if (std::adjacent_find(pairs.begin(), pairs.end()) == pairs.end()) return;
  std::set<TensorTile> seen;
  for (std::size_t k = 0; k < transfers.size(); ++k) repeated[k] = !seen.insert(pair_of(transfers[k])).second;
}

// The first region a tile could not place, by position in creation order.
struct PlacementFailure {
  std::size_t request = 0;
  CompileError error;
};

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::size_t elements = tensor.elements().value_or(kLiveForever);
  const std::size_t bytes = checked::mul(elements, dtype_size(tensor.dtype)).value_or(kLiveForever);
  const std::size_t wanted = std::max<std::size_t>(1, *checked::div_ceil(bytes, kBytesPerLayoutTile));
  const std::size_t n = std::min<std::size_t>(wanted, std::max<std::uint16_t>(tile_count, 1));
  Layout layout{tensor.id, {}, Sharding::Replicated, kLayoutAlignment};
  layout.tiles.reserve(n);
  for (std::size_t t = 0; t < n; ++t) layout.tiles.push_back(static_cast<std::uint16_t>(t));
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  }
  return layout;
}

std::optional<std::size_t> local_bytes(const Tensor& tensor, const Layout& layout) {
  const auto elements = tensor.elements();
  if (!elements) return std::nullopt;
  const auto bytes = checked::mul(*elements, dtype_size(tensor.dtype));
  if (!bytes) return std::nullopt;
  return checked::div_ceil(*bytes, layout.tiles.size());
}

std::uint8_t worker_count(const Tensor& tensor) {
  const auto elements = tensor.elements();
  return (!elements || *elements > 95) ? 6 : 1;
}

const char* operation_name(const OpKind& kind) {
  return std::visit(
      [](const auto& k) -> const char* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, OpKind::MatMul>) return "matmul";
        // A per-column operand is read differently, so it is another kernel.
        if constexpr (std::is_same_v<K, OpKind::Add>) return k.columns ? "add_columns" : "add";
        if constexpr (std::is_same_v<K, OpKind::Mul>) return k.columns ? "mul_columns" : "mul";
        if constexpr (std::is_same_v<K, OpKind::Reshape>) return "reshape";
        if constexpr (std::is_same_v<K, OpKind::Transpose>) return "transpose";
        if constexpr (std::is_same_v<K, OpKind::LayerNorm>) {
          if (k.bias) return "layer_norm_affine";
          return k.scale ? "layer_norm_scale" : "layer_norm";
        }
        if constexpr (std::is_same_v<K, OpKind::Softmax>) return "softmax";
        if constexpr (std::is_same_v<K, OpKind::Gelu>) return "gelu";
      },
      kind.value);
}

Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& per_tile, TensorId tensor,
                             std::uint16_t tile, std::uint32_t size, std::size_t live_from, std::size_t live_until,
                             std::uint32_t alignment, AllocationKind kind, const std::vector<MemoryArena>& arenas,
                             std::string_view label) {
  if (per_tile.size() <= tile) per_tile.resize(static_cast<std::size_t>(tile) + 1);
  TileRegions& regions = per_tile[tile];
  ZARN_ASSIGN_OR_RETURN(const auto address, first_fit(regions, size, live_from, live_until, alignment, arenas));
  if (!address) return memory_error(fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label));
  regions.insert(*address, size, live_from, live_until);
  allocations.push_back(Allocation{tensor, tile, *address, size, live_from, live_until, kind});
  return {};
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                            const std::vector<Phase>& phases, const CompilerOptions& options) {
  std::vector<std::size_t> live_from(graph.tensors.size(), 0);
  std::vector<std::size_t> live_until(graph.tensors.size(), 0);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phases[p])) {
      for (const Transfer& t : exchange->transfers)
        live_until[t.tensor.value] = std::max(live_until[t.tensor.value], p + 1);
    } else {
      const auto& compute = std::get<ComputePhase>(phases[p]);
      const Op& op = graph.ops[compute.op.value];
      live_from[op.output.value] = p;
      // The kernel writes its output during this phase even when nothing reads
      // it afterwards, so the output's home must be live at least here.
      live_until[op.output.value] = std::max(live_until[op.output.value], p + 1);
      for (const TensorId in : op.inputs) live_until[in.value] = std::max(live_until[in.value], p + 1);
    }
  }
  for (const TensorId out : graph.outputs) live_until[out.value] = phases.size();

  // List every region in creation order first; an error while listing comes
  // after every region listed before it.
  std::vector<RegionRequest> requests;
  const std::vector<MemoryArena> window = {MemoryArena::low(options.exchange_base, options.exchange_limit)};
  auto list_regions = [&]() -> Result<void> {
    std::size_t count = 0;
    for (const Tensor& tensor : graph.tensors) count += layouts[tensor.id.value].tiles.size();
    for (const Phase& phase : phases) {
      if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) count += exchange->transfers.size();
    }
    requests.reserve(count);
    for (const Tensor& tensor : graph.tensors) {
      const Layout& layout = layouts[tensor.id.value];
      ZARN_ASSIGN_OR_RETURN(const std::uint32_t share, share_bytes(tensor, layout));
      const auto size = align_u32(share, layout.alignment);
      if (!size) return memory_error("address overflow");
      for (const std::uint16_t tile : layout.tiles) {
        requests.push_back(RegionRequest{tensor.id, tile, *size, live_from[tensor.id.value],
                                         live_until[tensor.id.value], layout.alignment, std::nullopt});
      }
    }
    // One staging buffer per (tensor, destination) in a phase. Checked phases
    // never name a pair twice; other callers' phases may, and the repeats
    // then share the first one's buffer.
    std::vector<TensorTile> pairs;
    std::vector<bool> repeated;
    for (std::size_t p = 0; p < phases.size(); ++p) {
      const auto* exchange = std::get_if<ExchangePhase>(&phases[p]);
      if (exchange == nullptr) continue;
      mark_repeated_pairs(exchange->transfers, pairs, repeated);
      for (std::size_t k = 0; k < exchange->transfers.size(); ++k) {
        const Transfer& t = exchange->transfers[k];
        if (repeated[k]) continue;
        const auto size = align_u32(t.bytes, 16);
        if (!size) return memory_error("address overflow");
        requests.push_back(RegionRequest{t.tensor, t.destination_tile, *size, p, p + 1, 16, p});
      }
    }
    return {};
  };
  const Result<void> listed = list_regions();

  // Each tile's regions see only that tile's regions, so tiles are placed
  // independently, each in creation order (a counting sort by tile).
  const std::size_t tile_count = options.tile_count;
  std::vector<std::size_t> first(tile_count + 1, 0);
  for (const RegionRequest& r : requests) ++first[static_cast<std::size_t>(r.tile) + 1];
  for (std::size_t t = 0; t < tile_count; ++t) first[t + 1] += first[t];
  std::vector<std::size_t> order(requests.size());
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < requests.size(); ++i) order[next[requests[i].tile]++] = i;
  }
  std::vector<std::uint32_t> addresses(requests.size(), 0);
  ZARN_ASSIGN_OR_RETURN(const std::vector<std::optional<PlacementFailure>> failures,
                        parallel_map<std::optional<PlacementFailure>>(
                            tile_count, options.threads,
                            [&](std::size_t tile) -> Result<std::optional<PlacementFailure>> {
                              TileRegions regions;
                              for (std::size_t k = first[tile]; k < first[tile + 1]; ++k) {
                                const std::size_t i = order[k];
                                const RegionRequest& r = requests[i];
                                const auto address = first_fit(regions, r.size, r.live_from, r.live_until, r.alignment,
                                                               r.staging_phase ? window : options.data_arenas);
                                if (!address) return PlacementFailure{i, address.error()};
                                if (!*address) {
                                  const std::string label =
                                      r.staging_phase
                                          ? fmt::format("{} exchange staging", describe(graph.tensors[r.tensor.value]))
                                          : describe(graph.tensors[r.tensor.value]);
                                  return PlacementFailure{
                                      i, CompileError::memory(fmt::format(
                                             "tile {} has no arena for {} bytes allocating {}", tile, r.size, label))};
                                }
                                addresses[i] = **address;
                                regions.insert(**address, r.size, r.live_from, r.live_until);
                              }
                              return std::nullopt;
                            },
                            requests.size()));
  const PlacementFailure* earliest = nullptr;
  for (const auto& failure : failures) {
    if (failure && (earliest == nullptr || failure->request < earliest->request)) earliest = &*failure;
  }
  if (earliest != nullptr) return tl::unexpected(earliest->error);
  if (!listed) return tl::unexpected(listed.error());

  std::vector<Allocation> allocations;
  allocations.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RegionRequest& r = requests[i];
    allocations.push_back(
        Allocation{r.tensor, r.tile, addresses[i], r.size, r.live_from, r.live_until,
                   r.staging_phase ? AllocationKind::exchange_staging(*r.staging_phase) : AllocationKind::home()});
  }
  return allocations;
}

namespace {

Result<Schedule> compile_unguarded(const Graph& graph, const CompilerOptions& options) {
  using diagnostics::Level;
  if (diagnostics::enabled(Level::Info)) {
    diagnostics::emit(
        {kTarget,
         Level::Info,
         "compiling graph",
         {{"operations", graph.ops.size()}, {"tensors", graph.tensors.size()}, {"tiles", options.tile_count}}});
  }
  ZARN_TRY(validate(graph));
  ZARN_TRY(validate_options(options));

  std::vector<Layout> layouts;
  layouts.reserve(graph.tensors.size());
  for (const Tensor& t : graph.tensors) layouts.push_back(choose_layout(t, options.tile_count));

  ZARN_ASSIGN_OR_RETURN(std::vector<Phase> phases, build_phases(graph, layouts, options.threads));
  ZARN_ASSIGN_OR_RETURN(std::vector<Allocation> allocations, plan_memory(graph, layouts, phases, options));

  const std::uint32_t base = std::min(options.exchange_base, options.data_arenas.front().base);
  // Highest end per tile, in a flat list first (-1: no region on the tile).
  std::vector<std::int64_t> tops(options.tile_count, -1);
  for (const Allocation& a : allocations) {
    // Every region lies above `base` and ends below 2^32, so this cannot wrap.
    if (a.tile >= tops.size()) tops.resize(std::size_t{a.tile} + 1, -1);
    tops[a.tile] = std::max<std::int64_t>(tops[a.tile], a.end() - base);
  }
  std::map<std::uint16_t, std::uint32_t> peak;
  std::uint32_t peak_bytes = 0;
  for (std::size_t tile = 0; tile < tops.size(); ++tile) {
    if (tops[tile] < 0) continue;
    const auto top = static_cast<std::uint32_t>(tops[tile]);
    peak.emplace_hint(peak.end(), static_cast<std::uint16_t>(tile), top);
    peak_bytes = std::max(peak_bytes, top);
  }

  Schedule schedule{std::move(layouts), std::move(phases), AllocationStore(std::move(allocations)), options.tile_count,
                    std::move(peak)};

  if (diagnostics::enabled(Level::Debug)) {
    diagnostics::emit({kTarget, Level::Debug, "planned tile SRAM", {{"peak_bytes", peak_bytes}}});
  }
  if (diagnostics::enabled(Level::Info)) {
    diagnostics::emit({kTarget,
                       Level::Info,
                       "graph compilation completed",
                       {{"phases", schedule.phases.size()},
                        {"allocations", schedule.allocations.size()},
                        {"peak_bytes", peak_bytes}}});
  }
  return schedule;
}

}  // namespace

// A graph too large for the host's memory is reported as such, never as the
// device's SRAM running out and never as an exception leaving the library.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  try {
    return compile_unguarded(graph, options);
  } catch (const std::bad_alloc&) {
    return host_memory_error("schedule of the graph");
  } catch (const std::length_error&) {
    return host_memory_error("schedule of the graph");
  }
}

}  // namespace zarn
