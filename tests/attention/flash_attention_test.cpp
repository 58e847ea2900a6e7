// The flash attention planner: blocking choices, placement, passes, kernel
// commands, the rejected configurations, and whole plans through the pipeline.
#include "zarn/attention/flash_attention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tests/attention/attention_checks.h"
#include "tests/support/matchers.h"

namespace zarn::attention {
namespace {

using testing::expect_attention_lowers;
using testing::expect_partitions_cover;
using testing::FailsWith;

// Default data window of the configurations below; the exchange window named in later failure
// messages, 0x50000..0x58000, lies below it.
constexpr std::uint32_t kBase = 0xa0000;
constexpr std::uint32_t kLimit = 0xe8000;

// Builds a planner configuration; a zero query_rows or key_rows leaves the block size to the
// planner, as the automatic blocking case shows, and cases that pass 0 for query_length check
// their partitions over the whole sequence.
FlashAttentionConfig config_of(std::uint16_t batch, std::uint16_t query_length, std::uint16_t sequence,
                               std::uint16_t hidden, std::uint16_t heads, std::uint16_t query_rows,
                               std::uint16_t key_rows, std::uint16_t tiles = 1472, std::uint32_t base = kBase,
                               std::uint32_t limit = kLimit) {
  return FlashAttentionConfig{.batch_size = batch,
                              .query_sequence_length = query_length,
                              .sequence_length = sequence,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .query_block_rows = query_rows,
                              .key_block_rows = key_rows,
                              .tile_count = tiles,
                              .data_base = base,
                              .data_limit = limit};
}

// Both use at() and std::get, so a missing phase or a phase of the other kind throws and fails the
// calling test instead of reading past the schedule.
const ExchangePhase& exchange_at(const Schedule& s, std::size_t p) { return std::get<ExchangePhase>(s.phases.at(p)); }
const ComputePhase& compute_at(const Schedule& s, std::size_t p) { return std::get<ComputePhase>(s.phases.at(p)); }

// Flattens the kernel commands of every compute phase in phase order; the pointers stay valid only
// while the schedule lives.
std::vector<const KernelCommand*> commands_of(const Schedule& s) {
  std::vector<const KernelCommand*> out;
  for (const Phase& p : s.phases) {
    if (const auto* c = std::get_if<ComputePhase>(&p)) {
      for (const auto& command : c->commands) out.push_back(command.get());
    }
  }
  return out;
}

// rfind starting at position 0 can only match at the start, so this is a prefix check.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// For 256 rows and 128 batch/head pairs, 23 rows would need ceil(256/23) = 12 blocks, 1536 tasks,
// past 1472 tiles, while 24 rows need 11 blocks, 1408 tasks; 24 is the smallest size that fits.
TEST(Attention, blocking_helpers_follow_their_cost_rules) {
  // Query blocking: fewest rows per worker, then an even partition, then fewest blocks.
  EXPECT_EQ(select_query_block_rows(256, 128, 1472, 6), std::uint16_t{24});
  // 12 rows per task needs 86..92 blocks of 1024 rows; none divides 1024, so the fewest blocks win.
  EXPECT_EQ(select_query_block_rows(1024, 16, 1472, 6), std::uint16_t{12});
  // 48 rows over 4 tiles: 12 rows per task (2 per worker) beats 16 rows on 3 tiles.
  EXPECT_EQ(select_query_block_rows(48, 1, 4, 6), std::uint16_t{12});
  // At equal rows per worker an even partition beats fewer blocks: 70 rows on 7 tiles
  // as 7 blocks of 10, not 6 uneven blocks of 12.
  EXPECT_EQ(select_query_block_rows(70, 1, 7, 6), std::uint16_t{10});
  // More batch/head pairs (1473) than tiles, or no workers, has no answer.
  EXPECT_EQ(select_query_block_rows(64, 1473, 1472, 6), std::nullopt);
  EXPECT_EQ(select_query_block_rows(64, 1, 1472, 0), std::nullopt);

  // Key blocking for d = 72 (p = 80) and 128 keys: two 64-row blocks, one per window.
  EXPECT_EQ(key_block_schedule_cost(128, 64, 80), (KeyBlockCost{192, 2, 64}));
  // Halving the block to 32 rows doubles the block count and raises the cost from 192 to 224.
  EXPECT_EQ(key_block_schedule_cost(128, 32, 80), (KeyBlockCost{224, 4, 32}));
  // Rows are moved padded to whole panels: 50 rows cost as 64.
  EXPECT_EQ(key_block_schedule_cost(100, 50, 64), (KeyBlockCost{176, 2, 50}));
  // With at most 96 rows allowed, the cheaper 64-row blocking from above is chosen.
  EXPECT_EQ(select_key_block_rows(128, 96, 80), std::uint16_t{64});
  // Zero block rows or a zero padded dimension give no cost, and with zero rows there is no
  // choice.
  EXPECT_EQ(key_block_schedule_cost(128, 0, 80), std::nullopt);
  EXPECT_EQ(key_block_schedule_cost(128, 16, 0), std::nullopt);
  EXPECT_EQ(select_key_block_rows(128, 0, 80), std::nullopt);

  EXPECT_EQ(attention_scratch_bytes(12, 16, 80), 1920U);
  // Sizes whose product overflows give nullopt instead of a wrapped byte count; the same holds for
  // matrix_storage_bytes below.
  EXPECT_EQ(attention_scratch_bytes(65535, 65535, 1), std::nullopt);
  // 92 rows are moved as 96 padded rows: 96 × 80 × 2 = 15360, the block size of the long-sequence
  // case.
  EXPECT_EQ(key_value_block_bytes(92, 80), 15360U);
  EXPECT_EQ(matrix_storage_bytes(65536, 65535), std::nullopt);

  // Parts differ by at most one row, larger parts first: 729 = 16 × 45 + 9, so parts 0..8 take 46
  // rows and part 9 starts at 9 × 46 = 414; with more parts than rows the tail parts are empty.
  const struct {
    std::uint16_t total, parts, index, start, count;
  } partitions[] = {{729, 16, 0, 0, 46},    {729, 16, 8, 368, 46}, {729, 16, 9, 414, 45},
                    {729, 16, 15, 684, 45}, {128, 2, 1, 64, 64},   {5, 7, 6, 5, 0}};
  for (const auto& c : partitions) {
    EXPECT_EQ(balanced_partition(c.total, c.parts, c.index), std::make_pair(c.start, c.count))
        << c.total << " / " << c.parts << " part " << c.index;
  }
}

/// 1 sequence of 32 rows, 2 heads of dimension 32, query and key blocks of 16, on 8 tiles:
/// two tasks and two key blocks per head, one pass.
TEST(Attention, small_plan_places_stages_and_orders_every_kernel) {
  // Hidden 64 over 2 heads gives d = 32, already a padded size; 32 rows in 16-row blocks give two
  // tasks and two key blocks per head.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(1, 0, 32, 64, 2, 16, 16, 8)));
  EXPECT_EQ(plan.head_dimension, 32);
  EXPECT_EQ(plan.padded_head_dimension, 32);
  EXPECT_EQ(plan.key_block_columns, 16);
  ASSERT_EQ(plan.tasks.size(), 4U);
  ASSERT_EQ(plan.key_values.size(), 4U);

  // Task 0 packs query, accumulator, weights and output on tile 0; its scores sit at 0x80000.
  EXPECT_EQ(plan.tasks[0], (AttentionTaskPlacement{0, 0, 0, 16, 0, TensorId(0), TensorId(1), TensorId(2), TensorId(3),
                                                   TensorId(4), 0xa0000, 0xa0400, 0x80000, 0xa0c80, 0xa0f00}));
  // Task 0's window buffers run back to back from 0xa0000: query 1024 bytes, accumulator 0x880,
  // weights 0x280, output 1024, ending at 0xa1300 where its key block starts; task 3 is head 1's
  // second query block.
  EXPECT_EQ(plan.tasks[3].tile, 3);
  EXPECT_EQ(plan.tasks[3].query_row_start, 16);
  // Key blocks of a head go round its task tiles, after the tasks' own buffers.
  EXPECT_EQ(plan.key_values[0],
            (AttentionKeyValuePlacement{0, 0, 0, 16, 0, TensorId(20), TensorId(21), 0xa1300, 0xa1700, 1024}));
  // Head 0's blocks alternate between its task tiles 0 and 1, head 1's between 2 and 3; key and
  // value tensors are numbered in pairs from 20, so block 3's key is 26.
  EXPECT_EQ(plan.key_values[1].tile, 1);
  EXPECT_EQ(plan.key_values[3].tile, 3);
  EXPECT_EQ(plan.key_values[3].key_tensor, TensorId(26));

  const Schedule& s = plan.schedule;
  // One exchange, one compute phase for all blocks, and one final compute phase.
  ASSERT_EQ(s.phases.size(), 3U);
  // Blocks on the task's own tile are read in place; the others land pair by pair in the window.
  EXPECT_EQ(exchange_at(s, 0).transfers, (std::vector<Transfer>{{0, 1, TensorId(20), 1024, 0x50000},
                                                                {0, 1, TensorId(21), 1024, 0x50400},
                                                                {2, 3, TensorId(24), 1024, 0x50000},
                                                                {2, 3, TensorId(25), 1024, 0x50400},
                                                                {1, 0, TensorId(22), 1024, 0x50800},
                                                                {1, 0, TensorId(23), 1024, 0x50c00},
                                                                {3, 2, TensorId(26), 1024, 0x50800},
                                                                {3, 2, TensorId(27), 1024, 0x50c00}}));
  // Each transfer sends a block's key or value to the other task tile of its head, staged in
  // 1024-byte steps from 0x50000; a head's second block uses the next two slots.
  const ComputePhase& blocks = compute_at(s, 1);
  EXPECT_EQ(blocks.op, OpId(1));
  // 4 tasks × 2 key blocks × the four kernels listed below = 32 commands.
  ASSERT_EQ(blocks.commands.size(), 32U);
  std::vector<std::string> task0;
  for (const auto& c : blocks.commands) {
    if (c->tile == 0) task0.push_back(c->specialization->operation);
  }
  EXPECT_EQ(task0,
            (std::vector<std::string>{"attention_qk_init_large_rows", "attention_softmax_large_query_large_key_f16",
                                      "attention_pv_init_large_rows", "attention_merge_large_query_initial_block_f16",
                                      "attention_qk_init_large_rows", "attention_softmax_large_query_large_key_f16",
                                      "attention_pv_init_large_rows", "attention_merge_large_query_final_block_f16"}));
  // Task tensors come in fives from 0, so task 1 owns 5..9: the qk kernel reads its query 5 and
  // key 20 into 7, and the merge writes 6 from 7 and 8.
  const KernelCommand& qk = *blocks.commands[4];  // task 1, block 0
  EXPECT_EQ(qk.tile, 1);
  EXPECT_EQ(qk.output, TensorId(7));
  EXPECT_EQ(qk.inputs, (std::vector<TensorId>{TensorId(5), TensorId(20)}));
  EXPECT_EQ(qk.specialization->role, "attention-qk-batch-0-head-0-queries-16-32-keys-0-16");
  EXPECT_EQ(qk.specialization->shape, (std::vector<std::size_t>{16, 32, 16}));
  // The ABI sizes follow the formula checked in general below: 16 × 16 × 2 = 512, 16 × 32 × 2 =
  // 1024 and 32 × 16 × 2 = 1024.
  EXPECT_EQ(qk.specialization->abi, KernelAbi::pace_with_left_access_tail(512, 1024, 1024, 16, false));
  const KernelCommand& merge = *blocks.commands[7];
  EXPECT_EQ(merge.output, TensorId(6));
  EXPECT_EQ(merge.inputs, (std::vector<TensorId>{TensorId(7), TensorId(8)}));
  EXPECT_EQ(merge.metadata.size(), 10U);
  EXPECT_EQ(merge.metadata.at("key_row_start"), "0");
  EXPECT_EQ(merge.metadata.at("causal"), "false");

  // The final phase has one command per task; task 2, on tile 2, is head 1's first query block.
  const ComputePhase& final_phase = compute_at(s, 2);
  EXPECT_EQ(final_phase.op, OpId(2));
  ASSERT_EQ(final_phase.commands.size(), 4U);
  const KernelCommand& finish = *final_phase.commands[2];
  EXPECT_EQ(finish.tile, 2);
  EXPECT_EQ(finish.inputs, (std::vector<TensorId>{TensorId(11), TensorId(10)}));
  EXPECT_EQ(finish.arguments, (std::vector<std::uint32_t>{256}));
  EXPECT_EQ(finish.specialization->role, "batch-0-head-1-queries-0-16");

  // The output lives in the last phase only; everything else for the whole schedule.
  for (const Allocation& a : s.allocations) {
    // Ids below 20 with remainder 4 are the fifth tensor of each task, the output, which starts at
    // phase 2; key and value tensors from 20 and all other task buffers start at 0, and every
    // allocation ends at the phase count 3.
    EXPECT_EQ(a.live_from, a.tensor.value < 20 && a.tensor.value % 5 == 4 ? 2U : 0U) << a.tensor.value;
    EXPECT_EQ(a.live_until, 3U);
  }
  // 0x1b00 is the span 0xa0000..0xa1b00 of tile 0's window buffers, up to the end of its value
  // block; tile 4 hosts nothing and has no entry.
  EXPECT_EQ(s.peak_sram.at(0), 0x1b00U);
  EXPECT_FALSE(s.peak_sram.contains(4));
  expect_attention_lowers(plan);
}

// With 8-key blocks, 8 keys give one block and 24 give three, so the merge kernel's name follows
// the block's position.
TEST(Attention, merge_variants_follow_the_block_position) {
  const struct {
    std::uint16_t sequence;
    std::vector<std::string> merges;
  } cases[] = {
      {8, {"attention_merge_large_query_single_block_f16"}},
      {24,
       {"attention_merge_large_query_initial_block_f16", "attention_merge_large_query_middle_block_f16",
        "attention_merge_large_query_final_block_f16"}},
  };
  for (const auto& c : cases) {
    ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(1, 8, c.sequence, 64, 1, 8, 8, 4)));
    std::vector<std::string> merges;
    for (const KernelCommand* command : commands_of(plan.schedule)) {
      if (starts_with(command->specialization->operation, "attention_merge_")) {
        merges.push_back(command->specialization->operation);
      }
    }
    EXPECT_EQ(merges, c.merges) << c.sequence << " keys";
    expect_attention_lowers(plan);
  }
}

