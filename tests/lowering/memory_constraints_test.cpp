// Kernel memory constraints resolved against lowered tile programs.
#include "zarn/lowering/memory_constraints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/gemm/blocked_gemm.h"

namespace zarn {
namespace {

using testing::alloc;
using testing::FailsWith;
using testing::schedule_of;

// Each test gets lowered tile programs, from a real blocked GEMM plan or from a one-tile `Pace`
// fixture, and runs resolve_memory_constraints over them and the schedule. The checks cover the
// resolved operand accesses, the memory-class constraints and the separations. An operand is owned
// only by an allocation of the same tensor and tile that is live at the command's phase and holds
// every byte of the operand. Home aliases are followed to their source for at most sixteen links.
// Only `Pace` kernels add accesses, and resolving with an allocation index over several threads
// gives the single-threaded lists.
TEST(Compiler, resolved_pace_accesses_include_unconstrained_right_operand) {
  const BlockedGemmConfig config{.rows = 12,
                                 .inner_dimension = 64,
                                 .columns = 64,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 12,
                                 .tile_count = 4,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::f16(),
                                 .retain_profile_metadata = true};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  // The codegen lowering runs on a plan made with retain_profile_metadata set, so the first
  // compute step below can be looked up on tile 0.
  ZARN_ASSERT_OK_AND_ASSIGN(programs, lower_tile_programs_for_codegen(plan.schedule, testing::pelm_topology()));
  ZARN_ASSERT_OK_AND_ASSIGN(resolved, resolve_memory_constraints(plan.schedule, programs));

  const LoweredComputeCommand* first = nullptr;
  // The loop below keeps a pointer into this copy, so the vector must stay alive until the checks
  // end.
  const std::vector<LoweredTileStep> stored = programs.at(0).stored_steps();
  for (const LoweredTileStep& step : stored) {
    const auto* c = std::get_if<LoweredComputeCommand>(&step);
    // Generic kernels are skipped: only a `Pace` ABI yields accesses, so `first` is the first
    // command that can have resolved operands.
    if (c != nullptr && (*c)->specialization->abi.is_pace()) {
      first = c;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  // The right block is staged into tile 0's exchange window, which no allocation owns.
  const ResolvedMemoryOperand right{std::nullopt, 0, first->input_addresses[1], 64 * 64 * 2};
  EXPECT_THAT(resolved.accesses, ::testing::Contains(right));
  // An unowned operand gets an access but never a class constraint.
  for (const auto& c : resolved.classes) EXPECT_NE(c.operand, right);
  // The accumulator is owned by its allocation and is the class-constrained operand.
  const auto& allocations = plan.schedule.allocations.values();
  const auto accumulator = std::find_if(allocations.begin(), allocations.end(), [&](const Allocation& a) {
    return a.tensor == (*first)->output && a.tile == 0;
  });
  ASSERT_NE(accumulator, allocations.end());
  // The owner is given as its position in the allocation list, taken as the iterator difference.
  // The size is 12 x 64 f16 elements x 2 bytes = 1536 bytes.
  const ResolvedMemoryOperand output{static_cast<std::size_t>(accumulator - allocations.begin()), 0, 0x80000,
                                     12 * 64 * 2};
  EXPECT_THAT(resolved.classes,
              ::testing::Contains(ResolvedMemoryClassConstraint{output, KernelMemoryClass::TovekInterleaved}));
  // Sorted with no equal neighbours means the accesses form a set with no duplicates.
  EXPECT_TRUE(std::is_sorted(resolved.accesses.begin(), resolved.accesses.end()));
  EXPECT_EQ(std::adjacent_find(resolved.accesses.begin(), resolved.accesses.end()), resolved.accesses.end());
  // Each separation pair is stored with its smaller operand first.
  for (const auto& s : resolved.separations) EXPECT_LE(s.first, s.second);
}

// Programs resolve in parallel over the whole card and their lists are
// merged: every thread count gives the single-threaded lists exactly.
TEST(Compiler, ResolvedConstraintsAreTheSameAtEveryThreadCount) {
  // A card of 1472 tiles gives enough programs that the threaded resolution splits the work among
  // its threads.
  const BlockedGemmConfig config{.rows = 384,
                                 .inner_dimension = 256,
                                 .columns = 1024,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 12,
                                 .tile_count = 1472,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::f16_f8_weights(0),
                                 .retain_profile_metadata = false};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_gemm(config));
  ZARN_ASSERT_OK_AND_ASSIGN(programs, lower_tile_programs(plan.schedule, testing::pelm_topology(), 2));
  ZARN_ASSERT_OK_AND_ASSIGN(single, resolve_memory_constraints(plan.schedule, programs));
  // Per output block (32 row shards x 16 column blocks, one inner batch): its
  // accumulator and its expanded right block, each in interleaved memory.
  EXPECT_EQ(single.classes.size(), 512U * 2U);
  // The index is built once and shared by every thread count, so only the merge of the per-program
  // lists is under test.
  const AllocationIndex index(plan.schedule.allocations.values());
  for (const int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    ZARN_ASSERT_OK_AND_ASSIGN(several, resolve_memory_constraints_with_index(index, programs, threads));
    // Equality covers order as well as content, so the merged lists must come out in the
    // single-threaded order.
    EXPECT_EQ(several, single);
  }
}

/// One tile, one compute phase with one `Pace` kernel writing tensor 1 at
/// `output_address` and reading tensors 2 and 3 at 0x60000 and 0x61000.
struct PaceFixture {
  Schedule schedule;
  std::vector<LoweredTileProgram> programs;
};

// Each case changes only the allocations, the kernel output address or the input list. The lowered
// input addresses stay at 0x60000 and 0x61000 whatever `inputs` holds.
PaceFixture pace_fixture(std::vector<Allocation> allocations, std::uint32_t output_address,
                         std::vector<std::size_t> inputs = {2, 3}) {
  const auto key =
      testing::key("pace_kernel", "test", {}, 6, 32, KernelAbi::pace_with_left_access_tail(64, 64, 64, 16, false));
  const auto command = testing::command(0, 1, std::move(inputs), key);
  PaceFixture f{schedule_of(1, {testing::compute_phase(0, {command})}, std::move(allocations)), {}};
  // The command is op 0 at phase 0 on tile 0, and its output lies at `output_address`.
  LoweredComputeCommand lowered{OpId(0), 0, 0, command, output_address, {0x60000, 0x61000}};
  f.programs.push_back(LoweredTileProgram{0, {lowered}});
  return f;
}

TEST(MemoryConstraints, OwnersAreLiveAndContainTheOperandAndOnlyPaceKernelsCount) {
  {
    SCOPED_TRACE("an allocation's end byte is outside it");
    // 0x80000 + 64 = 0x80040, the first byte past the allocation, so the 64-byte operand there has
    // no owner.
    const PaceFixture f = pace_fixture({alloc(1, 0, 0x80000, 64, 0, 1)}, 0x80040);
    ZARN_ASSERT_OK_AND_ASSIGN(resolved, resolve_memory_constraints(f.schedule, f.programs));
    ASSERT_EQ(resolved.classes.size(), 1U);
    EXPECT_EQ(resolved.classes[0].operand, (ResolvedMemoryOperand{std::nullopt, 0, 0x80040, 64}));
  }
  {
    SCOPED_TRACE("an allocation is dead at its live_until phase");
    PaceFixture f = pace_fixture({alloc(1, 0, 0x80000, 64, 0, 1)}, 0x80000);
    // Putting a phase in front and moving the command to phase 1 puts it at the allocation's
    // live_until of 1. Liveness is half-open, so the allocation no longer owns the operand.
    f.schedule.phases.insert(f.schedule.phases.begin(), testing::compute_phase(0));
    std::vector<LoweredTileStep> steps = f.programs[0].stored_steps();
    std::get<LoweredComputeCommand>(steps[0]).phase = 1;
    f.programs[0] = LoweredTileProgram{0, steps};
    ZARN_ASSERT_OK_AND_ASSIGN(resolved, resolve_memory_constraints(f.schedule, f.programs));
    ASSERT_EQ(resolved.classes.size(), 1U);
    EXPECT_EQ(resolved.classes[0].operand.allocation, std::nullopt);
  }
  {
    SCOPED_TRACE("a Generic kernel has no accesses");
    PaceFixture f = pace_fixture({alloc(1, 0, 0x80000, 64, 0, 1)}, 0x80000);
    // A gelu command writing tensor 4 is added in a second phase with its own lowered addresses.
    const auto generic = testing::command(0, 4, {2, 3}, testing::key("gelu"));
    f.schedule.phases.push_back(testing::compute_phase(1, {generic}));
    f.programs[0].push_step(LoweredComputeCommand{OpId(1), 1, 0, generic, 0x70000, {0x60000, 0x61000}});
    ZARN_ASSERT_OK_AND_ASSIGN(resolved, resolve_memory_constraints(f.schedule, f.programs));
    // 3 = the `Pace` output plus its two inputs. The gelu command adds nothing.
    EXPECT_EQ(resolved.accesses.size(), 3U);
  }
}

TEST(MemoryConstraints, FollowsAliasesToTheirSourceUpToSixteenLinks) {
  // Tensor 1 aliases tensor 100, which aliases 101, ...; the last one owns the bytes.
  const auto chain = [](std::size_t links) {
    std::vector<Allocation> a = {alloc(1, 0, 0x80000, 64, 0, 1, AllocationKind::home_alias(TensorId(100)))};
    for (std::size_t i = 0; i + 1 < links; ++i) {
      a.push_back(alloc(100 + i, 0, 0x80000, 64, 0, 1, AllocationKind::home_alias(TensorId(101 + i))));
    }
    a.push_back(alloc(100 + links - 1, 0, 0x80000, 64, 0, 1));
    return a;
  };
  const PaceFixture ok = pace_fixture(chain(16), 0x80000);
  ZARN_ASSERT_OK_AND_ASSIGN(resolved, resolve_memory_constraints(ok.schedule, ok.programs));
  ASSERT_EQ(resolved.classes.size(), 1U);
  EXPECT_EQ(resolved.classes[0].operand, (ResolvedMemoryOperand{16, 0, 0x80000, 64}));
  EXPECT_EQ(resolved.separations.size(), 1U);
  EXPECT_EQ(resolved.accesses.size(), 3U);

  // chain(17) needs one link more than the limit, and the error names tensor 116.
  const PaceFixture deep = pace_fixture(chain(17), 0x80000);
  EXPECT_THAT(
      resolve_memory_constraints(deep.schedule, deep.programs),
      FailsWith("SRAM allocation failed: allocation alias chain for tensor 116 is cyclic or unreasonably deep"));
  // A tensor that aliases itself is reported with the same message as a chain that is too deep.
  const PaceFixture cycle =
      pace_fixture({alloc(1, 0, 0x80000, 64, 0, 1, AllocationKind::home_alias(TensorId(1)))}, 0x80000);
  EXPECT_THAT(resolve_memory_constraints(cycle.schedule, cycle.programs),
              FailsWith("SRAM allocation failed: allocation alias chain for tensor 1 is cyclic or unreasonably deep"));
}

TEST(MemoryConstraints, ReportsAmbiguousOwnersAndMissingOperands) {
  // Both allocations of tensor 1 are live at phase 0 and both hold 0x80020..0x80060, so the owner
  // is ambiguous and resolution fails.
  const PaceFixture two_owners =
      pace_fixture({alloc(1, 0, 0x80000, 64, 0, 1), alloc(1, 0, 0x80020, 64, 0, 1)}, 0x80020);
  EXPECT_THAT(resolve_memory_constraints(two_owners.schedule, two_owners.programs),
              FailsWith("SRAM allocation failed: kernel operand tensor 1 on tile 0 at phase 0 and 0x80020 has "
                        "multiple owning allocations"));
  // Two alias entries of tensor 1 cover the same bytes but name different sources (5 and 6).
  const PaceFixture two_sources =
      pace_fixture({alloc(1, 0, 0x80000, 64, 0, 1, AllocationKind::home_alias(TensorId(5))),
                    alloc(1, 0, 0x80000, 64, 0, 1, AllocationKind::home_alias(TensorId(6)))},
                   0x80000);
  EXPECT_THAT(resolve_memory_constraints(two_sources.schedule, two_sources.programs),
              FailsWith("SRAM allocation failed: kernel operand tensor 1 on tile 0 at phase 0 has ambiguous aliases"));
  // With only tensor 2 as input, the `Pace` ABI's reference to input 1 has nothing to point at.
  const PaceFixture one_input = pace_fixture({}, 0x80000, {2});
  EXPECT_THAT(resolve_memory_constraints(one_input.schedule, one_input.programs),
              FailsWith("exchange lowering failed: exchange schedule is not encodable: kernel pace_kernel memory ABI "
                        "refers to missing input 1"));
  PaceFixture unlowered = pace_fixture({}, 0x80000);
  std::vector<LoweredTileStep> steps = unlowered.programs[0].stored_steps();
  // The command still lists two inputs, but the lowered step gives an address for input 0 only.
  std::get<LoweredComputeCommand>(steps[0]).input_addresses = {0x60000};
  unlowered.programs[0] = LoweredTileProgram{0, steps};
  EXPECT_THAT(resolve_memory_constraints(unlowered.schedule, unlowered.programs),
              FailsWith("exchange lowering failed: exchange schedule is not encodable: lowered kernel pace_kernel has "
                        "no address for input 1"));
  // A dead or non-containing allocation owns nothing.
  const PaceFixture none = pace_fixture({alloc(1, 0, 0x80000, 64, 1, 2), alloc(1, 0, 0x90000, 64, 0, 1)}, 0x80000);
  ZARN_ASSERT_OK_AND_ASSIGN(resolved, resolve_memory_constraints(none.schedule, none.programs));
  EXPECT_EQ(resolved.classes.at(0).operand.allocation, std::nullopt);
}

}  // namespace
}  // namespace zarn
