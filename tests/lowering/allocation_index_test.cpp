// The lowering stages' allocation index: chains, live homes and input addresses.
#include "zarn/lowering/allocation_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"

namespace zarn {
namespace {

using testing::alloc;
using testing::FailsWith;
using testing::HasValue;

// Walks the candidates the index holds for tensor on tile and returns their positions in the
// allocation list, in the order the iterator yields them, so tests can compare them with a plain
// scan.
std::vector<std::size_t> chain(const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
  std::vector<std::size_t> positions;
  const AllocationCandidates candidates = index.at(tensor, tile);
  for (auto it = candidates.begin(); it != candidates.end(); ++it) positions.push_back(it.position());
  return positions;
}

TEST(Compiler, phase_address_resolution_rejects_ambiguous_live_homes) {
  // Two plain homes of tensor 1 on tile 0 are both live at phase 0 at different addresses. The
  // lookup refuses to choose and names both, in list order.
  const std::vector<Allocation> allocations = {alloc(1, 0, 0x60000, 4, 0, 1), alloc(1, 0, 0x68000, 4, 0, 1)};
  const AllocationIndex index(allocations);
  EXPECT_THAT(index.home_address_at(TensorId(1), 0, 0),
              FailsWith("SRAM allocation failed: tensor 1 has ambiguous live home addresses on tile 0 at phase 0: "
                        "0x60000 and 0x68000"));
}

TEST(AllocationIndex, LiveHomesResolveAliasesAndReportWhatIsMissing) {
  // Tensor 2 on tile 0 has an alias of tensor 1 at 0x100 (2..4), a home at 0x100 (3..4), a staging
  // buffer at 0x900 (5..6) and a later alias at 0x400 (6..8). Its entry on tile 1 must not leak
  // into answers for tile 0.
  const std::vector<Allocation> allocations = {
      alloc(1, 0, 0x100, 64, 0, 4), alloc(2, 0, 0x100, 64, 2, 4, AllocationKind::home_alias(TensorId(1))),
      alloc(2, 0, 0x100, 32, 3, 4), alloc(2, 0, 0x900, 16, 5, 6, AllocationKind::exchange_staging(4)),
      alloc(2, 1, 0x200, 16, 0, 9), alloc(2, 0, 0x400, 16, 6, 8, AllocationKind::home_alias(TensorId(7))),
  };
  const AllocationIndex index(allocations);
  EXPECT_THAT(index.home_address_at(TensorId(2), 0, 3), HasValue(0x100U)) << "home and alias at one address";
  // At phase 2 only the alias is live, and live_home hands back a pointer to that very element of
  // the list.
  EXPECT_THAT(index.live_home(TensorId(2), 0, 2), HasValue(&allocations[1]));
  EXPECT_THAT(index.live_home(TensorId(2), 0, 5), HasValue(nullptr)) << "staging is not a home";
  // The error lists every home and alias of tensor 2 on tile 0 as address/range/kind in list
  // order, leaving out the staging buffer and the tile 1 entry. None of the listed ranges covers
  // phase 5.
  EXPECT_THAT(index.home_address_at(TensorId(2), 0, 5),
              FailsWith("SRAM allocation failed: missing live home allocation for tensor 2 on tile 0 at phase 5; "
                        "homes: 0x100/2..4/HomeAlias { source: TensorId(1) },0x100/3..4/Home,"
                        "0x400/6..8/HomeAlias { source: TensorId(7) }"));
  // A tile with no entries and a tensor with none at all both end in the same missing-home error
  // with homes: none.
  EXPECT_THAT(index.home_address_at(TensorId(1), 3, 0),
              FailsWith("SRAM allocation failed: missing live home allocation for tensor 1 on tile 3 at phase 0; "
                        "homes: none"));
  EXPECT_THAT(index.home_address_at(TensorId(99), 0, 0),
              FailsWith("SRAM allocation failed: missing live home allocation for tensor 99 on tile 0 at phase 0; "
                        "homes: none"));
}

TEST(AllocationIndex, ComputeInputsReadStagingFilledBeforeThePhase) {
  // One home on tile 2 spans phases 0..10, and staging buffers filled in exchange phase 4 sit on
  // tiles 2 and 1.
  const std::vector<Allocation> allocations = {
      alloc(3, 2, 0x100, 64, 0, 10),
      alloc(3, 2, 0x50000, 64, 4, 5, AllocationKind::exchange_staging(4)),
      alloc(3, 1, 0x50100, 64, 4, 5, AllocationKind::exchange_staging(4)),
  };
  const AllocationIndex index(allocations);
  struct Case {
    std::size_t phase;
    std::uint32_t address;
  };
  // The buffer filled in exchange phase 4 feeds phase 5 only: at phase 4 it is still landing.
  for (const Case c : {Case{3, 0x100}, Case{4, 0x100}, Case{5, 0x50000}, Case{6, 0x100}}) {
    SCOPED_TRACE(c.phase);
    EXPECT_THAT(index.compute_input_address(TensorId(3), 2, c.phase), HasValue(c.address));
  }
  // Tile 1 has no home, so the staging buffer is its only source at phase 5, and at phase 6
  // nothing is left to read.
  EXPECT_THAT(index.compute_input_address(TensorId(3), 1, 5), HasValue(0x50100U));
  EXPECT_THAT(index.compute_input_address(TensorId(3), 1, 6),
              FailsWith("SRAM allocation failed: missing live home allocation for tensor 3 on tile 1 at phase 6; "
                        "homes: none"));
}

// The staging buffer wins wherever it sits in the chain, even after two live
// homes that disagree; without it, the disagreement is the error.
TEST(AllocationIndex, ComputeInputsPreferStagingOverAmbiguousHomes) {
  const std::vector<Allocation> allocations = {
      alloc(4, 0, 0x100, 64, 0, 9),
      alloc(4, 0, 0x200, 64, 0, 9),
      alloc(4, 0, 0x50000, 64, 2, 3, AllocationKind::exchange_staging(2)),
  };
  const AllocationIndex index(allocations);
  // At phase 3 the buffer filled in exchange phase 2 answers, even though homes 0x100 and 0x200
  // are both live.
  EXPECT_THAT(index.compute_input_address(TensorId(4), 0, 3), HasValue(0x50000U));
  // At phase 5 no staging buffer feeds the read, so the two live homes clash, and the error names
  // them in list order.
  EXPECT_THAT(index.compute_input_address(TensorId(4), 0, 5),
              FailsWith("SRAM allocation failed: tensor 4 has ambiguous live home addresses on tile 0 at phase 5: "
                        "0x100 and 0x200"));
}

TEST(AllocationIndex, RunsVisitAscendingPositionsForAnyTensorNumbers) {
  std::mt19937_64 rng(0x636861696e73ULL);
  const auto draw = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  // Small, large and huge tensor numbers; tensors 2^16 apart, and numbers
  // near the top of the range, must still be told apart by the tile tables.
  struct Case {
    std::size_t tensor_base;
    std::size_t stride;
    std::size_t tensors;
  };
  for (const Case c :
       {Case{0, 1, 21}, Case{4000, 1, 21}, Case{std::size_t{1} << 40, 1, 21}, Case{(std::size_t{1} << 48) - 10, 1, 21},
        Case{7, std::size_t{1} << 16, 200}, Case{~std::size_t{0} - 40, 1, 21}}) {
    SCOPED_TRACE(c.tensor_base);
    std::vector<Allocation> allocations;
    allocations.reserve(300);
    for (int i = 0; i < 300; ++i) {
      allocations.push_back(
          alloc(c.tensor_base + draw(0, c.tensors - 1) * c.stride, static_cast<std::uint16_t>(draw(0, 3)), 0, 4, 0, 1));
    }
    const AllocationIndex index(allocations);
    // The bound is inclusive, so one tensor number past those drawn is queried too, as is tile 4,
    // which no entry uses; both must give empty chains. Expected positions are gathered in
    // ascending order, so the chains must come back ascending.
    for (std::size_t t = c.tensor_base; t <= c.tensor_base + c.tensors * c.stride; t += c.stride) {
      for (std::uint16_t tile = 0; tile < 5; ++tile) {
        std::vector<std::size_t> expected;
        for (std::size_t p = 0; p < allocations.size(); ++p) {
          if (allocations[p].tensor == TensorId(t) && allocations[p].tile == tile) expected.push_back(p);
        }
        ASSERT_EQ(chain(index, TensorId(t), tile), expected);
      }
    }
  }
  // An index over no allocations answers any query with an empty chain.
  const AllocationIndex empty(std::span<const Allocation>{});
  EXPECT_TRUE(chain(empty, TensorId(0), 0).empty());
}

// A list long enough to be bucketed in several chunks on several threads
// gives the same index, entry for entry, as one thread does, and its runs
// are those of a full scan.
TEST(AllocationIndex, ParallelBuildMatchesOneThread) {
  std::mt19937_64 rng(0x74696c6573ULL);
  std::vector<Allocation> allocations;
  constexpr std::size_t kCount = 150'000;
  allocations.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    allocations.push_back(alloc(rng() % 5000, static_cast<std::uint16_t>(rng() % 1472), 0, 4, 0, 1));
  }
  // The second argument is the thread count; the one-thread build is the reference.
  const AllocationIndex one(allocations, 1);
  const AllocationIndex two(allocations, 2);
  // Equality is checked on the raw structure (the entries, and each table's shift and the tensor
  // and first position of every slot), so the chunked build must put everything in the same place,
  // not merely give the same answers.
  ASSERT_EQ(one.entries, two.entries);
  ASSERT_EQ(one.tables.size(), two.tables.size());
  for (std::size_t t = 0; t < one.tables.size(); ++t) {
    ASSERT_EQ(one.tables[t].shift, two.tables[t].shift);
    ASSERT_EQ(one.tables[t].slots.size(), two.tables[t].slots.size());
    for (std::size_t s = 0; s < one.tables[t].slots.size(); ++s) {
      ASSERT_EQ(one.tables[t].slots[s].tensor, two.tables[t].slots[s].tensor);
      ASSERT_EQ(one.tables[t].slots[s].first, two.tables[t].slots[s].first);
    }
  }
  // Spot-checks the first, a middle and the last of the 1472 tiles against a full scan, for every
  // tensor number below 5000.
  for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{733}, std::uint16_t{1471}}) {
    std::vector<std::vector<std::size_t>> expected(5000);
    for (std::size_t p = 0; p < allocations.size(); ++p) {
      if (allocations[p].tile == tile) expected[allocations[p].tensor.value].push_back(p);
    }
    for (std::size_t t = 0; t < expected.size(); ++t) ASSERT_EQ(chain(two, TensorId(t), tile), expected[t]);
  }
}

