// Memory constraints and access sizes derived from kernel ABIs.
#include "zarn/schedule/kernel_abi.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/matchers.h"

namespace zarn {
namespace {

using testing::FailsWith;
using testing::HasValue;

// Only the operation name and the ABI vary. Shape {12, 64, 64}, worker count 6, role "test" and
// alignment 32 stay fixed, so any difference between keys comes from those two arguments alone.
SpecializationKey key_with(std::string operation, KernelAbi abi) {
  return SpecializationKey{std::move(operation), {12, 64, 64}, 6, "test", 32, abi};
}

// The operation names look like other kernels' names, yet every expectation below follows only
// from the `KernelAbi` argument.
TEST(Compiler, kernel_memory_abi_is_independent_of_symbol_names) {
  const SpecializationKey generic = key_with("gemm_f16_misleading_name", KernelAbi::generic());
  EXPECT_TRUE(memory_constraints(generic).empty());
  // With the generic ABI no constraint applies and the access size is 1 byte.
  EXPECT_THAT(operand_access_bytes(generic, KernelOperand::input_at(0)), HasValue(1U));

  const SpecializationKey pace =
      key_with("attention_qk_custom_name", KernelAbi::pace_with_left_access_tail(1536, 1536, 8192, 16, false));
  const std::vector<KernelMemoryConstraint> expected = {
      InClassConstraint{KernelOperand::output(), KernelMemoryClass::TovekInterleaved},
      DistinctEffectiveElementsConstraint{{KernelOperand::output(), KernelOperand::input_at(0)}},
  };
  EXPECT_EQ(memory_constraints(pace), expected);
  // Output access is the first size, 1536 bytes, with no tail.
  EXPECT_THAT(operand_access_bytes(pace, KernelOperand::output()), HasValue(1536U));
  // Input 0 adds the left access tail to its size: 1536 + 16 = 1552.
  EXPECT_THAT(operand_access_bytes(pace, KernelOperand::input_at(0)), HasValue(1552U));
  EXPECT_THAT(operand_access_bytes(pace, KernelOperand::input_at(1)), HasValue(8192U));
  // Input 2 is beyond the operands the ABI sizes, so it gets 1 byte, as under the generic ABI.
  EXPECT_THAT(operand_access_bytes(pace, KernelOperand::input_at(2)), HasValue(1U));
}

TEST(KernelAbi, InterleavedRightOperandAddsAClassConstraint) {
  // The final `true` inserts a second class constraint, on input 1. `EXPECT_EQ` compares the
  // vectors in order, so it must sit between the output's class constraint and the
  // distinct-elements constraint.
  const SpecializationKey key = key_with("k", KernelAbi::pace_with_left_access_tail(64, 64, 64, 0, true));
  const std::vector<KernelMemoryConstraint> expected = {
      InClassConstraint{KernelOperand::output(), KernelMemoryClass::TovekInterleaved},
      InClassConstraint{KernelOperand::input_at(1), KernelMemoryClass::TovekInterleaved},
      DistinctEffectiveElementsConstraint{{KernelOperand::output(), KernelOperand::input_at(0)}},
  };
  EXPECT_EQ(memory_constraints(key), expected);
}

TEST(KernelAbi, AccessSizeErrors) {
  // A zero output size is rejected, and the message names the kernel by its operation.
  const SpecializationKey empty = key_with("k0", KernelAbi::pace_with_left_access_tail(0, 64, 64, 16, false));
  EXPECT_THAT(operand_access_bytes(empty, KernelOperand::output()),
              FailsWith("invalid configuration: kernel k0 has a zero-sized memory ABI operand"));
  // 0xffffffff plus a tail of 1 does not fit in 32 bits, so sizing input 0 fails instead of
  // wrapping.
  const SpecializationKey huge = key_with("k1", KernelAbi::pace_with_left_access_tail(64, 0xffffffffU, 64, 1, false));
  EXPECT_THAT(operand_access_bytes(huge, KernelOperand::input_at(0)),
              FailsWith("invalid configuration: kernel k1 memory ABI operand access overflows"));
}

}  // namespace
}  // namespace zarn
