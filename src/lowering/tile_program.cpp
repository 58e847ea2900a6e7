// Tile program lowering: one straight-line program per tile of exchange rows
// and kernel launches with every operand address resolved at its phase.
#include "zarn/lowering/tile_program.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/parallel.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// A command pointer matches when both pointers are the same, including both null. Otherwise both
// must be non-null with equal commands, and a null never equals a non-null.
bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
  return a.op == b.op && a.phase == b.phase && a.phase_tile_command_index == b.phase_tile_command_index &&
         (a.command == b.command || (a.command && b.command && *a.command == *b.command)) &&
         a.output_address == b.output_address && a.input_addresses == b.input_addresses;
}

bool operator==(const LoweredExchangeStep& a, const LoweredExchangeStep& b) {
  // Rows use the same rule: same pointer, or both non-null with equal contents.
  return a.phase == b.phase && a.epoch == b.epoch && (a.row == b.row || (a.row && b.row && *a.row == *b.row));
}

bool operator==(const ProgramOutline& a, const ProgramOutline& b) {
  return a.phases == b.phases &&
         (a.inactive_row == b.inactive_row || (a.inactive_row && b.inactive_row && *a.inactive_row == *b.inactive_row));
}

// Each step is repacked through push_step; the outline is shared, not copied, between programs.
LoweredTileProgram::LoweredTileProgram(std::uint16_t tile_number, const std::vector<LoweredTileStep>& stored_steps,
                                       std::shared_ptr<const ProgramOutline> shared_outline, IdleSteps idle_steps)
    : tile(tile_number), outline(std::move(shared_outline)), idle(idle_steps) {
  packed_.reserve(stored_steps.size());
  for (const LoweredTileStep& step : stored_steps) push_step(step);
}

// The packed step keeps a zero phase and index with the wide flag in its tag, and the real values
// go to wide_ with the position of the packed step just pushed. That position grows with each
// push, so wide_ stays ordered by step for wide_of's binary search.
void LoweredTileProgram::push_wide(std::uint32_t tag, OpId op, std::size_t phase, std::size_t index,
                                   std::shared_ptr<const void> ref, std::uint32_t output_address) {
  packed_.push_back(PackedStep{std::move(ref), 0, 0, output_address, tag | kWide});
  wide_.push_back(WideStep{packed_.size() - 1, op, phase, index});
}

void LoweredTileProgram::push_step(const LoweredTileStep& step) {
  // A compute step is pushed first and its input addresses are appended after it, in input order;
  // unpack later reads them back as a run starting at a given offset.
  if (const auto* c = std::get_if<LoweredComputeCommand>(&step)) {
    add_compute(c->op, c->phase, c->phase_tile_command_index, c->command, c->output_address);
    for (const std::uint32_t address : c->input_addresses) add_input(address);
  } else if (const auto* x = std::get_if<LoweredExchangeStep>(&step)) {
    add_exchange(x->phase, x->epoch, x->row);
  } else {
    const auto& i = std::get<LoweredIdleStep>(step);
    // An idle step keeps its op and phase but no index, reference or address.
    push_packed(Kind::Idle, i.op, i.phase, 0, nullptr, 0);
  }
}

void LoweredTileProgram::reserve(std::size_t steps, std::size_t addresses) {
  packed_.reserve(steps);
  addresses_.reserve(addresses);
}

const LoweredTileProgram::WideStep& LoweredTileProgram::wide_of(std::size_t step) const noexcept {
  // There is no check that a wide entry exists; the caller must pass only a step whose tag has the
  // wide flag.
  return *std::lower_bound(wide_.begin(), wide_.end(), step,
                           [](const WideStep& w, std::size_t s) { return w.step < s; });
}

