// Tile program lowering: one straight-line program per tile of exchange rows
// and kernel launches with every operand address resolved at its phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/exchange/topology.h"
#include "zarn/lowering/allocation_index.h"
#include "zarn/lowering/exchange_lowering.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"
#include "zarn/support/small_vector.h"

namespace zarn {

/// A kernel launch with its operands resolved to SRAM addresses at its phase.
struct LoweredComputeCommand {
  OpId op{};
  std::size_t phase = 0;
  std::size_t phase_tile_command_index = 0;  ///< among this tile's commands in this phase
  KernelCommandRef command;                  ///< the schedule's shared command, not a copy
  std::uint32_t output_address = 0;
  SmallVector<std::uint32_t, 4> input_addresses;  ///< one per input, in input order

  [[nodiscard]] const KernelCommand& operator*() const noexcept { return *command; }
  [[nodiscard]] const KernelCommand* operator->() const noexcept { return command.get(); }

  /// Commands compare by value.
  friend bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b);
};

/// The tile's instruction words for one epoch of an exchange phase.
struct LoweredExchangeStep {
  std::size_t phase = 0;
  std::size_t epoch = 0;
  ExchangeProgram row;
  friend bool operator==(const LoweredExchangeStep& a, const LoweredExchangeStep& b);
};

/// The tile runs nothing in this compute phase.
struct LoweredIdleStep {
  OpId op{};
  std::size_t phase = 0;
  friend bool operator==(const LoweredIdleStep&, const LoweredIdleStep&) = default;
};

using LoweredTileStep = std::variant<LoweredExchangeStep, LoweredComputeCommand, LoweredIdleStep>;

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;
  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

/// Whether a tile's program marks the compute phases it sits out with an idle step.
enum class IdleSteps : std::uint8_t { Omit, Include };

/// What every tile's lowering shares, prepared once by
/// `prepare_tile_program_lowering` and read-only afterwards: every part,
/// the allocation index in particular, is reachable through const access only,
/// so no caller can change it under the tiles that share it. Borrows the
/// schedule, which must outlive it and stay unchanged.
class TileProgramLowering {
 public:
  /// Per tile: (phase, index within tile and phase, command), in phase then command order.
  using TileCommands = std::vector<std::tuple<std::size_t, std::size_t, KernelCommandRef>>;
  /// Per destination tile: (phase, tensor, address) of transfers carrying their own staging address.
  using TileStaging = std::vector<std::tuple<std::size_t, TensorId, std::uint32_t>>;

  /// Wall time of each preparation stage, in milliseconds.
  struct Timings {
    double allocation_index_ms = 0;
    double exchange_ms = 0;
    double tile_index_ms = 0;
  };

  [[nodiscard]] const Schedule& schedule() const noexcept { return *schedule_; }
  [[nodiscard]] const AllocationIndex& allocation_index() const noexcept { return allocation_index_; }
  [[nodiscard]] const std::vector<LoweredExchangePhase>& exchanges() const noexcept { return exchanges_; }
  [[nodiscard]] const std::vector<std::optional<std::size_t>>& exchange_by_phase() const noexcept {
    return exchange_by_phase_;
  }
  [[nodiscard]] const std::vector<TileCommands>& commands_by_tile() const noexcept { return commands_by_tile_; }
  [[nodiscard]] const std::vector<TileStaging>& direct_staging_by_tile() const noexcept {
    return direct_staging_by_tile_;
  }
  [[nodiscard]] const ExchangeProgram& inactive_row() const noexcept { return inactive_row_; }
  [[nodiscard]] const ExchangeLoweringStats& exchange_stats() const noexcept { return exchange_stats_; }
  [[nodiscard]] const Timings& timings() const noexcept { return timings_; }

  /// Moves the lowered exchange phases out, ending the prepared state; the
  /// programs lowered from it share their rows and stay valid.
  [[nodiscard]] std::vector<LoweredExchangePhase> take_exchanges() && { return std::move(exchanges_); }

  /// Lowers one tile.
  [[nodiscard]] Result<LoweredTileProgram> lower(std::uint16_t tile, IdleSteps idle) const;

 private:
  TileProgramLowering(const Schedule& schedule, AllocationIndex index)
      : schedule_(&schedule), allocation_index_(std::move(index)) {}
  friend Result<TileProgramLowering> prepare_tile_program_lowering(const Schedule&, const exchange::Topology&);

  const Schedule* schedule_;
  AllocationIndex allocation_index_;
  std::vector<LoweredExchangePhase> exchanges_;
  std::vector<std::optional<std::size_t>> exchange_by_phase_;
  std::vector<TileCommands> commands_by_tile_;
  std::vector<TileStaging> direct_staging_by_tile_;
  ExchangeProgram inactive_row_;
  ExchangeLoweringStats exchange_stats_;
  Timings timings_;
};

/// Builds the index, lowers the exchange phases (sharing identical ones) and
/// buckets commands and direct staging by tile.
[[nodiscard]] Result<TileProgramLowering> prepare_tile_program_lowering(const Schedule& schedule,
                                                                        const exchange::Topology& topology);

/// The prepared state borrows the schedule: a temporary would dangle.
Result<TileProgramLowering> prepare_tile_program_lowering(Schedule&&, const exchange::Topology&) = delete;

/// Every tile's program, tiles 0 .. tile_count - 1 in order, with idle steps.
/// Tiles are lowered in parallel on `threads` threads (0: the default); the
/// result does not depend on the thread count, and when tiles fail the lowest
/// tile's error is returned.
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                                          const exchange::Topology& topology,
                                                                          int threads = 0);

/// The same without idle steps.
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs_for_codegen(
    const Schedule& schedule, const exchange::Topology& topology, int threads = 0);

/// The shared implementation of both, over a prepared lowering.
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs_impl(const TileProgramLowering& prepared,
                                                                               IdleSteps idle, int threads = 0);

}  // namespace zarn
