// Allocation validation of whole schedules.
#include "zarn/schedule/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"

namespace zarn {
namespace {

using testing::alloc;
using testing::command;
using testing::compute_phase;
using testing::exchange_phase;
using testing::FailsWith;
using testing::IsOk;
using testing::key;
using testing::resident;
using testing::schedule_of;

TEST(AllocationValidation, AcceptsSoundPlans) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
  };
  // Lifetimes and ranges are half-open. Phases [0,2) and [2,4) only meet. 0x100 + 64 = 0x140 ends
  // where the next range starts. Zero-sized ranges and empty lifetimes such as 3..3 never
  // conflict. An alias may also sit inside an alias of its source, as tensor 2 does inside tensor
  // 3, which covers 0x100..0x130 within tensor 1.
  const std::vector<Case> cases = {
      {"lifetimes that meet at a phase share storage", {alloc(1, 0, 0x100, 64, 0, 2), alloc(2, 0, 0x100, 64, 2, 4)}},
      {"adjacent ranges", {alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 0, 0x140, 64, 0, 4)}},
      {"other tile", {alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 1, 0x100, 64, 0, 4)}},
      {"zero-sized region", {alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 0, 0x110, 0, 0, 4)}},
      {"empty lifetime", {alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 0, 0x110, 16, 3, 3)}},
      {"alias inside its source",
       {alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 0, 0x110, 16, 1, 3, AllocationKind::home_alias(TensorId(1)))}},
      {"alias inside a live alias of its source",
       {alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 0, 0x100, 32, 1, 3, AllocationKind::home_alias(TensorId(3))),
        alloc(3, 0, 0x100, 48, 0, 4, AllocationKind::home_alias(TensorId(1)))}},
      {"resident storage beside transients", {resident(1, 0, 0x100, 64), alloc(2, 0, 0x140, 16, 5, 9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // There are two tiles and no phases, so only the allocations decide the result.
    EXPECT_THAT(schedule_of(2, {}, c.allocations).validate_allocations(), IsOk());
  }
}

TEST(AllocationValidation, NamesBothOverlappingTensorsWithTheirUsers) {
  const auto matmul = key("matmul", "body");
  const auto add = key("add", "tail");
  // Commands 6 and 7 also read tensor 1, but they do not appear in the expected user lists below.
  std::vector<Phase> phases = {
      compute_phase(0, {command(0, 1, {}, matmul)}),
      exchange_phase(),
      compute_phase(2, {command(0, 2, {1}, add), command(1, 5, {1, 2}, add), command(0, 6, {1}, matmul),
                        command(0, 7, {1}, matmul)}),
  };
  // Tensor 2 at 0x13f..0x17f shares byte 0x13f with tensor 1 at 0x100..0x140. Phases [1,3) and
  // [0,2) share phase 1, so the two collide.
  Schedule schedule =
      schedule_of(2, std::move(phases), {alloc(1, 0, 0x100, 0x40, 0, 2), alloc(2, 0, 0x13f, 0x40, 1, 3)});
  EXPECT_THAT(schedule.validate_allocations(),
              FailsWith("SRAM allocation failed: live tensors 2 (Home; 2:add:tail, 2:add:tail) and 1 (Home; "
                        "0:matmul:body, 2:add:tail, 2:add:tail) overlap on tile 0: 0x13f..0x17f at phases 1..3 "
                        "and 0x100..0x140 at phases 0..2"));
  // The free function must report exactly the member function's message.
  EXPECT_THAT(validate_allocations(schedule), FailsWith(schedule.validate_allocations().error().message()));
}

TEST(AllocationValidation, RejectsOutOfRangeTilesOverflowAndUnbackedAliases) {
  const AllocationKind alias_of_1 = AllocationKind::home_alias(TensorId(1));
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    const char* message;
  };
  // In order, the cases reject the following. Tile 2 does not exist when the schedule has tiles 0
  // and 1. 0xFFFFFFF0 + 0x11 passes 32 bits, and this is rejected even though lifetime 2..2 is
  // empty. 0x120 + 33 = 0x141 overruns its source by one byte, and the staging copy of tensor 1 at
  // the same range is listed only under global. A lifetime ending at 5 outlives a source ending at
  // 4. A missing source leaves both lists empty. `kLiveForever` prints as 18446744073709551615, so
  // resident storage still clashes at phase 900. Staging range 0xf0..0x110 overlaps a home.
  const std::vector<Case> cases = {
      {"tile outside the schedule",
       {alloc(1, 0, 0x100, 64, 0, 4), alloc(4, 2, 0x100, 64, 0, 4)},
       "tensor 4 is allocated on tile 2, outside the 2-tile schedule"},
      {"end past 32 bits, even when empty",
       {alloc(3, 1, 0xFFFFFFF0U, 0x11, 2, 2)},
       "tensor 3 allocation address overflows on tile 1"},
      {"alias one byte past its source",
       {alloc(1, 0, 0x100, 64, 0, 4, AllocationKind::exchange_staging(0)), alloc(1, 0, 0x100, 64, 0, 4),
        alloc(1, 1, 0x200, 8, 0, 1), alloc(2, 0, 0x120, 33, 1, 3, alias_of_1)},
       "tensor 2 alias 0x120..0x141@1..3 on tile 0 is not backed by source tensor 1 (local: 0x100..0x140@0..4 Home; "
       "global: tile0:0x100..0x140@0..4 ExchangeStaging { phase: 0 }, tile0:0x100..0x140@0..4 Home, "
       "tile1:0x200..0x208@0..1 Home)"},
      {"alias outliving its source",
       {alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 0, 0x100, 8, 2, 5, alias_of_1)},
       "tensor 2 alias 0x100..0x108@2..5 on tile 0 is not backed by source tensor 1 (local: 0x100..0x140@0..4 Home; "
       "global: tile0:0x100..0x140@0..4 Home)"},
      {"alias without any source",
       {alloc(2, 1, 0x100, 8, 2, 5, AllocationKind::home_alias(TensorId(9)))},
       "tensor 2 alias 0x100..0x108@2..5 on tile 1 is not backed by source tensor 9 (local: ; global: )"},
      {"resident storage collides with every later allocation",
       {resident(1, 1, 0x100, 64), alloc(2, 1, 0x13c, 4, 900, 901)},
       "live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 1: 0x13c..0x140 at phases 900..901 and 0x100..0x140 "
       "at phases 0..18446744073709551615"},
      {"staging collides with a home",
       {alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 0, 0xf0, 0x20, 3, 4, AllocationKind::exchange_staging(3))},
       "live tensors 2 (ExchangeStaging { phase: 3 }; ) and 1 (Home; ) overlap on tile 0: 0xf0..0x110 at phases 3..4 "
       "and 0x100..0x140 at phases 0..4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case's text is checked after the common prefix.
    EXPECT_THAT(schedule_of(2, {}, c.allocations).validate_allocations(),
                FailsWith(std::string("SRAM allocation failed: ") + c.message));
  }
}