// `first_address` is the offset of this step's inputs in addresses_, which the caller must track.
// Narrow steps other than exchanges take their op from the outline's phase, so outline must be set
// for them.
LoweredTileStep LoweredTileProgram::unpack(std::size_t step, std::size_t first_address) const {
  const PackedStep& packed = packed_[step];
  const Kind kind = kind_of(packed);
  std::size_t phase = packed.phase;
  std::size_t index = packed.index;
  OpId op{};
  if ((packed.tag & kWide) != 0) {
    const WideStep& wide = wide_of(step);
    phase = wide.phase;
    index = wide.index;
    op = wide.op;
  } else if (kind != Kind::Exchange) {
    op = outline->phases[phase].op;
  }
  switch (kind) {
    case Kind::Exchange:
      // The shared pointer is cast back to the row it was stored as, keeping its shared ownership.
      return LoweredExchangeStep{phase, index, std::static_pointer_cast<const std::vector<std::uint32_t>>(packed.ref)};
    case Kind::Idle:
      return LoweredIdleStep{op, phase};
    case Kind::Compute:
      break;
  }
  // The input count comes from the packed step; the addresses are copied into the returned
  // command.
  const std::uint32_t* first = addresses_.data() + first_address;
  return LoweredComputeCommand{op,
                               phase,
                               index,
                               std::static_pointer_cast<const KernelCommand>(packed.ref),
                               packed.output_address,
                               SmallVector<std::uint32_t, 4>(first, first + input_count(packed))};
}

std::vector<LoweredTileStep> LoweredTileProgram::stored_steps() const {
  // Only steps actually stored: implied inactive rows and idle phases from the outline are not
  // produced here.
  std::vector<LoweredTileStep> out;
  out.reserve(packed_.size());
  for_each_stored_step([&](const LoweredTileStep& step) { out.push_back(step); });
  return out;
}

bool operator==(const LoweredTileProgram& a, const LoweredTileProgram& b) {
  // Cheap size and side-table checks come first, before the per-step loop dereferences anything.
  if (a.tile != b.tile || a.idle != b.idle || a.packed_.size() != b.packed_.size() || a.addresses_ != b.addresses_ ||
      a.wide_ != b.wide_) {
    return false;
  }
  // Outlines compare like the command pointers: same pointer, or both non-null with equal
  // contents.
  if (a.outline != b.outline && !(a.outline && b.outline && *a.outline == *b.outline)) return false;
  // Equal outlines imply the same operations, so the packed fields decide.
  for (std::size_t i = 0; i < a.packed_.size(); ++i) {
    const LoweredTileProgram::PackedStep& x = a.packed_[i];
    const LoweredTileProgram::PackedStep& y = b.packed_[i];
    if (x.phase != y.phase || x.index != y.index || x.output_address != y.output_address || x.tag != y.tag) {
      return false;
    }
    // The reference is compared by the kind in the tag: a command for compute, a row for exchange.
    // For idle steps only presence matters.
    if (x.ref == y.ref) continue;
    if (!x.ref || !y.ref) return false;
    switch (LoweredTileProgram::kind_of(x)) {
      case LoweredTileProgram::Kind::Compute:
        if (!(*static_cast<const KernelCommand*>(x.ref.get()) == *static_cast<const KernelCommand*>(y.ref.get()))) {
          return false;
        }
        break;
      case LoweredTileProgram::Kind::Exchange:
        if (*static_cast<const std::vector<std::uint32_t>*>(x.ref.get()) !=
            *static_cast<const std::vector<std::uint32_t>*>(y.ref.get())) {
          return false;
        }
        break;
      case LoweredTileProgram::Kind::Idle:
        break;
    }
  }
  return true;
}

std::size_t LoweredTileProgram::step_count() const {
  // Without an outline, no steps are implied and the count is just the stored steps.
  if (!outline) return packed_.size();
  // The stored steps plus the implied ones, counted without producing them.
  std::size_t count = packed_.size();
  std::size_t next = 0;
  // Packed steps are consumed in phase order alongside the outline's phases, which assumes they
  // were stored in phase order. An exchange phase of 3 epochs where the tile stores 1 row adds 2
  // implied inactive rows.
  for (std::size_t p = 0; p < outline->phases.size(); ++p) {
    const ProgramOutline::Phase& phase = outline->phases[p];
    if (phase.exchange) {
      std::size_t own = 0;
      for (; next < packed_.size() && is(next, Kind::Exchange) && phase_of(next) == p; ++next) ++own;
      count += phase.epochs - own;
      continue;
    }
    bool ran = false;
    for (; next < packed_.size() && is(next, Kind::Compute) && phase_of(next) == p; ++next) ran = true;
    // A compute phase where this tile ran no command adds one idle step, but only when idle steps
    // are included.
    if (!ran && idle == IdleSteps::Include) ++count;
  }
  return count;
}

