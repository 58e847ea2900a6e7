// Row-sharded residual add: staging of remote sources only, the kernel
// contract, the window limit and the rejected inputs.
#include "zarn/rowwise/residual_add.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "tests/support/schedule_builders.h"
#include "tests/support/staging_check.h"
#include "zarn/exchange/topology.h"

namespace zarn::rowwise {
namespace {

using testing::FailsWith;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

// Each accepted schedule must pass the pipeline on the pelm topology and keep its staging off live
// storage.
void expect_sound(const Schedule& schedule) {
  EXPECT_THAT(testing::run_pipeline(schedule, exchange::Topology::pelm()), IsOk());
  EXPECT_TRUE(testing::staging_avoids_live_storage(schedule));
}

/// A shard with resident storage of its own in `schedule`.
RowShardPlacement placed_shard(Schedule& schedule, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                               std::uint16_t columns, std::size_t tensor, std::uint32_t address) {
  // Two bytes per FP16 element, so a 4 × 16 shard takes 128 bytes.
  schedule.allocations.push(resident(tensor, tile, address, std::uint32_t{rows} * columns * 2));
  return RowShardPlacement{tile, row_start, rows, columns, TensorId(tensor), address};
}

TEST(Rowwise, row_sharded_add_stages_only_remote_sources) {
  // The sources sit 0x100 above the destinations so that the colocated pair
  // on tile 0 has storage of its own.
  Schedule schedule = schedule_of(3);
  // Destination rows 0..4 on tile 0 and 4..8 on tile 1.
  const std::vector<RowShardPlacement> destination = {placed_shard(schedule, 0, 0, 4, 16, 0, 0x90000),
                                                      placed_shard(schedule, 1, 4, 4, 16, 1, 0x90000)};
  // The first source shares tile 0 with its destination; the second is on tile 2 and must be sent
  // to tile 1.
  const std::vector<RowShardPlacement> source = {placed_shard(schedule, 0, 0, 4, 16, 2, 0x90100),
                                                 placed_shard(schedule, 2, 4, 4, 16, 3, 0x90100)};
  const std::size_t allocations = schedule.allocations.size();
  ZARN_ASSERT_OK_AND_ASSIGN(result, append_add_f16_row_shards_in_place(schedule, destination, source));
  // The add writes into the destination shards, so they come back as the result, and no allocation
  // is added.
  EXPECT_EQ(result, destination);
  EXPECT_EQ(schedule.allocations.size(), allocations);
  ASSERT_EQ(schedule.phases.size(), 2U);
  // Only the remote pair is staged: 4 × 16 × 2 = 128 bytes from tile 2 into the start of tile 1's
  // window.
  EXPECT_EQ(std::get<ExchangePhase>(schedule.phases[0]).transfers,
            (std::vector<Transfer>{{2, 1, TensorId(3), 128, 0x50000}}));
  const ComputePhase& compute = std::get<ComputePhase>(schedule.phases[1]);
  EXPECT_EQ(compute.op, OpId(1));
  ASSERT_EQ(compute.commands.size(), 2U);
  const KernelCommand& command = *compute.commands[1];
  EXPECT_EQ(command.tile, 1);
  EXPECT_EQ(command.output, TensorId(1));
  // The command reads the destination and the staged source and writes back into the destination.
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId(1), TensorId(3)}));
  // 128 bytes are 32 words: 5 per worker and 2 left over.
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{32, 5, 2}));
  EXPECT_EQ(*command.specialization,
            (SpecializationKey{"add_f16", {4, 16}, 6, "row-sharded-residual", 4, KernelAbi::generic()}));
  EXPECT_EQ(command.metadata.at("label"), "row-sharded residual add");
  expect_sound(schedule);
}

