// Exchange instruction words: the nine-word row, the encoders, word kinds and
// the cycle accounting every timed edit relies on.
//
// The bit layouts are the processor's exchange instruction format, described
// once in word_format.h; a wrong mask produces a program that hangs the
// machine, so everything here goes through those fields. Nothing in this
// header allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zarn/exchange/error.h"
#include "zarn/exchange/word_format.h"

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

/// Added to a PIC delay's operand to point it into the receive window.
inline constexpr std::uint32_t kPicWindowBits = PicDelayFormat::kWindowBits;
/// XPIC operand of the delays that pace a receive after its arrival word.
inline constexpr std::uint32_t kXpicPaceOperand = XpicDelayFormat::kPaceOperand;

/// What a 32-bit word is, by the hardware's recognition order: delay, PIC
/// delay, XPIC delay, send_off, send (the first match wins). Entry and return
/// are told apart from `Other` only for readability; like `Other`, they take
/// no cycles.
enum class WordKind { Entry, Return, Delay, PicDelay, XpicDelay, SendOff, Send, Other };

/// The kind of `word`.
[[nodiscard]] constexpr WordKind classify(std::uint32_t word) noexcept {
  if (word == kEntryWord) return WordKind::Entry;
  if (word == kReturnWord) return WordKind::Return;
  if (DelayFormat::kOpcode.matches(word)) return WordKind::Delay;
  if (PicDelayFormat::kOpcode.matches(word)) return WordKind::PicDelay;
  if (XpicDelayFormat::kOpcode.matches(word)) return WordKind::XpicDelay;
  if (SendOffFormat::kOpcode.matches(word)) return WordKind::SendOff;
  if (SendFormat::kOpcode.matches(word)) return WordKind::Send;
  return WordKind::Other;
}

// ---------------------------------------------------------------------------
// Encoders. Arguments are masked into their fields; only `encode_send` checks
// its operands, because the planners feed it values a caller can choose.
// ---------------------------------------------------------------------------

/// A delay of `cycles` + 1 cycles (bits 0-18 hold `cycles`).
[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) noexcept {
  return DelayFormat::kOpcode.bits | DelayFormat::kCycles.place(cycles);
}

/// A PIC delay: advance field `a` (7 bits, takes a + 1 cycles), flag `b`, and
/// receive word address `c` (18 bits).
[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  using F = PicDelayFormat;
  return F::kOpcode.bits | F::kAdvance.place(a) | F::kFlag.place(b) | F::kAddress.place(c);
}

/// An XPIC delay: advance field `a` (12 bits, takes a + 1 cycles), flag `b`,
/// and operand `c` (13 bits: a physical tile number or `kXpicPaceOperand`).
[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  using F = XpicDelayFormat;
  return F::kOpcode.bits | F::kAdvance.place(a) | F::kFlag.place(b) | F::kOperand.place(c);
}

/// A send continuation of `count_minus_one` + 1 words (1 to 4096): it goes on
/// from where the preceding send stopped. The low six bits of the count sit in
/// bits 21-26, the high six in bits 14-19; the base word in bits 3-13.
[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                               std::uint32_t base_word) noexcept {
  using F = SendOffFormat;
  return F::kOpcode.bits | F::kCountLow.place(count_minus_one) | F::kCountHigh.place(count_minus_one >> F::kLowBits) |
         F::kBase.place(base_word) | F::kDirection.place(direction);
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
      return DelayFormat::kCycles.get(word) + 1;
    case WordKind::PicDelay:
      return PicDelayFormat::kAdvance.get(word) + 1;
    case WordKind::XpicDelay:
      return XpicDelayFormat::kAdvance.get(word) + 1;
    case WordKind::SendOff:
      return ((SendOffFormat::kCountHigh.get(word) << SendOffFormat::kLowBits) | SendOffFormat::kCountLow.get(word)) +
             1;
    case WordKind::Send:
      return SendFormat::kCount.get(word) + 1;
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
