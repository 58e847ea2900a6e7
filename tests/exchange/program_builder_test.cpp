// Assembling one tile's rows into a program of exact length.
#include "zarn/exchange/program_builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/support/matchers.h"
#include "zarn/exchange/row_edits.h"
#include "zarn/exchange/topology.h"

namespace zarn::exchange {
namespace {

using zarn::testing::FailsWithError;
using zarn::testing::HasValue;
using zarn::testing::IsOk;
using zarn::testing::RowIs;
using zarn::testing::schedule_error;

using Words = std::vector<std::uint32_t>;

Row row_of(std::initializer_list<std::uint32_t> body) {
  Row row{};
  row[0] = kEntryWord;
  std::size_t i = 1;
  for (const std::uint32_t word : body) row[i++] = word;
  row[i] = kReturnWord;
  return row;
}

// A builder whose rows so far end at cycle 100.
PlanProgramBuilder builder_ending_at_100() {
  PlanProgramBuilder builder;
  EXPECT_THAT(builder.append_scheduled_row(row_of({delay(49), delay(49)})), IsOk());
  EXPECT_EQ(builder.event_cycles(), 100U);
  return builder;
}

// Start cycles of the send words of `program`.
std::vector<std::uint32_t> send_cycles(const Words& program) {
  std::vector<std::uint32_t> cycles;
  std::uint32_t cycle = 0;
  for (const std::uint32_t word : program) {
    if (classify(word) == WordKind::Send) cycles.push_back(cycle);
    cycle += instruction_advance(word);
  }
  return cycles;
}

TEST(ExchangeProgramBuilder, FreshBuilderFinishesAtAnyHorizon) {
  PlanProgramBuilder fresh;
  EXPECT_EQ(fresh.event_cycles(), 0U);
  EXPECT_THAT(fresh.words(), RowIs(Words{kEntryWord}));
  EXPECT_THAT(PlanProgramBuilder().finish(0), HasValue(RowIs(Words{kEntryWord, kReturnWord})));
  EXPECT_THAT(PlanProgramBuilder().finish(10), HasValue(RowIs(Words{kEntryWord, delay(9), kReturnWord})));
}

// The first row is planned from cycle 0, so its delay(100), which spans 101 cycles, would end at
// 101; the 100 cycles already spent cut it to delay(0), one cycle, and delay(7) adds 8 more,
// giving 109. The appended row's entry and return words are not copied.
TEST(ExchangeProgramBuilder, LaterRowsAreShortenedByTheCyclesAlreadySpent) {
  PlanProgramBuilder builder = builder_ending_at_100();
  ASSERT_THAT(builder.append_scheduled_row(row_of({delay(100), delay(7)})), IsOk());
  EXPECT_THAT(builder.words(), RowIs(Words{kEntryWord, delay(49), delay(49), delay(0), delay(7)}));
  EXPECT_EQ(builder.event_cycles(), 109U);
}

TEST(ExchangeProgramBuilder, RejectedRowsLeaveTheBuilderUnchanged) {
  const Row no_entry = {kReturnWord, 0, 0, 0, 0, 0, 0, 0, 0};
  const Row no_return = {kEntryWord, delay(200), 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    Row row;
    const char* error;
  };
  // Every case starts from a builder ending at cycle 100, so the new row's first timed word must
  // end after cycle 100. delay(99) ends exactly at 100 and delay(5) ends at 6, so both count as
  // overlap.
  const Case cases[] = {
      {"first timed word ends at the program's end", row_of({delay(99), delay(7)}), "overlapping tile exchange roles"},
      {"first timed word ends earlier", row_of({delay(5)}), "overlapping tile exchange roles"},
      {"first timed word is a send", row_of({send_off(4095, 3, 0)}), "first scheduled event is not a delay"},
      {"no timed word", row_of({}), "exchange row has no timed event"},
      {"no entry word", no_entry, "exchange row entry"},
      {"no return word", no_return, "exchange row return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanProgramBuilder builder = builder_ending_at_100();
    EXPECT_THAT(builder.append_scheduled_row(c.row), FailsWithError(schedule_error(c.error)));
    // The checks run before any write, so a rejected row leaves the cycle count and the words as
    // they were.
    EXPECT_EQ(builder.event_cycles(), 100U);
    EXPECT_THAT(builder.words(), RowIs(Words{kEntryWord, delay(49), delay(49)}));
  }
}

TEST(ExchangeProgramBuilder, FinishPadsToExactlyTheHorizon) {
  // A horizon below the spent cycles fails, and a horizon equal to them adds only the return word.
  EXPECT_THAT(builder_ending_at_100().finish(99), FailsWithError(schedule_error("plan horizon precedes tile events")));
  EXPECT_THAT(builder_ending_at_100().finish(100),
              HasValue(RowIs(Words{kEntryWord, delay(49), delay(49), kReturnWord})));

  // Gaps longer than one delay word are padded with several, never truncated.
  const auto padded = builder_ending_at_100().finish(100 + 0x80000 + 5);
  ASSERT_THAT(padded, IsOk());
  // One delay(0x7ffff) covers 0x80000 cycles and delay(4) covers the remaining 5, so the total
  // lands exactly on the horizon.
  EXPECT_THAT(*padded, RowIs(Words{kEntryWord, delay(49), delay(49), delay(0x7ffff), delay(4), kReturnWord}));
  // A fresh builder finishing at the largest 32-bit horizon must still total exactly that many
  // cycles, with no wraparound in the count.
  const auto longest = PlanProgramBuilder().finish(std::numeric_limits<std::uint32_t>::max());
  ASSERT_THAT(longest, IsOk());
  EXPECT_THAT(plan_event_cycles(*longest), HasValue(std::numeric_limits<std::uint32_t>::max()));
}

TEST(ExchangeProgramBuilder, AssembledRowsKeepTheirPlannedCycles) {
  // Tile 0 sends to tile 1 point-to-point, then to tile 2 as a multicast
  // offset past the first exchange; both sends must issue at their planned
  // epoch cycles in the assembled program.
  const Topology topology = Topology::pelm();
  ZARN_ASSERT_OK_AND_ASSIGN(first, topology.point_to_point(0, 1, 16));
  const std::uint16_t second_receiver[] = {2};
  ZARN_ASSERT_OK_AND_ASSIGN(second, topology.multicast(0, second_receiver, 100, 0));
  Row second_sender = second.sender;
  // Shifting the second sender by 300 cycles places its send after the first exchange on the same
  // shared cycle scale.
  ASSERT_THAT(offset_plan(second_sender, 300), IsOk());

  const Words first_words(first.sender.begin(), first.sender.end());
  const Words second_words(second_sender.begin(), second_sender.end());
  // Each row must hold exactly one send so that the sends in the assembled program can be matched
  // to them in order.
  ASSERT_EQ(send_cycles(first_words).size(), 1U);
  ASSERT_EQ(send_cycles(second_words).size(), 1U);

  PlanProgramBuilder builder;
  ASSERT_THAT(builder.append_scheduled_row(first.sender), IsOk());
  ASSERT_THAT(builder.append_scheduled_row(second_sender), IsOk());
  // The horizon is the offset row's own end cycle. This works because appended rows keep their
  // planned cycles, and the builder only subtracts time already spent.
  const auto horizon = plan_event_cycles(second_sender);
  ASSERT_THAT(horizon, IsOk());
  ZARN_ASSERT_OK_AND_ASSIGN(program, std::move(builder).finish(*horizon + 10));

  // Each send in the assembled program must start at the cycle computed from its row alone.
  EXPECT_EQ(send_cycles(program),
            (std::vector<std::uint32_t>{send_cycles(first_words)[0], send_cycles(second_words)[0]}));
  EXPECT_THAT(plan_event_cycles(program), HasValue(*horizon + 10));
  EXPECT_EQ(program.front(), kEntryWord);
  EXPECT_EQ(program.back(), kReturnWord);
}

}  // namespace
}  // namespace zarn::exchange
