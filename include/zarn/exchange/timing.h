// The fabric's timing model on physical tile numbers: route displacement, send
// direction and the time a sent word takes to reach a receiver's mux.
//
// A physical tile number encodes the tile's place on the fabric: bits 0-1 its
// position inside a column pair, bits 2-5 its column, bits 6-10 its row. All
// functions are total (every field is masked before use), allocation-free and
// constexpr, because lowering evaluates them for every receiver of every group.
#pragma once

#include <cstdint>

namespace zarn::exchange {

/// Signed displacement of the route from `source` to `destination` along the
/// fabric; its sign picks the send direction. On the 1472-tile card it ranges
/// from -47 to 47.
[[nodiscard]] constexpr std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  const auto sa = static_cast<std::int32_t>((source >> 2) & 15U);
  const auto da = static_cast<std::int32_t>((destination >> 2) & 15U);
  const std::int32_t sf = sa <= 7 ? sa : 15 - sa;
  const std::int32_t df = da <= 7 ? da : 15 - da;
  const std::int32_t sx = sf + ((sa >> 3) ^ static_cast<std::int32_t>(source & 1U));
  const std::int32_t base = (df - sx) * 6;
  const auto lane = static_cast<std::int32_t>(destination & 3U);
  if (lane <= 1) return (da >> 3) == lane ? base + 1 : base + 5;
  return (da >> 3) == (lane & 1) ? base + 2 : base + 4;
}

/// Send direction code from `source` to `destination`: 1 when the route
/// displacement is at least 1, else 2. (Code 3, both ways, is for multicast.)
[[nodiscard]] constexpr std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
  return route_displacement(source, destination) >= 1 ? 1U : 2U;
}

/// Cycles from the issue of a send on `source` to the word's arrival at the
/// mux of `destination`. Negative for most pairs: the receiver's clock is
/// ahead, so the sender issues after the arrival cycle the receiver waits for.
/// On the 1472-tile card it ranges from -78 to 112 (physical 0 to 2: -28).
[[nodiscard]] constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  const auto a = static_cast<std::int32_t>((source >> 2) & 15U);
  const auto b = static_cast<std::int32_t>((destination >> 2) & 15U);
  const auto c = static_cast<std::int32_t>((source >> 2) & 7U);
  const auto fold = [](std::int32_t x) { return x <= 7 ? 4 * x : 4 * (15 - x); };
  const auto pair = static_cast<std::int32_t>((source >> 3) & 3U);
  const std::int32_t e = static_cast<std::int32_t>((source >> 2) & 8U) | pair;
  const std::int32_t g = e - b + (pair ^ 3);
  const bool same_half = ((source >> 5) & 1U) == ((destination >> 5) & 1U);
  const std::int32_t h = same_half ? c + 1 : 16 - c;
  const std::int32_t i =
      static_cast<std::int32_t>((source >> 6) & 31U) - static_cast<std::int32_t>((destination >> 6) & 31U);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t distance = displacement < 0 ? -displacement : displacement;
  return g + fold(a) + h - fold(b) + 2 * i + distance - 34;
}

}  // namespace zarn::exchange
