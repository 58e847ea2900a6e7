// Tile program lowering: one straight-line program per tile of exchange rows
// and kernel launches with every operand address resolved at its phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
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

/// Whether a tile's program marks the compute phases it sits out with an idle step.
enum class IdleSteps : std::uint8_t { Omit, Include };

/// The phase structure every tile's program follows, shared by all programs
/// lowered from one schedule: what each schedule phase is, so that the steps
/// a tile does not run (idle compute phases, exchange epochs without a row of
/// its own) can be produced when they are read instead of stored per tile.
struct ProgramOutline {
  struct Phase {
    bool exchange = false;
    std::size_t epochs = 0;  ///< exchange phases: epochs in the lowered phase
    OpId op{};               ///< compute phases: the operation
    friend bool operator==(const Phase&, const Phase&) = default;
  };
  std::vector<Phase> phases;     ///< one per schedule phase, in phase order
  ExchangeProgram inactive_row;  ///< the row of a tile without one in an epoch

  friend bool operator==(const ProgramOutline& a, const ProgramOutline& b);
};

/// One tile's straight-line program.
///
/// Only the steps the tile runs are stored: its kernel launches and the
/// exchange rows addressed to it, in execution order. Memory therefore grows
/// with the tile's work, not with tiles x phases. The complete sequence, with
/// the inactive row for every other exchange epoch and (when `idle` is
/// `Include`) an idle step for every compute phase the tile sits out, comes
/// from `for_each_step`:
///
///   program.for_each_step([&](const LoweredTileStep& step) { ... });
///
/// The stored steps are packed: a deep model's programs hold millions of
/// launches, so a step keeps 32 bytes plus 4 per input address (in one array
/// per program) instead of a full `LoweredTileStep`, and the visit functions
/// rebuild the steps as they are read.
struct LoweredTileProgram {
  LoweredTileProgram() = default;
  /// A program without an outline is its stored steps alone.
  LoweredTileProgram(std::uint16_t tile_number, const std::vector<LoweredTileStep>& stored_steps,
                     std::shared_ptr<const ProgramOutline> shared_outline = nullptr,
                     IdleSteps idle_steps = IdleSteps::Include);

  std::uint16_t tile = 0;
  /// The shared outline of the implied steps; a program without one (built
  /// by hand) consists of its stored steps alone. Fixed once steps are stored:
  /// the packed steps take their operations from it.
  std::shared_ptr<const ProgramOutline> outline;
  IdleSteps idle = IdleSteps::Include;

  /// Appends a stored step.
  void push_step(const LoweredTileStep& step);
  /// Appends a kernel launch whose input addresses follow through `add_input`.
  void add_compute(OpId op, std::size_t phase, std::size_t phase_tile_command_index, const KernelCommandRef& command,
                   std::uint32_t output_address) {
    push_packed(Kind::Compute, op, phase, phase_tile_command_index, command, output_address);
  }
  /// Appends an input address to the last kernel launch.
  void add_input(std::uint32_t address) {
    PackedStep& last = packed_.back();
    // A launch with more inputs than the count holds cannot be stored; no
    // kernel comes near it (the addresses alone would take 2 GiB).
    if ((last.tag & kInputMask) == kInputMask) throw std::length_error("kernel launch inputs");
    addresses_.push_back(address);
    ++last.tag;
  }
  /// Appends one of the tile's own exchange rows.
  void add_exchange(std::size_t phase, std::size_t epoch, const ExchangeProgram& row) {
    push_packed(Kind::Exchange, OpId{}, phase, epoch, row, 0);
  }
  /// Reserves room for `steps` stored steps with `addresses` input addresses in all.
  void reserve(std::size_t steps, std::size_t addresses);

  /// The number of stored steps.
  [[nodiscard]] std::size_t stored_step_count() const noexcept { return packed_.size(); }
  /// Calls `visit` with every stored step, in order.
  template <typename Visit>
  void for_each_stored_step(Visit&& visit) const;
  /// The stored steps as a list; for small programs and tests.
  [[nodiscard]] std::vector<LoweredTileStep> stored_steps() const;

  /// Calls `visit` with every step in execution order, stored and implied.
  template <typename Visit>
  void for_each_step(Visit&& visit) const;
  /// The number of steps `for_each_step` visits.
  [[nodiscard]] std::size_t step_count() const;
  /// Every step as a list; for small programs and tests.
  [[nodiscard]] std::vector<LoweredTileStep> all_steps() const;

  /// Programs compare by tile, stored steps, idle mode and outline (by
  /// value), which together fix the complete sequence.
  friend bool operator==(const LoweredTileProgram& a, const LoweredTileProgram& b);

 private:
  enum class Kind : std::uint8_t { Compute, Exchange, Idle };
  static constexpr std::uint32_t kKindShift = 30;
  static constexpr std::uint32_t kWide = std::uint32_t{1} << 29;
  static constexpr std::uint32_t kInputMask = kWide - 1;

