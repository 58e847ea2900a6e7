// Blocked GeLU: outputs kept on their source tiles when there is room, moved
// and sliced through the exchange window when not, and the refusals that
// leave the schedule as it was.
#include "zarn/rowwise/gelu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "tests/support/staging_check.h"

namespace zarn {
namespace {

using testing::resident;
using testing::schedule_of;

// Every accepted schedule must lower and pass the verifier, and no exchange staging range may
// overlap storage that is live at the same time.
void expect_sound(const Schedule& schedule) {
  testing::expect_lowers_and_verifies(schedule);
  EXPECT_TRUE(testing::staging_avoids_live_storage(schedule));
}

// Builds one FP16 block whose bytes begin at 0xa0000 on the given tile; its column start is
// block_column × columns, so c16(1, 1, 13, 64, 1) covers columns 64..128 while still starting at
// that tile's 0xa0000.
BlockPlacement c16(std::size_t tensor, std::uint16_t tile, std::uint16_t rows, std::uint16_t columns,
                   std::uint16_t block_column = 0) {
  return BlockPlacement{TensorId(tensor), tile, 0xa0000, 0,
                        block_column,     0,    rows,    static_cast<std::uint16_t>(block_column * columns),
                        columns};
}

TEST(Rowwise, blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime) {
  // Each source block is 13 × 64 × 2 = 1664 bytes, so the resident allocations cover exactly the
  // two inputs, and the arena 0xa0000..0xe8000 leaves room above them on both tiles.
  Schedule s = schedule_of(2, {}, {resident(0, 0, 0xa0000, 1664), resident(1, 1, 0xa0000, 1664)});
  const std::vector<BlockPlacement> in{c16(0, 0, 13, 64, 0), c16(1, 1, 13, 64, 1)};
  ZARN_ASSERT_OK_AND_ASSIGN(out, rowwise::append_c16_to_a16_blocks_gelu_f16(s, in, 0xa0000, 0xe8000));
  ASSERT_EQ(out.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].tile, in[i].tile);
    EXPECT_EQ(out[i].row_start, in[i].row_start);
    EXPECT_EQ(out[i].column_start, in[i].column_start);
    // Kept on its source tile, the output is placed past the source's 1664 bytes rather than over
    // them.
    EXPECT_GE(out[i].address, 0xa0000U + 1664);
  }
  // With both outputs kept local nothing is exchanged, so the compute phase is the only phase
  // appended.
  ASSERT_EQ(s.phases.size(), 1U);
  const auto& compute = std::get<ComputePhase>(s.phases[0]);
  ASSERT_EQ(compute.commands.size(), 2U);
  // 13 rows over six workers: 2 each and 1 left; four 16-column panels.
  EXPECT_EQ(compute.commands[0]->arguments, (std::vector<std::uint32_t>{13, 2 + 4 * 65536, 1}));
  // Phase 0 is the compute phase itself, so the outputs need their storage only from there on.
  for (const Allocation& a : s.allocations) {
    if (a.tensor == out[0].tensor) {
      EXPECT_EQ(a.live_from, 0U);
    }
  }
  expect_sound(s);
}

TEST(Rowwise, blocked_gelu_moves_and_fragments_an_output_when_its_source_tile_is_full) {
  // The source is 72 × 128 × 2 = 18432 = 0x4800 bytes ending at 0xa4800, and tensor 9 fills
  // 0xa4800..0xb0000, so tile 0 has no room left in the arena 0xa0000..0xb0000.
  Schedule s = schedule_of(2, {}, {resident(0, 0, 0xa0000, 72 * 128 * 2), resident(9, 0, 0xa4800, 0xb0000 - 0xa4800)});
  const std::vector<BlockPlacement> in{c16(0, 0, 72, 128)};
  ZARN_ASSERT_OK_AND_ASSIGN(out, rowwise::append_c16_to_a16_blocks_gelu_f16(s, in, 0xa0000, 0xb0000));
  ASSERT_EQ(out.size(), 1U);
  // Tile 0 is full, so the output moves to tile 1.
  EXPECT_EQ(out[0].tile, 1);
  ASSERT_EQ(s.phases.size(), 2U);
  const auto& exchange = std::get<ExchangePhase>(s.phases[0]);
  ASSERT_EQ(exchange.transfers.size(), 2U);
  // The block is split along 16-column panels: seven panels, 72 × 112 × 2 = 16128 bytes, go in the
  // first transfer and the last panel, 72 × 16 × 2 = 2304 bytes, in the second, which together
  // make the whole 18432 bytes.
  EXPECT_EQ(exchange.transfers[0].bytes, 16128U);
  EXPECT_EQ(exchange.transfers[1].bytes, 2304U);
  // The second fragment is staged right after the first in the exchange window, not over it.
  EXPECT_EQ(*exchange.transfers[1].staging_address, 0x50000U + 16128);
  const auto& compute = std::get<ComputePhase>(s.phases[1]);
  ASSERT_EQ(compute.commands.size(), 2U);
  // Each fragment gets its own command; the second starts after the seven moved panels, at column
  // 7 × 16 = 112.
  EXPECT_EQ(compute.commands[1]->metadata.at("column_start"), "112");
  for (const Allocation& a : s.allocations) {
    if (a.tensor == out[0].tensor) {
      // The moved output is written by the compute phase at index 1, after the exchange, so its
      // lifetime starts there.
      EXPECT_EQ(a.live_from, 1U);
    }
  }
  expect_sound(s);
}

