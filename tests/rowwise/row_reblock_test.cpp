// Reblocking GEMM outputs and row shards into balanced A16 row shards: the
// grid, the staged passes and merged commands, exact coverage, and the
// refusals that leave the schedule as it was.
#include "zarn/rowwise/row_reblock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "tests/support/staging_check.h"

namespace zarn {
namespace {

using rowwise::ReblockSource;
using rowwise::ReblockSourceLayout;
using rowwise::RowShardPlacement;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

// The one arena every reblock call in this file places its output shards in, passed as a
// one-element span.
constexpr MemoryArena kArena = MemoryArena::low(0xb0000, 0xe8000);

// Pairs the lowering-and-verification check with the staging check, so a reblock that returns the
// right shards but leaves an unsound schedule still fails; each success case below ends with it.
void expect_sound(const Schedule& schedule) {
  testing::expect_lowers_and_verifies(schedule);
  EXPECT_TRUE(testing::staging_avoids_live_storage(schedule));
}

// Keeps the commands whose specialization's operation string equals `operation`, in the order
// commands_of yields them, so the tests can find the reblock kernels by name.
std::vector<const KernelCommand*> commands_named(const Schedule& s, const std::string& operation) {
  std::vector<const KernelCommand*> out;
  for (const KernelCommand* k : testing::commands_of(s)) {
    if (k->specialization->operation == operation) out.push_back(k);
  }
  return out;
}

// Scans every exchange phase and returns the byte size of its largest transfer, or 0 when there is
// none; the tests use it to bound how much one transfer moves.
std::uint32_t largest_transfer(const Schedule& s) {
  std::uint32_t largest = 0;
  for (const Phase& p : s.phases) {
    if (const auto* x = std::get_if<ExchangePhase>(&p)) {
      for (const Transfer& t : x->transfers) largest = std::max(largest, t.bytes);
    }
  }
  return largest;
}

/// C16 blocks of `rows` × 64 at 0xa0000, block i on `tiles[i]`.
std::vector<BlockPlacement> c16_blocks(Schedule& s, std::uint16_t rows, const std::vector<std::uint16_t>& tiles,
                                       std::uint16_t row_blocks) {
  std::vector<BlockPlacement> blocks;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TensorId t(s.allocations.next_tensor_id());
    // Each block owns rows × 64 elements at two bytes each, so a 13-row block is 13 * 64 * 2 =
    // 1664 bytes.
    s.allocations.push(resident(t.value, tiles[i], 0xa0000, std::uint32_t{rows} * 64 * 2));
    // Blocks fill one column block before moving to the next: with row_blocks 2 and four tiles,
    // blocks 0 and 1 take rows 0..13 and 13..26 of columns 0..64, and blocks 2 and 3 the same rows
    // of columns 64..128.
    const auto row_block = static_cast<std::uint16_t>(i % row_blocks);
    const auto column_block = static_cast<std::uint16_t>(i / row_blocks);
    blocks.push_back(BlockPlacement{t, tiles[i], 0xa0000, row_block, column_block,
                                    static_cast<std::uint16_t>(row_block * rows), rows,
                                    static_cast<std::uint16_t>(column_block * 64), 64});
  }
  return blocks;
}

TEST(Rowwise, a16_row_shards_transition_to_a_balanced_grid) {
  // Two tiles each hold a 40-row, 1024-column shard of 40 * 1024 * 2 bytes; asking for 20-row
  // shards should give four.
  Schedule s = schedule_of(8, {}, {resident(0, 0, 0xa0000, 40 * 1024 * 2), resident(1, 1, 0xa0000, 40 * 1024 * 2)});
  const std::vector<RowShardPlacement> in{{0, 0, 40, 1024, TensorId(0), 0xa0000},
                                          {1, 40, 40, 1024, TensorId(1), 0xa0000}};
  ZARN_ASSERT_OK_AND_ASSIGN(
      out, rowwise::append_a16_to_a16_row_shards_reblocked_in_arenas(s, in, 20, std::span(&kArena, 1)));
  ASSERT_EQ(out.size(), 4U);
  std::uint16_t next = 0;
  // Shards must come back in row order with no gaps, so each row_start equals the rows before it:
  // 0, 20, 40, 60.
  for (const RowShardPlacement& shard : out) {
    EXPECT_EQ(shard.row_start, next);
    EXPECT_EQ(shard.rows, 20);
    next = static_cast<std::uint16_t>(next + shard.rows);
  }
  EXPECT_FALSE(commands_named(s, "reblock_f16_a16_to_a16").empty());
  EXPECT_LE(largest_transfer(s), 16592U);
  expect_sound(s);
}

TEST(Rowwise, c16_outputs_reblock_to_complete_balanced_row_shards) {
  Schedule s = schedule_of(8);
  // Four 13-row blocks in two row blocks form a 26 × 128 matrix on tiles 0 to 3.
  const auto blocks = c16_blocks(s, 13, {0, 1, 2, 3}, 2);
  ZARN_ASSERT_OK_AND_ASSIGN(
      out, rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s, blocks, 128, 20, std::span(&kArena, 1)));
  // Although 20 rows were asked for, the expectation is two 13-row shards, one per source row
  // block.
  ASSERT_EQ(out.size(), 2U);
  for (const RowShardPlacement& shard : out) {
    EXPECT_EQ(shard.rows, 13);
    EXPECT_EQ(shard.columns, 128);
  }
  const auto commands = commands_named(s, "reblock_f16_c16_to_a16");
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0]->arguments.size(), 3U);
  // 1664 is one block's bytes (13 * 64 * 2), so no transfer moves more than a single source block.
  EXPECT_LE(largest_transfer(s), 1664U);
  expect_sound(s);
}

