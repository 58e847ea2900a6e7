// Exchange lowering: resolved addresses, coalescing, colouring, the timeline,
// splitting, relays, and the verifier's view of every result.
#include "zarn/lowering/exchange_lowering.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "src/lowering/verifier_internal.h"
#include "tests/support/exchange_schedule.h"
#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "zarn/exchange/row_edits.h"
#include "zarn/exchange/words.h"
#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"
#include "zarn/lowering/tile_program.h"
#include "zarn/lowering/verifier.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

using testing::exchange_schedule;
using testing::FailsWith;
using testing::RowIs;
using testing::transfer;

using testing::pelm;

// The exchanges of `schedule` (groups retained) after the whole pipeline,
// verifier included, accepted it.
Result<std::vector<LoweredExchangePhase>> verified_exchanges(const Schedule& schedule) {
  // Runs the full pipeline, verifier included, and hands back only its exchanges; any failing
  // stage's error is returned unchanged, so callers that assert OK fail on the first stage that
  // rejects the schedule.
  ZARN_ASSIGN_OR_RETURN(testing::PipelineRun run, testing::run_pipeline(schedule, pelm()));
  return std::move(run.exchanges);
}

// Counts exact matches of one word in a tile program; tests use it to check that a row has exactly
// one entry word and one return word, even on tiles that both receive and send.
std::size_t count_word(const std::vector<std::uint32_t>& program, std::uint32_t word) {
  return static_cast<std::size_t>(std::count(program.begin(), program.end(), word));
}

// Asks the exchange planner how many cycles a row's events take. A row it cannot plan is recorded
// as a test failure but yields 0, so the calling test goes on and reports its other checks too.
std::uint32_t cycles_of(std::span<const std::uint32_t> program) {
  auto cycles = exchange::plan_event_cycles(program);
  EXPECT_TRUE(cycles.has_value());
  return cycles.value_or(0);
}

// The byte address a row's send word reads from.
std::uint32_t send_address(const exchange::Row& row) {
  for (const std::uint32_t w : row) {
    // Takes the first word classified as a send, keeps the 18 bits above its low 3 bits as a word
    // index and scales it to bytes; a field of 0x14800 gives 0x52000.
    if (exchange::classify(w) == exchange::WordKind::Send) return ((w >> 3) & 0x3ffffU) * 4;
  }
  // A row with no send word gives 0, so comparing it with any nonzero expected address fails
  // rather than passing by accident.
  return 0;
}

using SourceTensor = std::pair<std::uint16_t, std::size_t>;

// (source tile, tensor) of every group, in timeline order.
std::vector<SourceTensor> timeline_of(const LoweredExchangeEpoch& epoch) {
  std::vector<SourceTensor> out;
  // Group order is the order the epoch keeps its groups in, which the colouring tests treat as the
  // timeline; the tensor is reduced to its raw id so expectations can be written as plain pairs.
  for (const LoweredExchangeGroup& g : epoch.groups) out.emplace_back(g.source_tile, g.tensor.value);
  return out;
}

TEST(Compiler, lowering_uses_point_schedule_for_an_independent_single_destination) {
  // One 64-byte transfer from tile 0 to tile 1 with no other traffic, so it should lower to a
  // single group in a single epoch.
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(exchange_schedule({transfer(0, 1, 0, 64)})));
  ASSERT_EQ(lowered.size(), 1U);
  ASSERT_EQ(lowered[0].epochs.size(), 1U);
  ASSERT_EQ(lowered[0].epochs[0].groups.size(), 1U);

  // The expected group is rebuilt from the same primitives: a 16-word (64 / 4) point-to-point
  // plan, then the sender and receiver are patched with the source and staging addresses the test
  // expects the lowering to resolve.
  auto plan = pelm().point_to_point(0, 1, 16);
  ASSERT_TRUE(plan);
  exchange::Row sender = plan->sender;
  ASSERT_TRUE(exchange::patch_sender_address(sender, 0x62000));
  auto receiver = exchange::finalize_point_receiver(plan->receiver, *pelm().physical(0));
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(exchange::patch_receiver_address(*receiver, 0x52000));
  EXPECT_EQ(lowered[0].epochs[0].groups[0],
            (LoweredExchangeGroup{0, {1}, TensorId(0), 64, ExchangeAddressing::Absolute, sender, {*receiver}}));
}