TEST(Attention, automatic_query_blocking_never_oversubscribes_tiles) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(8, 0, 256, 1024, 16, 0, 0)));
  EXPECT_EQ(plan.query_block_rows, 24);
  // 24 rows need 11 blocks of 256, and 8 × 16 × 11 = 1408 tasks stay within 1472 tiles; 256 = 11 ×
  // 23 + 3, so three blocks take 24 rows and eight take 23.
  EXPECT_EQ(plan.tasks.size(), 1408U);
  std::set<std::uint16_t> rows;
  for (const auto& t : plan.tasks) rows.insert(t.query_rows);
  EXPECT_EQ(rows, (std::set<std::uint16_t>{23, 24}));
  expect_partitions_cover(plan, 256, 256);
  expect_attention_lowers(plan);
}

TEST(Attention, attention_plan_shards_queries_and_bounds_exchange_blocks) {
  // Head dimensions 48, 64 and 72; with 16-row query blocks each of the 16 heads has 8 tasks, so
  // 128 per sequence.
  for (const std::uint16_t hidden : {std::uint16_t{768}, std::uint16_t{1024}, std::uint16_t{1152}}) {
    for (const std::uint16_t batch : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{5}}) {
      SCOPED_TRACE(::testing::Message() << "hidden " << hidden << ", batch " << batch);
      ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(batch, 0, 128, hidden, 16, 16, 0)));
      EXPECT_EQ(plan.head_dimension, hidden / 16);
      EXPECT_EQ(plan.tasks.size(), 128U * batch);
      for (const auto& b : plan.key_values) EXPECT_LE(b.matrix_size, 16592U);
      expect_partitions_cover(plan, 128, 128);
      expect_attention_lowers(plan);
      // d = 72 pads to 80, and two 64-row key blocks per head each move 64 × 80 × 2 = 10240 bytes;
      // five phases are two passes plus the final phase.
      if (hidden == 1152) {
        EXPECT_EQ(plan.padded_head_dimension, 80);
        EXPECT_EQ(plan.key_block_rows, 64);
        EXPECT_EQ(plan.key_values.size(), 2U * 16 * batch);
        EXPECT_EQ(plan.key_values.front().matrix_size, 10240U);
        EXPECT_EQ(plan.schedule.phases.size(), 5U);
      }
    }
  }
}

