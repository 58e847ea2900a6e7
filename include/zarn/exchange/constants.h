// Fixed values of the exchange fabric and every tile's receive window.
#pragma once

#include <cstdint>

namespace zarn::exchange {

/// Largest number of 32-bit words one planned exchange moves (16592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;
/// First byte address of every tile's exchange receive window.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
/// Size of the receive window: receive addresses lie in 0x50000 up to 0x58000.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = 0x8000;

}  // namespace zarn::exchange

namespace zarn {
using exchange::EXCHANGE_WINDOW_BASE;
using exchange::EXCHANGE_WINDOW_BYTES;
using exchange::MAX_TRANSFER_WORDS;
}  // namespace zarn
