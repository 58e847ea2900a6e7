// The whole-graph compiler: layouts, exchange and compute phases, first-fit memory planning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "zarn/exchange/constants.h"
#include "zarn/graph/first_fit.h"
#include "zarn/graph/graph.h"
#include "zarn/memory/allocation.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// What `compile` may use. Arenas are tried in order and always filled from their base.
struct CompilerOptions {
  std::uint16_t tile_count = 64;
  std::uint32_t exchange_base = EXCHANGE_WINDOW_BASE;
  std::uint32_t exchange_limit = kExchangeWindowEnd;
  std::vector<MemoryArena> data_arenas = {MemoryArena::high(kExchangeWindowEnd, 0x80000),
                                          MemoryArena::low(0x88000, 0xe0000)};
  /// Threads for the per-tile stages (0: every core); the schedule and any
  /// error are the same at every count.
  int threads = 0;

  friend bool operator==(const CompilerOptions&, const CompilerOptions&) = default;
};

/// Compiles a graph: validates it and the options, lays out every tensor over
/// the first tiles, emits an optional exchange phase and one compute phase per
/// operation, and plans tile memory first-fit over phase lifetimes.
[[nodiscard]] Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

/// The layout of a tensor: tiles 0 .. n-1 with n = ceil(bytes / 1024) clamped to 1 .. tile_count.
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

/// Bytes of one tile's share of the tensor under the layout; nothing when it
/// does not fit in a machine word.
[[nodiscard]] std::optional<std::size_t> local_bytes(const Tensor& tensor, const Layout& layout);

/// Worker threads of a generic kernel writing this tensor: 6 above 95 elements, else 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor);

/// The generic kernel name of an operation kind, for example "layer_norm".
[[nodiscard]] const char* operation_name(const OpKind& kind);

/// Allocations of every tensor's home and every exchange staging buffer, in
/// creation order (homes by tensor and layout tile, then staging buffers by
/// phase and transfer). Each tile's regions are placed first fit in that
/// order, tiles in parallel on `options.threads`; when placements fail on
/// several tiles, the error of the earliest region in creation order is
/// returned, as a sequential run would.
/// Lifetimes are counted in phases: a tensor lives from the phase that
/// produces it (inputs and weights from phase 0) until after the last phase
/// that reads it, a graph output until the end, and an operation's output at
/// least through its producing phase, even when nothing reads it.
[[nodiscard]] Result<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                                          const std::vector<Phase>& phases,
                                                          const CompilerOptions& options);

/// Per-tile placement state of a run of `allocate_region` calls: the regions
/// placed on each tile (index = tile), in the address-ordered blocks a
/// first-fit search sweeps.
using TileAllocations = std::vector<TileRegions>;

/// Places one region first-fit: the lowest aligned address in the first arena
/// with room during the lifetime; appends it to `allocations` and to the tile's list.
[[nodiscard]] Result<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& per_tile,
                                           TensorId tensor, std::uint16_t tile, std::uint32_t size,
                                           std::size_t live_from, std::size_t live_until, std::uint32_t alignment,
                                           AllocationKind kind, const std::vector<MemoryArena>& arenas,
                                           std::string_view label);

}  // namespace zarn