TEST(Attention, long_sequence_splits_large_key_value_transfers) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(1, 0, 1024, 1152, 16, 0, 92)));
  // 1024 keys in 92-row blocks make 12 blocks of 85 or 86 rows, padded to 96 columns; 96 × 80 × 2
  // = 15360.
  EXPECT_EQ(plan.key_block_columns, 96);
  EXPECT_EQ(plan.key_values.front().matrix_size, 15360U);
  for (std::uint16_t head = 0; head < 16; ++head) {
    std::set<std::uint16_t> tiles;
    for (const auto& b : plan.key_values) {
      if (b.head == head) tiles.insert(b.tile);
    }
    EXPECT_EQ(tiles.size(), 12U) << "head " << head;
  }
  // A pair (30720 bytes) fills one window: twelve passes.
  EXPECT_EQ(plan.schedule.phases.size(), 25U);
  expect_partitions_cover(plan, 1024, 1024);
  expect_attention_lowers(plan);
}

// 12 queries in 12-row blocks give one task per head; 729 keys in 13-row blocks give ceil(729/13)
// = 57 blocks per head, and all 912 blocks land on distinct tiles.
TEST(Attention, short_queries_attend_to_a_long_key_value_sequence) {
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(1, 12, 729, 1152, 16, 12, 13)));
  ASSERT_EQ(plan.tasks.size(), 16U);
  for (const auto& t : plan.tasks) {
    EXPECT_EQ(t.query_rows, 12);
    const auto scores = std::find_if(plan.schedule.allocations.begin(), plan.schedule.allocations.end(),
                                     [&](const Allocation& a) { return a.tensor == t.scores; });
    ASSERT_NE(scores, plan.schedule.allocations.end());
    // Each score allocation must hold at least attention_scratch_bytes(12, 16, 80) = 1920, checked
    // in the helper case above.
    EXPECT_GE(scores->size, 1920U);
  }
  EXPECT_EQ(plan.key_values.size(), 16U * 57);
  // Single-task heads spread their blocks over the card.
  std::set<std::uint16_t> tiles;
  for (const auto& b : plan.key_values) tiles.insert(b.tile);
  EXPECT_EQ(tiles.size(), 16U * 57);
  expect_partitions_cover(plan, 12, 729);
  expect_attention_lowers(plan);
}

