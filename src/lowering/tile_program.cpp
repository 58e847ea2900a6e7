// Tile program lowering: one straight-line program per tile of exchange rows
// and kernel launches with every operand address resolved at its phase.
#include "zarn/lowering/tile_program.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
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

bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
  return a.op == b.op && a.phase == b.phase && a.phase_tile_command_index == b.phase_tile_command_index &&
         (a.command == b.command || (a.command && b.command && *a.command == *b.command)) &&
         a.output_address == b.output_address && a.input_addresses == b.input_addresses;
}

bool operator==(const LoweredExchangeStep& a, const LoweredExchangeStep& b) {
  return a.phase == b.phase && a.epoch == b.epoch && (a.row == b.row || (a.row && b.row && *a.row == *b.row));
}

bool operator==(const ProgramOutline& a, const ProgramOutline& b) {
  return a.phases == b.phases &&
         (a.inactive_row == b.inactive_row || (a.inactive_row && b.inactive_row && *a.inactive_row == *b.inactive_row));
}

bool operator==(const LoweredTileProgram& a, const LoweredTileProgram& b) {
  return a.tile == b.tile && a.idle == b.idle && a.steps == b.steps &&
         (a.outline == b.outline || (a.outline && b.outline && *a.outline == *b.outline));
}

std::size_t LoweredTileProgram::step_count() const {
  if (!outline) return steps.size();
  // The stored steps plus the implied ones, counted without producing them.
  std::size_t count = steps.size();
  std::size_t next = 0;
  for (std::size_t p = 0; p < outline->phases.size(); ++p) {
    const ProgramOutline::Phase& phase = outline->phases[p];
    if (phase.exchange) {
      std::size_t own = 0;
      for (; next < steps.size(); ++next) {
        const auto* stored = std::get_if<LoweredExchangeStep>(&steps[next]);
        if (stored == nullptr || stored->phase != p) break;
        ++own;
      }
      count += phase.epochs - own;
      continue;
    }
    bool ran = false;
    for (; next < steps.size(); ++next) {
      const auto* command = std::get_if<LoweredComputeCommand>(&steps[next]);
      if (command == nullptr || command->phase != p) break;
      ran = true;
    }
    if (!ran && idle == IdleSteps::Include) ++count;
  }
  return count;
}

std::vector<LoweredTileStep> LoweredTileProgram::all_steps() const {
  std::vector<LoweredTileStep> out;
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
  TileProgramLowering prepared(schedule, AllocationIndex(schedule.allocations.values()));
  prepared.timings_.allocation_index_ms = ms_since(start);

  const auto exchange_start = Clock::now();
  ZARN_ASSIGN_OR_RETURN(prepared.exchanges_,
                        lower_exchanges_with_index(schedule, topology, prepared.allocation_index_,
                                                   ExchangeGroups::Discard, &prepared.exchange_stats_, threads));
  prepared.timings_.exchange_ms = ms_since(exchange_start);

  const auto tile_start = Clock::now();
  prepared.exchange_by_phase_.assign(schedule.phases.size(), std::nullopt);
  for (std::size_t i = 0; i < prepared.exchanges_.size(); ++i) {
    prepared.exchange_by_phase_[prepared.exchanges_[i].phase] = i;
  }
  auto outline = std::make_shared<ProgramOutline>();
  outline->phases.resize(schedule.phases.size());
  for (const LoweredExchangePhase& x : prepared.exchanges_) {
    outline->phases[x.phase] = ProgramOutline::Phase{true, x.epochs.size(), OpId{}};
  }
  prepared.commands_by_tile_.resize(schedule.tile_count);
  prepared.direct_staging_by_tile_.resize(schedule.tile_count);
  std::size_t commands = 0;
  std::size_t direct = 0;
  std::vector<std::size_t> per_tile_count(schedule.tile_count, 0);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* x = std::get_if<ExchangePhase>(&schedule.phases[p])) {
      for (const Transfer& t : x->transfers) {
        if (!t.staging_address) continue;
        if (t.destination_tile >= schedule.tile_count) {
          return schedule_error(fmt::format("tile {} exceeds tile count {}", t.destination_tile, schedule.tile_count));
        }
        prepared.direct_staging_by_tile_[t.destination_tile].emplace_back(p, t.tensor, *t.staging_address);
        ++direct;
      }
      continue;
    }
    const auto& compute = std::get<ComputePhase>(schedule.phases[p]);
    outline->phases[p] = ProgramOutline::Phase{false, 0, compute.op};
    std::fill(per_tile_count.begin(), per_tile_count.end(), 0);
    for (const auto& command : compute.commands) {
      if (command->tile >= schedule.tile_count) {
        return schedule_error(fmt::format("tile {} exceeds tile count {}", command->tile, schedule.tile_count));
      }
      prepared.commands_by_tile_[command->tile].emplace_back(p, per_tile_count[command->tile]++, command);
      ++commands;
    }
  }
  prepared.inactive_row_ = inactive_exchange_row();
  outline->inactive_row = prepared.inactive_row_;
  prepared.outline_ = std::move(outline);
  prepared.timings_.tile_index_ms = ms_since(tile_start);

  using diagnostics::Level;
  if (diagnostics::enabled(Level::Info)) {
    auto whole = [](double ms) { return static_cast<std::uint64_t>(std::floor(ms)); };
    diagnostics::emit({"zarn_compiler",
                       Level::Info,
                       "prepared tile program lowering",
                       {{"allocations", schedule.allocations.size()},
                        {"phases", schedule.phases.size()},
                        {"commands", commands},
                        {"direct_staging", direct},
                        {"allocation_index_ms", whole(prepared.timings_.allocation_index_ms)},
                        {"exchange_ms", whole(prepared.timings_.exchange_ms)},
                        {"tile_index_ms", whole(prepared.timings_.tile_index_ms)},
                        {"total_ms", whole(ms_since(start))}}});
  }
  return prepared;
}

