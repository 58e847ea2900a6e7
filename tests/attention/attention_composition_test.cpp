// Attention composed on row-sharded Q/K/V: pack stages, source lifetimes,
// relocation against the pack stages, the automatic query-block retry and
// the rejected layouts.
#include "zarn/attention/attention_composition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tests/attention/composition_fixtures.h"
#include "tests/support/matchers.h"
#include "zarn/attention/attention_gather.h"

namespace zarn::attention {
namespace {

using rowwise::RowShardPlacement;
using testing::consecutive_shards;
using testing::expect_composed_schedule_sound;
using testing::FailsWith;
using testing::resident;
using testing::schedule_with_shards;

/// The commands of every compute phase whose operation is `operation`.
std::vector<KernelCommandRef> commands_named(const Schedule& s, const std::string& operation) {
  std::vector<KernelCommandRef> out;
  for (const Phase& p : s.phases) {
    if (const auto* c = std::get_if<ComputePhase>(&p)) {
      for (const KernelCommandRef& k : c->commands) {
        if (k->specialization->operation == operation) out.push_back(k);
      }
    }
  }
  return out;
}

const Allocation* allocation_of(const Schedule& s, TensorId tensor) {
  for (const Allocation& a : s.allocations) {
    if (a.tensor == tensor) return &a;
  }
  return nullptr;
}

FlashAttentionConfig six_shard_config() {
  return {.batch_size = 2,
          .sequence_length = 24,
          .hidden_size = 64,
          .attention_heads = 4,
          .query_block_rows = 8,
          .key_block_rows = 8,
          .tile_count = 64,
          .data_base = 0xa0000,
          .data_limit = 0xe8000};
}

TEST(Attention, composed_attention_preserves_flattened_batch_row_order) {
  const auto shards = consecutive_shards({8, 8, 8, 8, 8, 8}, 64, 0x90000);
  Schedule s = schedule_with_shards(64, shards);
  const auto plan = append_flash_attention_from_a16_qkv(s, shards, shards, shards, six_shard_config());
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  expect_composed_schedule_sound(s);
  for (const Allocation& a : s.allocations) EXPECT_FALSE(a.kind.is_exchange_staging());

  // Every query pack command fills a task from the shard holding flattened
  // row batch × 24 + query_row_start: batch 1 reads rows 24 .. 47.
  std::set<std::uint16_t> batches;
  for (const AttentionTaskPlacement& t : plan->tasks) {
    batches.insert(t.batch);
    SCOPED_TRACE(t.query.value);
    std::vector<KernelCommandRef> packs;
    for (const auto& k : commands_named(s, "attention_pack_query_f16")) {
      if (k->output == t.query) packs.push_back(k);
    }
    ASSERT_EQ(packs.size(), 1U);
    EXPECT_EQ(packs[0]->metadata.at("row_start"), std::to_string(t.batch * 24 + t.query_row_start));
    EXPECT_EQ(packs[0]->metadata.at("rows"), "8");
    EXPECT_EQ(packs[0]->tile, t.tile);
    // Head h's 16 columns are panel h of the 8-row shard, 256 bytes in.
    const Allocation* alias = allocation_of(s, packs[0]->inputs[0]);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->kind,
              AllocationKind::home_alias(TensorId(static_cast<std::size_t>(t.batch * 24 + t.query_row_start) / 8)));
    EXPECT_EQ(alias->address, 0x90000U + t.head * 256U);
    EXPECT_EQ(alias->size, 256U);
  }
  EXPECT_EQ(batches, (std::set<std::uint16_t>{0, 1}));