// The one-walk input lookup must answer exactly as the two-walk one: the same
// address, or the same error, for every tensor, tile and phase; a staging
// buffer later in the chain wins over homes that are ambiguous.
TEST(AllocationIndex, OneWalkInputAddressMatchesTheTwoWalkLookup) {
  // Tensor 3 on tile 0 has two plain homes, live from phases 0 and 2, and two staging buffers at
  // 0x500 and 0x600, both filled in exchange phase 5.
  const std::vector<Allocation> allocations = {
      alloc(1, 0, 0x100, 64, 0, 4),
      alloc(2, 0, 0x100, 64, 2, 4, AllocationKind::home_alias(TensorId(1))),
      alloc(2, 0, 0x100, 32, 3, 4),
      alloc(2, 0, 0x900, 16, 5, 6, AllocationKind::exchange_staging(4)),
      alloc(2, 1, 0x200, 16, 0, 9),
      alloc(3, 0, 0x300, 16, 0, 8),
      alloc(3, 0, 0x400, 16, 2, 8),
      alloc(3, 0, 0x500, 16, 5, 7, AllocationKind::exchange_staging(5)),
      alloc(3, 0, 0x600, 16, 5, 7, AllocationKind::exchange_staging(5)),
  };
  const AllocationIndex index(allocations);
  // Tensors 0 and 4 have no entries and tile 1 holds only tensor 2, so the sweep also covers the
  // missing-home errors. Phases 0 to 9 reach before, inside and after every range.
  for (std::size_t tensor = 0; tensor < 5; ++tensor) {
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      for (std::size_t phase = 0; phase < 10; ++phase) {
        SCOPED_TRACE(::testing::Message() << "tensor " << tensor << " tile " << tile << " phase " << phase);
        const auto two_walks = index.compute_input_address(TensorId(tensor), tile, phase);
        const auto one_walk = index.input_address_at(TensorId(tensor), tile, phase);
        ASSERT_EQ(one_walk.has_value(), two_walks.has_value());
        if (two_walks) {
          EXPECT_EQ(*one_walk, *two_walks);
        } else {
          EXPECT_EQ(one_walk.error().message(), two_walks.error().message());
        }
      }
    }
  }
  // The cases the table must contain: ambiguous homes hidden by the first staging buffer, and reported without it.
  EXPECT_THAT(index.input_address_at(TensorId(3), 0, 6), HasValue(0x500U));
  // At phase 3 no staging buffer is live for tensor 3, so homes 0x300 and 0x400 are both live and
  // are reported as ambiguous.
  EXPECT_THAT(index.input_address_at(TensorId(3), 0, 3),
              FailsWith("SRAM allocation failed: tensor 3 has ambiguous live home addresses on tile 0 at phase 3: "
                        "0x300 and 0x400"));
}

}  // namespace
}  // namespace zarn
