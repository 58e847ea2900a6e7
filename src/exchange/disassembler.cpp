// Text forms of exchange words, rows and programs.
#include "zarn/exchange/disassembler.h"

#include <fmt/format.h>

#include <iterator>

#include "zarn/exchange/words.h"

namespace zarn::exchange {

// Each kind the classifier knows gets a mnemonic with its fields read through that kind's format;
// anything else leaves the switch and prints as raw hex.
std::string disassemble(std::uint32_t word) {
  switch (classify(word)) {
    case WordKind::Entry:
      return "entry";
    case WordKind::Return:
      return "return";
    case WordKind::Delay:
      return fmt::format("delay {}", DelayFormat::kCycles.get(word));
    case WordKind::PicDelay: {
      using F = PicDelayFormat;
      return fmt::format("pic-delay a={} b={} c=0x{:05x}", F::kAdvance.get(word), F::kFlag.get(word),
                         F::kAddress.get(word));
    }
    case WordKind::XpicDelay: {
      using F = XpicDelayFormat;
      return fmt::format("xpic-delay a={} b={} c={}", F::kAdvance.get(word), F::kFlag.get(word), F::kOperand.get(word));
    }
    case WordKind::SendOff:
      return fmt::format("send-off n={} dir={} base=0x{:03x}", instruction_advance(word),
                         SendOffFormat::kDirection.get(word), SendOffFormat::kBase.get(word));
    case WordKind::Send:
      return fmt::format("send n={} dir={} addr=0x{:05x}", instruction_advance(word), SendFormat::kDirection.get(word),
                         SendFormat::kAddress.get(word));
    // Other breaks instead of returning, so it shares the raw .word fallback below the switch.
    case WordKind::Other:
      break;
  }
  return fmt::format(".word 0x{:08x}", word);
}

// Builds a listing with one line per word: the start cycle right-aligned to seven places, the word
// in hex, then its text form.
std::string disassemble(std::span<const std::uint32_t> words) {
  std::string out;
  std::uint64_t cycle = 0;
  for (const std::uint32_t word : words) {
    fmt::format_to(std::back_inserter(out), "{:>7}  0x{:08x}  {}\n", cycle, word, disassemble(word));
    // The advance is added after printing, so each line shows when its own word starts: advances
    // of 3 then 5 print cycles 0, 3 and 8.
    cycle += instruction_advance(word);
  }
  return out;
}

}  // namespace zarn::exchange