TEST(AllocationValidation, AgreesWithPairwiseComparisonOnRandomPlans) {
  std::mt19937_64 rng(0x76616c6964617465ULL);
  const auto draw = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  int rejected = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<Allocation> allocations;
    const std::size_t count = draw(1, 24);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = draw(0, 12);
      // About one allocation in six lives forever. The rest live 0 to 4 phases, so some lifetimes
      // are empty.
      const std::size_t until = draw(0, 5) == 0 ? kLiveForever : from + draw(0, 4);
      // Tensor ids are unique, so no alias rules apply. Tiles 0..2 fit the 3-tile schedule.
      // Addresses are multiples of 16 up to 960, and sizes are multiples of 8 up to 64, including
      // zero.
      allocations.push_back(alloc(i, static_cast<std::uint16_t>(draw(0, 2)),
                                  static_cast<std::uint32_t>(draw(0, 60) * 16),
                                  static_cast<std::uint32_t>(draw(0, 8) * 8), from, until));
    }
    bool overlap = false;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const Allocation& a = allocations[i];
        const Allocation& b = allocations[j];
        // A pair conflicts only on the same tile, with both sizes nonzero, both lifetimes
        // nonempty, overlapping lifetimes and intersecting half-open address ranges.
        overlap |= a.tile == b.tile && a.size > 0 && b.size > 0 && a.live_from < a.live_until &&
                   b.live_from < b.live_until &&
                   lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) && a.address < b.end() &&
                   b.address < a.end();
      }
    }
    const auto result = schedule_of(3, {}, allocations).validate_allocations();
    // Validation must fail exactly when some pair conflicts.
    ASSERT_EQ(result.has_value(), !overlap) << "trial " << trial;
    rejected += overlap ? 1 : 0;
  }
  // These bounds show the random plans reach both outcomes often enough to test each one.
  EXPECT_GT(rejected, 50);
  EXPECT_LT(rejected, 350);
}

}  // namespace
}  // namespace zarn
