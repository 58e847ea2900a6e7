// The pelm tile numbering and the point-to-point and multicast planners.
#include "zarn/exchange/topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "tests/support/matchers.h"
#include "zarn/exchange/row_edits.h"
#include "zarn/exchange/timing.h"
#include "zarn/support/diagnostics.h"

namespace zarn::exchange {
namespace {

using zarn::testing::FailsWithError;
using zarn::testing::HasValue;
using zarn::testing::IsOk;
using zarn::testing::RowIs;
using zarn::testing::schedule_error;

using Tiles = std::vector<std::uint16_t>;

// delay_pic(a, 0, 0) pointed into the receive window, as multicast rows carry it.
std::uint32_t window_pic(std::uint32_t a) { return delay_pic(a, 0, 0) | kPicWindowBits; }

// Each test gets a fresh pelm topology. The planners take logical tile numbers, while the timing
// functions take physical ones, mapped through logical_to_physical().
class ExchangeTopology : public ::testing::Test {
 protected:
  const Topology topology_ = Topology::pelm();

  /// The logical pair of the card whose data takes longest to arrive.
  [[nodiscard]] std::pair<std::uint16_t, std::uint16_t> latest_arriving_pair() const {
    // Scans all ordered pairs of distinct logical tiles for the largest time_to_mux between their
    // physical tiles, and returns the logical pair. The comparison is strict, so the first such
    // pair in logical order wins a tie; the start pair (0, 1) is itself a valid candidate.
    const auto physical = topology_.logical_to_physical();
    std::uint16_t sender = 0;
    std::uint16_t receiver = 1;
    for (std::uint16_t s = 0; s < physical.size(); ++s) {
      for (std::uint16_t d = 0; d < physical.size(); ++d) {
        if (s != d && time_to_mux(physical[s], physical[d]) > time_to_mux(physical[sender], physical[receiver])) {
          sender = s;
          receiver = d;
        }
      }
    }
    return {sender, receiver};
  }
};

// Spot-checks the map (logical 2 is physical 64), then sorts a copy and compares it with 0..1471.
// This proves the map is a permutation: no physical tile repeats or goes missing.
TEST_F(ExchangeTopology, PelmNumbersEveryTileOncePhysically) {
  EXPECT_EQ(topology_.tile_count(), 1472U);
  const std::pair<std::uint16_t, std::uint16_t> examples[] = {{0, 0},     {1, 2},     {2, 64},   {3, 66},
                                                              {46, 1409}, {47, 1411}, {1471, 63}};
  for (const auto& [logical, physical] : examples) {
    EXPECT_THAT(topology_.physical(logical), HasValue(physical)) << "logical " << logical;
  }
  std::vector<std::uint16_t> sorted(topology_.logical_to_physical().begin(), topology_.logical_to_physical().end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint16_t> all(1472);
  std::iota(all.begin(), all.end(), std::uint16_t{0});
  EXPECT_EQ(sorted, all);

  // 1472 is the first number past the end; 65535, the largest uint16_t, is rejected the same way,
  // with its own number in the error.
  EXPECT_THAT(topology_.physical(1472), FailsWithError(ExchangeError::tile(1472)));
  EXPECT_EQ(topology_.physical(1472).error().message(), "logical tile 1472 is out of range");
  EXPECT_THAT(topology_.physical(65535), FailsWithError(ExchangeError::tile(65535)));
}

// Logical 1 is physical 2, where time_to_mux is -28. By the encoder tests, the sender is
// delay(139), advancing 140 cycles, then a 16-word send, and the receiver's first delay is the
// arrival delay_xpic(112, 0, 0). Arrival 112 minus send 140 gives -28. The receiver row starts
// with 1, not kEntryWord; the sampled test runs finalize_point_receiver on it before reading it as
// a normal row.
TEST_F(ExchangeTopology, PointToPointWorkedExample) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, topology_.point_to_point(0, 1, 16));
  EXPECT_THAT(plan.sender, RowIs(Row{kEntryWord, 0x40a0008b, 0x79e00001, kReturnWord, 0, 0, 0, 0, 0}));
  EXPECT_THAT(plan.receiver,
              RowIs(Row{1, kEntryWord, 0x641c0000, 0x6403c640, 0x61180000, 0x40a00014, kReturnWord, 0, 0}));
}

TEST_F(ExchangeTopology, PointToPointFromTheLatestArrivingPairSendsAtOnce) {
  // time_to_mux 112 equals the arrival cycle: the send issues in the first
  // cycle, with no delay word before it.
  const auto physical = topology_.logical_to_physical();
  const auto [sender, receiver] = latest_arriving_pair();
  ASSERT_EQ(time_to_mux(physical[sender], physical[receiver]), 112);
  ZARN_ASSERT_OK_AND_ASSIGN(plan, topology_.point_to_point(sender, receiver, 4));
  EXPECT_EQ(plan.sender[0], kEntryWord);
  // The send's first operand is the word count minus one: 4 words encode as 3, just as 16 encode
  // as 15 in the worked example.
  EXPECT_EQ(plan.sender[1], *encode_send(3, direction(physical[sender], physical[receiver]), 0));
}

TEST_F(ExchangeTopology, PointToPointReceiverWordsByCount) {
  // Receiver logical 2 is physical 64, one fabric row up: dcol2 = 2.
  struct Case {
    std::uint32_t count;
    Row receiver;
  };
  const std::uint32_t arrival = delay_xpic(112, 0, 0);
  // Each delay advances its field plus one, so the words after the arrival add up to count + 59
  // cycles: count 1 gives 1 + 53 + 6, and count 4148 gives 54 + 4096 + 57. Up to 51 words the pace
  // precedes a shrinking PIC delay. From 52 the PIC delay comes first and stops at field 53, and
  // the pace takes the rest.
  const Case cases[] = {
      {1, {1, kEntryWord, arrival, delay_xpic(0, 0, 1600), delay_pic(52, 0, 0), delay(5), kReturnWord, 0, 0}},
      {51, {1, kEntryWord, arrival, delay_xpic(50, 0, 1600), delay_pic(2, 0, 0), delay(55), kReturnWord, 0, 0}},
      {52, {1, kEntryWord, arrival, delay_pic(52, 0, 0), delay_xpic(0, 0, 1600), delay(56), kReturnWord, 0, 0}},
      {53, {1, kEntryWord, arrival, delay_pic(53, 0, 0), delay_xpic(0, 0, 1600), delay(56), kReturnWord, 0, 0}},
      {4148, {1, kEntryWord, arrival, delay_pic(53, 0, 0), delay_xpic(4095, 0, 1600), delay(56), kReturnWord, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count);
    ZARN_ASSERT_OK_AND_ASSIGN(plan, topology_.point_to_point(0, 2, c.count));
    EXPECT_THAT(plan.receiver, RowIs(c.receiver));
  }
}

// A send's count field tops out at 63, or 64 words, so the first 64 of the 4148 go in the send and
// the remaining 4084 in send_off(4083, ...).
TEST_F(ExchangeTopology, PointToPointOfTheLargestCountContinuesWithSendOff) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, topology_.point_to_point(0, 1, 4148));
  EXPECT_THAT(plan.sender, RowIs(Row{kEntryWord, delay(139), *encode_send(63, 1, 0), send_off(4083, 1, 0), kReturnWord,
                                     0, 0, 0, 0}));
}