  /// A stored step. `tag` holds the kind (top two bits), whether the step's
  /// values are kept whole in `wide_` (bit 29) and the input address count.
  /// Launches and idle steps take their operation from the outline's phase;
  /// a step whose operation differs from it, or whose phase or index does
  /// not fit 32 bits, is wide.
  struct PackedStep {
    std::shared_ptr<const void> ref;  ///< the launch's command or the row's words
    std::uint32_t phase = 0;
    std::uint32_t index = 0;  ///< the launch's index in its phase, or the row's epoch
    std::uint32_t output_address = 0;
    std::uint32_t tag = 0;
  };
  /// A wide step's values.
  struct WideStep {
    std::size_t step = 0;
    OpId op{};
    std::size_t phase = 0;
    std::size_t index = 0;
    friend bool operator==(const WideStep&, const WideStep&) = default;
  };

  [[nodiscard]] static Kind kind_of(const PackedStep& step) noexcept {
    return static_cast<Kind>(step.tag >> kKindShift);
  }
  // Inline: the lowering appends millions of steps, one call each.
  void push_packed(Kind kind, OpId op, std::size_t phase, std::size_t index, std::shared_ptr<const void> ref,
                   std::uint32_t output_address) {
    constexpr std::size_t kNarrow = std::numeric_limits<std::uint32_t>::max();
    // Exchange rows carry no operation; launches and idle steps usually run
    // the outline's operation of their phase.
    const bool op_implied =
        kind == Kind::Exchange || (outline && phase < outline->phases.size() && !outline->phases[phase].exchange &&
                                   outline->phases[phase].op == op);
    const auto tag = static_cast<std::uint32_t>(static_cast<std::uint32_t>(kind) << kKindShift);
    if (op_implied && phase <= kNarrow && index <= kNarrow) [[likely]] {
      packed_.push_back(PackedStep{std::move(ref), static_cast<std::uint32_t>(phase), static_cast<std::uint32_t>(index),
                                   output_address, tag});
    } else {
      push_wide(tag, op, phase, index, std::move(ref), output_address);
    }
  }
  void push_wide(std::uint32_t tag, OpId op, std::size_t phase, std::size_t index, std::shared_ptr<const void> ref,
                 std::uint32_t output_address);
  [[nodiscard]] const WideStep& wide_of(std::size_t step) const noexcept;
  [[nodiscard]] std::size_t phase_of(std::size_t step) const noexcept {
    const PackedStep& packed = packed_[step];
    return (packed.tag & kWide) != 0 ? wide_of(step).phase : packed.phase;
  }
  [[nodiscard]] std::size_t index_of(std::size_t step) const noexcept {
    const PackedStep& packed = packed_[step];
    return (packed.tag & kWide) != 0 ? wide_of(step).index : packed.index;
  }
  [[nodiscard]] bool is(std::size_t step, Kind kind) const noexcept { return kind_of(packed_[step]) == kind; }
  /// Rebuilds stored step `step`, whose input addresses start at `first_address`.
  [[nodiscard]] LoweredTileStep unpack(std::size_t step, std::size_t first_address) const;
  [[nodiscard]] static std::size_t input_count(const PackedStep& step) noexcept { return step.tag & kInputMask; }

  std::vector<PackedStep> packed_;
  std::vector<std::uint32_t> addresses_;  ///< every launch's input addresses, in step order
  std::vector<WideStep> wide_;            ///< by step
};

template <typename Visit>
void LoweredTileProgram::for_each_stored_step(Visit&& visit) const {
  std::size_t first_address = 0;
  for (std::size_t i = 0; i < packed_.size(); ++i) {
    visit(static_cast<const LoweredTileStep&>(unpack(i, first_address)));
    first_address += input_count(packed_[i]);
  }
}

template <typename Visit>
void LoweredTileProgram::for_each_step(Visit&& visit) const {
  std::size_t next = 0;
  std::size_t first_address = 0;
  const auto visit_stored = [&] {
    visit(static_cast<const LoweredTileStep&>(unpack(next, first_address)));
    first_address += input_count(packed_[next]);
    ++next;
  };
  if (outline) {
    for (std::size_t p = 0; p < outline->phases.size(); ++p) {
      const ProgramOutline::Phase& phase = outline->phases[p];
      if (phase.exchange) {
        for (std::size_t e = 0; e < phase.epochs; ++e) {
          if (next < packed_.size() && is(next, Kind::Exchange) && phase_of(next) == p && index_of(next) == e) {
            visit_stored();
          } else {
            visit(LoweredTileStep(LoweredExchangeStep{p, e, outline->inactive_row}));
          }
        }
        continue;
      }
      bool ran = false;
      while (next < packed_.size() && is(next, Kind::Compute) && phase_of(next) == p) {
        visit_stored();
        ran = true;
      }
      if (!ran && idle == IdleSteps::Include) visit(LoweredTileStep(LoweredIdleStep{phase.op, p}));
    }
  }
  // Without an outline every stored step is visited; with one, nothing is left.
  while (next < packed_.size()) visit_stored();
}

