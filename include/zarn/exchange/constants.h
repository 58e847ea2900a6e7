// Fixed values of the exchange fabric and every tile's receive window.
#pragma once

#include <cstdint>

#include "zarn/support/exchange_limits.h"  // IWYU pragma: export

namespace zarn::exchange {

/// Largest number of bytes one planned exchange moves: `MAX_TRANSFER_WORDS`
/// words. Larger transfers are split into pieces of this size.
inline constexpr std::uint32_t kMaxTransferBytes = MAX_TRANSFER_WORDS * 4;
/// First byte address of every tile's exchange receive window.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
/// Size of the receive window: receive addresses lie in 0x50000 up to 0x58000.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = 0x8000;
/// First byte after the receive window (0x58000).
inline constexpr std::uint32_t kExchangeWindowEnd = EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES;

/// True when the addresses [base, limit) share a byte with the receive window.
/// Planners reject such arenas: staged receives there have no allocation, so
/// nothing would stop a placed tensor from being overwritten.
[[nodiscard]] constexpr bool overlaps_exchange_window(std::uint32_t base, std::uint32_t limit) {
  return base < kExchangeWindowEnd && EXCHANGE_WINDOW_BASE < limit;
}

}  // namespace zarn::exchange

namespace zarn {
using exchange::EXCHANGE_WINDOW_BASE;
using exchange::EXCHANGE_WINDOW_BYTES;
using exchange::kExchangeWindowEnd;
using exchange::kMaxTransferBytes;
using exchange::MAX_TRANSFER_WORDS;
using exchange::overlaps_exchange_window;
}  // namespace zarn