TEST(Compiler, lowering_uses_transfer_owned_staging_addresses) {
  const Schedule schedule = exchange_schedule({Transfer{0, 1, TensorId(0), 64, 0x53a40}});
  // The transfer carries its own staging address, so the schedule holds only the source allocation
  // and the lowering has to take the receive address from the transfer itself.
  EXPECT_EQ(schedule.allocations.size(), 1U);  // no staging allocation
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(schedule));
  ASSERT_EQ(lowered.size(), 1U);
  exchange::Row expected = lowered[0].epochs.at(0).groups.at(0).receivers.at(0);
  ASSERT_TRUE(exchange::patch_receiver_address(expected, 0x53a40));  // already there: patching again changes nothing
  EXPECT_EQ(lowered[0].epochs[0].groups[0].receivers[0], expected);
  // The same schedule must also get through tile program lowering, not just the exchange step.
  EXPECT_TRUE(lower_tile_programs(schedule, pelm()).has_value());
}

TEST(Compiler, lowering_coalesces_fanout_and_packs_disjoint_groups) {
  // Tensor 0 goes from tile 0 to tiles 1 and 2; tensor 1 goes from tile 3 to tile 4. The two sends
  // from tile 0 should merge into one multicast group, and the disjoint transfer should share its
  // epoch.
  ZARN_ASSERT_OK_AND_ASSIGN(
      lowered,
      verified_exchanges(exchange_schedule({transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)})));
  ASSERT_EQ(lowered.size(), 1U);
  ASSERT_EQ(lowered[0].epochs.size(), 1U);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 2U);
  const auto fanout = std::find_if(epoch.groups.begin(), epoch.groups.end(),
                                   [](const LoweredExchangeGroup& g) { return g.destination_tiles.size() == 2; });
  ASSERT_NE(fanout, epoch.groups.end());
  EXPECT_EQ(fanout->destination_tiles, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(fanout->addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(lowered[0].cost.launches, 1U);
  // The fanout is counted once: 64 / 4 = 16 words for tensor 0 plus 128 / 4 = 32 words for tensor
  // 1 gives 48.
  EXPECT_EQ(lowered[0].cost.payload_words, 48U);
  // Tiles 0 to 4 each get a row of their own.
  EXPECT_EQ(epoch.tile_rows.size(), 5U);
  // Tile 15 takes part in no transfer, yet row_for still gives it a row of at least two words, and
  // these are checked word for word.
  const auto idle = epoch.row_for(15);
  ASSERT_GE(idle.size(), 2U);
  EXPECT_EQ(idle[0], 0x40c00000U);
  EXPECT_EQ(idle[1], 0x41800001U);
}

TEST(Compiler, lowering_encodes_an_all_tile_matching_in_one_epoch) {
  std::vector<Transfer> transfers;
  // Pairs tile 2i with tile 2i + 1, so 736 transfers cover tiles 0 to 1471 with no tile used
  // twice; every pair is independent, so one epoch is enough.
  for (std::uint16_t i = 0; i < 736; ++i) {
    transfers.push_back(transfer(static_cast<std::uint16_t>(2 * i), static_cast<std::uint16_t>(2 * i + 1), i, 4));
  }
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(exchange_schedule(transfers, 1472)));
  ASSERT_EQ(lowered.size(), 1U);
  ASSERT_EQ(lowered[0].epochs.size(), 1U);
  EXPECT_EQ(lowered[0].epochs[0].groups.size(), 736U);
  // Each transfer is 4 bytes, one word, so the payload is 736 words.
  EXPECT_EQ(lowered[0].cost.payload_words, 736U);
}

TEST(Compiler, lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch) {
  std::vector<Transfer> ring;
  // Each of 16 tiles sends to the next and tile 15 wraps to tile 0, so every tile both sends and
  // receives once.
  for (std::uint16_t i = 0; i < 16; ++i) ring.push_back(transfer(i, static_cast<std::uint16_t>((i + 1) % 16), i, 4));
  ZARN_ASSERT_OK_AND_ASSIGN(ring_lowered, verified_exchanges(exchange_schedule(ring)));
  ASSERT_EQ(ring_lowered.size(), 1U);
  EXPECT_EQ(ring_lowered[0].epochs.size(), 1U);
  EXPECT_EQ(ring_lowered[0].cost.launches, 1U);

  std::vector<Transfer> all_to_all;
  for (std::uint16_t src = 0; src < 8; ++src) {
    for (std::uint16_t dst = 0; dst < 8; ++dst) {
      // Each source sends its own 4-byte tensor to the 7 other tiles, 8 × 7 = 56 transfers.
      if (src != dst) all_to_all.push_back(transfer(src, dst, src, 4));
    }
  }
  ASSERT_EQ(all_to_all.size(), 56U);
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(exchange_schedule(all_to_all)));
  ASSERT_EQ(lowered.size(), 1U);
  EXPECT_EQ(lowered[0].epochs.size(), 1U);
  EXPECT_EQ(lowered[0].cost.launches, 1U);
  // Every source's 7 transfers coalesce into one multicast, so the payload is counted once per
  // source: 8 × 1 word.
  EXPECT_EQ(lowered[0].cost.payload_words, 8U);
}

