// Text forms of exchange words, rows and programs.
#include "zarn/exchange/disassembler.h"

#include <fmt/format.h>

#include <iterator>

#include "zarn/exchange/words.h"

namespace zarn::exchange {

std::string disassemble(std::uint32_t word) {
  switch (classify(word)) {
    case WordKind::Entry:
      return "entry";
    case WordKind::Return:
      return "return";
    case WordKind::Delay:
      return fmt::format("delay {}", word & 0x7ffffU);
    case WordKind::PicDelay:
      return fmt::format("pic-delay a={} b={} c=0x{:05x}", (word >> 19) & 0x7fU, (word >> 18) & 1U, word & 0x3ffffU);
    case WordKind::XpicDelay:
      return fmt::format("xpic-delay a={} b={} c={}", (word >> 14) & 0xfffU, (word >> 13) & 1U, word & 0x1fffU);
    case WordKind::SendOff:
      return fmt::format("send-off n={} dir={} base=0x{:03x}", instruction_advance(word), word & 7U,
                         (word >> 3) & 0x7ffU);
    case WordKind::Send:
      return fmt::format("send n={} dir={} addr=0x{:05x}", instruction_advance(word), word & 7U,
                         (word >> 3) & 0x3ffffU);
    case WordKind::Other:
      break;
  }
  return fmt::format(".word 0x{:08x}", word);
}

std::string disassemble(std::span<const std::uint32_t> words) {
  std::string out;
  std::uint64_t cycle = 0;
  for (const std::uint32_t word : words) {
    fmt::format_to(std::back_inserter(out), "{:>7}  0x{:08x}  {}\n", cycle, word, disassemble(word));
    cycle += instruction_advance(word);
  }
  return out;
}

}  // namespace zarn::exchange
