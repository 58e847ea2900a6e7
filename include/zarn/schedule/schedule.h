// The compiled program before lowering: layouts, phases, kernel commands and allocations.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/schedule/command_metadata.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"
#include "zarn/support/small_vector.h"

namespace zarn {

/// How a tensor is split over its layout's tiles.
enum class Sharding { Replicated, Rows, Columns, Heads };

/// Where a tensor lives: entry i of `tiles` holds shard i.
struct Layout {
  TensorId tensor{};
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;

  friend bool operator==(const Layout&, const Layout&) = default;
};

/// One tile-to-tile copy inside an exchange phase.
///
/// Invariant (checked by `validate_transfers`): source differs from
/// destination and `bytes` is not 0. Without `staging_address` the bytes land
/// in the tensor's `ExchangeStaging` allocation for the phase on the destination.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor{};
  std::uint32_t bytes = 0;
  std::optional<std::uint32_t> staging_address;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

/// How a kernel addresses memory: `Generic` declares nothing; `Pace` gives, for
/// the output (slot 0), the left operand (slot 1) and the right operand (slot 2),
/// the operand size, the bytes accessed beyond it, and whether the right operand
/// must lie in interleaved memory.
class KernelAbi {
 public:
  struct Pace {
    std::array<std::uint32_t, 3> operand_bytes{};
    std::array<std::uint32_t, 3> access_tail_bytes{};
    bool interleaved_right = false;
    friend bool operator==(const Pace&, const Pace&) = default;
  };

  KernelAbi() = default;
  [[nodiscard]] static KernelAbi generic() { return {}; }
  [[nodiscard]] static KernelAbi pace(Pace pace) { return KernelAbi(pace); }
  /// `Pace` with `operand_bytes` = [output, left, right], `access_tail_bytes` = [0, left_tail, 0].
  [[nodiscard]] static KernelAbi pace_with_left_access_tail(std::uint32_t output, std::uint32_t left,
                                                            std::uint32_t right, std::uint32_t left_tail,
                                                            bool interleaved_right) {
    return KernelAbi(Pace{{output, left, right}, {0, left_tail, 0}, interleaved_right});
  }

  [[nodiscard]] bool is_pace() const noexcept { return pace_.has_value(); }
  /// The `Pace` fields; meaningful only when `is_pace()`.
  [[nodiscard]] const Pace& pace() const { return *pace_; }

  friend bool operator==(const KernelAbi&, const KernelAbi&) = default;

 private:
  explicit KernelAbi(Pace p) : pace_(p) {}
  std::optional<Pace> pace_;
};

/// The kernel variant a command runs; many commands share one key.
struct SpecializationKey {
  std::string operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count = 1;
  std::string role;
  std::uint32_t alignment = 0;
  KernelAbi abi{};

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

using SpecializationRef = std::shared_ptr<const SpecializationKey>;

/// A command's operand tensors. Planners give a kernel two inputs, a few give
/// three (layer norm with its scale and shift), so they stay inside the command.
using CommandInputs = SmallVector<TensorId, 3>;
/// A command's scalar arguments; the most any planner passes is five, and six
/// take no more room than five.
using CommandArguments = SmallVector<std::uint32_t, 6>;

/// One kernel launch on one tile. Shared and immutable once in a phase:
/// a stage that must change one copies it first.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output{};
  CommandInputs inputs;
  CommandArguments arguments;
  SpecializationRef specialization;
  CommandMetadata metadata;

  /// Field-by-field equality; the specialization is compared by value.
  friend bool operator==(const KernelCommand& a, const KernelCommand& b);
};

using KernelCommandRef = std::shared_ptr<const KernelCommand>;

/// True when `a` and `b` are both null or hold equal values. Shared commands
/// and specialization keys compare by value: two stages that build the same
/// command separately must compare equal, and a pointer test alone would not.
///
///   bool same = same_shared_value(phase.commands[0], other.commands[0]);
template <typename T>
[[nodiscard]] bool same_shared_value(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

/// One exchange superstep: all of its transfers happen in it.
struct ExchangePhase {
  std::vector<Transfer> transfers;
  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

/// One compute superstep: each command runs on its own tile.
struct ComputePhase {
  OpId op{};
  std::vector<KernelCommandRef> commands;
  /// Commands compare by value, not by pointer.
  friend bool operator==(const ComputePhase& a, const ComputePhase& b);
};

using Phase = std::variant<ExchangePhase, ComputePhase>;

/// A half-open range of phase numbers, `start` .. `end`.
struct PhaseRange {
  std::size_t start = 0;
  std::size_t end = 0;

  [[nodiscard]] constexpr bool empty() const noexcept { return start >= end; }
  friend constexpr bool operator==(const PhaseRange&, const PhaseRange&) = default;
};

/// The compiled program for the many-tile processor, before lowering.
///
/// Phases are numbered by position; every lifetime in `allocations` is a
/// half-open range of those numbers.
struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  AllocationStore allocations;
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  /// Proves the memory plan sound: every allocation on a tile of the schedule
  /// and inside 32 bits, every alias backed by its source, and no two live
  /// allocations of one tile sharing a byte. Defined with the schedule
  /// checks (zarn/schedule/validation.h).
  [[nodiscard]] Result<void> validate_allocations() const;

  /// Strips what only profiling needs from the compute phases of `range` and
  /// lets their commands share equal specializations (zarn/schedule/composition.h).
  [[nodiscard]] Result<void> discard_profile_metadata(PhaseRange range);

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

[[nodiscard]] inline bool is_exchange(const Phase& p) noexcept { return std::holds_alternative<ExchangePhase>(p); }
[[nodiscard]] inline bool is_compute(const Phase& p) noexcept { return std::holds_alternative<ComputePhase>(p); }

[[nodiscard]] const char* sharding_name(Sharding s) noexcept;

/// Checks one exchange phase's transfers: distinct endpoints and non-zero sizes,
/// word-aligned staging ranges that fit in 32 bits and do not overlap on a
/// tile, and at most one send of a tensor to each tile.
[[nodiscard]] Result<void> validate_transfers(const std::vector<Transfer>& transfers);

}  // namespace zarn

template <>
struct std::hash<zarn::SpecializationKey> {
  std::size_t operator()(const zarn::SpecializationKey& key) const noexcept;
};

template <>
struct fmt::formatter<zarn::PhaseRange> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::PhaseRange r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}..{}", r.start, r.end);
  }
};

template <>
struct fmt::formatter<zarn::Sharding> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::Sharding s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zarn::sharding_name(s), ctx);
  }
};
