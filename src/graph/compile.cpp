// The whole-graph compiler: layouts, exchange and compute phases, first-fit memory planning.
#include "zarn/graph/compile.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <numeric>
#include <set>
#include <span>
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
            block->push_back(KernelCommand{out.tiles[i],
                                           op.output,
                                           {op.inputs.begin(), op.inputs.end()},
                                           {},
                                           i + 1 == out.tiles.size() ? tail : body,
                                           {}});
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

// A tensor's home regions: one per entry of its layout, numbered from `first`
// in creation order. `consecutive` says the layout is tiles 0 .. n-1 (every
// layout `choose_layout` makes), so that a tile finds its entry without a
// list of its own.
struct HomeRun {
  std::size_t first = 0;
  std::uint32_t size = 0;
  bool consecutive = false;
};

// A staging buffer: a transfer's destination tile receives `tensor` in
// exchange phase `phase`; `request` is its number in creation order.
struct StagingRequest {
  std::size_t request = 0;
  TensorId tensor;
  std::uint32_t size = 0;
  std::size_t phase = 0;
};

// A region of a layout that is not consecutive, listed under its tile.
struct ScatteredHome {
  std::size_t tensor = 0;
  std::size_t request = 0;
};

// Entries bucketed by tile in list order (a counting sort): tile t's are
// `entries[start[t]] .. entries[start[t + 1]]`.
template <typename T>
struct ByTile {
  std::vector<std::size_t> start;
  std::vector<T> entries;

  [[nodiscard]] std::span<const T> of(std::size_t tile) const {
    return std::span<const T>(entries).subspan(start[tile], start[tile + 1] - start[tile]);
  }
};

template <typename T, typename TileOf>
ByTile<T> bucket_by_tile(std::vector<T> list, std::size_t tiles, TileOf tile_of) {
  ByTile<T> result;
  result.start.assign(tiles + 1, 0);
  for (const T& e : list) ++result.start[tile_of(e) + 1];
  std::partial_sum(result.start.begin(), result.start.end(), result.start.begin());
  result.entries.resize(list.size());
  std::vector<std::size_t> next(result.start.begin(), std::prev(result.start.end()));
  for (T& e : list) result.entries[next[tile_of(e)]++] = std::move(e);
  return result;
}

// The first region a tile could not place, by position in creation order.
struct PlacementFailure {
  std::size_t request = 0;
  CompileError error;
};

// `plan_memory`'s allocations, with each tile's highest region end above
// `base` (-1 for a tile without regions), found while the tile is placed.
struct MemoryPlan {
  std::vector<Allocation> allocations;
  std::vector<std::int64_t> tops;
};

struct TilePlan {
  std::optional<PlacementFailure> failure;
  std::int64_t top = -1;
};

