// The exchange verifier's report on tampered programs: every mismatch, its
// exact text and its place in the report.
#include "zarn/lowering/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/exchange_schedule.h"
#include "tests/support/matchers.h"
#include "zarn/exchange/words.h"
#include "zarn/lowering/exchange_lowering.h"

namespace zarn {
namespace {

using exchange::WordKind;
using testing::exchange_schedule;
using testing::pelm;
using testing::transfer;

using Edit = std::function<void(std::vector<std::uint32_t>&)>;

// Returns a reference to the first word that classify puts in the given kind, so an edit can
// change it in place; the program must contain such a word.
std::uint32_t& first_word(std::vector<std::uint32_t>& program, WordKind kind) {
  return *std::find_if(program.begin(), program.end(), [&](std::uint32_t w) { return exchange::classify(w) == kind; });
}

// Rows are shared pointers to const words, so the edit copies the tile's row, changes the copy and
// installs a new pointer, leaving every other holder of the old row untouched.
void edit(LoweredExchangeEpoch& epoch, std::uint16_t tile, const Edit& change) {
  auto program = *epoch.tile_rows.at(tile);
  change(program);
  epoch.tile_rows[tile] = std::make_shared<const std::vector<std::uint32_t>>(program);
}

// One epoch with a fault of each kind on its own pair of tiles. The report
// lists what the walk finds in tile order, then each receive against the
// sends, then each receive against the transfer pieces, then the pieces never
// received.
TEST(Verifier, ReportsEveryMismatchInPlaceWithItsText) {
  // Six transfers, each on its own pair of tiles from 0→1 up to 10→11, with sizes 64, 256, 20000,
  // 8, 64 and 64; the untouched lowering verifies with seven sends and receives for six transfers.
  const Schedule schedule = exchange_schedule({transfer(0, 1, 0, 64), transfer(2, 3, 1, 256), transfer(4, 5, 2, 20000),
                                               transfer(6, 7, 3, 8), transfer(8, 9, 4, 64), transfer(10, 11, 5, 64)});
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, lower_exchanges(schedule, pelm()));
  ZARN_ASSERT_OK_AND_ASSIGN(clean, verify_exchange_programs(schedule, pelm(), lowered));
  EXPECT_EQ(clean.summary(), "verified 1 epochs, 12 programs, 7 sends, 7 receives: timing, sizes and addresses match");

