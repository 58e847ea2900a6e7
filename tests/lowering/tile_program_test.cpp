// Tile program lowering: per-phase address resolution, idle steps, thread independence.
#include "zarn/lowering/tile_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/exchange_schedule.h"
#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"

namespace zarn {
namespace {

using testing::FailsWith;

using testing::pelm;

// Builds a one-tile schedule whose phases 0 and 2 each run copy_u32 on tile 0, writing tensor 0
// from tensor 0, with an empty compute phase 1 between them. Tensor 0 has one home at 0x60000 for
// phase 0 and another at 0x68000 from phase 2, so the two commands must resolve to different
// addresses.
Schedule copy_schedule() {
  using namespace testing;
  const auto copy = key("copy_u32", "tail");
  return schedule_of(
      1, {compute_phase(0, {command(0, 0, {0}, copy)}), compute_phase(1), compute_phase(2, {command(0, 0, {0}, copy)})},
      {alloc(0, 0, 0x60000, 64, 0, 1), alloc(0, 0, 0x68000, 64, 2, 3)});
}

// Returns the first compute command among the steps the program stores, skipping exchange and idle
// steps, or nullopt when the tile stores no command.
std::optional<LoweredComputeCommand> first_compute(const LoweredTileProgram& program) {
  for (const LoweredTileStep& step : program.stored_steps()) {
    if (const auto* command = std::get_if<LoweredComputeCommand>(&step)) return *command;
  }
  return std::nullopt;
}

TEST(Compiler, tile_program_lowering_resolves_home_addresses_by_phase) {
  ZARN_ASSERT_OK_AND_ASSIGN(programs, lower_tile_programs(copy_schedule(), pelm()));
  ASSERT_EQ(programs.size(), 1U);
  // all_steps includes implied steps, so the empty phase 1 appears here as an idle step even
  // though tile 0 has no command there.
  const auto steps = programs[0].all_steps();
  ASSERT_EQ(steps.size(), 3U);
  const auto* first = std::get_if<LoweredComputeCommand>(&steps[0]);
  const auto* idle = std::get_if<LoweredIdleStep>(&steps[1]);
  const auto* third = std::get_if<LoweredComputeCommand>(&steps[2]);
  ASSERT_TRUE(first && idle && third);
  // Phase 0 falls inside the first home's lifetime [0, 1), so both the output and the single input
  // resolve to 0x60000.
  EXPECT_EQ(first->output_address, 0x60000U);
  EXPECT_EQ(first->input_addresses, (SmallVector<std::uint32_t, 4>{0x60000}));
  // The empty compute phase yields an idle step carrying OpId(1) and phase 1.
  EXPECT_EQ(*idle, (LoweredIdleStep{OpId(1), 1}));
  // Phase 2 lies only in the second home's lifetime [2, 3), so the same tensor now resolves to
  // 0x68000.
  EXPECT_EQ(third->output_address, 0x68000U);
  EXPECT_EQ(third->input_addresses, (SmallVector<std::uint32_t, 4>{0x68000}));
  EXPECT_EQ((*third)->specialization->operation, "copy_u32");
}

TEST(Compiler, TileProgramLoweringErrors) {
  const Schedule schedule = copy_schedule();
  ZARN_ASSERT_OK_AND_ASSIGN(prepared, prepare_tile_program_lowering(schedule, pelm()));
  // Lowering through the prepared state checks the tile against the schedule: the error names tile
  // 1 against a tile count of 1, wrapped in the exchange lowering message.
  EXPECT_THAT(prepared.lower(1, IdleSteps::Include),
              FailsWith("exchange lowering failed: exchange schedule is not encodable: tile 1 exceeds tile count 1"));

  using namespace testing;
  // Tensor 3 is read but only tensor 7 has an allocation, so the input fails to resolve; the
  // message nests the allocation failure and lists no homes.
  const Schedule missing =
      schedule_of(1, {compute_phase(0, {command(0, 7, {3}, key("gelu"))})}, {alloc(7, 0, 0x60000, 64, 0, 1)});
  EXPECT_THAT(lower_tile_programs(missing, pelm()),
              FailsWith("SRAM allocation failed: kernel gelu input 0 tensor 3 on tile 0 at phase 0 cannot be "
                        "resolved: SRAM allocation failed: missing live home allocation for tensor 3 on tile 0 at "
                        "phase 0; homes: none"));
  // With no allocations at all, even a command without inputs fails, on its output tensor 7.
  const Schedule no_output = schedule_of(1, {compute_phase(0, {command(0, 7, {}, key("fill"))})});
  EXPECT_THAT(lower_tile_programs(no_output, pelm()),
              FailsWith("SRAM allocation failed: kernel fill output tensor 7 on tile 0 at phase 0 cannot be "
                        "resolved: SRAM allocation failed: missing live home allocation for tensor 7 on tile 0 at "
                        "phase 0; homes: none"));
}

TEST(Compiler, DirectStagingFeedsTheNextComputePhase) {
  using namespace testing;
  // Tile 1 receives tensor 0 at its own address and reads it there in the next phase.
  Schedule s = schedule_of(
      2,
      {exchange_phase({Transfer{0, 1, TensorId(0), 64, 0x53a40}}), compute_phase(1, {command(1, 1, {0}, key("gelu"))})},
      {alloc(0, 0, 0x62000, 64, 0, 1), alloc(1, 1, 0x60000, 64, 1, 2)});
  // Tile 0 sends in phase 0 and tile 1 receives; tile 1 has no allocation of tensor 0, only of its
  // output tensor 1.
  ZARN_ASSERT_OK_AND_ASSIGN(programs, lower_tile_programs(s, pelm()));
  const auto tile1 = programs[1].all_steps();
  // Step 0 of tile 1 is its exchange step, so the compute command of phase 1 is step 1.
  const auto* command = std::get_if<LoweredComputeCommand>(&tile1.at(1));
  ASSERT_NE(command, nullptr);
  // The input is read at the transfer's destination address 0x53a40, not at 0x62000, which is tile
  // 0's home.
  EXPECT_EQ(command->input_addresses[0], 0x53a40U);
  // Tile 0 runs nothing in phase 1, so its second step is idle.
  EXPECT_TRUE(std::holds_alternative<LoweredIdleStep>(programs[0].all_steps().at(1)));
}

TEST(Compiler, TileProgramsResolveOperandsAtTheirPhase) {
  using namespace testing;
  const auto copy = key("copy_u32", "tail");
  {
    SCOPED_TRACE("the per-phase command index restarts in every phase");
    ZARN_ASSERT_OK_AND_ASSIGN(run, run_pipeline(copy_schedule(), pelm()));
    const auto steps = run.programs.at(0).all_steps();
    const auto* third = std::get_if<LoweredComputeCommand>(&steps.at(2));
    ASSERT_NE(third, nullptr);
    // The third step is the only command of phase 2, so its index is 0 even though it is the
    // tile's second command.
    EXPECT_EQ(third->phase_tile_command_index, 0U);
  }
  {
    SCOPED_TRACE("a direct staging address is forgotten at the next exchange phase");
    // Tensor 0 reaches tile 1 at 0x53a40 in phase 0, an empty exchange follows in phase 1, and the
    // read happens in phase 2, where tile 1 also has a home for tensor 0 at 0x60000.
    const Schedule s =
        schedule_of(2,
                    {exchange_phase({Transfer{0, 1, TensorId(0), 64, 0x53a40}}), exchange_phase(),
                     compute_phase(2, {command(1, 1, {0}, copy)})},
                    {alloc(0, 0, 0x62000, 64, 0, 1), alloc(0, 1, 0x60000, 64, 2, 3), alloc(1, 1, 0x61000, 64, 2, 3)});
    ZARN_ASSERT_OK_AND_ASSIGN(run, run_pipeline(s, pelm()));
    const std::optional<LoweredComputeCommand> command = first_compute(run.programs.at(1));
    ASSERT_TRUE(command.has_value());
    // The intervening exchange phase drops the staged address, so the read falls back to the home.
    EXPECT_EQ(command->input_addresses[0], 0x60000U);
  }
  {
    SCOPED_TRACE("an output resolves to its home, an input may read the staged copy");
    // Tile 1 sends tensor 0 to tile 0, which owns a home at 0x60000 for phases 0 to 2 and a
    // staging buffer at 0x50000 tagged with exchange phase 0; the command in phase 1 both reads
    // and writes tensor 0.
    const Schedule s = schedule_of(
        2, {exchange_phase({transfer(1, 0, 0, 64)}), compute_phase(1, {command(0, 0, {0}, copy)}), compute_phase(2)},
        {alloc(0, 1, 0x62000, 64, 0, 1), alloc(0, 0, 0x60000, 64, 0, 3),
         alloc(0, 0, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0))});
    ZARN_ASSERT_OK_AND_ASSIGN(run, run_pipeline(s, pelm()));
    const std::optional<LoweredComputeCommand> command = first_compute(run.programs.at(0));
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->output_address, 0x60000U);
    // The write goes to the home and the read to the staged copy.
    EXPECT_EQ(command->input_addresses[0], 0x50000U);
  }
  {
    SCOPED_TRACE("one input read before, during and after its staging buffer's lifetime");
    // Tile 0 gets a staging buffer for tensor 0 tagged with exchange phase 1 and live over [1, 3),
    // while its home at 0x60000 lives throughout; the same read happens in phases 0, 2, 3 and 4.
    const Schedule s =
        schedule_of(2,
                    {compute_phase(0, {command(0, 1, {0}, copy)}), exchange_phase({transfer(1, 0, 0, 64)}),
                     compute_phase(2, {command(0, 1, {0}, copy)}), compute_phase(3, {command(0, 1, {0}, copy)}),
                     compute_phase(4, {command(0, 1, {0}, copy)})},
                    {alloc(0, 1, 0x62000, 64, 0, 5), alloc(0, 0, 0x60000, 64, 0, 5), alloc(1, 0, 0x61000, 64, 0, 5),
                     alloc(0, 0, 0x50000, 64, 1, 3, AllocationKind::exchange_staging(1))});
    ZARN_ASSERT_OK_AND_ASSIGN(run, run_pipeline(s, pelm()));
    std::vector<std::uint32_t> read;
    for (const LoweredTileStep& step : run.programs.at(0).stored_steps()) {
      if (const auto* c = std::get_if<LoweredComputeCommand>(&step)) read.push_back(c->input_addresses[0]);
    }
    // Phase 0 precedes the staging and phase 4 follows its lifetime, so both read the home; phases
    // 2 and 3 read the staged copy.
    EXPECT_EQ(read, (std::vector<std::uint32_t>{0x60000, 0x50000, 0x50000, 0x60000}));
  }
}