std::vector<LoweredTileStep> LoweredTileProgram::all_steps() const {
  std::vector<LoweredTileStep> out;
  // step_count is computed first so the vector is sized once.
  out.reserve(step_count());
  for_each_step([&](const LoweredTileStep& step) { out.push_back(step); });
  return out;
}

Result<TileProgramLowering> prepare_tile_program_lowering(const Schedule& schedule, const exchange::Topology& topology,
                                                          int threads) {
  // The index and the per-tile buckets grow with the schedule; running out of
  // host memory building them is an error of this call, not of the device.
  try {
    return TileProgramLowering::prepare(schedule, topology, threads);
  } catch (const std::bad_alloc&) {
    return host_memory_error("tile program lowering state");
  } catch (const std::length_error&) {
    return host_memory_error("tile program lowering state");
  }
}

Result<TileProgramLowering> TileProgramLowering::prepare(const Schedule& schedule, const exchange::Topology& topology,
                                                         int threads) {
  const auto start = Clock::now();
  // The index is built first because exchange lowering below reads it through
  // prepared.allocation_index_.
  TileProgramLowering prepared(schedule, AllocationIndex(schedule.allocations.values(), threads));
  prepared.timings_.allocation_index_ms = ms_since(start);

  const auto exchange_start = Clock::now();
  ZARN_ASSIGN_OR_RETURN(prepared.exchanges_,
                        lower_exchanges_with_index(schedule, topology, prepared.allocation_index_,
                                                   ExchangeGroups::Discard, &prepared.exchange_stats_, threads));
  prepared.timings_.exchange_ms = ms_since(exchange_start);

  const auto tile_start = Clock::now();
  // exchange_by_phase_ maps a phase to its position in exchanges_. It must be filled before the
  // outline and before bucket_by_tile, which both read it.
  prepared.exchange_by_phase_.assign(schedule.phases.size(), std::nullopt);
  for (std::size_t i = 0; i < prepared.exchanges_.size(); ++i) {
    prepared.exchange_by_phase_[prepared.exchanges_[i].phase] = i;
  }
  auto outline = std::make_shared<ProgramOutline>();
  outline->phases.resize(schedule.phases.size());
  // The phase count means no exchange phase is missing; otherwise this holds the first exchange
  // phase that exchange lowering did not return.
  prepared.first_missing_exchange_ = schedule.phases.size();
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    // A compute phase records its op with no epochs; a lowered exchange phase records its epoch
    // count; a missing exchange phase keeps the default entry.
    if (const auto* compute = std::get_if<ComputePhase>(&schedule.phases[p])) {
      outline->phases[p] = ProgramOutline::Phase{false, 0, compute->op};
    } else if (const auto& position = prepared.exchange_by_phase_[p]) {
      outline->phases[p] = ProgramOutline::Phase{true, prepared.exchanges_[*position].epochs.size(), OpId{}};
    } else if (prepared.first_missing_exchange_ == schedule.phases.size()) {
      prepared.first_missing_exchange_ = p;
    }
  }
  // The inactive row is kept both here and in the outline, so programs can supply it for epochs
  // where their tile has no row.
  prepared.inactive_row_ = inactive_exchange_row();
  outline->inactive_row = prepared.inactive_row_;
  prepared.outline_ = std::move(outline);
  ZARN_TRY(prepared.bucket_by_tile(threads));
  prepared.timings_.tile_index_ms = ms_since(tile_start);

  using diagnostics::Level;
  if (diagnostics::enabled(Level::Info)) {
    // Timings are logged as whole milliseconds, rounded down.
    auto whole = [](double ms) { return static_cast<std::uint64_t>(std::floor(ms)); };
    diagnostics::emit({"zarn_compiler",
                       Level::Info,
                       "prepared tile program lowering",
                       {{"allocations", schedule.allocations.size()},
                        {"phases", schedule.phases.size()},
                        {"commands", prepared.command_count_},
                        {"direct_staging", prepared.staging_count_},
                        {"allocation_index_ms", whole(prepared.timings_.allocation_index_ms)},
                        {"exchange_ms", whole(prepared.timings_.exchange_ms)},
                        {"tile_index_ms", whole(prepared.timings_.tile_index_ms)},
                        {"total_ms", whole(ms_since(start))}}});
  }
  return prepared;
}