Result<LoweredTileProgram> TileProgramLowering::lower(std::uint16_t tile, IdleSteps idle) const {
  const Schedule& s = *schedule_;
  if (tile >= s.tile_count) return schedule_error(fmt::format("tile {} exceeds tile count {}", tile, s.tile_count));
  const auto& commands = commands_by_tile_[tile];
  const auto& staging = direct_staging_by_tile_[tile];
  std::size_t next_command = 0;
  std::size_t next_staging = 0;
  // Tensors staged directly in the preceding exchange phase, sorted by tensor;
  // of several stagings of one tensor the last in transfer order counts.
  std::vector<std::pair<TensorId, std::uint32_t>> staged;
  const auto staged_address = [&staged](TensorId tensor) -> std::optional<std::uint32_t> {
    auto it = std::upper_bound(staged.begin(), staged.end(), tensor,
                               [](TensorId t, const std::pair<TensorId, std::uint32_t>& e) { return t < e.first; });
    if (it == staged.begin() || std::prev(it)->first != tensor) return std::nullopt;
    return std::prev(it)->second;
  };

  LoweredTileProgram program{tile, {}, outline_, idle};
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (is_exchange(s.phases[p])) {
      staged.clear();
      for (; next_staging < staging.size() && std::get<0>(staging[next_staging]) == p; ++next_staging) {
        staged.emplace_back(std::get<1>(staging[next_staging]), std::get<2>(staging[next_staging]));
      }
      std::stable_sort(staged.begin(), staged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      const auto& position = exchange_by_phase_[p];
      if (!position) return schedule_error(fmt::format("missing lowered exchange phase {}", p));
      // Only the tile's own rows are stored; an epoch without one gives the
      // tile the inactive row, which the program's outline supplies.
      const auto& epochs = exchanges_[*position].epochs;
      for (std::size_t e = 0; e < epochs.size(); ++e) {
        const auto it = epochs[e].tile_rows.find(tile);
        if (it != epochs[e].tile_rows.end()) program.steps.emplace_back(LoweredExchangeStep{p, e, it->second});
      }
      continue;
    }

    for (; next_command < commands.size() && std::get<0>(commands[next_command]) == p; ++next_command) {
      const auto& [phase, index, command] = commands[next_command];
      const std::string& kernel = command->specialization->operation;
      auto output = allocation_index_.home_address_at(command->output, tile, p);
      if (!output) {
        return memory_error(fmt::format("kernel {} output tensor {} on tile {} at phase {} cannot be resolved: {}",
                                        kernel, command->output.value, tile, p, output.error().message()));
      }
      LoweredComputeCommand lowered{std::get<ComputePhase>(s.phases[p]).op, p, index, command, *output, {}};
      for (std::size_t i = 0; i < command->inputs.size(); ++i) {
        const TensorId input = command->inputs[i];
        if (const auto address = staged_address(input)) {
          lowered.input_addresses.push_back(*address);
          continue;
        }
        auto address = allocation_index_.compute_input_address(input, tile, p);
        if (!address) {
          return memory_error(fmt::format("kernel {} input {} tensor {} on tile {} at phase {} cannot be resolved: {}",
                                          kernel, i, input.value, tile, p, address.error().message()));
        }
        lowered.input_addresses.push_back(*address);
      }
      program.steps.emplace_back(std::move(lowered));
    }
    // A phase without a command of this tile is an idle step, implied by the outline.
    staged.clear();
  }
  return program;
}

namespace {

// Each tile's program walks every phase and resolves its commands' and
// staged transfers' allocations, so the work grows with tiles times phases
// plus the allocations: a few tiles with deep schedules run in parallel too.
std::size_t tile_lowering_work(const Schedule& schedule) {
  const std::size_t walk =
      checked::mul(std::size_t{schedule.tile_count}, schedule.phases.size()).value_or(kLiveForever);
  return checked::add(walk, schedule.allocations.size()).value_or(kLiveForever);
}

}  // namespace

Result<std::vector<LoweredTileProgram>> lower_tile_programs_impl(const TileProgramLowering& prepared, IdleSteps idle,
                                                                 int threads) {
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
  return lower_tile_programs_impl(prepared, IdleSteps::Include, threads);
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs_for_codegen(const Schedule& schedule,
                                                                        const exchange::Topology& topology,
                                                                        int threads) {
  ZARN_ASSIGN_OR_RETURN(const TileProgramLowering prepared, prepare_tile_program_lowering(schedule, topology, threads));
  return lower_tile_programs_impl(prepared, IdleSteps::Omit, threads);
}

}  // namespace zarn