// 500-row panels are 16000 bytes: one per transfer, two per window, so a
// four-panel block moved off its full tile takes two passes.
TEST(Rowwise, blocked_gelu_continues_a_moved_block_in_a_second_pass) {
  // The whole source: 500 × 64 × 2 = 64000 bytes, four panels of 16000.
  const std::uint32_t bytes = 500 * 64 * 2;
  // Tensor 9 starts where the source ends and runs past the arena end passed below, so tile 0 has
  // no free bytes.
  Schedule s = schedule_of(2, {}, {resident(0, 0, 0xa0000, bytes), resident(9, 0, 0xa0000 + bytes, 0x10000)});
  const std::vector<BlockPlacement> in{c16(0, 0, 500, 64)};
  ASSERT_THAT(rowwise::append_c16_to_a16_blocks_gelu_f16(s, in, 0xa0000, 0xa0000 + bytes + 0x8000), testing::IsOk());
  // Four phases, with the exchanges at indices 0 and 2, each carrying two panels.
  ASSERT_EQ(s.phases.size(), 4U);
  EXPECT_EQ(std::get<ExchangePhase>(s.phases[0]).transfers.size(), 2U);
  EXPECT_EQ(std::get<ExchangePhase>(s.phases[2]).transfers.size(), 2U);
  expect_sound(s);
}

TEST(Rowwise, blocked_gelu_refusals_leave_the_schedule_unchanged) {
  struct Case {
    const char* name = "";
    std::vector<BlockPlacement> blocks = {};
    MemoryArena arena = MemoryArena::low(0xa0000, 0xb0000);
    const char* error = "";
  };
  // Each case fails a different check: 24 columns is not a whole panel; the arena reaches into the
  // window; the 18432-byte output fits neither the full tile 0 nor tile 1, whose 0x4800-byte block
  // fills the 0x4800-byte arena; and a 600 × 16 × 2 = 19200-byte panel must move off the full tile
  // 0 but is too large for one transfer.
  const std::vector<Case> cases{
      {"partial panel",
       {c16(0, 0, 13, 24)},
       MemoryArena::low(0xa0000, 0xb0000),
       "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM"},
      {"window arena",
       {c16(0, 0, 13, 64)},
       MemoryArena::low(0x48000, 0x51000),
       "blocked GeLU arena 0x48000..0x51000 overlaps the exchange window 0x50000..0x58000"},
      {"no room",
       {c16(0, 0, 72, 128)},
       MemoryArena::low(0xa0000, 0xa4800),
       "cannot place 18432-byte blocked GeLU output for rows 0..72 and columns 0..128 on its source tile 0 or a "
       "distinct remote tile at phase 0"},
      {"tall panel",
       {c16(0, 0, 600, 16)},
       MemoryArena::low(0xa4800, 0xaa000),
       "one 600-row GeLU panel exceeds the exchange transfer limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tile 0 holds the source and is full; tile 1 holds a block as large as the arena.
    Schedule s = schedule_of(2, {}, {resident(0, 0, 0xa0000, 0x10000), resident(1, 1, 0xa0000, 0x4800)});
    // Copied before the call, so the comparison below shows that a refusal leaves no phase,
    // allocation or other change behind.
    const Schedule before = s;
    // This variant takes a span of arenas; each case passes its single arena.
    const auto result = rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, c.blocks, std::span(&c.arena, 1));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(s, before);
  }
}

}  // namespace
}  // namespace zarn
