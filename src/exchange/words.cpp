// Exchange word encoders, advance edits and cycle accounting.
#include "zarn/exchange/words.h"

#include "zarn/exchange/constants.h"
#include "zarn/support/checked.h"

namespace zarn::exchange {

Result<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3ffff) {
    return tl::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return 0x78000000U | (count_minus_one << 21) | (base_word << 3) | direction;
}

Result<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  if (advance == 0) return tl::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t n = advance - 1;
  switch (classify(word)) {
    case WordKind::Delay:
      if (n > 0x7ffff) return tl::unexpected(ExchangeError::schedule("delay advance overflow"));
      word = (word & 0xfff80000U) | n;
      return {};
    case WordKind::PicDelay:
      if (n > 0x7f) return tl::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
      word = (word & 0xfc07ffffU) | (n << 19);
      return {};
    case WordKind::XpicDelay:
      if (n > 0xfff) return tl::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
      word = (word & 0xfc003fffU) | (n << 14);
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
  if (count < 1 || count > MAX_TRANSFER_WORDS) return tl::unexpected(ExchangeError::count(count));
  return {};
}

}  // namespace zarn::exchange