TEST(Compiler, lowering_splits_large_transfers_on_one_static_timeline) {
  // 18432 bytes is 4608 words, which the lowering splits into pieces that still share one epoch
  // and one launch.
  const Schedule schedule = exchange_schedule({Transfer{0, 1, TensorId(0), 18432, 0x50000}});
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(schedule));
  ASSERT_EQ(lowered.size(), 1U);
  ASSERT_EQ(lowered[0].epochs.size(), 1U);
  const auto& groups = lowered[0].epochs[0].groups;
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups[0].bytes, 1840U);  // equal keys: the higher index colours first
  // 1840 + 16592 = 18432, so the two pieces cover the tensor exactly.
  EXPECT_EQ(groups[1].bytes, 16592U);
  EXPECT_EQ(lowered[0].cost.payload_words, 4608U);
  EXPECT_EQ(lowered[0].cost.launches, 1U);
  // The first goes point-to-point at offset 0; the second is a multicast offset past it.
  auto plan = pelm().point_to_point(0, 1, 460);
  ASSERT_TRUE(plan);
  exchange::Row sender = plan->sender;
  ASSERT_TRUE(exchange::patch_sender_address(sender, 0x62000 + 16592));
  EXPECT_EQ(groups[0].sender, sender);
  // The second piece: the one-receiver multicast of the first 16592 bytes,
  // starting one cycle after the first piece's rows end.
  const std::uint32_t first_end = std::max(cycles_of(groups[0].sender), cycles_of(groups[0].receivers.at(0)));
  // 16592 / 4 = 4148 words, multicast to tile 1 only.
  auto multicast = pelm().multicast(0, std::vector<std::uint16_t>{1}, 4148, 0);
  ASSERT_TRUE(multicast);
  ASSERT_EQ(multicast->receivers.size(), 1U);
  exchange::Row second_sender = multicast->sender;
  exchange::Row second_receiver = multicast->receivers[0];
  ASSERT_TRUE(exchange::offset_plan(second_sender, first_end + 1));
  ASSERT_TRUE(exchange::offset_plan(second_receiver, first_end + 1));
  ASSERT_TRUE(exchange::patch_sender_address(second_sender, 0x62000));
  ASSERT_TRUE(exchange::patch_receiver_address(second_receiver, 0x50000));
  // The offset shows up as a delay word in the sender row, just after its first word.
  EXPECT_EQ(exchange::classify(groups[1].sender[1]), exchange::WordKind::Delay);
  EXPECT_THAT(groups[1].sender, RowIs(second_sender));
  ASSERT_EQ(groups[1].receivers.size(), 1U);
  EXPECT_THAT(groups[1].receivers[0], RowIs(second_receiver));
}

TEST(Compiler, lowering_assigns_distinct_times_to_tile_role_conflicts) {
  ZARN_ASSERT_OK_AND_ASSIGN(
      lowered,
      verified_exchanges(exchange_schedule({transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)})));
  ASSERT_EQ(lowered.size(), 1U);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs.at(0);
  const auto row = epoch.row_for(1);
  // Even with both a receive and a send, tile 1 gets a single program, bracketed by one entry word
  // and one return word, that fits the phase's cycle estimate.
  EXPECT_EQ(count_word(row, exchange::kEntryWord), 1U);
  EXPECT_EQ(count_word(row, exchange::kReturnWord), 1U);
  EXPECT_LE(cycles_of(row), lowered[0].cost.estimated_cycles);
  // 1 -> 2 touches both others, so its higher degree colours it first; the
  // other two then tie and share the second colour, lowest source first.
  EXPECT_EQ(timeline_of(epoch), (std::vector<SourceTensor>{{1, 2}, {0, 0}, {2, 1}}));
}

TEST(Compiler, LoweringColoursBySaturationThenDegreeThenLowestTensor) {
  // Chosen so that dropping any one term of the colouring key (saturation,
  // degree, or the lowest-tensor-first tie-break) reorders the timeline.
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(exchange_schedule({
                                         transfer(5, 4, 4, 64),
                                         transfer(5, 3, 7, 64),
                                         transfer(4, 0, 5, 64),
                                         transfer(0, 2, 2, 64),
                                         transfer(5, 1, 6, 64),
                                         transfer(1, 2, 1, 64),
                                     })));
  ASSERT_EQ(lowered.size(), 1U);
  EXPECT_EQ(timeline_of(lowered[0].epochs.at(0)),
            (std::vector<SourceTensor>{{5, 4}, {1, 1}, {0, 2}, {5, 6}, {5, 7}, {4, 5}}));
}

