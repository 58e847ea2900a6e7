// Instruction word encoders, word kinds and cycle accounting.
#include "zarn/exchange/words.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/support/matchers.h"

namespace zarn::exchange {
namespace {

using zarn::testing::FailsWithError;
using zarn::testing::HasValue;
using zarn::testing::IsOk;
using zarn::testing::schedule_error;

// Each case compares an encoder with a literal word. The masked cases show out-of-range bits are
// dropped rather than spilling into a neighbouring field: delay(0x80000 | 20) gives the same word
// as delay(20), and the XPIC advance 0x1001, flag 3 and operand 0x2005 keep only 1, 1 and 5.
TEST(ExchangeWords, EncodersPackAndMaskTheirFields) {
  struct Case {
    const char* what;
    std::uint32_t word;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"delay 139", delay(139), 0x40a0008b},
      {"delay field is 19 bits", delay(0x80000 | 20), 0x40a00014},
      {"arrival XPIC delay", delay_xpic(112, 0, 0), 0x641c0000},
      {"pacing XPIC delay", delay_xpic(15, 0, 1600), 0x6403c640},
      {"XPIC fields masked", delay_xpic(0x1000 | 1, 2 | 1, 0x2000 | 5), 0x64006005},
      {"PIC delay", delay_pic(35, 0, 0), 0x61180000},
      {"PIC fields masked", delay_pic(0x80 | 2, 2 | 1, 0x40000 | 7), 0x60140007},
      {"send_off of 4084 words", send_off(4083, 3, 0), 0x766fc003},
      {"send_off base and direction masked", send_off(0, 8 | 2, 0x800 | 1), 0x7000000a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.word, c.expected);
  }
}

// Unlike the other encoders, encode_send reports an error instead of masking. The count takes 0 to
// 63, the direction 0 to 7 and the address 0 to 0x3ffff, and all three at their maximum fill every
// bit below the top one.
TEST(ExchangeWords, EncodeSendChecksItsOperands) {
  EXPECT_THAT(encode_send(15, 1, 0), HasValue(0x79e00001U));
  EXPECT_THAT(encode_send(63, 7, 0x3ffff), HasValue(0x7fffffffU));
  EXPECT_THAT(encode_send(64, 1, 0), FailsWithError(schedule_error("send instruction operand")));
  EXPECT_THAT(encode_send(0, 8, 0), FailsWithError(schedule_error("send instruction operand")));
  EXPECT_THAT(encode_send(0, 1, 0x40000), FailsWithError(schedule_error("send instruction operand")));
}

// Each kind is probed at the lowest and highest word of its range; the words just past a range
// fall to Other, as do 0 and 0x80000000.
TEST(ExchangeWords, ClassifyFollowsTheRecognitionMasks) {
  struct Case {
    std::uint32_t word;
    WordKind kind;
  };
  const Case cases[] = {
      {kEntryWord, WordKind::Entry},    {kReturnWord, WordKind::Return},   {0x40a00000, WordKind::Delay},
      {0x40a7ffff, WordKind::Delay},    {0x40a80000, WordKind::Other},     {0x60000000, WordKind::PicDelay},
      {0x63ffffff, WordKind::PicDelay}, {0x64000000, WordKind::XpicDelay}, {0x67ffffff, WordKind::XpicDelay},
      {0x68000000, WordKind::Other},    {0x70000000, WordKind::SendOff},   {0x77ffffff, WordKind::SendOff},
      {0x78000000, WordKind::Send},     {0x7fffffff, WordKind::Send},      {0x00000000, WordKind::Other},
      {0x80000000, WordKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.word);
    EXPECT_EQ(classify(c.word), c.kind);
  }
}

// A counting word advances its field plus one: delay(0) takes 1 cycle, a send of field 63 takes
// 64, and send_off tops out at 4096. A send of field 0 takes 1 cycle whatever its address, and the
// entry, the return and the zero word advance 0.
TEST(ExchangeWords, InstructionAdvanceCountsCycles) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
  };
  const Case cases[] = {
      {delay(0), 1},
      {delay(0x7ffff), 524288},
      {kEntryWord, 0},
      {kReturnWord, 0},
      {*encode_send(63, 1, 0), 64},
      {*encode_send(0, 3, 0x3ffff), 1},
      {send_off(4083, 3, 0), 4084},
      {send_off(4095, 3, 0x7ff), 4096},
      {send_off(0, 1, 0), 1},
      {delay_pic(127, 1, 0x3ffff), 128},
      {delay_xpic(4095, 1, 0x1fff), 4096},
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.word);
    EXPECT_EQ(instruction_advance(c.word), c.advance);
  }
}

