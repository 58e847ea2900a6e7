// Kernel operands of lowered programs resolved to their owning allocations.
#include "zarn/lowering/memory_constraints.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <new>
#include <optional>
#include <variant>

#include "zarn/lowering/allocation_index.h"
#include "zarn/support/parallel.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

/// Alias chains longer than this are treated as cycles.
constexpr std::size_t kMaxAliasDepth = 16;

// Resolves one kernel operand of a lowered compute command to its tile, address, access size and
// the position of the owning allocation. It holds nothing but a reference to the index and its
// methods are const, so one instance is shared by every program's worker in
// resolve_memory_constraints_with_index, and the index must outlive it.
class Resolver {
 public:
  explicit Resolver(const AllocationIndex& index) : index_(index) {}

  // The output is the default operand; an input takes its tensor and address from the same
  // position in two separate lists, the command's inputs and the lowered input addresses. Either
  // list can be the short one, so each is bounds-checked on its own. For example, input 2 of a
  // command with two inputs fails at the first check.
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
      // A command can list the input while the lowered step lacks its address, so this check is
      // separate from the one above.
      if (operand.input >= lowered.input_addresses.size()) {
        return schedule_error(
            fmt::format("lowered kernel {} has no address for input {}", key.operation, operand.input));
      }
      tensor = command.inputs[operand.input];
      address = lowered.input_addresses[operand.input];
    }
    // The access size is computed before the owner lookup, so an error in the size is reported
    // ahead of any ownership error.
    ZARN_ASSIGN_OR_RETURN(const std::uint32_t bytes, operand_access_bytes(key, operand));
    ZARN_ASSIGN_OR_RETURN(const std::optional<std::size_t> owner,
                          find_owner(tensor, command.tile, lowered.phase, address));
    // An empty owner is not an error here: it means no live allocation or alias covers the
    // address, and the operand is still recorded with its tile, address and size.
    return ResolvedMemoryOperand{owner, command.tile, address, bytes};
  }

 private:
  /// The position of the allocation that owns `address` of `tensor` on the tile
  /// at the phase: a live non-alias region containing it, or, through in-place
  /// aliases, the region of their source that does.
  Result<std::optional<std::size_t>> find_owner(TensorId tensor, std::uint16_t tile, std::size_t phase,
                                                std::uint32_t address) const {
    // Each pass examines one tensor and `depth` counts the alias hops taken. Depths 0 to 16 are
    // allowed, so the starting tensor plus up to 16 alias sources are tried before the chain is
    // reported.
    for (std::size_t depth = 0;; ++depth) {
      if (depth > kMaxAliasDepth) {
        return memory_error(
            fmt::format("allocation alias chain for tensor {} is cyclic or unreasonably deep", tensor.value));
      }
      std::optional<std::size_t> owner;
      std::optional<TensorId> alias_source;
      bool several_sources = false;
      // The tensor's allocations on the tile, in list order.
      const AllocationCandidates candidates = index_.at(tensor, tile);
      for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        const Allocation& a = *it;
        // Both tests are half-open: live over [live_from, live_until) and covering [address,
        // end()). An allocation whose live_until equals the phase, or whose end() equals the
        // address, does not count.
        if (phase < a.live_from || phase >= a.live_until || address < a.address || address >= a.end()) {
          continue;
        }
        // Two non-alias allocations that both cover the same address at the phase are an error. A
        // single one is the owner, whatever aliases also match.
        if (!a.kind.is_home_alias()) {
          if (owner) {
            return memory_error(fmt::format(
                "kernel operand tensor {} on tile {} at phase {} and 0x{:x} has multiple owning allocations",
                tensor.value, tile, phase, address));
          }
          owner = it.position();
        } else if (!alias_source) {
          alias_source = a.kind.source;
        } else if (*alias_source != a.kind.source) {
          several_sources = true;
        }
      }
      // A direct owner wins even when the matching aliases disagree, so ambiguity is reported only
      // when nothing but aliases matched.
      if (owner) return owner;
      if (!alias_source) return std::optional<std::size_t>{};
      if (several_sources) {
        return memory_error(fmt::format("kernel operand tensor {} on tile {} at phase {} has ambiguous aliases",
                                        tensor.value, tile, phase));
      }
      // The search continues on the alias's source tensor with the same tile, phase and address.
      tensor = *alias_source;
    }
  }

  const AllocationIndex& index_;
};