TEST(Compiler, LoweringPicksTheSourceAddressByPriority) {
  using testing::alloc;
  using testing::exchange_phase;
  // A staging allocation kind tagged with the phase whose exchange it receives.
  const auto staging = [](std::size_t phase) { return AllocationKind::exchange_staging(phase); };
  struct Case {
    const char* name;
    Schedule schedule;
    // The relay's sender row must read from this address.
    std::uint32_t source_address;  // of the last phase's send from tile 1
  };
  const Case cases[] = {
      // Tile 1 keeps the copy staged in phase 0 and also has a live home.
      {"an earlier staged copy before a live home",
       testing::schedule_of(4, {exchange_phase({transfer(0, 1, 0, 64)}), exchange_phase({transfer(1, 2, 0, 64)})},
                            {alloc(0, 0, 0x62000, 64, 0, 2), alloc(0, 1, 0x52000, 64, 0, 2, staging(0)),
                             alloc(0, 1, 0x60000, 64, 0, 2), alloc(0, 2, 0x53000, 64, 1, 2, staging(1))}),
       0x52000},
      // Tile 1 relays what it receives in the same phase at the transfer's own
      // address, though a staging allocation for the phase exists elsewhere.
      {"the transfer's own staging address before same-phase staging",
       testing::schedule_of(4, {exchange_phase({Transfer{0, 1, TensorId(0), 64, 0x54000}, transfer(1, 2, 0, 64)})},
                            {alloc(0, 0, 0x62000, 64, 0, 1), alloc(0, 1, 0x52000, 64, 0, 1, staging(0)),
                             alloc(0, 2, 0x53000, 64, 0, 1, staging(0))}),
       0x54000},
  };
  // Each case is lowered in full and the group whose source is tile 1 is found in the last phase;
  // the address its send word reads from shows which candidate the lowering picked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(c.schedule));
    const auto& groups = lowered.back().epochs.at(0).groups;
    const auto relay =
        std::find_if(groups.begin(), groups.end(), [](const LoweredExchangeGroup& g) { return g.source_tile == 1; });
    ASSERT_NE(relay, groups.end());
    EXPECT_EQ(send_address(relay->sender), c.source_address);
  }
}

TEST(Compiler, lowering_places_dependent_relay_rows_on_one_timeline) {
  using testing::alloc;
  // Tile 3 sends tensor 0 to tile 1, and tile 1 sends it back to tile 3 in the same phase. The
  // second transfer can only read what the first wrote into tile 1's staging, so it has to come
  // later on the timeline.
  const Schedule schedule = testing::schedule_of(
      16, {testing::exchange_phase({transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)})},
      {alloc(0, 3, 0x62000, 256, 0, 1), alloc(0, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)),
       alloc(0, 3, 0x52000, 256, 0, 1, AllocationKind::exchange_staging(0))});
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(schedule));
  ASSERT_EQ(lowered.size(), 1U);
  const LoweredExchangeEpoch& epoch = lowered[0].epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2U);
  // The producing group comes first and the relay second.
  EXPECT_EQ(epoch.groups[0].source_tile, 3);
  EXPECT_EQ(epoch.groups[1].source_tile, 1);
  // The relay reads from its staging allocation at 0x50400, not from a home.
  EXPECT_EQ(send_address(epoch.groups[1].sender), 0x50400U);
  EXPECT_EQ(lowered[0].cost.launches, 1U);
  const auto row = epoch.row_for(1);
  EXPECT_EQ(count_word(row, exchange::kEntryWord), 1U);
  EXPECT_EQ(count_word(row, exchange::kReturnWord), 1U);
  EXPECT_LE(cycles_of(row), lowered[0].cost.estimated_cycles);
}

TEST(Compiler, lowering_selects_live_staging_as_a_later_phase_source) {
  using testing::alloc;
  // Tile 1's staging copy from phase 0 stays live into phase 1, so it is the only source tile 1
  // has when it passes tensor 0 on to tile 2.
  const Schedule schedule = testing::schedule_of(
      16, {testing::exchange_phase({transfer(0, 1, 0, 64)}), testing::exchange_phase({transfer(1, 2, 0, 64)})},
      {alloc(0, 0, 0x62000, 64, 0, 2), alloc(0, 1, 0x52000, 64, 0, 2, AllocationKind::exchange_staging(0)),
       alloc(0, 2, 0x53000, 64, 1, 2, AllocationKind::exchange_staging(1))});
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(schedule));
  ASSERT_EQ(lowered.size(), 2U);
  ASSERT_EQ(lowered[0].epochs.size(), 1U);
  ASSERT_EQ(lowered[1].epochs.size(), 1U);
  const auto& group = lowered[1].epochs[0].groups.at(0);
  EXPECT_EQ(group.source_tile, 1);
  EXPECT_EQ(send_address(group.sender), 0x52000U);
}

