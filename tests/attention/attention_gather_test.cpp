// The attention output gather: passes bounded by the exchange window, and the
// plans and arenas it refuses.
#include "zarn/attention/attention_gather.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "tests/attention/composition_fixtures.h"
#include "tests/support/matchers.h"
#include "zarn/attention/attention_composition.h"

namespace zarn::attention {
namespace {

using testing::consecutive_shards;
using testing::expect_composed_schedule_sound;
using testing::FailsWith;
using testing::schedule_with_shards;

// Two 24-row shards of a 48 × 1152 matrix serve as Q, K and V; with 16 heads the head dimension is
// 72, and 24-row query blocks give two tasks per head, whose outputs the gather packs into one
// full-width row shard per block.
TEST(Attention, attention_output_gather_splits_shards_across_exchange_passes) {
  // Tile 0 holds rows 0..23 and tile 1 holds rows 24..47, both at 0x90000, each 24 × 1152 × 2 =
  // 55296 bytes.
  const auto shards = consecutive_shards({24, 24}, 1152, 0x90000);
  Schedule s = schedule_with_shards(1472, shards);
  const FlashAttentionConfig config{.batch_size = 1,
                                    .sequence_length = 48,
                                    .hidden_size = 1152,
                                    .attention_heads = 16,
                                    .query_block_rows = 24,
                                    .tile_count = 1472,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000};
  const auto plan = append_flash_attention_from_a16_qkv(s, shards, shards, shards, config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // Phases from here on belong to the gather, so they can be counted and inspected apart from the
  // attention phases.
  const std::size_t attention_end = s.phases.size();
  // The output shards must fit in 0xc0000..0xe8000, which lies inside the attention data window
  // 0xa0000..0xe8000.
  const auto out = append_flash_attention_to_a16_row_shards(s, *plan, 0xc0000, 0xe8000);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  expect_composed_schedule_sound(s);

  ASSERT_EQ(out->size(), 2U);
  for (const auto& shard : *out) {
    EXPECT_EQ(shard.rows, 24U);
    EXPECT_EQ(shard.columns, 1152U);
  }
  EXPECT_EQ((*out)[0].row_start, 0U);
  EXPECT_EQ((*out)[1].row_start, 24U);
  // 3456-byte pieces: 9 heads in the first pass, 7 in the second.
  ASSERT_EQ(s.phases.size(), attention_end + 4);
  // Each pass unpacks one piece per head and output shard, so 9 and 7 heads over two shards give
  // 18 and 14 commands.
  std::vector<std::size_t> unpacks;
  for (std::size_t p = attention_end; p < s.phases.size(); ++p) {
    if (const auto* c = std::get_if<ComputePhase>(&s.phases[p])) unpacks.push_back(c->commands.size());
  }
  EXPECT_EQ(unpacks, (std::vector<std::size_t>{18, 14}));
  // Pieces are staged through the transfers' own staging addresses, not through exchange-staging
  // allocations.
  for (const Allocation& a : s.allocations) EXPECT_FALSE(a.kind.is_exchange_staging());
  for (const Phase& p : s.phases) {
    if (const auto* x = std::get_if<ExchangePhase>(&p)) {
      for (const Transfer& t : x->transfers) EXPECT_TRUE(t.staging_address.has_value());
    }
  }
  // Every task's output ends with the last gather pass.
  for (const auto& t : plan->tasks) {
    // Matching by tensor id finds each task output's allocation; every one must stay live through
    // the final phase index.
    for (const Allocation& a : s.allocations) {
      if (a.tensor == t.output) {
        EXPECT_EQ(a.live_until, s.phases.size());
      }
    }
  }
}

TEST(Attention, attention_output_gather_rejects_plans_and_arenas_it_cannot_serve) {
  // Six 8-row shards cover 48 rows, two sequences of 24; four heads of dimension 16 give three
  // query blocks per head, 24 tasks in all.
  const auto shards = consecutive_shards({8, 8, 8, 8, 8, 8}, 64, 0x90000);
  Schedule s = schedule_with_shards(64, shards);
  const FlashAttentionConfig config{.batch_size = 2,
                                    .sequence_length = 24,
                                    .hidden_size = 64,
                                    .attention_heads = 4,
                                    .query_block_rows = 8,
                                    .key_block_rows = 8,
                                    .tile_count = 64,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000};
  const auto plan = append_flash_attention_from_a16_qkv(s, shards, shards, shards, config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();

  // Copies of the plan with no tasks and with one task removed, so that head coverage is checked
  // per head and query range.
  FlashAttentionPlan empty = *plan;
  empty.tasks.clear();
  FlashAttentionPlan missing = *plan;
  missing.tasks.erase(missing.tasks.begin() + 5);  // batch 0, head 1, rows 16 .. 23
  struct Case {
    const FlashAttentionPlan* plan;
    std::uint32_t base;
    const char* error;
  };
  // Base 0xc0004 is unaligned and base 0xe8000 leaves an empty arena; 0xe7c08 leaves 0xe8000 −
  // 0xe7c08 = 1016 bytes, short of the 8 × 64 × 2 = 1024 an output shard needs.
  const Case cases[] = {
      {&empty, 0xc0000, "invalid graph: attention output gather requires tasks and an aligned SRAM arena"},
      {&*plan, 0xc0004, "invalid graph: attention output gather requires tasks and an aligned SRAM arena"},
      {&*plan, 0xe8000, "invalid graph: attention output gather requires tasks and an aligned SRAM arena"},
      {&missing, 0xc0000, "invalid graph: attention output has incomplete head coverage"},
      // Fewer than 1024 bytes free on every tile: no tile takes an 8-row shard.
      {&*plan, 0xe7c08, "SRAM allocation failed: no distinct tile can hold a 1024-byte attention output shard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case appends to its own copy, so a partly appended failure cannot leak into the next
    // case.
    Schedule copy = s;
    EXPECT_THAT(append_flash_attention_to_a16_row_shards(copy, *c.plan, c.base, 0xe8000), FailsWith(c.error));
  }
}

}  // namespace
}  // namespace zarn::attention