namespace {

/// Phase ranges for the bucketing pass, cut where the work (commands,
/// transfers, rows) reaches equal shares of the total, so that the threads
/// finish together. The buckets do not depend on where the cuts fall.
std::vector<std::size_t> phase_cuts(const std::vector<std::size_t>& work, std::size_t ranges) {
  // Work [1, 1, 1, 1] with 2 ranges has a total of 4. After phase 1 the done work of 2 meets 4 * 1
  // / 2, so the cut falls at 2, giving cuts [0, 2, 4]. No cut falls after the last phase, so fewer
  // ranges than asked can come back. With no phases the result is [0, 0], one empty range.
  std::size_t total = 0;
  for (const std::size_t w : work) total += w;
  std::vector<std::size_t> cuts{0};
  std::size_t done = 0;
  for (std::size_t p = 0; p < work.size(); ++p) {
    done += work[p];
    // Cut after p once the work up to it reaches the next share.
    if (cuts.size() < ranges && done * ranges >= total * cuts.size() && p + 1 < work.size()) cuts.push_back(p + 1);
  }
  cuts.push_back(work.size());
  return cuts;
}

}  // namespace

Result<void> TileProgramLowering::bucket_by_tile(int threads) {
  const Schedule& s = *schedule_;
  const std::size_t phase_count = s.phases.size();
  const std::size_t tiles = s.tile_count;
  // Entries store the phase as 32 bits, so a longer schedule is rejected before any counting.
  if (phase_count > std::numeric_limits<std::uint32_t>::max()) {
    return schedule_error(fmt::format("schedule has {} phases; tile programs hold at most {}", phase_count,
                                      std::numeric_limits<std::uint32_t>::max()));
  }
  // Per phase: where its commands start in one numbering of all commands, and
  // its work for cutting the phases into ranges.
  std::vector<std::size_t> first_command(phase_count + 1, 0);
  // first_command is a prefix sum: the commands of phase p are numbered first_command[p] up to
  // first_command[p + 1].
  std::vector<std::size_t> work(phase_count, 0);
  for (std::size_t p = 0; p < phase_count; ++p) {
    std::size_t commands = 0;
    if (const auto* compute = std::get_if<ComputePhase>(&s.phases[p])) {
      commands = compute->commands.size();
      work[p] = commands;
    } else {
      work[p] = std::get<ExchangePhase>(s.phases[p]).transfers.size();
      if (const auto& position = exchange_by_phase_[p]) {
        for (const LoweredExchangeEpoch& epoch : exchanges_[*position].epochs) work[p] += epoch.tile_rows.size();
      }
    }
    // Every phase counts at least one unit, so empty phases still weigh on the cuts and the total
    // is never zero.
    work[p] += 1;
    first_command[p + 1] = first_command[p] + commands;
  }
  command_count_ = first_command[phase_count];
  std::size_t total_work = 0;
  for (const std::size_t w : work) total_work += w;
  const auto thread_count = static_cast<std::size_t>(resolved_thread_count(threads));
  // With several threads there are four ranges per thread to even out the load; with one thread
  // there is a single range.
  const std::vector<std::size_t> cuts = phase_cuts(work, thread_count > 1 ? thread_count * 4 : 1);
  const std::size_t ranges = cuts.size() - 1;

  // First pass: per range, how many entries each tile receives; the command's
  // tile is kept so that the second pass does not reach into the commands again.
  std::vector<std::uint16_t> command_tile(command_count_);
  std::vector<std::uint32_t> command_inputs(command_count_);
  // One count per range and tile, laid out range-major; each range touches only its own row of
  // tiles.
  std::vector<std::size_t> command_cursor(ranges * tiles, 0);
  std::vector<std::size_t> row_cursor(ranges * tiles, 0);
  std::vector<std::size_t> staging_cursor(ranges * tiles, 0);
  // Each range records its own error, and a failing range stops without counting the rest of its
  // phases.
  std::vector<Result<void>> outcomes(ranges);
  parallel_for(
      ranges, threads,
      [&](std::size_t r) {
        std::size_t* const commands = command_cursor.data() + r * tiles;
        std::size_t* const rows = row_cursor.data() + r * tiles;
        std::size_t* const staged = staging_cursor.data() + r * tiles;
        for (std::size_t p = cuts[r]; p < cuts[r + 1]; ++p) {
          if (const auto* x = std::get_if<ExchangePhase>(&s.phases[p])) {
            for (const Transfer& t : x->transfers) {
              // Only transfers with a staging address are bucketed, and only their destination
              // tile is checked.
              if (!t.staging_address) continue;
              if (t.destination_tile >= tiles) {
                outcomes[r] = schedule_error(fmt::format("tile {} exceeds tile count {}", t.destination_tile, tiles));
                return;
              }
              ++staged[t.destination_tile];
            }
            if (const auto& position = exchange_by_phase_[p]) {
              for (const LoweredExchangeEpoch& epoch : exchanges_[*position].epochs) {
                for (const auto& [tile, row] : epoch.tile_rows) {
                  // Rows for tiles outside the schedule are skipped in both passes, so the counts
                  // here match the writes below.
                  if (tile < tiles) ++rows[tile];
                }
              }
            }
            continue;
          }
          const auto& compute = std::get<ComputePhase>(s.phases[p]);
          std::uint16_t* const tile_of = command_tile.data() + first_command[p];
          std::uint32_t* const inputs_of = command_inputs.data() + first_command[p];
          for (std::size_t i = 0; i < compute.commands.size(); ++i) {
            const KernelCommand& command = *compute.commands[i];
            const std::uint16_t tile = command.tile;
            if (tile >= tiles) {
              outcomes[r] = schedule_error(fmt::format("tile {} exceeds tile count {}", tile, tiles));
              return;
            }
            // Only a size hint: a count beyond 32 bits is clamped and the program grows.
            inputs_of[i] = static_cast<std::uint32_t>(
                std::min<std::size_t>(command.inputs.size(), std::numeric_limits<std::uint32_t>::max()));
            tile_of[i] = tile;
            ++commands[tile];
          }
        }
      },
      total_work);
  // The lowest range's error is the first a walk in phase order meets.
  for (const Result<void>& outcome : outcomes) ZARN_TRY(outcome);

  // Counts become cursors: tile-major, then range order, so every tile's
  // entries come out in phase order.
  const auto cursors = [&](std::vector<std::size_t>& counts, auto& by_tile) -> std::size_t {
    // Counts become starting offsets, tile-major, then in range order. With 2 tiles, 2 ranges and
    // counts r0 = [3, 1], r1 = [2, 0]: tile 0 gives r0 0 and r1 3, tile 1 gives r0 5 and r1 6,
    // offsets [0, 5, 6], total 6.
    by_tile.offsets.assign(tiles + 1, 0);
    std::size_t next = 0;
    for (std::size_t t = 0; t < tiles; ++t) {
      by_tile.offsets[t] = next;
      for (std::size_t r = 0; r < ranges; ++r) {
        const std::size_t count = counts[r * tiles + t];
        counts[r * tiles + t] = next;
        next += count;
      }
    }
    by_tile.offsets[tiles] = next;
    using Entry = std::remove_reference_t<decltype(by_tile.entries[0])>;
    // The entries are left uninitialized; the second pass writes each slot exactly once because it
    // visits the same items as the counting pass.
    by_tile.entries = std::make_unique_for_overwrite<Entry[]>(next);
    return next;
  };
  cursors(command_cursor, commands_);
  cursors(row_cursor, rows_);
  // The staging total is kept for the diagnostics emitted in prepare.
  staging_count_ = cursors(staging_cursor, staging_);

  // Each range writes from its own cursors into disjoint slots, and each walks its phases in
  // order, so every tile's entries end up in phase order without locking.
  parallel_for(
      ranges, threads,
      [&](std::size_t r) {
        std::size_t* const commands = command_cursor.data() + r * tiles;
        std::size_t* const rows = row_cursor.data() + r * tiles;
        std::size_t* const staged = staging_cursor.data() + r * tiles;
        for (std::size_t p = cuts[r]; p < cuts[r + 1]; ++p) {
          const auto phase = static_cast<std::uint32_t>(p);
          if (const auto* x = std::get_if<ExchangePhase>(&s.phases[p])) {
            for (const Transfer& t : x->transfers) {
              if (!t.staging_address) continue;
              // The destination tile was already checked in the first pass, so it is used
              // unchecked here.
              staging_.entries[staged[t.destination_tile]++] = TileStaging{phase, *t.staging_address, t.tensor};
            }
            if (const auto& position = exchange_by_phase_[p]) {
              const auto& epochs = exchanges_[*position].epochs;
              for (std::size_t e = 0; e < epochs.size(); ++e) {
                for (const auto& [tile, row] : epochs[e].tile_rows) {
                  if (tile < tiles) rows_.entries[rows[tile]++] = TileRow{phase, static_cast<std::uint32_t>(e), &row};
                }
              }
            }
            continue;
          }
          const std::uint16_t* const tile_of = command_tile.data() + first_command[p];
          const std::uint32_t* const inputs_of = command_inputs.data() + first_command[p];
          const std::size_t count = first_command[p + 1] - first_command[p];
          for (std::size_t i = 0; i < count; ++i) {
            // An entry keeps the phase, the command's position within the phase, and the clamped
            // input count used later to reserve address space.
            commands_.entries[commands[tile_of[i]]++] = TileCommand{phase, static_cast<std::uint32_t>(i), inputs_of[i]};
          }
        }
      },
      total_work);
  return {};
}