TEST(Compiler, scheduler_is_deterministic_for_varied_transfer_graphs) {
  // A fixed seed keeps the 64 random cases the same on every run.
  std::mt19937_64 rng(0x12345678);
  for (int c = 0; c < 64; ++c) {
    SCOPED_TRACE(c);
    std::vector<Transfer> transfers;
    for (std::size_t i = 0; i < 12; ++i) {
      const auto source = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 15)(rng));
      // Drawing from 0 to 14 and stepping past the source gives a destination among the 15 other
      // tiles, never the source itself.
      auto destination = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 14)(rng));
      if (destination >= source) ++destination;
      const auto words = std::uniform_int_distribution<std::uint32_t>(1, 64)(rng);
      transfers.push_back(transfer(source, destination, i, words * 4));
    }
    const Schedule schedule = exchange_schedule(transfers);
    ZARN_ASSERT_OK_AND_ASSIGN(first, verified_exchanges(schedule));
    // The second run calls lower_exchanges directly, so equality shows that two separate lowerings
    // of one schedule give identical output.
    const auto second = lower_exchanges(schedule, pelm());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first, *second);
    std::size_t destinations = 0;
    for (const auto& epoch : first.at(0).epochs) {
      for (const auto& g : epoch.groups) destinations += g.destination_tiles.size();
    }
    // Each transfer has one destination. Coalescing must account for every one of them, neither
    // dropping nor doubling any, however the groups are merged.
    EXPECT_EQ(destinations, transfers.size());
  }
}

TEST(Compiler, randomized_exchange_encoding_preserves_static_invariants) {
  std::mt19937_64 rng(0xd1b54a32d192ed03ULL);
  // Word counts run from 1 up to 256, with clusters just around 16 and 64.
  const std::uint32_t sizes[] = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};
  for (int c = 0; c < 64; ++c) {
    SCOPED_TRACE(c);
    std::vector<Transfer> transfers;
    for (std::size_t r = 0; r < 24; ++r) {
      const auto source = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 95)(rng));
      const std::uint32_t words = sizes[std::uniform_int_distribution<int>(0, 9)(rng)];
      const int fanout = std::uniform_int_distribution<int>(1, 4)(rng);
      std::set<std::uint16_t> destinations;
      // Keeps drawing until there are `fanout` distinct destinations; the set throws out repeats,
      // and the source is skipped.
      while (static_cast<int>(destinations.size()) < fanout) {
        const auto d = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 95)(rng));
        if (d != source) destinations.insert(d);
      }
      // All the transfers made from one draw share a tensor id, a source and a size, so the
      // lowering can merge them into a multicast.
      for (const std::uint16_t d : destinations) transfers.push_back(transfer(source, d, r, words * 4));
    }
    const Schedule schedule = exchange_schedule(transfers, 96);
    ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(schedule));
    ASSERT_EQ(lowered.size(), 1U);
    const auto again = lower_exchanges(schedule, pelm());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(lowered, *again);
    ASSERT_EQ(lowered[0].epochs.size(), 1U);
    EXPECT_EQ(lowered[0].cost.launches, 1U);
    const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];
    std::size_t destinations = 0;
    for (const auto& g : epoch.groups) destinations += g.destination_tiles.size();
    EXPECT_EQ(destinations, transfers.size());
    std::uint32_t longest = 0;
    // Every tile's row must hold exactly one entry word and one return word.
    for (const auto& [tile, program] : epoch.tile_rows) {
      EXPECT_EQ(count_word(*program, exchange::kEntryWord), 1U) << "tile " << tile;
      EXPECT_EQ(count_word(*program, exchange::kReturnWord), 1U) << "tile " << tile;
      longest = std::max(longest, cycles_of(*program));
    }
    // The phase's cycle estimate must equal the slowest tile row, neither more nor less.
    EXPECT_EQ(longest, lowered[0].cost.estimated_cycles);
  }
}

