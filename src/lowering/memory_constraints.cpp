// Kernel operands of lowered programs resolved to their owning allocations.
#include "zarn/lowering/memory_constraints.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <variant>

#include "zarn/memory/allocation_store.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

/// Alias chains longer than this are treated as cycles.
constexpr std::size_t kMaxAliasDepth = 16;

class Resolver {
 public:
  Resolver(const AllocationStoreIndex& index, const std::vector<Allocation>& allocations)
      : index_(index), allocations_(allocations) {}

  Result<ResolvedMemoryOperand> resolve(const LoweredComputeCommand& lowered, KernelOperand operand) const {
    const KernelCommand& command = *lowered;
    const SpecializationKey& key = *command.specialization;
    TensorId tensor = command.output;
    std::uint32_t address = lowered.output_address;
    if (!operand.is_output()) {
      if (operand.input >= command.inputs.size()) {
        return schedule_error(
            fmt::format("kernel {} memory ABI refers to missing input {}", key.operation, operand.input));
      }
      if (operand.input >= lowered.input_addresses.size()) {
        return schedule_error(
            fmt::format("lowered kernel {} has no address for input {}", key.operation, operand.input));
      }
      tensor = command.inputs[operand.input];
      address = lowered.input_addresses[operand.input];
    }
    ZARN_ASSIGN_OR_RETURN(const std::uint32_t bytes, operand_access_bytes(key, operand));
    ZARN_ASSIGN_OR_RETURN(const std::optional<std::size_t> owner,
                          find_owner(tensor, command.tile, lowered.phase, address));
    return ResolvedMemoryOperand{owner, command.tile, address, bytes};
  }

 private:
  /// The position of the allocation that owns `address` of `tensor` on the tile
  /// at the phase: a live non-alias region containing it, or, through in-place
  /// aliases, the region of their source that does.
  Result<std::optional<std::size_t>> find_owner(TensorId tensor, std::uint16_t tile, std::size_t phase,
                                                std::uint32_t address) const {
    for (std::size_t depth = 0;; ++depth) {
      if (depth > kMaxAliasDepth) {
        return memory_error(
            fmt::format("allocation alias chain for tensor {} is cyclic or unreasonably deep", tensor.value));
      }
      std::optional<std::size_t> owner;
      std::optional<TensorId> alias_source;
      bool several_sources = false;
      for (const std::size_t position : index_.positions_of(tensor.value)) {
        const Allocation& a = allocations_[position];
        if (a.tensor != tensor || a.tile != tile || phase < a.live_from || phase >= a.live_until ||
            address < a.address || address >= a.end()) {
          continue;
        }
        if (!a.kind.is_home_alias()) {
          if (owner) {
            return memory_error(fmt::format(
                "kernel operand tensor {} on tile {} at phase {} and 0x{:x} has multiple owning allocations",
                tensor.value, tile, phase, address));
          }
          owner = position;
        } else if (!alias_source) {
          alias_source = a.kind.source;
        } else if (*alias_source != a.kind.source) {
          several_sources = true;
        }
      }
      if (owner) return owner;
      if (!alias_source) return std::optional<std::size_t>{};
      if (several_sources) {
        return memory_error(fmt::format("kernel operand tensor {} on tile {} at phase {} has ambiguous aliases",
                                        tensor.value, tile, phase));
      }
      tensor = *alias_source;
    }
  }

  const AllocationStoreIndex& index_;
  const std::vector<Allocation>& allocations_;
};

}  // namespace

Result<ResolvedKernelMemoryConstraints> resolve_memory_constraints(const Schedule& schedule,
                                                                   const std::vector<LoweredTileProgram>& programs) {
  return schedule.allocations.with_index([&](const AllocationStoreIndex& index,
                                             const std::vector<Allocation>& allocations)
                                             -> Result<ResolvedKernelMemoryConstraints> {
    const Resolver resolver(index, allocations);
    std::set<ResolvedMemoryOperand> accesses;
    std::set<ResolvedMemoryClassConstraint> classes;
    std::set<ResolvedMemorySeparation> separations;
    for (const LoweredTileProgram& program : programs) {
      for (const LoweredTileStep& step : program.steps) {
        const auto* lowered = std::get_if<LoweredComputeCommand>(&step);
        if (lowered == nullptr) continue;
        const SpecializationKey& key = *(*lowered)->specialization;
        if (!key.abi.is_pace()) continue;
        for (const KernelOperand operand :
             {KernelOperand::output(), KernelOperand::input_at(0), KernelOperand::input_at(1)}) {
          ZARN_ASSIGN_OR_RETURN(const ResolvedMemoryOperand resolved, resolver.resolve(*lowered, operand));
          accesses.insert(resolved);
        }
        for (const KernelMemoryConstraint& constraint : memory_constraints(key)) {
          if (const auto* in_class = std::get_if<InClassConstraint>(&constraint)) {
            ZARN_ASSIGN_OR_RETURN(const ResolvedMemoryOperand resolved, resolver.resolve(*lowered, in_class->operand));
            classes.insert(ResolvedMemoryClassConstraint{resolved, in_class->memory_class});
            continue;
          }
          const auto& distinct = std::get<DistinctEffectiveElementsConstraint>(constraint);
          std::vector<ResolvedMemoryOperand> operands;
          operands.reserve(distinct.operands.size());
          for (const KernelOperand operand : distinct.operands) {
            ZARN_ASSIGN_OR_RETURN(const ResolvedMemoryOperand resolved, resolver.resolve(*lowered, operand));
            operands.push_back(resolved);
          }
          for (std::size_t i = 0; i < operands.size(); ++i) {
            for (std::size_t j = i + 1; j < operands.size(); ++j) {
              separations.insert(
                  ResolvedMemorySeparation{std::min(operands[i], operands[j]), std::max(operands[i], operands[j])});
            }
          }
        }
      }
    }
    return ResolvedKernelMemoryConstraints{
        {accesses.begin(), accesses.end()}, {classes.begin(), classes.end()}, {separations.begin(), separations.end()}};
  });
}

}  // namespace zarn
