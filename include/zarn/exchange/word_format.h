// The exchange instruction format: the opcode test and the bit fields of every
// word kind, the receive window bits of a PIC delay, and the shapes a receive
// body takes.
//
// This is the one description of the bit layout. The encoders, the row edits,
// the disassembler and the verifier all read and write fields through it, so a
// field moves in one place or not at all. Everything here is constexpr and
// allocation-free.
//
//   const std::uint32_t n = SendFormat::kCount.get(word) + 1;
//   word = SendFormat::kAddress.set(word, byte_address / 4);
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zarn/exchange/constants.h"

namespace zarn::exchange {

/// An unsigned bit field of a 32-bit word: `width` bits from bit `shift` up.
///
/// Invariant: 0 < width < 32 and shift + width <= 32.
struct WordField {
  std::uint32_t shift;
  std::uint32_t width;

  /// Largest value the field holds.
  [[nodiscard]] constexpr std::uint32_t max() const noexcept { return (1U << width) - 1U; }
  /// The field's bits in place.
  [[nodiscard]] constexpr std::uint32_t mask() const noexcept { return max() << shift; }
  /// The field's value in `word`.
  [[nodiscard]] constexpr std::uint32_t get(std::uint32_t word) const noexcept { return (word >> shift) & max(); }
  /// `value` moved into place; bits beyond the field are dropped.
  [[nodiscard]] constexpr std::uint32_t place(std::uint32_t value) const noexcept { return (value << shift) & mask(); }
  /// `word` with the field replaced by `value` (masked), every other bit kept.
  [[nodiscard]] constexpr std::uint32_t set(std::uint32_t word, std::uint32_t value) const noexcept {
    return (word & ~mask()) | place(value);
  }
};

/// The test that recognises a word kind: word AND `mask` equals `bits`.
struct WordOpcode {
  std::uint32_t mask;
  std::uint32_t bits;