/// One program's constrained accesses.
struct ProgramConstraints {
  // Every resolved operand of the commands, including those that no constraint names.
  std::vector<ResolvedMemoryOperand> accesses;
  std::vector<ResolvedMemoryClassConstraint> classes;
  std::vector<ResolvedMemorySeparation> separations;
};

// Appends to `out` as it goes. On an error it returns at once, leaving the constraints of earlier
// commands in `out`. Steps that are not compute commands, or whose key's ABI is not pace, add
// nothing.
Result<void> resolve_program(const Resolver& resolver, const LoweredTileProgram& program, ProgramConstraints& out) {
  // Commands share their keys: the constraints of the last key are kept.
  const SpecializationKey* last_key = nullptr;
  // Refreshed only when the key object changes; keys are compared by address, not by value.
  std::vector<KernelMemoryConstraint> constraints;
  for (const LoweredTileStep& step : program.stored_steps()) {
    const auto* lowered = std::get_if<LoweredComputeCommand>(&step);
    if (lowered == nullptr) continue;
    const SpecializationKey& key = *(*lowered)->specialization;
    if (!key.abi.is_pace()) continue;
    // The output and the first two inputs, resolved once: the constraints
    // below name the same operands again.
    std::array<ResolvedMemoryOperand, 3> accessed{};
    // Slot 0 is the output and slots 1 and 2 are inputs 0 and 1. A pace command with fewer than
    // two inputs therefore fails here with the missing-input error.
    for (std::size_t slot = 0; slot < accessed.size(); ++slot) {
      const KernelOperand operand = slot == 0 ? KernelOperand::output() : KernelOperand::input_at(slot - 1);
      ZARN_ASSIGN_OR_RETURN(accessed[slot], resolver.resolve(*lowered, operand));
      // All three operands are recorded even if no constraint below names them.
      out.accesses.push_back(accessed[slot]);
    }
    // Operands past the first two inputs are resolved anew each time a constraint names them.
    const auto resolve = [&](KernelOperand operand) -> Result<ResolvedMemoryOperand> {
      if (operand.is_output()) return accessed[0];
      if (operand.input < 2) return accessed[operand.input + 1];
      return resolver.resolve(*lowered, operand);
    };
    if (&key != last_key) {
      constraints = memory_constraints(key);
      last_key = &key;
    }
    for (const KernelMemoryConstraint& constraint : constraints) {
      // Only the class constraint is handled specially; every other constraint is read as distinct
      // effective elements.
      if (const auto* in_class = std::get_if<InClassConstraint>(&constraint)) {
        ZARN_ASSIGN_OR_RETURN(const ResolvedMemoryOperand resolved, resolve(in_class->operand));
        out.classes.push_back(ResolvedMemoryClassConstraint{resolved, in_class->memory_class});
        continue;
      }
      const auto& distinct = std::get<DistinctEffectiveElementsConstraint>(constraint);
      std::vector<ResolvedMemoryOperand> operands;
      operands.reserve(distinct.operands.size());
      for (const KernelOperand operand : distinct.operands) {
        ZARN_ASSIGN_OR_RETURN(const ResolvedMemoryOperand resolved, resolve(operand));
        operands.push_back(resolved);
      }
      // Each unordered pair is emitted once, with the smaller operand first. Pairs (a, b) and (b,
      // a) from different constraints therefore become equal and are dropped by sort_unique. Three
      // operands give three pairs.
      for (std::size_t i = 0; i < operands.size(); ++i) {
        for (std::size_t j = i + 1; j < operands.size(); ++j) {
          out.separations.push_back(
              ResolvedMemorySeparation{std::min(operands[i], operands[j]), std::max(operands[i], operands[j])});
        }
      }
    }
  }
  return {};
}

