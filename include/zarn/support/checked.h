// Overflow-checked arithmetic on machine words and u32 addresses.
//
// Every address, size, phase and identifier computation goes through these
// helpers; a failed check yields an empty optional and the caller reports its
// own fixed message. Nothing here wraps silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace zarn::checked {

template <typename T>
concept Unsigned = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

/// a + b, or nothing when the sum does not fit in T.
template <Unsigned T>
[[nodiscard]] constexpr std::optional<T> add(T a, T b) noexcept {
  T r{};
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a - b, or nothing when b > a.
template <Unsigned T>
[[nodiscard]] constexpr std::optional<T> sub(T a, T b) noexcept {
  T r{};
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a * b, or nothing when the product does not fit in T.
template <Unsigned T>
[[nodiscard]] constexpr std::optional<T> mul(T a, T b) noexcept {
  T r{};
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// ceil(a / b), or nothing when b is 0.
template <Unsigned T>
[[nodiscard]] constexpr std::optional<T> div_ceil(T a, T b) noexcept {
  if (b == 0) return std::nullopt;
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

/// The value converted to To, or nothing when it does not fit.
template <Unsigned To, Unsigned From>
[[nodiscard]] constexpr std::optional<To> narrow(From v) noexcept {
  if (v > static_cast<From>(std::numeric_limits<To>::max())) return std::nullopt;
  return static_cast<To>(v);
}

/// The smallest multiple of `alignment` not below `value`; nothing when the
/// alignment is 0 or the result does not fit in T.
template <Unsigned T>
[[nodiscard]] constexpr std::optional<T> align_up(T value, T alignment) noexcept {
  if (alignment == 0) return std::nullopt;
  const T rem = static_cast<T>(value % alignment);
  if (rem == 0) return value;
  return add<T>(value, static_cast<T>(alignment - rem));
}

/// a + b, clamped at the largest value of T.
template <Unsigned T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
  T r{};
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<T>::max();
  return r;
}

}  // namespace zarn::checked

namespace zarn {

/// Largest machine word: a `live_until` with this value never ends.
inline constexpr std::size_t kLiveForever = std::numeric_limits<std::size_t>::max();

/// Half-open lifetime overlap: [a_start, a_end) and [b_start, b_end) share a phase.
[[nodiscard]] constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start,
                                               std::size_t b_end) noexcept {
  return a_start < b_end && b_start < a_end;
}

/// The smallest multiple of `alignment` not below `value`, or nothing when it
/// does not fit in 32 bits (or the alignment is 0).
[[nodiscard]] constexpr std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) noexcept {
  return checked::align_up<std::uint32_t>(value, alignment);
}

}  // namespace zarn