TEST(Compiler, EncoderProgramsDoNotDependOnTheThreadCount) {
  // On the whole card, well above the size at which tiles are lowered in parallel.
  ZARN_ASSERT_OK_AND_ASSIGN(graph, encoder_graph(EncoderConfig{}));
  CompilerOptions options;
  options.tile_count = 1472;
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(graph, options));
  ASSERT_GE(pelm().tile_count(), schedule.tile_count);
  ZARN_ASSERT_OK_AND_ASSIGN(one, lower_tile_programs(schedule, pelm(), 1));
  ZARN_ASSERT_OK_AND_ASSIGN(several, lower_tile_programs(schedule, pelm(), 4));
  // Programs compare by value, so one and four threads must yield identical steps on every tile.
  EXPECT_EQ(one, several);

  // Codegen programs are the same minus the idle steps.
  ZARN_ASSERT_OK_AND_ASSIGN(codegen, lower_tile_programs_for_codegen(schedule, pelm(), 3));
  ASSERT_EQ(codegen.size(), one.size());
  // Expects, tile by tile, the one-thread steps in the same order with every idle step removed.
  for (std::size_t t = 0; t < one.size(); ++t) {
    std::vector<LoweredTileStep> without_idle;
    for (const auto& step : one[t].all_steps()) {
      if (!std::holds_alternative<LoweredIdleStep>(step)) without_idle.push_back(step);
    }
    EXPECT_EQ(codegen[t].all_steps(), without_idle) << "tile " << t;
  }
}