TEST(Compiler, PhaseCacheSharesIdenticalPhasesWithoutChangingThem) {
  using testing::alloc;
  // Phases 0 and 2 move tensor 0 the same way; phase 1 moves it elsewhere.
  const Schedule schedule = testing::schedule_of(
      8,
      {testing::exchange_phase({transfer(0, 1, 0, 64)}), testing::exchange_phase({transfer(0, 2, 0, 64)}),
       testing::exchange_phase({transfer(0, 1, 0, 64)})},
      {alloc(0, 0, 0x62000, 64, 0, 3), alloc(0, 1, 0x52000, 64, 0, 1, AllocationKind::exchange_staging(0)),
       alloc(0, 2, 0x52000, 64, 1, 2, AllocationKind::exchange_staging(1)),
       alloc(0, 1, 0x52000, 64, 2, 3, AllocationKind::exchange_staging(2))});
  const AllocationIndex index(schedule.allocations.values());
  ExchangeLoweringStats stats;
  // With groups discarded the phase cache is in use: phase 2 matches phase 0 and hits, while
  // phases 0 and 1 miss.
  ZARN_ASSERT_OK_AND_ASSIGN(cached,
                            lower_exchanges_with_index(schedule, pelm(), index, ExchangeGroups::Discard, &stats));
  EXPECT_EQ(stats.phase_cache_hits, 1U);
  EXPECT_EQ(stats.phase_cache_misses, 2U);
  ZARN_ASSERT_OK_AND_ASSIGN(uncached,
                            lower_exchanges_with_index(schedule, pelm(), index, ExchangeGroups::Retain, &stats));
  // The same stats object reads 0 hits after this call, so a call with groups retained writes
  // fresh stats and does not share phases.
  EXPECT_EQ(stats.phase_cache_hits, 0U);
  ASSERT_EQ(cached.size(), uncached.size());
  for (std::size_t i = 0; i < cached.size(); ++i) {
    // Removing the retained groups leaves only what the cached run keeps, so the remaining fields
    // must match phase by phase.
    for (auto& epoch : uncached[i].epochs) epoch.groups.clear();
    EXPECT_EQ(cached[i], uncached[i]) << "phase " << i;
  }
  // The cached phases must pass the verifier just as fresh ones do.
  ZARN_ASSERT_OK_AND_ASSIGN(verdict, verify_exchange_programs(schedule, pelm(), cached));
  EXPECT_TRUE(verdict.ok()) << verdict.summary();
}

// Every tile sends its own tensor `shift` tiles on, into its exchange window.
Phase ring_phase(std::size_t shift) {
  std::vector<Transfer> transfers;
  for (std::size_t t = 0; t < 1472; ++t) {
    // Every tile sends one 64-byte tensor, with the tensor id the same as the tile, to the tile
    // `shift` places on, wrapping at 1472.
    Transfer x = transfer(static_cast<std::uint16_t>(t), static_cast<std::uint16_t>((t + shift) % 1472), t, 64);
    // All the receives land at one fixed staging address, not at a per-tensor staging allocation.
    x.staging_address = 0x52000;
    transfers.push_back(x);
  }
  return testing::exchange_phase(std::move(transfers));
}

// Phases lower on several threads only when there is enough work: four rings
// over the whole card are. The outcome is that of a walk in phase order: the
// earliest failing phase's error although a later one fails in an earlier
// step, and identical phases encoded once.
TEST(Compiler, ParallelExchangeLoweringMatchesAWalkInPhaseOrder) {
  std::vector<Allocation> homes;
  for (std::size_t t = 0; t < 1472; ++t)
    homes.push_back(testing::alloc(t, static_cast<std::uint16_t>(t), 0x62000, 64, 0, 4));
  // Phase 2 fails only when encoded, after phase 3 already failed validation.
  Phase unencodable = ring_phase(2);
  // A 6-byte transfer added to a full ring; 6 is not a whole number of 4-byte words.
  std::get<ExchangePhase>(unencodable).transfers.push_back(transfer(0, 5, 0, 6));
  std::get<ExchangePhase>(unencodable).transfers.back().staging_address = 0x53000;
  const Schedule failing = testing::schedule_of(
      1472, {ring_phase(1), ring_phase(1), unencodable, testing::exchange_phase({transfer(3, 3, 0, 64)})}, homes);
  const Schedule passing =
      testing::schedule_of(1472, {ring_phase(1), ring_phase(1), ring_phase(2), ring_phase(1)}, homes);
  const AllocationIndex failing_index(failing.allocations.values());
  const AllocationIndex passing_index(passing.allocations.values());

  ExchangeLoweringStats stats;
  ZARN_ASSERT_OK_AND_ASSIGN(
      single, lower_exchanges_with_index(passing, pelm(), passing_index, ExchangeGroups::Discard, &stats, 1));
  // Phases 1 and 3 repeat phase 0's ring and hit the cache, while phases 0 and 2 miss.
  EXPECT_EQ(stats.phase_cache_hits, 2U);
  EXPECT_EQ(stats.phase_cache_misses, 2U);
  ASSERT_EQ(single.size(), 4U);
  // The repeated ring shares the first one's rows; the other ring has its own.
  ASSERT_EQ(single[3].epochs.size(), 1U);
  // Rows are held by shared pointer, so equality here means the very same row object; the shift-1
  // rings share it and the shift-2 ring does not.
  EXPECT_EQ(single[3].epochs[0].tile_rows.at(5), single[0].epochs[0].tile_rows.at(5));
  EXPECT_NE(single[2].epochs[0].tile_rows.at(5), single[0].epochs[0].tile_rows.at(5));
  for (const int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    ZARN_ASSERT_OK_AND_ASSIGN(
        several, lower_exchanges_with_index(passing, pelm(), passing_index, ExchangeGroups::Discard, &stats, threads));
    EXPECT_EQ(several, single);
    // Stats are read after each multi-thread run too, so the sharing does not depend on the thread
    // count.
    EXPECT_EQ(stats.phase_cache_hits, 2U);
  }
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    // At every thread count the error reported is phase 2's encoding failure and not phase 3's
    // validation failure.
    EXPECT_THAT(lower_exchanges_with_index(failing, pelm(), failing_index, ExchangeGroups::Discard, nullptr, threads),
                FailsWith("exchange lowering failed: exchange schedule is not encodable: tensor 0 exchange size is "
                          "not whole words"));
  }
  ZARN_ASSERT_OK_AND_ASSIGN(verdict, verify_exchange_programs(passing, pelm(), single));
  EXPECT_TRUE(verdict.ok()) << verdict.summary();
}