TEST(Attention, attention_matrix_kernels_declare_their_pace_memory_abi) {
  // Two sequences, 48 queries in 24-row blocks and 96 keys in 32-row blocks: 2 tasks and 3 key
  // blocks per head, one pass.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(2, 48, 96, 1152, 16, 24, 32)));
  EXPECT_EQ(plan.key_values.size(), 2U * 16 * 3);
  EXPECT_EQ(plan.schedule.phases.size(), 3U);
  std::size_t matrix_commands = 0;
  for (const KernelCommand* c : commands_of(plan.schedule)) {
    const SpecializationKey& key = *c->specialization;
    if (!starts_with(key.operation, "attention_qk_") && !starts_with(key.operation, "attention_pv_")) {
      // Every command other than the qk and pv kernels must not declare a pace ABI.
      EXPECT_FALSE(key.abi.is_pace()) << key.operation;
      continue;
    }
    ++matrix_commands;
    ASSERT_EQ(key.shape.size(), 3U);
    const auto m = static_cast<std::uint32_t>(key.shape[0]);
    const auto k = static_cast<std::uint32_t>(key.shape[1]);
    const auto n = static_cast<std::uint32_t>(key.shape[2]);
    // The three ABI sizes are m × n, m × k and k × n FP16 elements in bytes, with the remaining
    // arguments fixed.
    EXPECT_EQ(key.abi, KernelAbi::pace_with_left_access_tail(m * n * 2, m * k * 2, k * n * 2, 16, false));
  }
  // batch 2 × heads 16 × tasks 2 × key blocks 3 × the two matrix kernels per block.
  EXPECT_EQ(matrix_commands, 2U * 16 * 2 * 3 * 2);
  expect_attention_lowers(plan);
}