TEST(Rowwise, full_remote_c16_fragments_share_one_staged_reblock_command) {
  Schedule s = schedule_of(8);
  // With row_blocks 1 the four blocks sit side by side as columns 0..256 of one 13-row block on
  // tiles 4 to 7, while the output shard lands on tile 0.
  const auto blocks = c16_blocks(s, 13, {4, 5, 6, 7}, 1);
  ZARN_ASSERT_OK_AND_ASSIGN(
      out, rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(s, blocks, 256, 13, std::span(&kArena, 1)));
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].tile, 0);
  // Phase 1 is the compute phase after the staging exchange, and one command there takes all four
  // fragments.
  const auto& compute = std::get<ComputePhase>(s.phases.at(1));
  ASSERT_EQ(compute.commands.size(), 1U);
  EXPECT_EQ(compute.commands[0]->arguments.at(2), 0x10000DU);
  EXPECT_EQ(compute.commands[0]->metadata.at("fragments"), "4");
  bool staged = false;
  // The phase-0 staging buffer on tile 0 holds all four remote fragments: 4 * 1664 = 6656 bytes.
  for (const Allocation& a : s.allocations) {
    if (a.kind.tag == AllocationKind::Tag::ExchangeStaging && a.kind.phase == 0 && a.tile == 0) {
      EXPECT_EQ(a.size, 6656U);
      staged = true;
    }
  }
  EXPECT_TRUE(staged);
  expect_sound(s);
}