// The edit writes through the reference and returns a status, and on failure the word must come
// back unchanged. Each delay kind accepts 1 up to its field maximum plus one (524288, 128, 4096),
// keeping its flag and operand bits. Sends are refused, and zero is reported even for a send, so
// it is checked first.
TEST(ExchangeWords, SetInstructionAdvanceRewritesOnlyTheAdvance) {
  struct Case {
    const char* what;
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t expected;  // 0 when the edit must fail
    const char* error;
  };
  const std::uint32_t send = *encode_send(3, 1, 0x100);
  const Case cases[] = {
      {"delay to its largest advance", delay(5), 524288, delay(0x7ffff), nullptr},
      {"delay to one cycle", delay(5), 1, delay(0), nullptr},
      {"delay past its field", delay(5), 524289, 0, "delay advance overflow"},
      {"PIC keeps flag and address", delay_pic(3, 1, 0x3ffff), 128, delay_pic(127, 1, 0x3ffff), nullptr},
      {"PIC past its field", delay_pic(3, 1, 0x3ffff), 129, 0, "PIC delay advance overflow"},
      {"XPIC keeps flag and operand", delay_xpic(1, 1, 0x1fff), 4096, delay_xpic(4095, 1, 0x1fff), nullptr},
      {"XPIC past its field", delay_xpic(1, 1, 0x1fff), 4097, 0, "XPIC delay advance overflow"},
      {"a send is not a delay", send, 2, 0, "first scheduled event is not a delay"},
      {"a send_off is not a delay", send_off(9, 3, 0), 2, 0, "first scheduled event is not a delay"},
      {"zero advance on a delay", delay(5), 0, 0, "zero event advance"},
      {"zero advance is checked before the kind", send, 0, 0, "zero event advance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.error == nullptr) {
      EXPECT_THAT(result, IsOk());
      EXPECT_EQ(word, c.expected);
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      EXPECT_THAT(result, FailsWithError(schedule_error(c.error)));
      EXPECT_EQ(word, c.word) << "a failed edit must leave the word unchanged";
    }
  }
}

// An empty row sums to 0. The sample row is 140 cycles for delay(139) plus 16 for the send, with
// the entry, the return and the zero word adding nothing.
TEST(ExchangeWords, PlanEventCyclesSumsAdvancesAndRejectsOverflow) {
  EXPECT_THAT(plan_event_cycles(std::vector<std::uint32_t>{}), HasValue(0U));
  const std::vector<std::uint32_t> row = {kEntryWord, delay(139), *encode_send(15, 1, 0), kReturnWord, 0};
  EXPECT_THAT(plan_event_cycles(row), HasValue(156U));

  // 8191 full delays plus one of 524287 cycles end exactly at 2^32 - 1; one
  // more cycle does not fit.
  std::vector<std::uint32_t> longest(8191, delay(0x7ffff));
  longest.push_back(delay(0x7fffe));
  // 8191 × 524288 is 2^32 − 2^19, and 524287 more gives exactly 2^32 − 1.
  EXPECT_THAT(plan_event_cycles(longest), HasValue(std::numeric_limits<std::uint32_t>::max()));
  longest.back() = delay(0x7ffff);
  EXPECT_THAT(plan_event_cycles(longest), FailsWithError(schedule_error("plan event horizon overflow")));
}

// Counts from 1 to 4148 pass; a failing value, up to the uint32_t maximum, is carried into the
// error unchanged.
TEST(ExchangeWords, ValidateCountAcceptsOneToMaxTransferWords) {
  EXPECT_THAT(validate_count(1), IsOk());
  EXPECT_THAT(validate_count(4148), IsOk());
  EXPECT_THAT(validate_count(0), FailsWithError(ExchangeError::count(0)));
  EXPECT_THAT(validate_count(4149), FailsWithError(ExchangeError::count(4149)));
  EXPECT_THAT(validate_count(std::numeric_limits<std::uint32_t>::max()),
              FailsWithError(ExchangeError::count(std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace
}  // namespace zarn::exchange