Result<MemoryPlan> plan_memory_by_tile(const Graph& graph, const std::vector<Layout>& layouts,
                                       const std::vector<Phase>& phases, const CompilerOptions& options,
                                       std::uint32_t base) {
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

  // Regions are numbered in creation order: homes by tensor and layout entry,
  // then staging buffers by phase and transfer. Only the numbering is serial;
  // each tile lists and places its own regions. An error while numbering
  // comes after every region numbered before it.
  std::optional<CompileError> listing_error;
  std::size_t requests = 0;
  std::size_t tiles = options.tile_count;
  std::vector<HomeRun> homes;
  homes.reserve(graph.tensors.size());
  std::vector<std::pair<std::uint16_t, ScatteredHome>> scattered;
  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.value];
    const Result<std::uint32_t> share = share_bytes(tensor, layout);
    const auto size = share ? align_u32(*share, layout.alignment) : std::nullopt;
    if (!size) {
      listing_error = share ? CompileError::memory("address overflow") : share.error();
      break;
    }
    bool consecutive = true;
    for (std::size_t i = 0; i < layout.tiles.size() && consecutive; ++i) consecutive = layout.tiles[i] == i;
    homes.push_back(HomeRun{requests, *size, consecutive});
    if (consecutive) {
      tiles = std::max(tiles, layout.tiles.size());
    } else {
      for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
        scattered.emplace_back(layout.tiles[i], ScatteredHome{tensor.id.value, requests + i});
        tiles = std::max<std::size_t>(tiles, std::size_t{layout.tiles[i]} + 1);
      }
    }
    requests += layout.tiles.size();
  }
  // One staging buffer per (tensor, destination) in a phase. Checked phases
  // never name a pair twice; other callers' phases may, and the repeats then
  // share the first one's buffer.
  std::vector<std::pair<std::uint16_t, StagingRequest>> stagings;
  std::vector<TensorTile> pairs;
  std::vector<bool> repeated;
  for (std::size_t p = 0; p < phases.size() && !listing_error; ++p) {
    const auto* exchange = std::get_if<ExchangePhase>(&phases[p]);
    if (exchange == nullptr) continue;
    mark_repeated_pairs(exchange->transfers, pairs, repeated);
    for (std::size_t k = 0; k < exchange->transfers.size(); ++k) {
      const Transfer& t = exchange->transfers[k];
      if (repeated[k]) continue;
      const auto size = align_u32(t.bytes, 16);
      if (!size) {
        listing_error = CompileError::memory("address overflow");
        break;
      }
      stagings.emplace_back(t.destination_tile, StagingRequest{requests++, t.tensor, *size, p});
      tiles = std::max<std::size_t>(tiles, std::size_t{t.destination_tile} + 1);
    }
  }
  const auto tile_of = [](const auto& entry) { return std::size_t{entry.first}; };
  const auto scattered_by_tile = bucket_by_tile(std::move(scattered), tiles, tile_of);
  const auto stagings_by_tile = bucket_by_tile(std::move(stagings), tiles, tile_of);

  // Each tile's regions see only that tile's regions, so tiles are placed
  // independently, each in creation order, and write their allocations
  // straight to their places in the list.
  // Filled from one blank record: copies of a trivially copyable record
  // cost less than value-initialising each element.
  std::vector<Allocation> allocations(requests, Allocation{});
  const std::vector<MemoryArena> window = {MemoryArena::low(options.exchange_base, options.exchange_limit)};
  ZARN_ASSIGN_OR_RETURN(
      const std::vector<TilePlan> plans,
      parallel_map<TilePlan>(
          tiles, options.threads,
          [&](std::size_t tile) -> Result<TilePlan> {
            TilePlan plan;
            // The exchange window lies wholly below every data arena (the
            // options are checked for it), so a staging buffer never collides
            // with a home and the other way round: each search need only sweep
            // its own kind. Kept apart, the staging searches, which run in
            // phase order after every home, do not pass over the weights of the
            // layers ahead nor pull the homes' horizon back to phase 0.
            TileRegions regions;
            TileRegions staging_regions;
            const auto place = [&](std::size_t request, TensorId tensor, std::uint32_t size, std::size_t from,
                                   std::size_t until, std::uint32_t alignment,
                                   std::optional<std::size_t> staging_phase) -> bool {
              TileRegions& own = staging_phase ? staging_regions : regions;
              const auto address =
                  first_fit(own, size, from, until, alignment, staging_phase ? window : options.data_arenas);
              if (!address) {
                plan.failure = PlacementFailure{request, address.error()};
                return false;
              }
              if (!*address) {
                const std::string label =
                    staging_phase ? fmt::format("{} exchange staging", describe(graph.tensors[tensor.value]))
                                  : describe(graph.tensors[tensor.value]);
                plan.failure = PlacementFailure{
                    request, CompileError::memory(
                                 fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label))};
                return false;
              }
              own.insert(**address, size, from, until);
              allocations[request] =
                  Allocation{tensor,
                             static_cast<std::uint16_t>(tile),
                             **address,
                             size,
                             from,
                             until,
                             staging_phase ? AllocationKind::exchange_staging(*staging_phase) : AllocationKind::home()};
              // Every region lies above `base` and ends below 2^32.
              plan.top = std::max<std::int64_t>(plan.top, std::int64_t{**address} + size - base);
              return true;
            };
            const auto scattered_here = scattered_by_tile.of(tile);
            std::size_t next_scattered = 0;
            for (std::size_t t = 0; t < homes.size(); ++t) {
              const HomeRun& run = homes[t];
              const Layout& layout = layouts[t];
              if (run.consecutive) {
                if (tile < layout.tiles.size() && !place(run.first + tile, TensorId(t), run.size, live_from[t],
                                                         live_until[t], layout.alignment, std::nullopt)) {
                  return plan;
                }
                continue;
              }
              for (; next_scattered < scattered_here.size() && scattered_here[next_scattered].second.tensor == t;
                   ++next_scattered) {
                if (!place(scattered_here[next_scattered].second.request, TensorId(t), run.size, live_from[t],
                           live_until[t], layout.alignment, std::nullopt)) {
                  return plan;
                }
              }
            }
            for (const auto& [_, s] : stagings_by_tile.of(tile)) {
              if (!place(s.request, s.tensor, s.size, s.phase, s.phase + 1, 16, s.phase)) return plan;
            }
            return plan;
          },
          requests));
  const PlacementFailure* earliest = nullptr;
  for (const TilePlan& plan : plans) {
    if (plan.failure && (earliest == nullptr || plan.failure->request < earliest->request)) earliest = &*plan.failure;
  }
  if (earliest != nullptr) return tl::unexpected(earliest->error);
  if (listing_error) return tl::unexpected(*listing_error);

  MemoryPlan result{std::move(allocations), {}};
  result.tops.reserve(plans.size());
  for (const TilePlan& plan : plans) result.tops.push_back(plan.top);
  return result;
}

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
  ZARN_ASSIGN_OR_RETURN(MemoryPlan plan, plan_memory_by_tile(graph, layouts, phases, options, 0));
  return std::move(plan.allocations);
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
  const std::uint32_t base = std::min(options.exchange_base, options.data_arenas.front().base);
  ZARN_ASSIGN_OR_RETURN(MemoryPlan plan, plan_memory_by_tile(graph, layouts, phases, options, base));
  std::vector<Allocation>& allocations = plan.allocations;
  // Highest end per tile above `base` (-1: no region on the tile).
  const std::vector<std::int64_t>& tops = plan.tops;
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