namespace {

/// An operand address and the phases `from` .. `until` (exclusive) at which
/// the same lookup gives the same address.
struct AddressSpan {
  std::uint32_t address = 0;
  std::size_t from = 0;
  std::size_t until = 0;
};

// Saturates at kLiveForever, so an open-ended interval never wraps to zero.
std::size_t phase_after(std::size_t phase) { return phase == kLiveForever ? kLiveForever : phase + 1; }

/// The address `compute_input_address` (when `read`) or `home_address_at`
/// gives at `phase`, with the phases around it at which no allocation of the
/// tensor on the tile starts or stops counting, so the answer stays the same.
/// None when the lookup fails; the caller asks the index for its error.
std::optional<AddressSpan> address_span(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                                        std::size_t phase, bool read) {
  // The span starts as every phase and is narrowed by each allocation's boundaries, so a cached
  // answer is reused only where no start or stop of the tensor's allocations falls.
  AddressSpan span{0, 0, kLiveForever};
  const auto narrow = [&span](std::size_t from, std::size_t until) {
    span.from = std::max(span.from, from);
    span.until = std::min(span.until, until);
  };
  const Allocation* home = nullptr;
  bool ambiguous = false;
  for (const Allocation& a : index.at(tensor, tile)) {
    // Staging buffers are ignored when resolving a write (read is false).
    if (a.kind.is_exchange_staging()) {
      if (!read) continue;
      // A staging buffer counts after the exchange that fills it, up to its
      // last reader, and the first one that counts wins over every home.
      if (phase <= a.live_from) {
        // A staging buffer with live_from 4 and live_until 7 counts at phases 5, 6 and 7. At phase
        // 3 the span ends at 5; at phase 9 it starts at 8; at phase 6 it is [5, 8) and its address
        // is returned.
        narrow(0, phase_after(a.live_from));
      } else if (phase > a.live_until) {
        narrow(a.live_until + 1, kLiveForever);
      } else {
        narrow(a.live_from + 1, phase_after(a.live_until));
        span.address = a.address;
        // The first staging buffer that counts returns at once; later allocations cannot change
        // the answer inside its span.
        return span;
      }
      continue;
    }
    if (phase < a.live_from) {
      narrow(0, a.live_from);
    } else if (phase >= a.live_until) {
      narrow(a.live_until, kLiveForever);
    } else {
      // A home counts over [live_from, live_until). Several homes live at once are fine only when
      // they share an address.
      narrow(a.live_from, a.live_until);
      if (home == nullptr) {
        home = &a;
      } else if (a.address != home->address) {
        ambiguous = true;
      }
    }
  }
  // No live home, or homes at different addresses, gives no answer and leaves the error to the
  // index.
  if (home == nullptr || ambiguous) return std::nullopt;
  span.address = home->address;
  return span;
}

/// A tile's recent operand lookups: consecutive commands of a tile read and
/// write the same tensors over runs of phases, and a lookup walks the
/// tensor's allocations on the tile each time.
class AddressCache {
 public:
  // Direct-mapped: each tensor and mode has a single slot, and a collision evicts the older entry.
  // A hit needs the same tensor, the same mode and a phase inside the cached span. Failed lookups
  // are never cached.
  AddressCache(const AllocationIndex& index, std::uint16_t tile) : index_(index), tile_(tile) {}

