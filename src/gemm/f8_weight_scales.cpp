// Patching per-block FP8 weight scales into the expansion commands of a plan.
#include "zarn/gemm/f8_weight_scales.h"

#include <map>
#include <set>
#include <string>

#include "zarn/schedule/command_rewrite.h"
#include "zarn/schedule/kernel_names.h"
#include "zarn/support/try.h"

namespace zarn {

Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales) {
  return set_f8_weight_block_scales_in_phases(schedule, PhaseRange{0, schedule.phases.size()}, blocks, scales);
}

// Builds a map from each block's tensor to its scale, checks the phase range, then rewrites the
// FP8 expansion commands in that range whose first input is one of those tensors.
Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales) {
  if (blocks.size() != scales.size()) return configuration_error("FP8 weight block and scale counts differ");
  std::map<TensorId, std::int8_t> scale_of;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The map is keyed by tensor, so a second block naming the same tensor fails the insert and
    // the whole patch is refused before any command changes.
    if (!scale_of.emplace(blocks[i].tensor, scales[i]).second) {
      return configuration_error("FP8 weight block tensors are not unique");
    }
  }
  if (phases.start > phases.end || phases.end > schedule.phases.size()) {
    return configuration_error("FP8 scale patch phase range is outside the schedule");
  }

  std::set<TensorId> applied;
  ZARN_TRY(
      rewrite_commands(schedule, phases, [&](const KernelCommand& command) -> Result<std::optional<KernelCommand>> {
        // Commands for other kernels, or with no inputs, get no replacement.
        if (!command.specialization || command.specialization->operation != kExpandF8WeightsKernel ||
            command.inputs.empty()) {
          return std::nullopt;
        }
        const auto scale = scale_of.find(command.inputs.front());
        if (scale == scale_of.end()) return std::nullopt;
        if (command.arguments.size() < 2) return configuration_error("FP8 expansion command has no scale argument");
        KernelCommand patched = command;
        // The signed scale is stored as its byte pattern widened with zeros, so -3 becomes 253
        // rather than a sign-extended word.
        patched.arguments[1] = static_cast<std::uint32_t>(static_cast<std::uint8_t>(scale->second));
        // Metadata is touched only when the command already carries some; it records the signed
        // decimal text, such as "-3".
        if (!patched.metadata.empty()) patched.metadata["f143_scale"] = std::to_string(scale->second);
        applied.insert(scale->first);
        return patched;
      }));
  // `applied` is a set, so several commands for one tensor count once; every block must have
  // matched at least one command in the range.
  if (applied.size() != scale_of.size()) return configuration_error("some FP8 weight blocks have no expansion command");
  return {};
}

}  // namespace zarn