// The programs store only what a tile runs; the rest is implied and must come
// back exactly as if it had been stored, in order.
TEST(Compiler, ImpliedStepsFillTheTilesOutline) {
  using namespace testing;
  const auto copy = key("copy_u32", "tail");
  // Phase 0: tile 0 sends to tile 1 (tile 2 has no row). Phase 1: only tile 1
  // computes. Phase 2: an exchange without transfers. Phase 3: nobody computes.
  const Schedule s = schedule_of(3,
                                 {exchange_phase({transfer(0, 1, 0, 64)}), compute_phase(1, {command(1, 1, {0}, copy)}),
                                  exchange_phase(), compute_phase(3)},
                                 {alloc(0, 0, 0x62000, 64, 0, 4), alloc(1, 1, 0x60000, 64, 1, 4),
                                  alloc(0, 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0))});
  // Phase 0's exchange is lowered into one epoch with rows for tiles 0 and 1; tile 2 takes no part
  // and so runs the shared inactive row.
  ZARN_ASSERT_OK_AND_ASSIGN(prepared, prepare_tile_program_lowering(s, pelm()));
  // Only phase 0 carries transfers; the empty exchange of phase 2 contributes no step to any tile,
  // as the three-entry outlines below show.
  ASSERT_EQ(prepared.exchanges().at(0).epochs.size(), 1U);
  // The same prepared state is lowered twice on one thread, once with idle steps and once without.
  ZARN_ASSERT_OK_AND_ASSIGN(with_idle, lower_tile_programs_impl(prepared, IdleSteps::Include, 1));
  ZARN_ASSERT_OK_AND_ASSIGN(without_idle, lower_tile_programs_impl(prepared, IdleSteps::Omit, 1));

  const ExchangeProgram& inactive = prepared.inactive_row();
  const ExchangeProgram& sender = prepared.exchanges()[0].epochs[0].tile_rows.at(0);
  const ExchangeProgram& receiver = prepared.exchanges()[0].epochs[0].tile_rows.at(1);
  struct Case {
    std::uint16_t tile;
    IdleSteps idle;
    std::size_t stored;
    std::vector<std::string> kinds;  // x: own row, i: inactive row, c: compute, -: idle
  };
  // Tile 0 stores only its exchange row, tile 1 its row and its command, and tile 2 nothing, since
  // its inactive row and idle steps all come from the outline; without idle steps tile 2 still has
  // one implied step.
  const Case cases[] = {
      {0, IdleSteps::Include, 1, {"x", "-", "-"}},
      {1, IdleSteps::Include, 2, {"x", "c", "-"}},
      {2, IdleSteps::Include, 0, {"i", "-", "-"}},
      {0, IdleSteps::Omit, 1, {"x"}},
      {2, IdleSteps::Omit, 0, {"i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tile " << c.tile << (c.idle == IdleSteps::Include ? " with" : " without")
                                      << " idle steps");
    const LoweredTileProgram& program = (c.idle == IdleSteps::Include ? with_idle : without_idle).at(c.tile);
    EXPECT_EQ(program.stored_step_count(), c.stored);
    const auto steps = program.all_steps();
    // step_count counts implied steps too, so it must equal the expanded list's length.
    EXPECT_EQ(program.step_count(), steps.size());
    std::vector<std::string> kinds;
    for (const LoweredTileStep& step : steps) {
      if (const auto* x = std::get_if<LoweredExchangeStep>(&step)) {
        EXPECT_EQ(x->phase, 0U);
        EXPECT_EQ(x->epoch, 0U);
        // Rows compare by content, so a row equal to neither the tile's own row nor the inactive
        // one is marked "?" and fails the comparison.
        const bool own = x->row == (c.tile == 0 ? sender : receiver);
        kinds.emplace_back(own ? "x" : x->row == inactive ? "i" : "?");
      } else if (std::holds_alternative<LoweredComputeCommand>(step)) {
        kinds.emplace_back("c");
      } else {
        kinds.emplace_back("-");
      }
    }
    EXPECT_EQ(kinds, c.kinds);
  }
  // Tile 0's third step stands for the empty compute phase 3 and carries OpId(3).
  const auto idle = std::get<LoweredIdleStep>(with_idle[0].all_steps().at(2));
  EXPECT_EQ(idle, (LoweredIdleStep{OpId(3), 3}));

  // Equal programs compare equal across lowerings (outlines by value), and
  // the idle mode is part of the program.
  ZARN_ASSERT_OK_AND_ASSIGN(run, run_pipeline(s, pelm()));
  // The full pipeline keeps idle steps, so its programs equal the Include lowering.
  EXPECT_EQ(run.programs, with_idle);
  // Tile 2 stores nothing in either mode, yet the programs differ, so the idle mode takes part in
  // equality.
  EXPECT_NE(with_idle[2], without_idle[2]);
}

