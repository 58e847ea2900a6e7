// Human-readable exchange words: for people reading programs and for test
// failure messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zarn::exchange {

/// One word as text: `entry`, `return`, `delay 139`,
/// `pic-delay a=35 b=0 c=0x00000`, `xpic-delay a=112 b=0 c=1600`,
/// `send-off n=4084 dir=3 base=0x000`, `send n=16 dir=1 addr=0x00000`
/// (n is the word count, not the field), or `.word 0x12345678` for anything
/// else. Delay fields are the raw fields; the word takes a + 1 cycles.
[[nodiscard]] std::string disassemble(std::uint32_t word);

/// A row or a whole program, one line per word: the cycle at which the word
/// starts, the word in hexadecimal and its text, for example
/// `    140  0x79e00001  send n=16 dir=1 addr=0x00000`. Each line ends with a
/// newline. Cycles are counted in 64 bits, so any list prints exactly.
[[nodiscard]] std::string disassemble(std::span<const std::uint32_t> words);

}  // namespace zarn::exchange