TEST(Attention, uneven_partitions_select_specializations_from_planned_shapes) {
  // 729 rows in 48-row blocks give ceil(729/48) = 16 blocks of 46 or 45 rows, the split in the
  // partition table above.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(1, 0, 729, 1152, 16, 48, 48)));
  std::set<std::uint16_t> query_rows;
  std::set<std::uint16_t> key_rows;
  for (const auto& t : plan.tasks) query_rows.insert(t.query_rows);
  for (const auto& b : plan.key_values) key_rows.insert(b.key_rows);
  EXPECT_EQ(query_rows, (std::set<std::uint16_t>{45, 46}));
  EXPECT_EQ(key_rows, (std::set<std::uint16_t>{45, 46}));
  std::size_t softmax = 0;
  for (const KernelCommand* c : commands_of(plan.schedule)) {
    const std::string& op = c->specialization->operation;
    if (!starts_with(op, "attention_softmax_")) continue;
    ++softmax;
    // A variant is marked large_query or large_key exactly when that side of its block has the
    // larger, 46-row size.
    EXPECT_EQ(op.find("large_query") != std::string::npos, c->metadata.at("query_rows") == "46") << op;
    EXPECT_EQ(op.find("large_key") != std::string::npos, c->metadata.at("key_rows") == "46") << op;
  }
  // Every task runs one softmax per key block, 16 per head.
  EXPECT_EQ(softmax, plan.tasks.size() * 16);
  expect_attention_lowers(plan);
}