TEST(Rowwise, RowShardedAddStagesSeveralSourcesForOneTileApart) {
  // Tile 0 holds two destination shards whose sources are on tile 1: they
  // land one after another in tile 0's window, not both at its start.
  Schedule schedule = schedule_of(2);
  const std::vector<RowShardPlacement> destination = {placed_shard(schedule, 0, 0, 1, 20, 0, 0x90000),
                                                      placed_shard(schedule, 0, 1, 1, 20, 1, 0x90100)};
  const std::vector<RowShardPlacement> source = {placed_shard(schedule, 1, 0, 1, 20, 2, 0x90000),
                                                 placed_shard(schedule, 1, 1, 1, 20, 3, 0x90100)};
  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source), IsOk());
  // Each 1 × 20 source is 40 bytes, so the second lands at 0x50000 + 40 = 0x50028.
  EXPECT_EQ(std::get<ExchangePhase>(schedule.phases[0]).transfers,
            (std::vector<Transfer>{{1, 0, TensorId(2), 40, 0x50000}, {1, 0, TensorId(3), 40, 0x50028}}));
  expect_sound(schedule);
}

TEST(Rowwise, RowShardedAddRejectsBadInputsUnchanged) {
  Schedule base = schedule_of(2);
  const RowShardPlacement d0 = placed_shard(base, 0, 0, 4, 16, 0, 0x90000);
  const RowShardPlacement s0 = placed_shard(base, 1, 0, 4, 16, 1, 0x90000);
  // One row of 16384 elements is exactly the window; two elements more are not.
  const RowShardPlacement window_d = placed_shard(base, 0, 0, 1, 16384, 2, 0xA0000);
  const RowShardPlacement window_s = placed_shard(base, 1, 0, 1, 16384, 3, 0xA0000);
  const RowShardPlacement over_d = placed_shard(base, 0, 0, 1, 16386, 4, 0xB0000);
  const RowShardPlacement over_s = placed_shard(base, 1, 0, 1, 16386, 5, 0xB0000);
  // Tensor 6 sits at 0x50040 in tile 0's window for the whole schedule, so staging more than 64
  // bytes from the window start on tile 0 overlaps it, as the 128-byte s0 does.
  base.allocations.push(testing::alloc(6, 0, 0x50040, 16, 0, kLiveForever));
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    std::string message;
  };
  const std::string prefix = "invalid configuration: ";
  // A 3-row source matches no 4-row destination, so it counts as missing; 15 columns is odd; tile
  // 2 lies outside the 2-tile schedule.
  const Case cases[] = {
      {"empty", {}, {}, prefix + "row-sharded add requires matching non-empty inputs"},
      {"lengths differ", {d0}, {s0, s0}, prefix + "row-sharded add requires matching non-empty inputs"},
      {"rows differ", {d0}, {{1, 0, 3, 16, TensorId(1), 0x90000}}, prefix + "row-sharded add source is missing"},
      {"columns differ",
       {d0},
       {{1, 0, 4, 32, TensorId(1), 0x90000}},
       prefix + "row-sharded add inputs have incompatible columns"},
      {"odd columns",
       {{0, 0, 4, 15, TensorId(0), 0x90000}},
       {{1, 0, 4, 15, TensorId(1), 0x90000}},
       prefix + "row-sharded add inputs have incompatible columns"},
      {"source outside",
       {d0},
       {{2, 0, 4, 16, TensorId(1), 0x90000}},
       prefix + "row-sharded add shard on tile 2 lies outside the 2-tile schedule"},
      {"past the window", {over_d}, {over_s}, prefix + "row-sharded add source exceeds the exchange window"},
      {"staging over live storage",
       {d0},
       {s0},
       "SRAM allocation failed: exchange staging 0x50000..0x50080 on tile 0 overlaps storage live at phases 0..2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = base;
    EXPECT_THAT(append_add_f16_row_shards_in_place(schedule, c.destination, c.source), FailsWith(c.message));
    // Each refusal leaves the schedule equal to base.
    EXPECT_EQ(schedule, base);
  }
  // The window-sized source fits before the live storage is added.
  Schedule schedule = base;
  // Dropping tensor 6 frees the window, and the 32768-byte source then fills it exactly.
  schedule.allocations.retain([](const Allocation& a) { return a.tensor != TensorId(6); });
  const RowShardPlacement window_destination[] = {window_d};
  const RowShardPlacement window_source[] = {window_s};
  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, window_destination, window_source), IsOk());
  expect_sound(schedule);
}

}  // namespace
}  // namespace zarn::rowwise
