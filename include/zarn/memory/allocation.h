// SRAM allocations with phase lifetimes, memory arenas and the target's SRAM constants.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "zarn/support/checked.h"
#include "zarn/support/ids.h"

namespace zarn {

/// First byte of the interleaved SRAM region.
inline constexpr std::uint32_t TOVEK_INTERLEAVED_MEMORY_BASE = 0x80000;
/// First byte after the interleaved SRAM region (the region is 0x8000 bytes).
inline constexpr std::uint32_t TOVEK_INTERLEAVED_MEMORY_LIMIT = 0x88000;

/// Why an SRAM region exists.
///
///   AllocationKind::home();                     // the tensor's own storage
///   AllocationKind::home_alias(TensorId(3));    // in-place reuse of tensor 3's storage
///   AllocationKind::exchange_staging(5);        // landing buffer of exchange phase 5
struct AllocationKind {
  enum class Tag { Home, HomeAlias, ExchangeStaging };

  Tag tag = Tag::Home;
  TensorId source{};      ///< `HomeAlias` only: the tensor whose storage is reused
  std::size_t phase = 0;  ///< `ExchangeStaging` only: the exchange phase it receives in

  [[nodiscard]] static constexpr AllocationKind home() noexcept { return {}; }
  [[nodiscard]] static constexpr AllocationKind home_alias(TensorId src) noexcept { return {Tag::HomeAlias, src, 0}; }
  [[nodiscard]] static constexpr AllocationKind exchange_staging(std::size_t p) noexcept {
    return {Tag::ExchangeStaging, TensorId{}, p};
  }

  [[nodiscard]] constexpr bool is_home() const noexcept { return tag == Tag::Home; }
  [[nodiscard]] constexpr bool is_home_alias() const noexcept { return tag == Tag::HomeAlias; }
  [[nodiscard]] constexpr bool is_exchange_staging() const noexcept { return tag == Tag::ExchangeStaging; }
  /// True for `Home` and `HomeAlias`: the region is a tensor's addressable storage.
  [[nodiscard]] constexpr bool has_home_address() const noexcept { return tag != Tag::ExchangeStaging; }

  friend constexpr bool operator==(const AllocationKind& a, const AllocationKind& b) noexcept {
    if (a.tag != b.tag) return false;
    if (a.tag == Tag::HomeAlias) return a.source == b.source;
    if (a.tag == Tag::ExchangeStaging) return a.phase == b.phase;
    return true;
  }
};

/// One SRAM region: `address` .. `address` + `size` on `tile`, live in phases
/// `live_from` .. `live_until` (half open; `kLiveForever` never ends).
struct Allocation {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  AllocationKind kind{};

  /// End of the address range, saturating at the largest u32.
  [[nodiscard]] constexpr std::uint32_t end() const noexcept { return checked::saturating_add(address, size); }
  [[nodiscard]] constexpr bool is_resident() const noexcept { return live_until == kLiveForever; }

  friend constexpr bool operator==(const Allocation&, const Allocation&) = default;
};

/// Which end of an arena an allocator fills first.
enum class MemoryPlacement { Low, High };

/// An SRAM range `base` .. `limit` with its fill direction.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  MemoryPlacement placement = MemoryPlacement::Low;

  [[nodiscard]] static constexpr MemoryArena low(std::uint32_t b, std::uint32_t l) noexcept {
    return {b, l, MemoryPlacement::Low};
  }
  [[nodiscard]] static constexpr MemoryArena high(std::uint32_t b, std::uint32_t l) noexcept {
    return {b, l, MemoryPlacement::High};
  }
  [[nodiscard]] static constexpr MemoryArena with_placement(MemoryArena arena, MemoryPlacement p) noexcept {
    arena.placement = p;
    return arena;
  }

  friend constexpr bool operator==(const MemoryArena&, const MemoryArena&) = default;
};

}  // namespace zarn

template <>
struct fmt::formatter<zarn::AllocationKind> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zarn::AllocationKind& k, Ctx& ctx) const {
    switch (k.tag) {
      case zarn::AllocationKind::Tag::HomeAlias:
        return fmt::format_to(ctx.out(), "HomeAlias {{ source: {} }}", k.source);
      case zarn::AllocationKind::Tag::ExchangeStaging:
        return fmt::format_to(ctx.out(), "ExchangeStaging {{ phase: {} }}", k.phase);
      case zarn::AllocationKind::Tag::Home:
        break;
    }
    return fmt::format_to(ctx.out(), "Home");
  }
};

template <>
struct fmt::formatter<zarn::MemoryPlacement> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zarn::MemoryPlacement p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p == zarn::MemoryPlacement::Low ? "Low" : "High", ctx);
  }
};
