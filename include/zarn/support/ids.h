// Strong identifiers for tensors and operations: ordered, hashable, printable.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>

namespace zarn {

/// Index of a tensor. Inside a `Graph` it equals the tensor's position in the
/// tensor list; planners also number tensors that no graph holds.
struct TensorId {
  std::size_t value = 0;

  constexpr TensorId() = default;
  constexpr explicit TensorId(std::size_t v) : value(v) {}
  // NOLINTNEXTLINE(modernize-use-nullptr): the literal 0 a defaulted <=> compares against is no pointer
  friend constexpr auto operator<=>(TensorId, TensorId) = default;
};

/// Index of an operation: its position in `Graph::ops`, or a planner-assigned
/// operation number.
struct OpId {
  std::size_t value = 0;

  constexpr OpId() = default;
  constexpr explicit OpId(std::size_t v) : value(v) {}
  friend constexpr auto operator<=>(OpId, OpId) = default;
};

}  // namespace zarn

template <>
struct std::hash<zarn::TensorId> {
  std::size_t operator()(zarn::TensorId id) const noexcept { return std::hash<std::size_t>{}(id.value); }
};

template <>
struct std::hash<zarn::OpId> {
  std::size_t operator()(zarn::OpId id) const noexcept { return std::hash<std::size_t>{}(id.value); }
};

template <>
struct fmt::formatter<zarn::TensorId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::TensorId id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "TensorId({})", id.value);
  }
};

template <>
struct fmt::formatter<zarn::OpId> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::OpId id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "OpId({})", id.value);
  }
};
