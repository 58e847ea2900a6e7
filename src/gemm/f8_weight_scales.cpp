// Patching per-block FP8 weight scales into the expansion commands of a plan.
#include "zarn/gemm/f8_weight_scales.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>

namespace zarn {

Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales) {
  return set_f8_weight_block_scales_in_phases(schedule, PhaseRange{0, schedule.phases.size()}, blocks, scales);
}

Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales) {
  if (blocks.size() != scales.size()) return graph_error("FP8 weight block and scale counts differ");
  std::map<TensorId, std::int8_t> scale_of;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!scale_of.emplace(blocks[i].tensor, scales[i]).second) {
      return graph_error("FP8 weight block tensors are not unique");
    }
  }
  if (phases.start > phases.end || phases.end > schedule.phases.size()) {
    return graph_error("FP8 scale patch phase range is outside the schedule");
  }

  std::set<TensorId> applied;
  for (std::size_t p = phases.start; p < phases.end; ++p) {
    auto* compute = std::get_if<ComputePhase>(&schedule.phases[p]);
    if (compute == nullptr) continue;
    for (KernelCommandRef& command : compute->commands) {
      if (!command || !command->specialization || command->specialization->operation != "expand_f8_f143_to_f16" ||
          command->inputs.empty()) {
        continue;
      }
      const auto scale = scale_of.find(command->inputs.front());
      if (scale == scale_of.end()) continue;
      if (command->arguments.size() < 2) return graph_error("FP8 expansion command has no scale argument");
      // Commands are shared: patch a copy and swap it in.
      auto patched = std::make_shared<KernelCommand>(*command);
      patched->arguments[1] = static_cast<std::uint32_t>(static_cast<std::uint8_t>(scale->second));
      if (!patched->metadata.empty()) patched->metadata["f143_scale"] = std::to_string(scale->second);
      command = std::move(patched);
      applied.insert(scale->first);
    }
  }
  if (applied.size() != scale_of.size()) return graph_error("some FP8 weight blocks have no expansion command");
  return {};
}

}  // namespace zarn