  std::optional<std::uint32_t> find(TensorId tensor, std::size_t phase, bool read) {
    // Tensor 5 read maps to slot 11, and tensor 37 read maps to slot 75 % 64 = 11 as well, so the
    // two evict each other.
    Slot& slot = slots_[(tensor.value * 2 + (read ? 1 : 0)) % slots_.size()];
    if (slot.filled && slot.tensor == tensor && slot.read == read && slot.span.from <= phase &&
        phase < slot.span.until) {
      return slot.span.address;
    }
    const std::optional<AddressSpan> span = address_span(index_, tensor, tile_, phase, read);
    if (!span) return std::nullopt;
    slot = Slot{tensor, read, true, *span};
    return span->address;
  }

 private:
  struct Slot {
    TensorId tensor{};
    bool read = false;
    bool filled = false;
    AddressSpan span;
  };
  const AllocationIndex& index_;
  std::uint16_t tile_;
  std::array<Slot, 64> slots_{};
};

}  // namespace

Result<LoweredTileProgram> TileProgramLowering::lower(std::uint16_t tile, IdleSteps idle) const {
  const Schedule& s = *schedule_;
  if (tile >= s.tile_count) return schedule_error(fmt::format("tile {} exceeds tile count {}", tile, s.tile_count));
  // Each of these spans is already in phase order from bucket_by_tile, which the merge walk below
  // relies on.
  const std::span<const TileCommand> commands = commands_.of(tile);
  const std::span<const TileRow> rows = rows_.of(tile);
  const std::span<const TileStaging> staging = staging_.of(tile);
  // Tensors staged directly in the exchange phase just before the commands'
  // phase, sorted by tensor; of several stagings of one tensor the last in
  // transfer order counts.
  struct Staged {
    TensorId tensor;
    std::size_t order = 0;  ///< in transfer order
    std::uint32_t address = 0;
  };
  std::vector<Staged> staged;
  const auto staged_address = [&staged](TensorId tensor) -> std::optional<std::uint32_t> {
    // upper_bound then one step back gives the last entry for the tensor, which has the highest
    // transfer order. Tensor 7 staged at order 0 to 0x100 and at order 2 to 0x300 resolves to
    // 0x300.
    auto it = std::upper_bound(staged.begin(), staged.end(), tensor,
                               [](TensorId t, const Staged& e) { return t < e.tensor; });
    if (it == staged.begin() || std::prev(it)->tensor != tensor) return std::nullopt;
    return std::prev(it)->address;
  };

  AddressCache addresses(allocation_index_, tile);
  // The program starts with no steps and shares the prepared outline.
  LoweredTileProgram program{tile, {}, outline_, idle};
  std::size_t input_total = 0;
  // Input counts were clamped to 32 bits when bucketed, so this total only sizes the reservation.
  for (const TileCommand& entry : commands) input_total += entry.inputs;
  program.reserve(commands.size() + rows.size(), input_total);
  // The walk stops at an exchange phase that was not lowered: what comes
  // before it is resolved (and may fail first), nothing after it.
  const std::size_t stop = first_missing_exchange_;
  std::size_t next_row = 0;
  std::size_t next_command = 0;
  std::size_t next_staging = 0;
  // The phase count matches no real phase, so the first command always sets up its phase.
  std::size_t phase = s.phases.size();  // of the commands being lowered
  const ComputePhase* compute = nullptr;
  std::size_t index = 0;
  while (true) {
    const bool row_left = next_row < rows.size() && rows[next_row].phase < stop;
    const bool command_left = next_command < commands.size() && commands[next_command].phase < stop;
    if (!command_left) {
      if (!row_left) break;
    } else if (!row_left || rows[next_row].phase > commands[next_command].phase) {
      const TileCommand entry = commands[next_command++];
      const std::size_t p = entry.phase;
      // On each new compute phase the per-phase command index restarts at 0 and the direct
      // stagings are rebuilt.
      if (p != phase) {
        phase = p;
        compute = &std::get<ComputePhase>(s.phases[p]);
        index = 0;
        // Direct staging counts in the compute phase right after its exchange phase only.
        staged.clear();
        while (next_staging < staging.size() && staging[next_staging].phase + std::size_t{1} < p) ++next_staging;
        for (; next_staging < staging.size() && staging[next_staging].phase + std::size_t{1} == p; ++next_staging) {
          staged.push_back(Staged{staging[next_staging].tensor, staged.size(), staging[next_staging].address});
        }
        // Tensor, then transfer order: a unique key, so no stable sort (and its buffer) is needed.
        std::sort(staged.begin(), staged.end(), [](const Staged& a, const Staged& b) {
          return std::pair(a.tensor, a.order) < std::pair(b.tensor, b.order);
        });
      }
      const KernelCommandRef& command = compute->commands[entry.position];
      const std::string& kernel = command->specialization->operation;
      // The output is resolved as a write, so staging buffers never supply it.
      std::optional<std::uint32_t> output = addresses.find(command->output, p, false);
      if (!output) {
        // The index's own lookup reports why.
        auto home = allocation_index_.home_address_at(command->output, tile, p);
        if (!home) {
          return memory_error(fmt::format("kernel {} output tensor {} on tile {} at phase {} cannot be resolved: {}",
                                          kernel, command->output.value, tile, p, home.error().message()));
        }
        output = *home;
      }
      // `index` counts this tile's commands within the phase, not the command's position in the
      // whole phase.
      program.add_compute(compute->op, p, index++, command, *output);
      for (std::size_t i = 0; i < command->inputs.size(); ++i) {
        const TensorId input = command->inputs[i];
        // An input is resolved in order: a direct staging from the previous phase, then the cached
        // read lookup, then the index's input lookup for its error.
        if (const auto address = staged_address(input)) {
          program.add_input(*address);
          continue;
        }
        if (const auto address = addresses.find(input, p, true)) {
          program.add_input(*address);
          continue;
        }
        auto address = allocation_index_.input_address_at(input, tile, p);
        if (!address) {
          return memory_error(fmt::format("kernel {} input {} tensor {} on tile {} at phase {} cannot be resolved: {}",
                                          kernel, i, input.value, tile, p, address.error().message()));
        }
        program.add_input(*address);
      }
      continue;
    }
    // Only the tile's own rows are stored; an epoch without one gives the
    // tile the inactive row, which the program's outline supplies.
    const TileRow& row = rows[next_row++];
    // The row pointer comes from exchanges_, which the program shares.
    program.add_exchange(row.phase, row.epoch, *row.row);
  }
  // This check runs only after the walk, so an error in an earlier command is reported first, and
  // a missing exchange phase fails every tile.
  if (stop < s.phases.size()) return schedule_error(fmt::format("missing lowered exchange phase {}", stop));
  return program;
}