// Stored steps are packed against the outline: a launch or idle step whose
// operation is not its phase's, or whose phase or index exceeds 32 bits,
// keeps its values aside. Every such step, and launches with more input
// addresses than a small list holds, come back exactly as stored.
TEST(Compiler, StoredStepsComeBackAsStored) {
  using namespace testing;
  const auto copy = key("copy_u32", "tail");
  const auto outline = std::make_shared<ProgramOutline>();
  // Phase 0 is the exchange phase and phases 1 and 2 carry operations 7 and 8, against which the
  // stored launches are packed.
  outline->phases = {{true, 2, OpId{}}, {false, 0, OpId(7)}, {false, 0, OpId(8)}};
  outline->inactive_row = inactive_exchange_row();
  const auto row = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2, 3});
  // 2^40 does not fit in 32 bits, so any step using it as a phase or index must keep its values
  // aside.
  const std::size_t huge = std::size_t{1} << 40;
  // Covers each case: epoch 1 of exchange phase 0, a launch matching phase 1's op 7, one with op 9
  // and six inputs, a phase 2 launch with index 2^40, an idle step matching phase 2, an idle step
  // at phase 2^40 with op 5, and an exchange step at phase 2^40 with no row.
  const std::vector<LoweredTileStep> stored = {
      LoweredExchangeStep{0, 1, row},
      LoweredComputeCommand{OpId(7), 1, 0, command(0, 1, {0}, copy), 0x60000, {0x61000}},
      LoweredComputeCommand{OpId(9), 1, 1, command(0, 2, {0, 1, 2, 3, 4, 5}, copy), 0x62000, {1, 2, 3, 4, 5, 6}},
      LoweredComputeCommand{OpId(8), 2, huge, command(0, 3, {}, copy), 0x63000, {}},
      LoweredIdleStep{OpId(8), 2},
      LoweredIdleStep{OpId(5), huge},
      LoweredExchangeStep{huge, 0, nullptr},
  };
  const LoweredTileProgram with_outline(3, stored, outline);
  // Without an outline nothing is implied, so all_steps returns exactly the stored steps.
  const LoweredTileProgram bare(3, stored);
  EXPECT_EQ(with_outline.stored_steps(), stored);
  EXPECT_EQ(bare.stored_steps(), stored);
  EXPECT_EQ(bare.all_steps(), stored);
  EXPECT_EQ(bare.step_count(), stored.size());
  // Exchange phase 0 (inactive row, then the own one), phase 1's two
  // launches, phase 2's launch, then the rest in stored order.
  const auto steps = with_outline.all_steps();
  ASSERT_EQ(steps.size(), 8U);
  // The outline adds only epoch 0 of phase 0 with the inactive row ahead of the stored steps,
  // giving 7 + 1 = 8.
  EXPECT_EQ(steps[0], LoweredTileStep(LoweredExchangeStep{0, 0, outline->inactive_row}));
  EXPECT_EQ(std::vector<LoweredTileStep>(steps.begin() + 1, steps.end()), stored);
  EXPECT_EQ(with_outline.step_count(), steps.size());

  // The same outline and stored steps compare equal, while the bare program, lacking the outline,
  // does not.
  EXPECT_EQ(with_outline, LoweredTileProgram(3, stored, outline));
  EXPECT_NE(with_outline, bare);
  std::vector<LoweredTileStep> moved = stored;
  std::get<LoweredComputeCommand>(moved[2]).input_addresses[5] = 7;
  // The sixth input lies past what a small list holds, and changing it must still show in
  // equality.
  EXPECT_NE(with_outline, LoweredTileProgram(3, moved, outline));
  moved = stored;
  std::get<LoweredComputeCommand>(moved[1]).op = OpId(8);
  // Turning op 7 into 8 makes the launch differ from its phase's operation, which must also show.
  EXPECT_NE(with_outline, LoweredTileProgram(3, moved, outline));
}

