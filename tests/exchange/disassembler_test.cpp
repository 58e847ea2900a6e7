// Text forms of exchange words and rows.
#include "zarn/exchange/disassembler.h"

#include <gtest/gtest.h>

#include "zarn/exchange/words.h"

namespace zarn::exchange {
namespace {

TEST(ExchangeDisassembler, NamesEachInstructionAndItsFields) {
  struct Case {
    std::uint32_t word;
    const char* text;
  };
  const Case cases[] = {
      {kEntryWord, "entry"},
      {kReturnWord, "return"},
      {delay(139), "delay 139"},
      {*encode_send(15, 1, 0), "send n=16 dir=1 addr=0x00000"},
      {*encode_send(63, 3, 0x3ffff), "send n=64 dir=3 addr=0x3ffff"},
      {send_off(4083, 3, 0x7ff), "send-off n=4084 dir=3 base=0x7ff"},
      {delay_pic(35, 0, 0), "pic-delay a=35 b=0 c=0x00000"},
      {delay_pic(127, 1, 0x15fff), "pic-delay a=127 b=1 c=0x15fff"},
      {delay_xpic(112, 0, 1600), "xpic-delay a=112 b=0 c=1600"},
      {0, ".word 0x00000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(disassemble(c.word), c.text);
}

TEST(ExchangeDisassembler, ListsARowWithTheStartCycleOfEachWord) {
  const Row sender = {kEntryWord, 0x40a0008b, 0x79e00001, kReturnWord, 0, 0, 0, 0, 0};
  const std::string text = disassemble(sender);
  EXPECT_EQ(text.substr(0, text.find("    156  0x00000000")),
            "      0  0x41800003  entry\n"
            "      0  0x40a0008b  delay 139\n"
            "    140  0x79e00001  send n=16 dir=1 addr=0x00000\n"
            "    156  0x43a00000  return\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
}

}  // namespace
}  // namespace zarn::exchange