/// What every tile's lowering shares, prepared once by
/// `prepare_tile_program_lowering` and read-only afterwards: every part,
/// the allocation index in particular, is reachable through const access only,
/// so no caller can change it under the tiles that share it. Borrows the
/// schedule, which must outlive it and stay unchanged.
class TileProgramLowering {
 public:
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
  [[nodiscard]] const ExchangeProgram& inactive_row() const noexcept { return inactive_row_; }
  /// The phase outline every program lowered from this state shares.
  [[nodiscard]] const std::shared_ptr<const ProgramOutline>& outline() const noexcept { return outline_; }
  [[nodiscard]] const ExchangeLoweringStats& exchange_stats() const noexcept { return exchange_stats_; }
  [[nodiscard]] const Timings& timings() const noexcept { return timings_; }

  /// Moves the lowered exchange phases out, ending the prepared state; the
  /// programs lowered from it share their rows and stay valid.
  [[nodiscard]] std::vector<LoweredExchangePhase> take_exchanges() && { return std::move(exchanges_); }

  /// Lowers one tile: its stored steps are its kernel launches and its own
  /// exchange rows; idle phases and inactive epochs are implied by the outline.
  [[nodiscard]] Result<LoweredTileProgram> lower(std::uint16_t tile, IdleSteps idle) const;

 private:
  /// A tile's kernel launch: its phase and its position in the phase's command list.
  struct TileCommand {
    std::uint32_t phase = 0;
    std::uint32_t position = 0;
    std::uint32_t inputs = 0;  ///< the command's input count, to size the program's address list
  };
  /// One of a tile's own exchange rows; the row belongs to `exchanges()`.
  struct TileRow {
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    const ExchangeProgram* row = nullptr;
  };
  /// A transfer to the tile that carries its own staging address.
  struct TileStaging {
    std::uint32_t phase = 0;
    std::uint32_t address = 0;
    TensorId tensor{};
  };
  /// Every tile's list, back to back in tile order: tile t's entries are
  /// `entries[offsets[t] .. offsets[t + 1])`, in phase order.
  template <typename T>
  struct ByTile {
    std::vector<std::size_t> offsets;
    std::unique_ptr<T[]> entries;  // NOLINT(modernize-avoid-c-arrays): filled in parallel, never value-initialised

    [[nodiscard]] std::span<const T> of(std::uint16_t tile) const noexcept {
      return {entries.get() + offsets[tile], offsets[tile + 1] - offsets[tile]};
    }
  };

  TileProgramLowering(const Schedule& schedule, AllocationIndex index)
      : schedule_(&schedule), allocation_index_(std::move(index)) {}
  friend Result<TileProgramLowering> prepare_tile_program_lowering(const Schedule&, const exchange::Topology&, int);
  /// The preparation itself; `prepare_tile_program_lowering` adds the host memory guard.
  static Result<TileProgramLowering> prepare(const Schedule& schedule, const exchange::Topology& topology, int threads);
  /// Buckets commands, own exchange rows and direct staging by tile, over
  /// ranges of phases in parallel.
  Result<void> bucket_by_tile(int threads);

  const Schedule* schedule_;
  AllocationIndex allocation_index_;
  std::vector<LoweredExchangePhase> exchanges_;
  std::vector<std::optional<std::size_t>> exchange_by_phase_;
  ByTile<TileCommand> commands_;
  ByTile<TileRow> rows_;
  ByTile<TileStaging> staging_;
  /// The first exchange phase without a lowered phase; the phase count when none.
  std::size_t first_missing_exchange_ = 0;
  std::size_t command_count_ = 0;
  std::size_t staging_count_ = 0;
  ExchangeProgram inactive_row_;
  std::shared_ptr<const ProgramOutline> outline_;
  ExchangeLoweringStats exchange_stats_;
  Timings timings_;
};

/// Builds the index, lowers the exchange phases (sharing identical ones) and
/// buckets commands and direct staging by tile. Exchange phases are lowered
/// on up to `threads` threads (0: all cores); the result does not depend on it.
[[nodiscard]] Result<TileProgramLowering> prepare_tile_program_lowering(const Schedule& schedule,
                                                                        const exchange::Topology& topology,
                                                                        int threads = 1);

/// The prepared state borrows the schedule: a temporary would dangle.
Result<TileProgramLowering> prepare_tile_program_lowering(Schedule&&, const exchange::Topology&, int = 1) = delete;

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