// Sixteen remote one-panel fragments of 4096 bytes: eight fill the window to
// its end in the first pass (merged into one command), eight follow; a
// fragment already on the destination tile is read in place and never merges.
TEST(Rowwise, reblock_passes_fill_the_window_and_local_fragments_stay_in_place) {
  Schedule s = schedule_of(2);
  std::vector<ReblockSource> sources;
  // Each source is 128 rows by 16 columns (4096 bytes) at its own 0x1000 step, with column starts
  // 0, 16, ..., 256, so the seventeen cover the 272 columns; only source 16 sits on output tile 0.
  for (std::uint16_t i = 0; i < 17; ++i) {
    const bool local = i == 16;
    const TensorId t(s.allocations.next_tensor_id());
    const auto tile = static_cast<std::uint16_t>(local ? 0 : 1);
    s.allocations.push(resident(t.value, tile, 0x90000 + 0x1000U * i, 4096));
    sources.push_back(ReblockSource{t, tile, 0x90000 + 0x1000U * i, 0, 128, static_cast<std::uint16_t>(16 * i), 16,
                                    ReblockSourceLayout::A16});
  }
  ZARN_ASSERT_OK_AND_ASSIGN(
      out, rowwise::append_to_a16_row_shards_reblocked_in_arenas(s, sources, 272, 128, std::span(&kArena, 1)));
  ASSERT_EQ(out.size(), 1U);
  ASSERT_EQ(out[0].tile, 0);
  // Two passes of exchange then compute: phases 0 and 2 each carry eight of the sixteen remote
  // fragments.
  ASSERT_EQ(s.phases.size(), 4U);
  const auto& first = std::get<ExchangePhase>(s.phases[0]).transfers;
  ASSERT_EQ(first.size(), 8U);
  EXPECT_EQ(*first.back().staging_address + first.back().bytes, 0x58000U);
  EXPECT_EQ(std::get<ExchangePhase>(s.phases[2]).transfers.size(), 8U);
  const auto& second = std::get<ComputePhase>(s.phases[3]).commands;
  // The second pass's compute phase has one merged command for its eight staged fragments and a
  // separate one for the local fragment, whose column_start 256 = 16 * 16 marks it as source 16.
  ASSERT_EQ(second.size(), 2U);
  EXPECT_EQ(second[0]->metadata.at("fragments"), "8");
  EXPECT_EQ(second[1]->metadata.at("fragments"), "1");
  EXPECT_EQ(second[1]->metadata.at("column_start"), "256");
  expect_sound(s);
}

// Refusals leave the schedule unchanged. Coverage is checked cell by cell: an
// overlap that makes the byte count come out right must not hide a gap, and
// a source reaching past the matrix's columns is refused.
TEST(Rowwise, reblock_refuses_inexact_coverage_and_oversized_fragments) {
  struct Case {
    const char* name = "";
    std::vector<ReblockSource> sources = {};
    std::uint16_t columns = 0;
    std::uint16_t row_block = 0;
    const char* error = "";
  };
  // Every source sits on tile 1 at 0xa0000; only the row and column spans differ between cases.
  const auto src = [](std::uint16_t tensor, std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start,
                      std::uint16_t columns) {
    return ReblockSource{TensorId(tensor),        1, 0xa0000, row_start, rows, column_start, columns,
                         ReblockSourceLayout::A16};
  };
  // Overlap case: rows 0..6 and 3..6 overlap and 9..12 follow, so 6 + 3 + 3 = 12 rows match the
  // byte count of a 12-row shard while rows 6..9 stay uncovered. Past columns: the second source
  // spans columns 16..48 of a 32-column matrix. Oversized: 600 * 16 * 2 = 19200 bytes. Partial
  // panels: one source covering all 24 columns of 8 rows is still refused.
  const std::vector<Case> cases{
      {"overlap hides gap",
       {src(0, 0, 6, 0, 16), src(1, 3, 3, 0, 16), src(2, 9, 3, 0, 16)},
       16,
       12,
       "C16 row shard 0..12 has incomplete source coverage"},
      {"past columns",
       {src(0, 0, 8, 0, 16), src(1, 0, 8, 16, 32)},
       32,
       8,
       "C16 row shard 0..8 has incomplete source coverage"},
      {"oversized fragment", {src(0, 0, 600, 0, 16)}, 16, 600, "row-shard fragment requires 19200 exchange bytes"},
      {"partial panels", {src(0, 0, 8, 0, 24)}, 24, 8, "C16 row shard 0..8 has incomplete source coverage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s = schedule_of(2);
    for (const ReblockSource& r : c.sources) {
      // Registers each source's tensor as resident on tile 1 with rows * columns * 2 bytes,
      // matching its span.
      s.allocations.push(resident(r.tensor.value, 1, 0xa0000, std::uint32_t{r.rows} * r.columns * 2));
    }
    const Schedule before = s;
    const auto result = rowwise::append_to_a16_row_shards_reblocked_in_arenas(s, c.sources, c.columns, c.row_block,
                                                                              std::span(&kArena, 1));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(s, before);
  }
}

}  // namespace
}  // namespace zarn
