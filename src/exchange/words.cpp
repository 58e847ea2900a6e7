// Exchange word encoders, advance edits and cycle accounting.
#include "zarn/exchange/words.h"

#include "zarn/exchange/constants.h"
#include "zarn/support/checked.h"

namespace zarn::exchange {

// Each operand is range-checked against its field's maximum before packing, so an oversized value
// is refused rather than spilling into a neighbouring field. The count is stored minus one, so a
// one-word send passes 0. The opcode bits are fixed by SendFormat.
Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  using F = SendFormat;
  if (count_minus_one > F::kCount.max() || direction > F::kDirection.max() || base_word > F::kAddress.max()) {
    return tl::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return F::kOpcode.bits | F::kCount.place(count_minus_one) | F::kAddress.place(base_word) |
         F::kDirection.place(direction);
}

Result<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  // The field holds the advance minus one, so an advance of 0 has no encoding and is refused. An
  // advance of 1 writes 0 into the field.
  if (advance == 0) return tl::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t n = advance - 1;
  // Only the three delay kinds carry an advance field, and each has its own width. Every other
  // kind falls through to the error below.
  switch (classify(word)) {
    case WordKind::Delay:
      if (n > DelayFormat::kCycles.max()) return tl::unexpected(ExchangeError::schedule("delay advance overflow"));
      word = DelayFormat::kCycles.set(word, n);
      return {};
    case WordKind::PicDelay:
      if (n > PicDelayFormat::kAdvance.max()) {
        return tl::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
      }
      word = PicDelayFormat::kAdvance.set(word, n);
      return {};
    case WordKind::XpicDelay:
      if (n > XpicDelayFormat::kAdvance.max()) {
        return tl::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
      }
      word = XpicDelayFormat::kAdvance.set(word, n);
      return {};
    case WordKind::Entry:
    case WordKind::Return:
    case WordKind::SendOff:
    case WordKind::Send:
    case WordKind::Other:
      break;
  }
  return tl::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

// Adds up the advance of every word, with each addition overflow-checked. An empty span yields 0,
// and words of [advance 3, advance 2] yield 5.
Result<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : words) {
    const auto sum = checked::add<std::uint32_t>(total, instruction_advance(word));
    if (!sum) return tl::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    total = *sum;
  }
  return total;
}

Result<void> validate_count(std::uint32_t count) {
  // Valid counts run from 1 to MAX_TRANSFER_WORDS inclusive, and 0 is refused.
  if (count < 1 || count > MAX_TRANSFER_WORDS) return tl::unexpected(ExchangeError::count(count));
  return {};
}

}  // namespace zarn::exchange