// Commands are bucketed by tile over ranges of phases in parallel; a command
// on a tile the schedule does not have fails the preparation, and of several
// the first in phase order is reported at every thread count.
TEST(Compiler, CommandOnAMissingTileFailsAtTheFirstInPhaseOrder) {
  using namespace testing;
  const auto copy = key("copy_u32", "tail");
  std::vector<Phase> phases;
  // 6000 one-command phases alternating between tiles 0 and 1, both valid in the two-tile
  // schedule.
  for (std::size_t p = 0; p < 6000; ++p) {
    std::vector<KernelCommandRef> commands{command(static_cast<std::uint16_t>(p % 2), 0, {0}, copy)};
    // Two commands name tiles past the schedule's two, tile 7 at phase 1500 and tile 9 at phase
    // 4500, far apart in phase order; only tile 7 may appear in the error.
    if (p == 1500) commands.push_back(command(7, 0, {0}, copy));
    if (p == 4500) commands.push_back(command(9, 0, {0}, copy));
    phases.push_back(compute_phase(p, std::move(commands)));
  }
  const Schedule s =
      schedule_of(2, std::move(phases), {alloc(0, 0, 0x60000, 64, 0, 6000), alloc(0, 1, 0x60000, 64, 0, 6000)});
  // Each thread count must report the same first bad tile.
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    EXPECT_THAT(prepare_tile_program_lowering(s, pelm(), threads),
                FailsWith("exchange lowering failed: exchange schedule is not encodable: tile 7 exceeds tile count 2"));
  }
}

}  // namespace
}  // namespace zarn
