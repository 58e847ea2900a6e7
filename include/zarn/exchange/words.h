// Exchange instruction words: the nine-word row, the encoders, word kinds and
// the cycle accounting every timed edit relies on.
//
// The bit layouts here are the processor's exchange instruction format; a
// wrong mask produces a program that hangs the machine, so every field is
// written out once, here, and everything else goes through these helpers.
// Nothing in this header allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zarn/exchange/error.h"

namespace zarn::exchange {

/// Number of 32-bit words in every planned or lowered exchange row.
inline constexpr std::size_t kRowWords = 9;

/// A fixed nine-word exchange row.
///
/// Invariant of a normal row: word 0 is `kEntryWord`, the instruction words
/// follow, then `kReturnWord`, then zeros up to word 8. (A point-to-point
/// receiver row before `finalize_point_receiver` is the one exception; see
/// `Plan`.)
using Row = std::array<std::uint32_t, kRowWords>;

/// First word of every row and program; takes no cycles.
inline constexpr std::uint32_t kEntryWord = 0x41800003;
/// Last instruction of every row and program; takes no cycles.
inline constexpr std::uint32_t kReturnWord = 0x43a00000;

/// Added to a PIC delay's operand to point it into the receive window: the
/// window base 0x50000 counted in words (bits 14 and 16 of the operand).
inline constexpr std::uint32_t kPicWindowBits = 0x14000;
/// XPIC operand of the delays that pace a receive after its arrival word.
inline constexpr std::uint32_t kXpicPaceOperand = 1600;

/// What a 32-bit word is, by the hardware's recognition order: delay, PIC
/// delay, XPIC delay, send_off, send (the first match wins). Entry and return
/// are told apart from `Other` only for readability; like `Other`, they take
/// no cycles.
enum class WordKind { Entry, Return, Delay, PicDelay, XpicDelay, SendOff, Send, Other };

/// The kind of `word`.
[[nodiscard]] constexpr WordKind classify(std::uint32_t word) noexcept {
  if (word == kEntryWord) return WordKind::Entry;
  if (word == kReturnWord) return WordKind::Return;
  if ((word & 0xfff80000U) == 0x40a00000U) return WordKind::Delay;
  if ((word & 0xfc000000U) == 0x60000000U) return WordKind::PicDelay;
  if ((word & 0xfc000000U) == 0x64000000U) return WordKind::XpicDelay;
  if ((word & 0xf8000000U) == 0x70000000U) return WordKind::SendOff;
  if ((word & 0xf8000000U) == 0x78000000U) return WordKind::Send;
  return WordKind::Other;
}

// ---------------------------------------------------------------------------
// Encoders. Arguments are masked into their fields; only `encode_send` checks
// its operands, because the planners feed it values a caller can choose.
// ---------------------------------------------------------------------------

/// A delay of `cycles` + 1 cycles (bits 0-18 hold `cycles`).
[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) noexcept { return 0x40a00000U | (cycles & 0x7ffffU); }

/// A PIC delay: advance field `a` (7 bits, takes a + 1 cycles), flag `b`, and
/// receive word address `c` (18 bits).
[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return 0x60000000U | ((a << 19) & 0x3f80000U) | ((b << 18) & 0x40000U) | (c & 0x3ffffU);
}

/// An XPIC delay: advance field `a` (12 bits, takes a + 1 cycles), flag `b`,
/// and operand `c` (13 bits: a physical tile number or `kXpicPaceOperand`).
[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return 0x64000000U | ((a << 14) & 0x3ffc000U) | ((b << 13) & 0x2000U) | (c & 0x1fffU);
}

/// A send continuation of `count_minus_one` + 1 words (1 to 4096): it goes on
/// from where the preceding send stopped. The low six bits of the count sit in
/// bits 21-26, the high six in bits 14-19; the base word in bits 3-13.
[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                               std::uint32_t base_word) noexcept {
  return 0x70000000U | ((count_minus_one << 21) & 0x7e00000U) | (((count_minus_one >> 6) << 14) & 0xfc000U) |
         ((base_word << 3) & 0x3ff8U) | (direction & 7U);
}

/// A send of `count_minus_one` + 1 words (1 to 64) from word address
/// `base_word` in `direction` (1 or 2 one way, 3 both ways).
///
/// Fails with Schedule("send instruction operand") when `count_minus_one` >
/// 63, `direction` > 7 or `base_word` > 0x3ffff.
[[nodiscard]] Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                std::uint32_t base_word);

// ---------------------------------------------------------------------------
// Cycle accounting.
// ---------------------------------------------------------------------------

/// Cycles `word` advances its tile's exchange clock: n + 1 for a delay of n
/// (of any kind), the word count for a send or send_off, 0 for anything else.
[[nodiscard]] constexpr std::uint32_t instruction_advance(std::uint32_t word) noexcept {
  switch (classify(word)) {
    case WordKind::Delay:
      return (word & 0x7ffffU) + 1;
    case WordKind::PicDelay:
      return ((word >> 19) & 0x7fU) + 1;
    case WordKind::XpicDelay:
      return ((word >> 14) & 0xfffU) + 1;
    case WordKind::SendOff:
      return ((((word >> 14) & 0x3fU) << 6) | ((word >> 21) & 0x3fU)) + 1;
    case WordKind::Send:
      return ((word >> 21) & 0x3fU) + 1;
    case WordKind::Entry:
    case WordKind::Return:
    case WordKind::Other:
      break;
  }
  return 0;
}

/// Rewrites the advance of a delay, PIC delay or XPIC delay so that it takes
/// exactly `advance` cycles, keeping every other field.
///
/// Fails, leaving `word` unchanged, with Schedule("zero event advance") for
/// `advance` 0, with "delay advance overflow", "PIC delay advance overflow" or
/// "XPIC delay advance overflow" when `advance` - 1 does not fit the field,
/// and with "first scheduled event is not a delay" for any other word.
[[nodiscard]] Result<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance);

/// Sum of the advances of `words`: the cycle at which they end when started at
/// cycle 0. Fails with Schedule("plan event horizon overflow") past 2^32 - 1.
[[nodiscard]] Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

/// Succeeds when 1 <= `count` <= `MAX_TRANSFER_WORDS`; otherwise `Count(count)`.
[[nodiscard]] Result<void> validate_count(std::uint32_t count);

}  // namespace zarn::exchange