/// Sorts a list and drops its repeats.
template <typename T>
void sort_unique(std::vector<T>& list) {
  // Needs `<` for the sort and `==` for unique; unique drops only adjacent repeats, which the sort
  // brings together.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

/// Joins sorted lists without repeats into one, merging neighbours pairwise
/// in rounds. It runs on one thread: a round per parallel region would cost
/// more in waking and joining threads than the merges take.
template <typename T>
std::vector<T> merge_sorted(std::vector<std::vector<T>> lists) {
  // Each input must already be sorted without repeats, since set_union keeps a value shared by
  // both lists once only when it appears once in each. Five lists go through rounds of 3, 2 and 1.
  if (lists.empty()) return {};
  while (lists.size() > 1) {
    // Rounds up: five lists give three slots, the last holding the unpaired list.
    std::vector<std::vector<T>> merged(lists.size() / 2 + lists.size() % 2);
    for (std::size_t i = 0; i + 1 < lists.size(); i += 2) {
      const auto& a = lists[i];
      const auto& b = lists[i + 1];
      std::vector<T>& out = merged[i / 2];
      out.reserve(a.size() + b.size());
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    }
    // The unpaired last list moves into the next round unchanged.
    if (lists.size() % 2 != 0) merged.back() = std::move(lists.back());
    lists = std::move(merged);
  }
  return std::move(lists.front());
}

}  // namespace

Result<ResolvedKernelMemoryConstraints> resolve_memory_constraints(const Schedule& schedule,
                                                                   const std::vector<LoweredTileProgram>& programs) {
  // Builds a fresh index from the schedule's allocations and resolves on one thread.
  const AllocationIndex index(schedule.allocations.values());
  return resolve_memory_constraints_with_index(index, programs, 1);
}

Result<ResolvedKernelMemoryConstraints> resolve_memory_constraints_with_index(
    const AllocationIndex& index, const std::vector<LoweredTileProgram>& programs, int threads) {
  const Resolver resolver(index);
  // Programs resolve independently; the lowest program's error wins, as a
  // walk in program order would find it first.
  std::size_t steps = 0;
  // The total of stored steps is passed to parallel_for next to the program count.
  for (const LoweredTileProgram& program : programs) steps += program.stored_step_count();
  // Each worker writes only its own program's slot in these vectors, so the workers share no
  // output.
  std::vector<ProgramConstraints> parts(programs.size());
  std::vector<Result<void>> outcomes(programs.size());
  parallel_for(
      programs.size(), threads,
      [&](std::size_t i) {
        // Running out of host memory is caught per program and reported with that program's tile
        // rather than thrown across the worker.
        try {
          outcomes[i] = resolve_program(resolver, programs[i], parts[i]);
          // Sorting and removing repeats inside each worker meets merge_sorted's precondition of
          // sorted lists without repeats.
          sort_unique(parts[i].accesses);
          sort_unique(parts[i].classes);
          sort_unique(parts[i].separations);
        } catch (const std::bad_alloc&) {
          outcomes[i] = host_memory_error(fmt::format("memory constraints of tile {}", programs[i].tile));
        }
      },
      steps);
  for (const Result<void>& outcome : outcomes) ZARN_TRY(outcome);
  // Each kind of result is regrouped into its own list of per-program lists for the merge.
  std::vector<std::vector<ResolvedMemoryOperand>> accesses(parts.size());
  std::vector<std::vector<ResolvedMemoryClassConstraint>> classes(parts.size());
  std::vector<std::vector<ResolvedMemorySeparation>> separations(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    accesses[i] = std::move(parts[i].accesses);
    classes[i] = std::move(parts[i].classes);
    separations[i] = std::move(parts[i].separations);
  }
  ResolvedKernelMemoryConstraints out;
  // The merged lists are sorted, and a value produced by several programs appears once.
  out.accesses = merge_sorted(std::move(accesses));
  out.classes = merge_sorted(std::move(classes));
  out.separations = merge_sorted(std::move(separations));
  return out;
}

}  // namespace zarn
