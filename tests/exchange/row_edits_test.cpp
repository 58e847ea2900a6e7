// Offsets, address patches and receiver finalization of planned rows.
#include "zarn/exchange/row_edits.h"

#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "zarn/exchange/topology.h"

namespace zarn::exchange {
namespace {

using zarn::testing::FailsWithError;
using zarn::testing::HasValue;
using zarn::testing::IsOk;
using zarn::testing::RowIs;
using zarn::testing::schedule_error;

// The rows of point_to_point(0, 1, 16) on the pelm card.
const Row kSender = {kEntryWord, 0x40a0008b, 0x79e00001, kReturnWord, 0, 0, 0, 0, 0};
const Row kUnfinalizedReceiver = {1, kEntryWord, 0x641c0000, 0x6403c640, 0x61180000, 0x40a00014, kReturnWord, 0, 0};

// A ten-cycle offset becomes delay(9) in slot 1, and every later word moves right by one slot. The
// largest single offset, 0x80000, becomes delay(0x7ffff) and pushes the row's end from cycle 156
// to 156 + 0x80000.
TEST(ExchangeRowEdits, OffsetInsertsOneDelayAfterTheEntry) {
  Row row = kSender;
  ASSERT_THAT(offset_plan(row, 10), IsOk());
  EXPECT_THAT(row, RowIs(Row{kEntryWord, delay(9), 0x40a0008b, 0x79e00001, kReturnWord, 0, 0, 0, 0}));

  row = kSender;
  ASSERT_THAT(offset_plan(row, 0x80000), IsOk());
  EXPECT_EQ(row[1], delay(0x7ffff));
  EXPECT_THAT(plan_event_cycles(row), HasValue(156U + 0x80000U));
}

// A zero offset returns before any check. Even a row whose slot 0 is an index rather than the
// entry word passes untouched.
TEST(ExchangeRowEdits, OffsetOfZeroCyclesLeavesEvenAMalformedRowAlone) {
  Row row = kUnfinalizedReceiver;
  EXPECT_THAT(offset_plan(row, 0), IsOk());
  EXPECT_EQ(row, kUnfinalizedReceiver);
}

// An offset of 0x80001 needs more than one delay word. The full row keeps its return in the last
// slot, so nothing can shift right. Both fail before any word is written.
TEST(ExchangeRowEdits, FailedOffsetsLeaveTheRowUnchanged) {
  const Row full = {kEntryWord, delay(1), delay(2), delay(3), delay(4), delay(5), delay(6), delay(7), kReturnWord};
  const Row no_return = {kEntryWord, delay(1), 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    Row row;
    std::uint32_t cycles;
    const char* error;
  };
  const Case cases[] = {
      {"too many cycles for one delay", kSender, 0x80001, "plan offset range"},
      {"return word in the last slot", full, 1, "plan offset range"},
      {"no entry word", kUnfinalizedReceiver, 1, "plan offset entry"},
      {"no return word", no_return, 1, "plan offset return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Row row = c.row;
    EXPECT_THAT(offset_plan(row, c.cycles), FailsWithError(schedule_error(c.error)));
    EXPECT_EQ(row, c.row);
  }
}

// Only the first send takes the address, while the send-off after it keeps its own fields. 0xffffc
// divided by 4 gives 0x3ffff, the largest word address that fits.
TEST(ExchangeRowEdits, SenderAddressGoesIntoTheFirstSendOnly) {
  Row row = kSender;
  ASSERT_THAT(patch_sender_address(row, 0x62000), IsOk());
  EXPECT_EQ(row[2], 0x79ec4001U);  // word address 0x18800 in bits 3-20, count and direction kept

  // A send_off continues from the send's address and is left alone.
  const Row long_send = {kEntryWord, *encode_send(63, 1, 0), send_off(35, 3, 0), kReturnWord, 0, 0, 0, 0, 0};
  row = long_send;
  ASSERT_THAT(patch_sender_address(row, 0xffffc), IsOk());
  EXPECT_EQ(row[1], *encode_send(63, 1, 0x3ffff));
  EXPECT_EQ(row[2], long_send[2]);
}

// The address must be a multiple of 4, and its word address must fit 18 bits, so 0x100000 fails
// because 0x40000 needs 19. A row without a send word gets the same address error.
TEST(ExchangeRowEdits, SenderAddressRejectsUnencodableAddresses) {
  const Row receiver = {kEntryWord, 0x641c0000, 0x6403c640, 0x61180000, 0x40a00014, kReturnWord, 0, 0, 0};
  struct Case {
    const char* what;
    Row row;
    std::uint32_t address;
  };
  const Case cases[] = {
      {"unaligned", kSender, 0x62002},
      {"word address beyond 18 bits", kSender, 0x100000},
      {"no send word", receiver, 0x62000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Row row = c.row;
    EXPECT_THAT(patch_sender_address(row, c.address), FailsWithError(ExchangeError::address(c.address)));
    EXPECT_EQ(row, c.row);
  }
}

// The offset is the address minus 0x50000, divided by 4. For example, 0x52000 gives 0x2000 / 4 =
// 0x800, and 0x57ffc gives 0x1fff.
TEST(ExchangeRowEdits, ReceiverAddressFillsTheWindowOffsetAndKeepsTheRest) {
  const Row receiver = {kEntryWord, 0x641c0000, 0x6403c640, delay_pic(35, 1, 0x3ffff), 0x40a00014, kReturnWord,
                        0,          0,          0};
  struct Case {
    std::uint32_t address;
    std::uint32_t offset;
  };
  for (const Case c : {Case{0x50000, 0}, Case{0x52000, 0x800}, Case{0x57ffc, 0x1fff}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    Row row = receiver;
    ASSERT_THAT(patch_receiver_address(row, c.address), IsOk());
    // Bits 13, 15 and 17 and the flag survive, bits 14 and 16 are set, the
    // offset fills bits 0-12.
    EXPECT_EQ(row[3], delay_pic(35, 1, 0x2a000 | 0x14000 | c.offset));
  }
}

TEST(ExchangeRowEdits, ReceiverAddressRejectsAddressesOutsideTheWindow) {
  const Row sender_only = kSender;
  const Row receiver = {kEntryWord, 0x641c0000, 0x6403c640, 0x61180000, 0x40a00014, kReturnWord, 0, 0, 0};
  struct Case {
    Row row;
    std::uint32_t address;
  };
  // 0x4fffc lies below the window, 0x50002 is unaligned, and 0x58000 is one word past its end. The
  // sender row has no word for a receiver address to go into.
  for (const Case& c :
       {Case{receiver, 0x4fffc}, Case{receiver, 0x50002}, Case{receiver, 0x58000}, Case{sender_only, 0x50000}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    Row row = c.row;
    EXPECT_THAT(patch_receiver_address(row, c.address), FailsWithError(ExchangeError::address(c.address)));
    EXPECT_EQ(row, c.row);
  }
}

// Slot 0's index is read after the row shifts left by one. Index 1 then names 0x641c0000, whose
// low 13 bits take the sender, so source 0x1fff gives 0x641c1fff. Source 0 leaves that word
// unchanged.
TEST(ExchangeRowEdits, FinalizeShiftsTheRowAndWritesTheSender) {
  EXPECT_THAT(finalize_point_receiver(kUnfinalizedReceiver, 0),
              HasValue(RowIs(Row{kEntryWord, 0x641c0000, 0x6403c640, 0x61180000, 0x40a00014, kReturnWord, 0, 0, 0})));
  EXPECT_THAT(finalize_point_receiver(kUnfinalizedReceiver, 0x1fff),
              HasValue(RowIs(Row{kEntryWord, 0x641c1fff, 0x6403c640, 0x61180000, 0x40a00014, kReturnWord, 0, 0, 0})));
}

TEST(ExchangeRowEdits, FinalizeRejectsBadIndexesAndSenders) {
  Row index_8 = kUnfinalizedReceiver;
  index_8[0] = 8;
  Row index_on_entry = kUnfinalizedReceiver;
  index_on_entry[0] = 0;
  Row index_on_pic = kUnfinalizedReceiver;
  index_on_pic[0] = 3;
  struct Case {
    const char* what;
    Row row;
    std::uint16_t source;
  };
  // Index 8 points beyond the eight shifted words, and source 0x2000 does not fit 13 bits. Index 0
  // lands on the entry word and index 3 on the PIC delay. All four cases report the same error.
  const Case cases[] = {
      {"index past the row", index_8, 0},
      {"sender beyond 13 bits", kUnfinalizedReceiver, 0x2000},
      {"index on the entry word", index_on_entry, 0},
      {"index on a PIC delay", index_on_pic, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(finalize_point_receiver(c.row, c.source), FailsWithError(schedule_error("point receiver patch index")));
  }
}

}  // namespace
}  // namespace zarn::exchange