// Query lengths 1 and 5 are rejected while 6 passes; 126 over 2 heads is an odd 63; 3 × 2 = 6
// pairs exceed 5 tiles; 4 query blocks × 2 heads = 8 tasks exceed 7 tiles; d = 520 is rejected
// while 512 passes; the 0x1000-byte window ends at 0xa1000.
TEST(Attention, rejected_configurations_fail_with_their_message) {
  const std::string invalid =
      "invalid configuration: flash attention requires non-zero dimensions, integral heads, "
      "and aligned memory";
  const struct {
    const char* name;
    FlashAttentionConfig config;
    std::string message;
  } cases[] = {
      {"query length 1", config_of(1, 1, 64, 128, 2, 0, 0), invalid},
      {"query length 5", config_of(1, 5, 64, 128, 2, 0, 0), invalid},
      {"no heads", config_of(1, 0, 64, 128, 0, 0, 0), invalid},
      {"heads do not divide", config_of(1, 0, 64, 128, 3, 0, 0), invalid},
      {"no tiles", config_of(1, 0, 64, 128, 2, 0, 0, 0), invalid},
      {"unaligned base", config_of(1, 0, 64, 128, 2, 0, 0, 16, kBase + 4), invalid},
      {"empty window", config_of(1, 0, 64, 128, 2, 0, 0, 16, kBase, kBase), invalid},
      {"odd head dimension", config_of(1, 0, 64, 126, 2, 0, 0),
       "invalid configuration: FP16 attention finalization requires an even head dimension"},
      {"more pairs than tiles", config_of(3, 0, 64, 128, 2, 0, 0, 5),
       "invalid configuration: attention needs at least 6 tiles, one for each batch/head"},
      {"more tasks than tiles", config_of(1, 0, 64, 128, 2, 16, 0, 7),
       "invalid configuration: attention needs 8 query tasks but only 7 tiles are available; increase "
       "query_block_rows"},
      {"head dimension 520", config_of(1, 0, 64, 520, 1, 0, 0),
       "invalid configuration: one attention key row exceeds the exchange limit"},
      // d = 65534 pads past 16 bits: the same answer, not an abort.
      {"head dimension 65534", config_of(1, 0, 64, 65534, 1, 0, 0),
       "invalid configuration: one attention key row exceeds the exchange limit"},
      {"key block rows 97", config_of(1, 0, 128, 1152, 16, 0, 97),
       "invalid configuration: attention key blocks may contain at most 96 rows for head dimension 72"},
      {"score block past the interleaved region", config_of(1, 0, 512, 64, 1, 512, 0, 4),
       "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM"},
      {"window exhausted", config_of(1, 0, 64, 128, 2, 0, 0, 16, kBase, kBase + 0x1000),
       "SRAM allocation failed: attention data exhausts tile 0: 0xa5480 exceeds 0xa1000"},
      {"address overflow", config_of(1, 0, 64, 128, 2, 0, 0, 16, 0xfffff000, 0xfffffff8),
       "SRAM allocation failed: attention allocation overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(plan_flash_attention(c.config), FailsWith(c.message)) << c.name;
  }
  // The accepted neighbours of the rejected cases; 97 key rows are reduced to the 96 keys.
  for (const FlashAttentionConfig& accepted :
       {config_of(1, 6, 64, 128, 2, 0, 0), config_of(1, 0, 64, 512, 1, 0, 0), config_of(1, 0, 96, 1152, 16, 0, 97)}) {
    ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(accepted));
    expect_attention_lowers(plan);
  }
}

