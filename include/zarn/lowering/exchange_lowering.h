// Exchange lowering: every exchange phase of a schedule becomes one timed epoch
// of per-tile exchange programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/exchange/words.h"
#include "zarn/lowering/allocation_index.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// How the rows of a group address SRAM. Every group lowered here is `Absolute`.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

/// What an exchange phase costs: launches (1 with an epoch), cycles to the
/// end of the last row, and words moved (a multicast counts its words once).
struct ExchangeCost {
  std::uint32_t launches = 0;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t payload_words = 0;

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

/// One encoded send, possibly to several tiles, with its patched rows.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  ///< ascending
  TensorId tensor{};
  std::uint32_t bytes = 0;  ///< at most 16592
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  exchange::Row sender{};
  std::vector<exchange::Row> receivers;  ///< one per destination tile, same order

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

/// A tile's finished exchange program for one epoch: entry word, the rows it
/// plays, padding, return word. Shared: identical phases reuse one program.
using ExchangeProgram = std::shared_ptr<const std::vector<std::uint32_t>>;

/// The nine-word row of a tile that plays no part in an epoch.
[[nodiscard]] const ExchangeProgram& inactive_exchange_row();

/// One timed exchange. Every program in `tile_rows` takes exactly
/// `cost.estimated_cycles` cycles.
struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  ///< timeline order; empty unless groups are retained
  std::map<std::uint16_t, ExchangeProgram> tile_rows;
  ExchangeCost cost;

  /// The tile's program, or the inactive row for a tile without one.
  [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;
  /// The same, shared rather than copied.
  [[nodiscard]] const ExchangeProgram& shared_row_for(std::uint16_t tile) const;

  /// Programs compare by their words.
  friend bool operator==(const LoweredExchangeEpoch& a, const LoweredExchangeEpoch& b);
};

/// The lowering of one exchange phase: one epoch when it has transfers, none otherwise.
struct LoweredExchangePhase {
  std::size_t phase = 0;
  std::vector<LoweredExchangeEpoch> epochs;
  ExchangeCost cost;

  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

/// Whether an epoch keeps its encoded groups. Discarding them lets identical
/// phases (the same resolved transfers) be encoded once and share programs.
enum class ExchangeGroups : std::uint8_t { Discard, Retain };

/// How often the phase cache answered while lowering.
struct ExchangeLoweringStats {
  std::size_t phase_cache_hits = 0;
  std::size_t phase_cache_misses = 0;
};

/// Lowers every exchange phase, in phase order, keeping the groups of every epoch.
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                                        const exchange::Topology& topology);

/// The lowering itself, over a prebuilt index. With `ExchangeGroups::Discard`
/// the epochs keep no groups and identical phases (the same resolved
/// transfers) are encoded once and shared; with `Retain` no cache is used.
/// Phases are lowered on up to `threads` threads (0: all cores); the result,
/// errors included, is the same at every thread count.
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index, ExchangeGroups groups,
    ExchangeLoweringStats* stats = nullptr, int threads = 1);

}  // namespace zarn