  // The copy shares its rows with lowered until edit replaces them, so lowered keeps its clean
  // programs.
  auto tampered = lowered;
  LoweredExchangeEpoch& epoch = tampered.at(0).epochs.at(0);
  // Finds the first XpicDelay word that is not a pace delay, which the edits treat as a receive's
  // arrival word.
  const auto arrival = [](std::vector<std::uint32_t>& p) {
    return std::find_if(p.begin(), p.end(), [](std::uint32_t w) {
      return exchange::classify(w) == WordKind::XpicDelay && !exchange::is_pace_delay(w);
    });
  };
  edit(epoch, 1, [](auto& p) { first_word(p, WordKind::PicDelay) += 1; });     // lands elsewhere
  edit(epoch, 2, [](auto& p) { first_word(p, WordKind::Send) -= 1U << 21; });  // one word short
  edit(epoch, 5, [&](auto& p) { *arrival(p) |= 0x1fffU; });                    // from no tile
  edit(epoch, 7, [&](auto& p) { p.erase(arrival(p) + 1, p.end() - 1); });      // no receive body
  edit(epoch, 9, [&](auto& p) { *arrival(p) += 1U << 14; });                   // one cycle late
  // A second return word before the last one breaks the rule that a program runs from one entry
  // word to one return word.
  edit(epoch, 10, [](auto& p) { p.insert(p.end() - 1, exchange::kReturnWord); });
  ZARN_ASSERT_OK_AND_ASSIGN(report, verify_exchange_programs(schedule, pelm(), tampered));
  // Thirteen messages: the walk of tiles 2, 7 (twice), 9 and 10, then the receives of tiles 3, 5,
  // 9 and 11 against the sends, then tile 1's receive against the pieces, then three pieces never
  // received.
  EXPECT_THAT(
      report.mismatches,
      ::testing::ElementsAre(
          "phase 0: tile 2 program takes 5236 cycles, the epoch 5237:       0  0x41800003  entry\n      0  0x40a0008b  "
          "delay 139\n    140  0x7fcc4001  send n=63 dir=1 addr=0x18800\n    203  0x40a013a8  delay 5032\n   5236  "
          "0x43a00000  return\n",
          "phase 0: tile 7 receive at cycle 0 has no PIC word: [entry; > xpic-delay a=112 b=0 c=192; return]",
          "phase 0: tile 7 program takes 113 cycles, the epoch 5237:       0  0x41800003  entry\n      0  0x641c00c0  "
          "xpic-delay a=112 b=0 c=192\n    113  0x43a00000  return\n",
          "phase 0: tile 9 program takes 5238 cycles, the epoch 5237:       0  0x41800003  entry\n      0  0x641c4100  "
          "xpic-delay a=113 b=0 c=256\n    114  0x6403c640  xpic-delay a=15 b=0 c=1600\n    130  0x61594800  pic-delay "
          "a=43 b=0 c=0x14800\n    174  0x40a00014  delay 20\n    195  0x40a013b2  delay 5042\n   5238  0x43a00000  "
          "return\n",
          "phase 0: tile 10 program does not run from one entry word to one return word:       0  0x41800003  entry\n  "
          "    0  0x40a0008b  delay 139\n    140  0x79ec4001  send n=16 dir=1 addr=0x18800\n    156  0x40a013d8  delay "
          "5080\n   5237  0x43a00000  return\n   5237  0x43a00000  return\n",
          "phase 0: tile 3 expects 64 words from tile 2 at cycle 112, the send issued at cycle 140 carries 63: [entry; "
          "> xpic-delay a=112 b=0 c=64; pic-delay a=53 b=0 c=0x14800; xpic-delay a=11 b=0 c=1600; delay 56]",
          "phase 0: tile 5 receives from physical tile 8191, which is no tile: [entry; > xpic-delay a=112 b=0 c=8191; "
          "pic-delay a=55 b=0 c=0x15834; xpic-delay a=799 b=0 c=1600; delay 56]",
          "phase 0: tile 9 expects data from tile 8 arriving at cycle 113, but tile 8 issues no send at cycle 141 "
          "(time_to_mux -28): [entry; > xpic-delay a=113 b=0 c=256; xpic-delay a=15 b=0 c=1600; pic-delay a=43 b=0 "
          "c=0x14800; delay 20]",
          "phase 0: tile 11 expects data from tile 10 arriving at cycle 112, but tile 10 issues no send at cycle 140 "
          "(time_to_mux -28): [entry; > xpic-delay a=112 b=0 c=320; xpic-delay a=15 b=0 c=1600; pic-delay a=45 b=0 "
          "c=0x14800; delay 20]",
          "phase 0: tile 1 receives 16 words from tile 0 at 0x52004, which no transfer piece sends there: [entry; > "
          "xpic-delay a=112 b=0 c=0; xpic-delay a=15 b=0 c=1600; pic-delay a=35 b=0 c=0x14801; delay 20]",
          "phase 0: 16 words from tile 0 to tile 1 at 0x52000 are never received",
          "phase 0: 852 words from tile 4 to tile 5 at 0x560d0 are never received",
          "phase 0: 2 words from tile 6 to tile 7 at 0x52000 are never received"));
  // The summary counts the mismatches and repeats the first one in full.
  EXPECT_EQ(report.summary(),
            "13 mismatches; first: phase 0: tile 2 program takes 5236 cycles, the epoch 5237:       0  0x41800003  "
            "entry\n      0  0x40a0008b  delay 139\n    140  0x7fcc4001  send n=63 dir=1 addr=0x18800\n    203  "
            "0x40a013a8  delay 5032\n   5236  0x43a00000  return\n");
}

// What has no counterpart: a transfer without a staging buffer (and so the
// receive of it), a phase without its lowering, a phase with transfers but no
// epoch, a lowering for no phase.
TEST(Verifier, ReportsTransfersAndPhasesWithoutCounterpart) {
  const Schedule schedule = exchange_schedule({transfer(0, 1, 0, 64), transfer(2, 3, 1, 256)});
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, lower_exchanges(schedule, pelm()));
  // Retargeting transfer 1 to tensor 9, which has no staging buffer, leaves it without a
  // destination, and tile 3's receive then matches no piece.
  Schedule unstaged = schedule;
  std::get<ExchangePhase>(unstaged.phases.at(0)).transfers.at(1).tensor = TensorId(9);
  // Keeps phase 0's lowered result but drops its epochs.
  auto epochless = lowered;
  epochless.at(0).epochs.clear();
  // Appends a copy of phase 0 renumbered as phase 7, a phase the schedule lacks.
  auto extra = lowered;
  extra.push_back(lowered.at(0));
  extra.back().phase = 7;
  struct Case {
    const char* name;
    // Held by reference, which holds up because both schedules outlive the cases array.
    const Schedule& schedule;
    std::vector<LoweredExchangePhase> lowered;
    std::vector<std::string> mismatches;
  };
  const Case cases[] = {
      {"transfer without staging",
       unstaged,
       lowered,
       {"phase 0: tensor 9 to tile 3 has no destination",
        "phase 0: tile 3 receives 64 words from tile 2 at 0x52000, which no transfer piece sends there: [entry; > "
        "xpic-delay a=112 b=0 c=64; pic-delay a=53 b=0 c=0x14800; xpic-delay a=11 b=0 c=1600; delay 56]"}},
      {"phase without lowering", schedule, {}, {"phase 0: exchange phase has no lowered result"}},
      {"phase without epoch", schedule, epochless, {"phase 0: 2 transfers but no epoch"}},
      {"lowering without phase", schedule, extra, {"1 lowered phases match no exchange phase"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZARN_ASSERT_OK_AND_ASSIGN(report, verify_exchange_programs(c.schedule, pelm(), c.lowered));
    EXPECT_EQ(report.mismatches, c.mismatches);
  }
}

}  // namespace
}  // namespace zarn