TEST(Attention, data_window_may_share_the_interleaved_region_but_not_a_score_block) {
  // 0x6c000..0x88000 holds every buffer below 0x80000 on task tiles: accepted, and
  // the score blocks are still the only interleaved operands of the matrix kernels.
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_flash_attention(config_of(1, 0, 128, 768, 12, 16, 0, 1472, 0x6c000, 0x88000)));
  expect_attention_lowers(plan);

  // A window that starts inside the interleaved region puts the query on the score block.
  EXPECT_THAT(plan_flash_attention(config_of(1, 0, 32, 64, 2, 16, 16, 8, 0x80200, 0x88000)),
              FailsWith("SRAM allocation failed: attention tensor 0 on tile 0 at 0x80200..0x80600 meets the score "
                        "block at 0x80000..0x80400"));
  // A window just past the score block of every task is fine.
  ZARN_ASSERT_OK_AND_ASSIGN(tight, plan_flash_attention(config_of(1, 0, 32, 64, 2, 16, 16, 8, 0x80400, 0x88000)));
  // 0x80400 is the end of the 1024-byte score block at 0x80000, so the window's first byte follows
  // it directly.
  expect_attention_lowers(tight);
  // Buffers in the exchange window would be overwritten by staged blocks.
  EXPECT_THAT(plan_flash_attention(config_of(1, 0, 32, 64, 2, 16, 16, 8, 0x4ff00, 0x60000)),
              FailsWith("SRAM allocation failed: attention tensor 0 on tile 0 at 0x4ff00..0x50300 meets the exchange "
                        "window 0x50000..0x58000"));
}

}  // namespace
}  // namespace zarn::attention