  // Gathered back with tile 0 the fullest tile of the arena: one 8-row shard
  // per query block, in flattened order, each filled by the four heads of the
  // task block that holds exactly those rows.
  s.allocations.push(Allocation{TensorId(s.allocations.next_tensor_id()), 0, 0xc0000, 0x20000, s.phases.size(),
                                kLiveForever, AllocationKind::home()});
  const auto out = append_flash_attention_to_a16_row_shards(s, *plan, 0xc0000, 0xe8000);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  expect_composed_schedule_sound(s);
  std::vector<std::uint16_t> starts;
  for (const RowShardPlacement& shard : *out) {
    starts.push_back(shard.row_start);
    EXPECT_EQ(shard.rows, 8U);
    EXPECT_EQ(shard.columns, 64U);
    EXPECT_NE(shard.tile, 0U);
    std::vector<std::uint32_t> heads;
    for (const auto& k : commands_named(s, "attention_unpack_head_f16")) {
      if (k->output != shard.tensor) continue;
      const auto task = std::find_if(plan->tasks.begin(), plan->tasks.end(),
                                     [&](const AttentionTaskPlacement& t) { return t.output == k->inputs[0]; });
      ASSERT_NE(task, plan->tasks.end());
      EXPECT_EQ(task->batch * 24 + task->query_row_start, shard.row_start);
      EXPECT_EQ(k->arguments, (std::vector<std::uint32_t>{8, task->head * 16U}));
      heads.push_back(task->head);
    }
    EXPECT_EQ(heads, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  }
  EXPECT_EQ(starts, (std::vector<std::uint16_t>{0, 8, 16, 24, 32, 40}));
}

TEST(Attention, row_sharded_qkv_composes_into_static_attention_programs) {
  // d = 22 over 88 columns: head 1 spans panels 1 and 2; head 3 starts in
  // panel 4, and panel 5 holds only 8 columns, so its span stops there.
  const auto shards = consecutive_shards({6, 5}, 88, 0x90000);
  Schedule s = schedule_with_shards(32, shards);
  const FlashAttentionConfig config{.batch_size = 1,
                                    .sequence_length = 11,
                                    .hidden_size = 88,
                                    .attention_heads = 4,
                                    .tile_count = 32,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000};
  const auto plan = append_flash_attention_from_a16_qkv(s, shards, shards, shards, config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  expect_composed_schedule_sound(s);

  EXPECT_LE(plan->tasks.size(), 32U);
  std::uint32_t query_rows = 0;
  for (const auto& t : plan->tasks) query_rows += t.query_rows;
  EXPECT_EQ(query_rows, 44U);
  EXPECT_TRUE(std::any_of(plan->key_values.begin(), plan->key_values.end(),
                          [](const AttentionKeyValuePlacement& b) { return b.key_rows > 6; }));
  EXPECT_THAT(commands_named(s, "attention_pack_query_f16"), ::testing::Not(::testing::IsEmpty()));

  std::set<std::pair<std::uint32_t, std::uint32_t>> spans;  // (address, bytes) of the 6-row shard's aliases
  for (const Allocation& a : s.allocations) {
    if (a.kind == AllocationKind::home_alias(TensorId(0))) spans.emplace(a.address, a.size);
  }
  EXPECT_THAT(spans, ::testing::IsSupersetOf({std::pair{0x900c0U, 384U}, std::pair{0x90300U, 288U}}));

  const auto out = append_flash_attention_to_a16_row_shards(s, *plan, 0xc0000, 0xe8000);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  expect_composed_schedule_sound(s);
  std::uint32_t output_rows = 0;
  for (const RowShardPlacement& shard : *out) {
    output_rows += shard.rows;
    EXPECT_EQ(shard.columns, 88U);
  }
  EXPECT_EQ(output_rows, 11U);
}

TEST(Attention, attention_relocation_respects_live_allocations_in_every_arena) {
  const auto shards = consecutive_shards({8}, 64, 0x6c000);
  Schedule s = schedule_with_shards(16, shards);
  const FlashAttentionConfig config{.batch_size = 1,
                                    .sequence_length = 8,
                                    .hidden_size = 64,
                                    .attention_heads = 1,
                                    .query_block_rows = 8,
                                    .key_block_rows = 8,
                                    .tile_count = 16,
                                    .data_base = 0x6c000,
                                    .data_limit = 0x88000};
  const MemoryArena arenas[] = {MemoryArena::low(0x6c000, 0x80000), MemoryArena::low(0x80000, 0x88000)};
  const auto plan = append_flash_attention_from_a16_qkv_in_arenas(s, shards, shards, shards, config, arenas);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  expect_composed_schedule_sound(s);
  // One source serves all three stages: it ends with the value pack, where
  // the attention's own phases begin (the first compute op after the packs).
  const Allocation* source = allocation_of(s, TensorId(0));
  ASSERT_NE(source, nullptr);
  const std::size_t pack_phases = 6;  // three stages of one local pass each
  EXPECT_EQ(source->live_until, pack_phases);
  EXPECT_TRUE(std::holds_alternative<ExchangePhase>(s.phases[0]));
  EXPECT_TRUE(std::get<ExchangePhase>(s.phases[0]).transfers.empty());
}

// The packed query and key buffers are written from their pack stages on,
// while the source shard is still read: relocation must see the source even
// though it ends before the attention's own phases. Every tile holds a blocker
// right after the source's bytes, so the 512-byte query/key/value buffers
// would fit exactly where the source lies while the larger accumulator and
// weights go past the blocker.
TEST(Attention, relocation_keeps_packed_buffers_off_source_shards_still_read) {
  const auto shards = consecutive_shards({16}, 16, 0xa0000);
  std::vector<Allocation> blockers;
  for (std::uint16_t tile = 0; tile < 16; ++tile) blockers.push_back(resident(100 + tile, tile, 0xa0200, 0xe00));
  Schedule s = schedule_with_shards(16, shards, blockers);
  const FlashAttentionConfig config{.batch_size = 1,
                                    .sequence_length = 16,
                                    .hidden_size = 16,
                                    .attention_heads = 1,
                                    .query_block_rows = 16,
                                    .key_block_rows = 16,
                                    .tile_count = 16,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xa8000};
  const auto plan = append_flash_attention_from_a16_qkv(s, shards, shards, shards, config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->tasks.size(), 1U);
  EXPECT_EQ(plan->tasks[0].tile, 0U);  // the source's tile: the pack reads in place
  EXPECT_GE(plan->tasks[0].query_address, 0xa1000U);
  expect_composed_schedule_sound(s);
}

// Only tiles 0 .. 5 have room in the arena. Automatic blocking first plans 8
// query blocks (8 tiles), then 7, then 6: the retry must go on after its
// first attempt has written a concrete block size into the configuration.
TEST(Attention, automatic_query_blocking_retries_until_the_parent_can_hold_it) {
  const auto shards = consecutive_shards({48}, 16, 0x90000);
  std::vector<Allocation> full;
  for (std::uint16_t tile = 6; tile < 16; ++tile) full.push_back(resident(100 + tile, tile, 0xa0000, 0x48000));
  struct Case {
    const char* name;
    std::uint16_t query_block_rows;
    std::uint16_t expected_tasks;  // 0: fails
  };
  for (const Case& c : {Case{"automatic", 0, 6}, Case{"explicit 6 rows", 6, 0}}) {
    SCOPED_TRACE(c.name);
    Schedule s = schedule_with_shards(16, shards, full);
    const FlashAttentionConfig config{.batch_size = 1,
                                      .sequence_length = 48,
                                      .hidden_size = 16,
                                      .attention_heads = 1,
                                      .query_block_rows = c.query_block_rows,
                                      .tile_count = 16,
                                      .data_base = 0xa0000,
                                      .data_limit = 0xe8000};
    const auto plan = append_flash_attention_from_a16_qkv(s, shards, shards, shards, config);
    if (c.expected_tasks == 0) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_THAT(plan.error().message(), ::testing::HasSubstr("attention bundle matching cannot place"));
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->tasks.size(), c.expected_tasks);
    EXPECT_EQ(plan->query_block_rows, 8U);
    for (const auto& t : plan->tasks) EXPECT_LT(t.tile, 6U);
    expect_composed_schedule_sound(s);
  }
}

TEST(Attention, composition_rejects_layouts_that_do_not_match_the_configuration) {
  const auto six = consecutive_shards({8, 8, 8, 8, 8, 8}, 64, 0x90000);
  const std::vector<RowShardPlacement> three(six.begin(), six.begin() + 3);
  const std::vector<RowShardPlacement> two(six.begin(), six.begin() + 2);
  auto shifted = six;
  shifted[2].row_start = 17;
  const auto narrow = consecutive_shards({8, 8, 8, 8, 8, 8}, 48, 0x90000);
  auto unknown = six;
  unknown[5].tensor = TensorId(7);
  const std::vector<RowShardPlacement> none;
  struct Case {
    std::vector<RowShardPlacement> query, key, value;
    const char* error;
  };
  const Case cases[] = {
      {none, six, six,
       "invalid graph: row-sharded FlashAttention composition requires matching non-empty Q/K/V shards"},
      {six, three, two,
       "invalid graph: row-sharded FlashAttention composition requires matching non-empty Q/K/V shards"},
      {six, six, shifted, "invalid graph: row-sharded K/V layouts do not match the attention configuration"},
      {six, narrow, narrow, "invalid graph: row-sharded K/V layouts do not match the attention configuration"},
      {six, three, three, "invalid graph: row-sharded query layout does not match the attention configuration"},
      {narrow, six, six, "invalid graph: row-sharded query layout does not match the attention configuration"},
      {six, six, unknown, "invalid graph: attention source tensor 7 has no home allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Schedule s = schedule_with_shards(64, six);
    EXPECT_THAT(append_flash_attention_from_a16_qkv(s, c.query, c.key, c.value, six_shard_config()),
                FailsWith(c.error));
  }
}

TEST(Attention, pack_stage_rejects_offsets_and_spans_beyond_its_abi) {
  struct Case {
    std::uint16_t rows;
    std::uint16_t hidden;
    std::uint16_t query_block_rows;
    const char* error;
  };
  const Case cases[] = {
      // 22 blocks of 50 rows: the last starts 1050 rows into the shard.
      {1100, 2, 50, "invalid graph: attention pack block-local row offset exceeds 10-bit ABI"},
      // One 16-column panel of 600 rows is 19200 bytes.
      {600, 16, 100, "invalid graph: attention source shard is 19200 bytes, larger than one exchange transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto shards = consecutive_shards({c.rows}, c.hidden, 0x90000);
    Schedule s = schedule_with_shards(32, shards);
    const FlashAttentionConfig config{.batch_size = 1,
                                      .sequence_length = c.rows,
                                      .hidden_size = c.hidden,
                                      .attention_heads = 1,
                                      .query_block_rows = c.query_block_rows,
                                      .key_block_rows = 100,
                                      .tile_count = 32,
                                      .data_base = 0xa0000,
                                      .data_limit = 0xe8000};
    EXPECT_THAT(append_flash_attention_from_a16_qkv(s, shards, shards, shards, config), FailsWith(c.error));
  }
}

// Pieces on the destination tile travel nowhere, and a stage of only such
// pieces is one pass whose exchange is empty; pieces from elsewhere are staged
// 32-byte aligned in the destination's window.
TEST(Attention, pack_stage_reads_local_pieces_in_place_and_stages_the_rest) {
  const auto shards = consecutive_shards({6, 5}, 88, 0x90000);
  FlashAttentionPlan plan;
  plan.head_dimension = 22;
  plan.tasks = {{.batch = 0, .head = 1, .query_row_start = 0, .query_rows = 11, .tile = 1, .query = TensorId(50)}};
  // The destination query block (11 rows of 32 columns) on the task's tile.
  Schedule s = schedule_with_shards(4, shards, {resident(50, 1, 0xa0000, 704)});
  std::size_t next = 60;
  ASSERT_TRUE(append_attention_pack_phase(s, next, shards, plan, AttentionPackKind::Query).has_value());
  ASSERT_EQ(s.phases.size(), 2U);
  // Shard 0 (tile 0) is staged at the window base; shard 1 is on tile 1.
  EXPECT_EQ(std::get<ExchangePhase>(s.phases[0]).transfers,
            (std::vector<Transfer>{{0, 1, TensorId(60), 384, 0x50000U}}));
  const auto& commands = std::get<ComputePhase>(s.phases[1]).commands;
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0]->arguments, (std::vector<std::uint32_t>{6, 6, 0, 6, 11}));
  EXPECT_EQ(commands[1]->arguments, (std::vector<std::uint32_t>{5, 6, 0 + 6 * 1024, 5, 11}));
  EXPECT_EQ(commands[1]->specialization->role, "head-1-rows-6..11");
  EXPECT_EQ(next, 62U);
  expect_composed_schedule_sound(s);

  plan.tasks[0].tile = 0;
  plan.tasks[0].query_rows = 6;
  Schedule local = schedule_with_shards(4, shards, {resident(50, 0, 0xa0000, 384)});
  ASSERT_TRUE(append_attention_pack_phase(local, next, shards, plan, AttentionPackKind::Query).has_value());
  ASSERT_EQ(local.phases.size(), 2U);
  EXPECT_TRUE(std::get<ExchangePhase>(local.phases[0]).transfers.empty());
  expect_composed_schedule_sound(local);
}

}  // namespace
}  // namespace zarn::attention
