// The kernel memory ABI: the constraints a kernel's specialization states about
// where its operands live, how many bytes each operand access touches, and the
// records of those constraints resolved against a lowered program.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn {

/// A class of SRAM an operand may be required to lie in.
enum class KernelMemoryClass : std::uint8_t {
  /// TOVEK_INTERLEAVED_MEMORY_BASE .. TOVEK_INTERLEAVED_MEMORY_LIMIT.
  TovekInterleaved = 0,
};

/// The output of a kernel, or its input at a position.
struct KernelOperand {
  enum class Kind : std::uint8_t { Output, Input };
  Kind kind = Kind::Output;
  std::size_t input = 0;  ///< `Input` only

  [[nodiscard]] static constexpr KernelOperand output() noexcept { return {}; }
  [[nodiscard]] static constexpr KernelOperand input_at(std::size_t position) noexcept {
    return {Kind::Input, position};
  }
  [[nodiscard]] constexpr bool is_output() const noexcept { return kind == Kind::Output; }

  friend constexpr bool operator==(const KernelOperand& a, const KernelOperand& b) noexcept {
    return a.kind == b.kind && (a.kind == Kind::Output || a.input == b.input);
  }
};

/// The operand must lie in memory of that class.
struct InClassConstraint {
  KernelOperand operand;
  KernelMemoryClass memory_class = KernelMemoryClass::TovekInterleaved;
  friend constexpr bool operator==(const InClassConstraint&, const InClassConstraint&) = default;
};

/// The operands must lie in distinct memory elements.
struct DistinctEffectiveElementsConstraint {
  std::vector<KernelOperand> operands;
  friend bool operator==(const DistinctEffectiveElementsConstraint&,
                         const DistinctEffectiveElementsConstraint&) = default;
};

using KernelMemoryConstraint = std::variant<InClassConstraint, DistinctEffectiveElementsConstraint>;

/// The constraints the key's ABI states: none for `Generic`; for `Pace`, the
/// output in interleaved memory, the right operand too when the ABI says so,
/// and output and left operand in distinct memory elements. They depend on the
/// ABI alone, never on the kernel's name.
[[nodiscard]] std::vector<KernelMemoryConstraint> memory_constraints(const SpecializationKey& key);

/// Bytes one access of the operand touches: its size plus the bytes the kernel
/// reads or writes beyond it. Operands the ABI does not describe count as one byte.
///
/// Errors (`Graph`): "kernel {} has a zero-sized memory ABI operand";
/// "kernel {} memory ABI operand access overflows".
[[nodiscard]] Result<std::uint32_t> operand_access_bytes(const SpecializationKey& key, KernelOperand operand);

/// One operand access of a lowered kernel, with the allocation that owns its
/// address (its position in the schedule's list), when one does.
struct ResolvedMemoryOperand {
  std::optional<std::size_t> allocation;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;

  friend constexpr auto operator<=>(const ResolvedMemoryOperand&, const ResolvedMemoryOperand&) = default;
};

struct ResolvedMemoryClassConstraint {
  ResolvedMemoryOperand operand;
  KernelMemoryClass memory_class = KernelMemoryClass::TovekInterleaved;

  friend constexpr auto operator<=>(const ResolvedMemoryClassConstraint&,
                                    const ResolvedMemoryClassConstraint&) = default;
};

/// Two operand accesses that must lie in distinct memory elements; `first` <= `second`.
struct ResolvedMemorySeparation {
  ResolvedMemoryOperand first;
  ResolvedMemoryOperand second;

  friend constexpr auto operator<=>(const ResolvedMemorySeparation&, const ResolvedMemorySeparation&) = default;
};

/// Every constrained operand access of a lowered program set; each list sorted
/// ascending, without duplicates.
struct ResolvedKernelMemoryConstraints {
  std::vector<ResolvedMemoryOperand> accesses;
  std::vector<ResolvedMemoryClassConstraint> classes;
  std::vector<ResolvedMemorySeparation> separations;

  friend bool operator==(const ResolvedKernelMemoryConstraints&, const ResolvedKernelMemoryConstraints&) = default;
};

}  // namespace zarn

template <>
struct std::hash<zarn::ResolvedMemoryOperand> {
  std::size_t operator()(const zarn::ResolvedMemoryOperand& o) const noexcept {
    std::size_t h = o.allocation ? std::hash<std::size_t>{}(*o.allocation) + 1 : 0;
    h = h * 1000003U ^ o.tile;
    h = h * 1000003U ^ o.address;
    return h * 1000003U ^ o.bytes;
  }
};

template <>
struct fmt::formatter<zarn::KernelMemoryClass> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::KernelMemoryClass, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("TovekInterleaved", ctx);
  }
};