TEST(Compiler, PhaseWithoutTransfersHasNoEpochAndNoCost) {
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(testing::schedule_of(4, {testing::exchange_phase({})})));
  ASSERT_EQ(lowered.size(), 1U);
  EXPECT_TRUE(lowered[0].epochs.empty());
  // An empty phase still produces a phase entry, but with no epochs and a cost equal to a
  // default-constructed one.
  EXPECT_EQ(lowered[0].cost, ExchangeCost{});
}

TEST(Compiler, ExchangeLoweringReportsUnresolvableTransfers) {
  using testing::alloc;
  struct Case {
    const char* name;
    Schedule schedule;
    const char* message;
  };
  const Case cases[] = {
      {"no source",
       testing::schedule_of(4, {testing::exchange_phase({transfer(0, 1, 5, 64)})},
                            {alloc(5, 1, 0x52000, 64, 0, 1, AllocationKind::exchange_staging(0))}),
       "SRAM allocation failed: missing source allocation for tensor 5 on tile 0 at phase 0; homes: none; producers: "},
      {"no staging",
       testing::schedule_of(4, {testing::exchange_phase({transfer(0, 1, 5, 64)})}, {alloc(5, 0, 0x62000, 64, 0, 1)}),
       "SRAM allocation failed: missing staging address for tensor 5 on tile 1"},
      {"not whole words", exchange_schedule({transfer(0, 1, 0, 6)}),
       "exchange lowering failed: exchange schedule is not encodable: tensor 0 exchange size is not whole words"},
      {"topology too small", exchange_schedule({transfer(0, 1, 0, 64)}, 2000),
       "exchange lowering failed: exchange schedule is not encodable: exchange topology has too few tiles"},
      {"invalid transfer list", exchange_schedule({transfer(0, 0, 0, 64)}),
       "invalid configuration: invalid exchange transfer"},
      {"relay cycle",
       testing::schedule_of(4, {testing::exchange_phase({transfer(1, 2, 0, 64), transfer(2, 1, 0, 64)})},
                            {alloc(0, 1, 0x52000, 64, 0, 1, AllocationKind::exchange_staging(0)),
                             alloc(0, 2, 0x52000, 64, 0, 1, AllocationKind::exchange_staging(0))}),
       "exchange lowering failed: exchange schedule is not encodable: exchange phase 0 staging dependencies contain a "
       "cycle or missing source: tensor 0 on tile 1, "
       "tensor 0 on tile 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail, and the error must match the expected message.
    EXPECT_THAT(lower_exchanges(c.schedule, pelm()), FailsWith(c.message));
  }
}

TEST(Compiler, VerifierCatchesTamperedPrograms) {
  const Schedule schedule = exchange_schedule({transfer(0, 1, 0, 64), transfer(2, 3, 1, 256)});
  ZARN_ASSERT_OK_AND_ASSIGN(lowered, verified_exchanges(schedule));
  ASSERT_EQ(lowered.size(), 1U);
  struct Case {
    const char* name;
    std::uint16_t tile;
    // Edits one tile's program in place.
    std::function<void(std::vector<std::uint32_t>&)> edit;
    const char* expected;  // a fragment of one of the mismatches
  };
  // Returns a reference to the first word of the given kind so the edit can change it in place.
  auto find = [](std::vector<std::uint32_t>& p, exchange::WordKind kind) -> std::uint32_t& {
    return *std::find_if(p.begin(), p.end(), [&](std::uint32_t w) { return exchange::classify(w) == kind; });
  };
  const Case cases[] = {
      {"receive address moved", 1, [&](auto& p) { find(p, exchange::WordKind::PicDelay) += 1; },
       "which no transfer piece sends there"},
      {"arrival one cycle late", 3, [&](auto& p) { find(p, exchange::WordKind::XpicDelay) += 1U << 14; },
       "issues no send at cycle"},
      {"send shortened", 2, [&](auto& p) { find(p, exchange::WordKind::Send) -= 1U << 21; },
       "the send issued at cycle"},
      {"second return word", 0, [&](auto& p) { p.insert(p.end() - 1, exchange::kReturnWord); },
       "one entry word to one return word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy still points to the same row objects as `lowered`.
    auto tampered = lowered;
    auto& rows = tampered[0].epochs[0].tile_rows;
    auto program = *rows.at(c.tile);
    c.edit(program);
    // Rows are const vectors behind shared pointers, so the edited copy goes in as a new object
    // and the untampered result is left as it was.
    rows[c.tile] = std::make_shared<const std::vector<std::uint32_t>>(program);
    auto verdict = verify_exchange_programs(schedule, pelm(), tampered);
    ASSERT_TRUE(verdict.has_value());
    // The verifier must still run and return a report; the tampering should show up as mismatches,
    // not as a failure of the call itself.
    ASSERT_FALSE(verdict->ok());
    EXPECT_THAT(verdict->mismatches, ::testing::Contains(::testing::HasSubstr(c.expected)));
  }
}

// The verifier checks phases in parallel and joins their findings in phase
// order: tampering with programs of both exchange phases of a full-card
// encoder layer (enough work to run in parallel) gives the same report at
// every thread count as the one-thread check over its own index.
TEST(Compiler, VerifierReportIsTheSameAtEveryThreadCount) {
  // A full encoder layer compiled for 1472 tiles gives a schedule large enough for the parallel
  // path to be taken.
  const auto graph = encoder_graph(EncoderConfig{128, 768, 12, 3072, 1});
  ASSERT_TRUE(graph.has_value());
  CompilerOptions options;
  options.tile_count = 1472;
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(*graph, options));
  // The reference verification runs on one thread and must accept the untouched programs.
  ZARN_ASSERT_OK_AND_ASSIGN(report, lower_and_verify(schedule, pelm(), {.threads = 1}));
  ASSERT_TRUE(report.verification.ok()) << report.verification.summary();
  auto tampered = report.exchanges;
  ASSERT_GE(tampered.size(), 2U);
  for (LoweredExchangePhase& phase : tampered) {
    // Move the receive address of the first two programs that receive anything.
    int moved = 0;
    for (auto& [tile, row] : phase.epochs.at(0).tile_rows) {
      // The row is copied because it is const and shared with the report.
      auto program = *row;
      const auto pic = std::find_if(program.begin(), program.end(), [](std::uint32_t w) {
        return exchange::classify(w) == exchange::WordKind::PicDelay;
      });
      if (pic == program.end()) continue;
      *pic += 1;
      row = std::make_shared<const std::vector<std::uint32_t>>(program);
      if (++moved == 2) break;
    }
    // Each phase must have at least two receiving programs, so each yields at least two
    // mismatches.
    ASSERT_EQ(moved, 2);
  }
  ZARN_ASSERT_OK_AND_ASSIGN(serial, verify_exchange_programs(schedule, pelm(), tampered));
  // At least two phases with at least two edits each give at least four mismatches.
  ASSERT_GE(serial.mismatches.size(), 4U);
  // The first and last mismatches carry the first and last phase labels, so the serial report runs
  // in phase order.
  EXPECT_THAT(serial.mismatches.front(), ::testing::StartsWith(fmt::format("phase {}:", tampered.front().phase)));
  EXPECT_THAT(serial.mismatches.back(), ::testing::StartsWith(fmt::format("phase {}:", tampered.back().phase)));
  const AllocationIndex index(schedule.allocations.values());
  for (const int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    ZARN_ASSERT_OK_AND_ASSIGN(parallel,
                              verify_exchange_programs_in_parallel(schedule, pelm(), tampered, index, threads));
    EXPECT_EQ(parallel.mismatches, serial.mismatches);
    EXPECT_EQ(parallel.summary(), serial.summary());
    EXPECT_EQ(std::tie(parallel.epochs, parallel.programs, parallel.sends, parallel.receives),
              std::tie(serial.epochs, serial.programs, serial.sends, serial.receives));
  }
}

}  // namespace
}  // namespace zarn