  [[nodiscard]] constexpr bool matches(std::uint32_t word) const noexcept { return (word & mask) == bits; }
};

/// First word of every row and program; takes no cycles.
inline constexpr std::uint32_t kEntryWord = 0x41800003;
/// Last instruction of every row and program; takes no cycles.
inline constexpr std::uint32_t kReturnWord = 0x43a00000;

/// A delay: n + 1 cycles.
struct DelayFormat {
  static constexpr WordOpcode kOpcode{0xfff80000U, 0x40a00000U};
  static constexpr WordField kCycles{0, 19};  ///< n
};

/// A PIC delay: a + 1 cycles, then the receive lands at word address c.
struct PicDelayFormat {
  static constexpr WordOpcode kOpcode{0xfc000000U, 0x60000000U};
  static constexpr WordField kAdvance{19, 7};  ///< a
  static constexpr WordField kFlag{18, 1};     ///< b
  static constexpr WordField kAddress{0, 18};  ///< c, a receive word address
  /// The part of c that a receive address patch writes: the word offset
  /// into the receive window.
  static constexpr WordField kWindowOffset{0, 13};
  /// Set in c to point it into the receive window: the window base 0x50000
  /// counted in words (bits 14 and 16).
  static constexpr std::uint32_t kWindowBits = EXCHANGE_WINDOW_BASE / 4;
  /// Bits a receive address patch replaces; the advance, the flag and bits
  /// 13, 15 and 17 of c are kept.
  static constexpr std::uint32_t kWindowPatchMask = kWindowOffset.mask() | kWindowBits;
};

/// An XPIC delay: a + 1 cycles; c names the sending physical tile of an
/// arrival, or `kPaceOperand` for a delay that paces a receive.
struct XpicDelayFormat {
  static constexpr WordOpcode kOpcode{0xfc000000U, 0x64000000U};
  static constexpr WordField kAdvance{14, 12};  ///< a
  static constexpr WordField kFlag{13, 1};      ///< b
  static constexpr WordField kOperand{0, 13};   ///< c
  static constexpr std::uint32_t kPaceOperand = 1600;
};

/// A send continuation of count (1 to 4096) words, going on from where the
/// preceding send stopped. count - 1 is split: its low six bits sit in
/// `kCountLow`, its high six in `kCountHigh`.
struct SendOffFormat {
  static constexpr WordOpcode kOpcode{0xf8000000U, 0x70000000U};
  static constexpr WordField kCountLow{21, 6};
  static constexpr WordField kCountHigh{14, 6};
  static constexpr WordField kBase{3, 11};  ///< base word
  static constexpr WordField kDirection{0, 3};
  /// Bits of count - 1 held by `kCountLow`.
  static constexpr std::uint32_t kLowBits = 6;
};

/// A send of count (1 to 64) words from a word address.
struct SendFormat {
  static constexpr WordOpcode kOpcode{0xf8000000U, 0x78000000U};
  static constexpr WordField kCount{21, 6};     ///< count - 1
  static constexpr WordField kAddress{3, 18};   ///< base word address
  static constexpr WordField kDirection{0, 3};  ///< 1 or 2 one way, 3 both ways
};

static_assert(PicDelayFormat::kWindowBits == 0x14000, "the receive window starts at word 0x14000");
static_assert((PicDelayFormat::kWindowBits & PicDelayFormat::kWindowOffset.mask()) == 0 &&
                  (PicDelayFormat::kWindowPatchMask & ~PicDelayFormat::kAddress.mask()) == 0,
              "the window bits and the offset share no bit and stay inside c");
static_assert(EXCHANGE_WINDOW_BYTES / 4 == PicDelayFormat::kWindowOffset.max() + 1,
              "the window offset spans exactly the receive window");

/// The receive byte address a PIC delay names: the window base plus its
/// window offset.
[[nodiscard]] constexpr std::uint32_t pic_receive_address(std::uint32_t pic_word) noexcept {
  return EXCHANGE_WINDOW_BASE + PicDelayFormat::kWindowOffset.get(pic_word) * 4;
}

/// True for the XPIC delay that paces a receive (as opposed to an arrival).
[[nodiscard]] constexpr bool is_pace_delay(std::uint32_t word) noexcept {
  return XpicDelayFormat::kOpcode.matches(word) && XpicDelayFormat::kOperand.get(word) == XpicDelayFormat::kPaceOperand;
}

// ---------------------------------------------------------------------------
// Receive shapes. After its arrival XPIC delay, a receive of count words is
// one of these bodies (then a closing delay and the return word):
//   count <= 51:  [pace XPIC a = count - 1, PIC a = 51 - count + wait]
//   count == 52:  [PIC a = wait + 50, pace XPIC a = 0]
//   count >= 53:  [PIC a = wait + 51, pace XPIC a = count - 53]
//   one word, multicast:  [PIC a = wait + 51] alone
// (51 is `kReceivePicAdvance`).
// where wait is `receive_row_wait` of the receiving tile. The PIC delay
// carries the receive address.
// ---------------------------------------------------------------------------

/// The PIC advance of a receive on fabric row 0, before the pace shares it.
inline constexpr std::uint32_t kReceivePicAdvance = 51;
/// Largest receive paced before its PIC delay.
inline constexpr std::uint32_t kPacedReceiveMaxWords = 51;
/// The receive whose PIC delay leads with advance wait + 50 and a zero pace.
inline constexpr std::uint32_t kPicLeadReceiveWords = 52;
/// Words a PIC-led receive carries beyond its pace field.
inline constexpr std::uint32_t kPicLeadReceiveBase = 53;

/// The row-dependent part of a receive's PIC advance: twice the fabric row
/// (bits 6 and up) of the receiving physical tile.
[[nodiscard]] constexpr std::uint32_t receive_row_wait(std::uint32_t receiver_physical) noexcept {
  return (receiver_physical >> 6) * 2;
}

/// A receive body read back: how many words it takes and its PIC delay word.
struct ReceiveShape {
  std::uint32_t words = 0;
  std::uint32_t pic_word = 0;
  friend bool operator==(const ReceiveShape&, const ReceiveShape&) = default;
};

/// Reads the receive body in `after`, the words that follow an arrival XPIC
/// delay on `receiver_physical`; nothing when they start with no PIC delay or
/// pace-then-PIC pair.
[[nodiscard]] constexpr std::optional<ReceiveShape> decode_receive(std::span<const std::uint32_t> after,
                                                                   std::uint32_t receiver_physical) noexcept {
  const auto is_pic = [](std::uint32_t w) { return PicDelayFormat::kOpcode.matches(w); };
  if (after.size() >= 2 && is_pace_delay(after[0]) && is_pic(after[1])) {
    return ReceiveShape{XpicDelayFormat::kAdvance.get(after[0]) + 1, after[1]};
  }
  if (after.empty() || !is_pic(after[0])) return std::nullopt;
  if (after.size() < 2 || !is_pace_delay(after[1])) return ReceiveShape{1, after[0]};
  const std::uint32_t pace = XpicDelayFormat::kAdvance.get(after[1]);
  if (pace == 0 &&
      PicDelayFormat::kAdvance.get(after[0]) == receive_row_wait(receiver_physical) + kReceivePicAdvance - 1) {
    return ReceiveShape{kPicLeadReceiveWords, after[0]};
  }
  return ReceiveShape{pace + kPicLeadReceiveBase, after[0]};
}

}  // namespace zarn::exchange
