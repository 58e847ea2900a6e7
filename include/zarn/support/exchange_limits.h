// The exchange count limit, kept below the exchange library.
//
// `ExchangeError` lives in the support layer (every layer's `CompileError`
// holds it) and its `Count` message names this bound, so the bound is defined
// here, once. Users include zarn/exchange/constants.h, which re-exports it
// beside the other fixed values of the exchange fabric.
#pragma once

#include <cstdint>

namespace zarn::exchange {

/// Largest number of 32-bit words one planned exchange moves (16592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

}  // namespace zarn::exchange
