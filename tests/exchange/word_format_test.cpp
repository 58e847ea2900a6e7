// The exchange word format: field layout, and receive bodies read back from
// the rows the planners write.
#include "zarn/exchange/word_format.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "tests/support/matchers.h"
#include "zarn/exchange/row_edits.h"
#include "zarn/exchange/topology.h"
#include "zarn/exchange/words.h"

namespace zarn::exchange {
namespace {

using zarn::testing::IsOk;

// A field that overlaps another, or the opcode bits, would make one edit
// corrupt another field or turn the word into another instruction.
TEST(ExchangeWordFormat, FieldsOfAWordKindAreDisjointAndClearOfItsOpcode) {
  struct Case {
    const char* kind;
    WordOpcode opcode;
    std::vector<WordField> fields;
    std::uint32_t unused;  // bits no field and no opcode covers
  };
  const Case cases[] = {
      {"delay", DelayFormat::kOpcode, {DelayFormat::kCycles}, 0},
      {"pic", PicDelayFormat::kOpcode, {PicDelayFormat::kAdvance, PicDelayFormat::kFlag, PicDelayFormat::kAddress}, 0},
      {"xpic",
       XpicDelayFormat::kOpcode,
       {XpicDelayFormat::kAdvance, XpicDelayFormat::kFlag, XpicDelayFormat::kOperand},
       0},
      {"send_off",
       SendOffFormat::kOpcode,
       {SendOffFormat::kCountLow, SendOffFormat::kCountHigh, SendOffFormat::kBase, SendOffFormat::kDirection},
       0x100000},
      {"send", SendFormat::kOpcode, {SendFormat::kCount, SendFormat::kAddress, SendFormat::kDirection}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::uint32_t covered = c.opcode.mask;
    for (const WordField& f : c.fields) {
      EXPECT_EQ(covered & f.mask(), 0U) << "field at bit " << f.shift;
      covered |= f.mask();
    }
    EXPECT_EQ(covered, ~c.unused);
    EXPECT_EQ(c.opcode.bits & ~c.opcode.mask, 0U);
  }
}

TEST(ExchangeWordFormat, SetReplacesOneFieldAndKeepsEveryOtherBit) {
  const std::uint32_t word = delay_xpic(0xfff, 1, 0x1fff);
  EXPECT_EQ(XpicDelayFormat::kOperand.set(word, 5), delay_xpic(0xfff, 1, 5));
  EXPECT_EQ(XpicDelayFormat::kOperand.set(word, 0x2005), delay_xpic(0xfff, 1, 5)) << "value masked to the field";
  EXPECT_EQ(XpicDelayFormat::kAdvance.get(word), 0xfffU);
  EXPECT_EQ(SendOffFormat::kCountHigh.get(send_off(4095, 3, 0)), 63U);
}

// Every receive body a planner writes must read back as the count it was
// planned for, landing at the address the receiver patch wrote. Counts cover
// each shape and its edges; the receiver sits on a fabric row above 0, so a
// decoder that ignores the row-dependent wait misreads the 52-word shape.
TEST(ExchangeWordFormat, PlannedReceiveBodiesDecodeToTheirCountAndAddress) {
  const Topology topology = Topology::pelm();
  const std::uint16_t sender = 0;
  const std::uint16_t receiver = 2;  // physical 64: fabric row 1
  const std::uint16_t receiver_physical = *topology.physical(receiver);
  ASSERT_EQ(receive_row_wait(receiver_physical), 2U);
  const std::uint32_t address = 0x52340;

  const auto check = [&](Row row, std::uint32_t count) {
    ASSERT_THAT(patch_receiver_address(row, address), IsOk());
    ASSERT_EQ(classify(row[1]), WordKind::XpicDelay) << "word 1 is the arrival";
    ASSERT_FALSE(is_pace_delay(row[1]));
    const auto shape = decode_receive(std::span<const std::uint32_t>(row).subspan(2), receiver_physical);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->words, count);
    EXPECT_EQ(pic_receive_address(shape->pic_word), address);
  };
  for (const std::uint32_t count : {1U, 2U, 50U, 51U, 52U, 53U, 54U, 4148U}) {
    SCOPED_TRACE(count);
    ZARN_ASSERT_OK_AND_ASSIGN(plan, topology.point_to_point(sender, receiver, count));
    ZARN_ASSERT_OK_AND_ASSIGN(row, finalize_point_receiver(plan.receiver, *topology.physical(sender)));
    check(row, count);
    const std::uint16_t receivers[] = {receiver};
    ZARN_ASSERT_OK_AND_ASSIGN(multicast, topology.multicast(sender, receivers, count, 0));
    check(multicast.receivers[0], count);
  }
}

TEST(ExchangeWordFormat, DecodeRejectsABodyWithoutAPicDelay) {
  const std::uint32_t pace = delay_xpic(3, 0, XpicDelayFormat::kPaceOperand);
  const std::uint32_t no_pic[] = {pace, delay(4), kReturnWord};
  EXPECT_FALSE(decode_receive(no_pic, 0).has_value());
  EXPECT_FALSE(decode_receive(std::span<const std::uint32_t>(), 0).has_value());
  const std::uint32_t pic_last[] = {delay_pic(7, 0, 0)};
  EXPECT_EQ(decode_receive(pic_last, 0), (ReceiveShape{1, delay_pic(7, 0, 0)}));
}

}  // namespace
}  // namespace zarn::exchange