// The cases fix the order of the checks. The count comes first: {5, 5, 0} reports the count, not
// the duplicate. Sender equals receiver comes next: {1472, 1472} reports the duplicate, not the
// range. Then the sender's range is checked, then the receiver's: {1500, 1472} names 1500.
TEST_F(ExchangeTopology, PointToPointChecksInOrder) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {3, 3, 8, ExchangeError::duplicate_tile()}, {0, 1, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},   {5, 5, 0, ExchangeError::count(0)},
      {1472, 0, 4, ExchangeError::tile(1472)},    {0, 1472, 4, ExchangeError::tile(1472)},
      {1500, 1472, 4, ExchangeError::tile(1500)}, {1472, 1472, 4, ExchangeError::duplicate_tile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " -> " << c.receiver << ", " << c.count << " words");
    EXPECT_THAT(topology_.point_to_point(c.sender, c.receiver, c.count), FailsWithError(c.error));
  }
}

TEST_F(ExchangeTopology, MulticastToOneNeighbour) {
  // time_to_mux(0 -> 2) is -28: the send waits 28 cycles so that the arrival
  // cycle is 0.
  const Tiles receivers = {1};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, topology_.multicast(0, receivers, 16, 0));
  // delay(27) advances 28 cycles, so the send issues at cycle 28 and the arrival at 0 is 28 cycles
  // earlier, matching -28.
  EXPECT_THAT(plan.sender, RowIs(Row{kEntryWord, delay(27), 0x79e00001, kReturnWord, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan.receivers.size(), 1U);
  // The body matches the 16-word point-to-point receiver, except that the arrival field is the
  // offset instead of 112 and the PIC delay carries the window bits.
  EXPECT_THAT(plan.receivers[0], RowIs(Row{kEntryWord, delay_xpic(0, 0, 0), delay_xpic(15, 0, 1600), window_pic(35),
                                           delay(20), kReturnWord, 0, 0, 0}));

  // A single word needs no pacing delay.
  ZARN_ASSERT_OK_AND_ASSIGN(single, topology_.multicast(0, receivers, 1, 5));
  EXPECT_THAT(single.receivers[0],
              RowIs(Row{kEntryWord, delay_xpic(5, 0, 0), window_pic(51), delay(5), kReturnWord, 0, 0, 0, 0}));
}

TEST_F(ExchangeTopology, MulticastDirections) {
  // One receiver: its own direction for the first 64 words, both ways for the rest.
  const Tiles one = {1};
  ZARN_ASSERT_OK_AND_ASSIGN(single, topology_.multicast(0, one, 100, 0));
  EXPECT_EQ(single.sender[2], *encode_send(63, direction(0, 2), 0));
  EXPECT_EQ(single.sender[3], send_off(35, 3, 0));

  const Tiles two = {1, 2};
  ZARN_ASSERT_OK_AND_ASSIGN(both, topology_.multicast(0, two, 100, 0));
  // The send sits at index 1 or 2, depending on whether a delay word precedes it; the checks
  // follow it to either place.
  const std::size_t send = both.sender[1] == *encode_send(63, 3, 0) ? 1 : 2;
  EXPECT_EQ(both.sender[send], *encode_send(63, 3, 0));
  EXPECT_EQ(both.sender[send + 1], send_off(35, 3, 0));
  EXPECT_EQ(both.receivers.size(), 2U);
}

// Each case breaks one rule, and the shared cases show which rule reports first: the count before
// the receiver set, and the sender's range before the receiver set. The 100-receiver lists test
// detection beyond short lists.
TEST_F(ExchangeTopology, MulticastChecksInOrder) {
  Tiles many(100);
  std::iota(many.begin(), many.end(), std::uint16_t{1});
  Tiles many_repeated = many;
  many_repeated.back() = 50;
  Tiles many_with_sender = many;
  many_with_sender.back() = 0;
  struct Case {
    const char* what;
    std::uint16_t sender;
    Tiles receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  // 4068 plus the 28-cycle lead to logical 1 puts the send at 4096, one past the latest start that
  // fits; 0xffffffff must fail the same way rather than wrap around.
  const Case cases[] = {
      {"no receivers", 0, {}, 4, 0, ExchangeError::receiver_set()},
      {"repeated receiver", 0, {1, 1}, 4, 0, ExchangeError::receiver_set()},
      {"sender among receivers", 0, {0, 1}, 4, 0, ExchangeError::receiver_set()},
      {"receiver out of range", 0, {1, 1472}, 4, 0, ExchangeError::receiver_set()},
      {"repeated receiver in a long list", 0, many_repeated, 4, 0, ExchangeError::receiver_set()},
      {"sender in a long list", 0, many_with_sender, 4, 0, ExchangeError::receiver_set()},
      {"count before receivers", 0, {}, 0, 0, ExchangeError::count(0)},
      {"count past the limit", 0, {1}, 4149, 0, ExchangeError::count(4149)},
      {"sender before receivers", 1472, {}, 4, 0, ExchangeError::tile(1472)},
      {"start past 4095", 0, {1}, 4, 4068, schedule_error("multicast start cycle")},
      {"start overflows", 0, {1}, 4, 0xffffffff, schedule_error("multicast start cycle")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(topology_.multicast(c.sender, c.receivers, c.count, c.offset), FailsWithError(c.error));
  }
  EXPECT_THAT(topology_.multicast(0, many, 4, 0), IsOk());
  // The latest start that fits: 28 cycles of lead plus the offset.
  const Tiles one = {1};
  EXPECT_THAT(topology_.multicast(0, one, 4, 4067), IsOk());
}

TEST_F(ExchangeTopology, MulticastRejectsArrivalsPastTheXpicField) {
  // The latest-arriving pair of the card (time_to_mux 112): its send starts at
  // the offset and the arrival lands 112 cycles after it.
  const auto physical = topology_.logical_to_physical();
  const auto [sender, receiver] = latest_arriving_pair();
  const std::int32_t t = time_to_mux(physical[sender], physical[receiver]);
  ASSERT_EQ(t, 112);
  const Tiles one = {receiver};
  // With a positive time_to_mux the send needs no lead, so offset 3983 puts the arrival at 4095,
  // the largest value the XPIC advance field holds; one more cycle of offset fails.
  EXPECT_THAT(topology_.multicast(sender, one, 4, static_cast<std::uint32_t>(4095 - t)), IsOk());
  EXPECT_THAT(topology_.multicast(sender, one, 4, static_cast<std::uint32_t>(4096 - t)),
              FailsWithError(schedule_error("multicast receive cycle")));
}

// A debug-level collecting sink is installed for this scope. The two successful plans log one
// event each, and the failing duplicate-tile call logs nothing, so exactly two events arrive, with
// receivers listed by logical number.
TEST_F(ExchangeTopology, PlannersEmitOneDebugEventOnSuccess) {
  auto sink = std::make_shared<diagnostics::CollectingSink>(diagnostics::Level::Debug);
  const diagnostics::ScopedSink scoped(sink);
  ASSERT_THAT(topology_.point_to_point(0, 1, 16), IsOk());
  const Tiles receivers = {1, 2};
  ASSERT_THAT(topology_.multicast(0, receivers, 4, 7), IsOk());
  ASSERT_THAT(topology_.point_to_point(0, 0, 16), FailsWithError(ExchangeError::duplicate_tile()));

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].to_string(),
            "zarn_exchange debug assembled point-to-point exchange sender_logical=0 receiver_logical=1 count=16");
  EXPECT_EQ(events[1].to_string(),
            "zarn_exchange debug assembled multicast exchange sender_logical=0 receiver_logical=[1, 2] count=4 "
            "schedule_offset=7");
}

// ---------------------------------------------------------------------------
// The timing convention over a seeded sample of plans.
// ---------------------------------------------------------------------------

// What a row says about its timing, read back from its words alone.
struct RowTiming {
  std::uint32_t length = 0;        // plan_event_cycles of the row
  std::int64_t send_cycle = -1;    // start cycle of the first send word
  std::uint32_t sent_words = 0;    // advances of send and send_off words
  std::int64_t arrival = -1;       // first XPIC delay: start cycle + advance field
  std::uint32_t arrival_from = 0;  // its operand: the sender's physical tile
};

// Reads the timing of a normal row, checking its shape on the way.
RowTiming read_row(const Row& row) {
  // Adds each word's advance to a running cycle up to the return, and records a send or XPIC delay
  // at the cycle where it starts. Only the first of each sets send_cycle and arrival, while
  // sent_words sums all sends. The total must match plan_event_cycles, since the entry, the return
  // and zero words add nothing.
  RowTiming timing;
  EXPECT_EQ(row[0], kEntryWord);
  const auto ret = std::find(row.begin() + 1, row.end(), kReturnWord);
  EXPECT_NE(ret, row.end());
  EXPECT_TRUE(std::all_of(ret + 1, row.end(), [](std::uint32_t w) { return w == 0; }))
      << "words after the return word must be zero";
  std::int64_t cycle = 0;
  for (auto it = row.begin(); it != ret; ++it) {
    const WordKind kind = classify(*it);
    if ((kind == WordKind::Send || kind == WordKind::SendOff)) {
      if (timing.send_cycle < 0) timing.send_cycle = cycle;
      timing.sent_words += instruction_advance(*it);
    }
    if (kind == WordKind::XpicDelay && timing.arrival < 0) {
      // The arrival is the word's start cycle plus its raw 12-bit advance field at bit 14, not the
      // field plus one it advances; the low 13 bits are the operand.
      timing.arrival = cycle + ((*it >> 14) & 0xfff);
      timing.arrival_from = *it & 0x1fff;
    }
    cycle += instruction_advance(*it);
  }
  const auto length = plan_event_cycles(row);
  EXPECT_THAT(length, IsOk());
  timing.length = length.value_or(0);
  EXPECT_EQ(static_cast<std::int64_t>(timing.length), cycle);
  return timing;
}

// Checks one sender/receiver pair of a plan against the timing convention:
// the send issues exactly time_to_mux cycles before the receiver's arrival
// cycle, and both rows last as long as their words say they must.
void expect_timed_pair(const RowTiming& sender, const RowTiming& receiver, std::uint16_t s, std::uint16_t d,
                       std::uint32_t count) {
  // Worked numbers: the point-to-point example sends 16 words from cycle 140, so its sender lasts
  // 156 cycles, and no sender lasts under 6. The receiver adds count + 58 after its arrival, plus
  // 2 for each 64 of d: d = 64, arrival 112 and count 51 give 223.
  EXPECT_EQ(sender.sent_words, count);
  EXPECT_EQ(receiver.arrival_from, s);
  EXPECT_EQ(receiver.arrival - sender.send_cycle, time_to_mux(s, d));
  EXPECT_EQ(sender.length, std::max<std::int64_t>(sender.send_cycle + count, 6));
  EXPECT_EQ(receiver.length, receiver.arrival + count + 58 + (d >> 6) * 2);
}

// The fixed seed makes the 1500 samples repeat exactly. Even samples draw 1 to 70 words, crossing
// the receive shape switch at 52 and the 64-word send limit, and odd ones range up to 4148.
// Receivers are drawn until enough distinct tiles other than the sender are found.
TEST_F(ExchangeTopology, SampledPlansFollowTheTimingConvention) {
  std::mt19937_64 rng(0x9e3779b97f4a7c15ULL);
  std::uniform_int_distribution<std::uint16_t> tile(0, 1471);
  std::uniform_int_distribution<std::uint32_t> small_count(1, 70);
  std::uniform_int_distribution<std::uint32_t> any_count(1, 4148);
  std::uniform_int_distribution<std::uint32_t> receiver_count(1, 4);
  std::uniform_int_distribution<std::uint32_t> schedule_offset(0, 3000);
  std::uniform_int_distribution<std::uint32_t> row_offset(0, 0x80000);
  const auto physical = topology_.logical_to_physical();

  for (int sample = 0; sample < 1500; ++sample) {
    const std::uint16_t sender = tile(rng);
    const std::uint32_t count = sample % 2 == 0 ? small_count(rng) : any_count(rng);
    Tiles receivers;
    const std::uint32_t wanted = receiver_count(rng);
    while (receivers.size() < wanted) {
      const std::uint16_t r = tile(rng);
      if (r != sender && std::find(receivers.begin(), receivers.end(), r) == receivers.end()) receivers.push_back(r);
    }
    const std::uint16_t s = physical[sender];
    SCOPED_TRACE(::testing::Message() << "sample " << sample << ": tile " << sender << " sends " << count << " words");

    // Point-to-point to the first receiver, finalized as lowering does.
    ZARN_ASSERT_OK_AND_ASSIGN(point, topology_.point_to_point(sender, receivers[0], count));
    ZARN_ASSERT_OK_AND_ASSIGN(point_receiver, finalize_point_receiver(point.receiver, s));
    const RowTiming point_sender = read_row(point.sender);
    const RowTiming point_arrival = read_row(point_receiver);
    // 112 is the largest time_to_mux on the card, so a fixed arrival there gives every
    // point-to-point sender a non-negative start of 112 - time_to_mux.
    EXPECT_EQ(point_arrival.arrival, 112);
    expect_timed_pair(point_sender, point_arrival, s, physical[receivers[0]], count);

    // Multicast to all receivers, delayed inside the plan and then offset as a row.
    const std::uint32_t offset = schedule_offset(rng);
    ZARN_ASSERT_OK_AND_ASSIGN(multicast, topology_.multicast(sender, receivers, count, offset));
    ASSERT_EQ(multicast.receivers.size(), receivers.size());
    const std::uint32_t shift = row_offset(rng);
    Row shifted_sender = multicast.sender;
    // offset_plan edits the row in place. The checks below require the send, every arrival and
    // every receiver length to move by exactly the shift, which can reach 0x80000 cycles.
    ASSERT_THAT(offset_plan(shifted_sender, shift), IsOk());
    const RowTiming plain_sender = read_row(multicast.sender);
    const RowTiming moved_sender = read_row(shifted_sender);
    EXPECT_EQ(moved_sender.send_cycle, plain_sender.send_cycle + shift);
    std::int64_t earliest_arrival = 4096;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t d = physical[receivers[i]];
      const RowTiming plain = read_row(multicast.receivers[i]);
      expect_timed_pair(plain_sender, plain, s, d, count);
      earliest_arrival = std::min(earliest_arrival, plain.arrival);
      Row moved = multicast.receivers[i];
      ASSERT_THAT(offset_plan(moved, shift), IsOk());
      const RowTiming moved_timing = read_row(moved);
      EXPECT_EQ(moved_timing.arrival - moved_sender.send_cycle, time_to_mux(s, d));
      EXPECT_EQ(moved_timing.length, plain.length + shift);
    }
    // Nothing happens before the offset, and the send or the earliest
    // arrival happens right at it: the plan waits no longer than it must.
    EXPECT_EQ(std::min(plain_sender.send_cycle, earliest_arrival), offset);
  }
}

}  // namespace
}  // namespace zarn::exchange