namespace {

// Each tile's program walks every phase and resolves its commands' and
// staged transfers' allocations, so the work grows with tiles times phases
// plus the allocations: a few tiles with deep schedules run in parallel too.
std::size_t tile_lowering_work(const Schedule& schedule) {
  // Both steps saturate at kLiveForever rather than wrapping on overflow.
  const std::size_t walk =
      checked::mul(std::size_t{schedule.tile_count}, schedule.phases.size()).value_or(kLiveForever);
  return checked::add(walk, schedule.allocations.size()).value_or(kLiveForever);
}

}  // namespace

Result<std::vector<LoweredTileProgram>> lower_tile_programs_impl(const TileProgramLowering& prepared, IdleSteps idle,
                                                                 int threads) {
  // One program per tile, each built from the shared prepared state; memory failures are turned
  // into errors per tile.
  return parallel_map<LoweredTileProgram>(
      prepared.schedule().tile_count, threads,
      [&](std::size_t tile) -> Result<LoweredTileProgram> {
        try {
          return prepared.lower(static_cast<std::uint16_t>(tile), idle);
        } catch (const std::bad_alloc&) {
          return host_memory_error(fmt::format("program of tile {}", tile));
        } catch (const std::length_error&) {
          return host_memory_error(fmt::format("program of tile {}", tile));
        }
      },
      tile_lowering_work(prepared.schedule()));
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology, int threads) {
  ZARN_ASSIGN_OR_RETURN(const TileProgramLowering prepared, prepare_tile_program_lowering(schedule, topology, threads));
  // Includes an idle step for each compute phase where the tile runs nothing; each call prepares
  // its own lowering state.
  return lower_tile_programs_impl(prepared, IdleSteps::Include, threads);
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs_for_codegen(const Schedule& schedule,
                                                                        const exchange::Topology& topology,
                                                                        int threads) {
  ZARN_ASSIGN_OR_RETURN(const TileProgramLowering prepared, prepare_tile_program_lowering(schedule, topology, threads));
  // Same as lower_tile_programs, but idle steps are omitted.
  return lower_tile_programs_impl(prepared, IdleSteps::Omit, threads);
}

}  // namespace zarn
