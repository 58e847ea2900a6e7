// Copy-on-write rewriting of the kernel commands of a phase range.
//
// Commands are shared between schedules, plans and caches, so a pass that
// patches one (a scale, an argument, its metadata) must never write through
// the shared pointer: it builds a changed copy and swaps the copy into the
// phase. `rewrite_commands` is that loop, written once.
//
//   auto ok = rewrite_commands(schedule, {0, schedule.phases.size()},
//                              [](const KernelCommand& c) -> Result<std::optional<KernelCommand>> {
//                                if (c.metadata.empty()) return std::nullopt;  // keep it
//                                KernelCommand copy = c;
//                                copy.metadata.clear();
//                                return copy;
//                              });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/schedule/schedule.h"
#include "zarn/support/checked.h"
#include "zarn/support/error.h"

namespace zarn {

/// What a rewrite makes of one command: nothing to keep the shared original,
/// a value to replace it, or an error to stop.
using CommandRewrite = std::function<Result<std::optional<KernelCommand>>(const KernelCommand&)>;

/// Calls `rewrite` on every non-null command of the compute phases in
/// `range`, in phase and command order, and puts each returned value in place
/// of its command as a new shared command. The original command is never
/// changed, so every other holder of it keeps seeing the old value; commands
/// the rewrite keeps stay the same pointer. Exchange phases are skipped.
///
/// The first error of `rewrite` is returned as is; the commands rewritten
/// before it stay rewritten. Error (`Graph`): "command rewrite phase range
/// {}..{} exceeds {} phases" for a range outside the schedule (nothing
/// changes).
[[nodiscard]] Result<void> rewrite_commands(Schedule& schedule, PhaseRange range, const CommandRewrite& rewrite);

/// Moves the allocations, layout tiles, transfer ends and kernel commands of
/// `schedule` from each tile t to `map(t)`. Commands are copied before their
/// tile changes, as `rewrite_commands` does, since other owners may share
/// them. The peak-SRAM map is left to the caller, which knows whether two
/// keys may meet.
void remap_schedule_tiles(Schedule& schedule, const std::function<std::uint16_t(std::uint16_t)>& map);

/// Renumbers tensors by adding `base`, as the tensor map of
/// `append_remapped_phases` and of the records placed beside the phases. An
/// overflow leaves the number as it was and sets `overflow`, for the caller to
/// report once after the copy.
///
///   TensorShift shift{base};
///   append_remapped_phases(plan.schedule.phases, schedule.phases, to_card_tile, shift);
///   if (shift.overflow) return graph_error("tensor ID overflow");
struct TensorShift {
  std::size_t base = 0;
  bool overflow = false;

  TensorId operator()(TensorId id) {
    const auto value = checked::add(id.value, base);
    if (!value) {
      overflow = true;
      return id;
    }
    return TensorId(*value);
  }
};

/// Appends copies of `phases` to `out` with every tile t moved to `tile(t)`
/// and every tensor x renamed to `tensor(x)`: transfer ends and tensors, and
/// each command's tile, output and inputs. Commands are copied, never changed
/// in place, since the plan they come from may be shared. For placing a plan
/// made on its own tiles and tensor numbers into a larger schedule.
///
///   append_remapped_phases(plan.schedule.phases, schedule.phases, to_card_tile, renumber);
template <typename TileMap, typename TensorMap>
void append_remapped_phases(const std::vector<Phase>& phases, std::vector<Phase>& out, TileMap&& tile,
                            TensorMap&& tensor) {
  out.reserve(out.size() + phases.size());
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      auto& copy = std::get<ExchangePhase>(out.emplace_back(std::in_place_type<ExchangePhase>));
      copy.transfers = exchange->transfers;
      for (Transfer& t : copy.transfers) {
        t.source_tile = tile(t.source_tile);
        t.destination_tile = tile(t.destination_tile);
        t.tensor = tensor(t.tensor);
      }
      continue;
    }
    const auto& compute = std::get<ComputePhase>(phase);
    auto& copy = std::get<ComputePhase>(out.emplace_back(std::in_place_type<ComputePhase>));
    copy.op = compute.op;
    copy.commands.reserve(compute.commands.size());
    for (const KernelCommandRef& command : compute.commands) {
      auto moved = std::make_shared<KernelCommand>(*command);
      moved->tile = tile(moved->tile);
      moved->output = tensor(moved->output);
      for (TensorId& input : moved->inputs) input = tensor(input);
      copy.commands.push_back(std::move(moved));
    }
  }
}

}  // namespace zarn
