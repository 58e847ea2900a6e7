// Memory constraints and operand access sizes derived from a kernel's ABI.
#include "zarn/schedule/kernel_abi.h"

#include <fmt/format.h>

#include "zarn/support/checked.h"

namespace zarn {

// Non-pace ABIs yield no constraints. A pace ABI puts the output, and input 1 when
// interleaved_right is set, in the interleaved class, and requires the output and input 0 to have
// distinct effective elements.
std::vector<KernelMemoryConstraint> memory_constraints(const SpecializationKey& key) {
  std::vector<KernelMemoryConstraint> constraints;
  if (!key.abi.is_pace()) return constraints;
  constraints.emplace_back(InClassConstraint{KernelOperand::output(), KernelMemoryClass::TovekInterleaved});
  if (key.abi.pace().interleaved_right) {
    constraints.emplace_back(InClassConstraint{KernelOperand::input_at(1), KernelMemoryClass::TovekInterleaved});
  }
  constraints.emplace_back(DistinctEffectiveElementsConstraint{{KernelOperand::output(), KernelOperand::input_at(0)}});
  return constraints;
}

// Slot 0 of the pace tables is the output and slots 1 and 2 are inputs 0 and 1; other inputs and
// non-pace ABIs use 1 byte with no tail. The result is size plus tail, so operand_bytes 16 with
// tail 4 gives 20; a zero size from the table is rejected.
Result<std::uint32_t> operand_access_bytes(const SpecializationKey& key, KernelOperand operand) {
  std::uint32_t size = 1;
  std::uint32_t tail = 0;
  if (key.abi.is_pace() && (operand.is_output() || operand.input < 2)) {
    const std::size_t slot = operand.is_output() ? 0 : operand.input + 1;
    size = key.abi.pace().operand_bytes[slot];
    tail = key.abi.pace().access_tail_bytes[slot];
  }
  if (size == 0)
    return configuration_error(fmt::format("kernel {} has a zero-sized memory ABI operand", key.operation));
  const auto bytes = checked::add(size, tail);
  if (!bytes) return configuration_error(fmt::format("kernel {} memory ABI operand access overflows", key.operation));
  return *bytes;
}

}  // namespace zarn
