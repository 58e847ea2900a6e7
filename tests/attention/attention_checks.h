// Whole-plan checks for attention schedules: the library pipeline with kernel
// memory constraints resolved, every score block of the matrix kernels inside
// interleaved memory, and the per-head partitions of queries and keys.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "zarn/attention/flash_attention.h"
#include "zarn/exchange/topology.h"
#include "zarn/lowering/pipeline.h"

namespace zarn::testing {

inline const exchange::Topology& attention_topology() {
  static const exchange::Topology topology = exchange::Topology::pelm();
  return topology;
}

/// The plan's schedule passes validation, lowering and the exchange verifier,
/// and the resolved class constraints of its matrix kernels are exactly the
/// score blocks of its tasks, each inside the interleaved region.
inline void expect_attention_lowers(const attention::FlashAttentionPlan& plan) {
  const Schedule& s = plan.schedule;
  const auto report =
      lower_and_verify(s, attention_topology(), {.memory_constraints = MemoryConstraintResolution::Resolve});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->verification.ok()) << report->verification.summary();
  EXPECT_THAT(report->memory_class_violations, ::testing::IsEmpty());
  ASSERT_TRUE(report->memory_constraints.has_value());

  std::set<std::pair<std::uint16_t, std::size_t>> scores;  // (tile, tensor)
  for (const attention::AttentionTaskPlacement& t : plan.tasks) scores.emplace(t.tile, t.scores.value);
  std::set<std::pair<std::uint16_t, std::size_t>> constrained;
  for (const ResolvedMemoryClassConstraint& c : report->memory_constraints->classes) {
    ASSERT_TRUE(c.operand.allocation.has_value()) << "class operand without an owner on tile " << c.operand.tile;
    const Allocation& owner = s.allocations[*c.operand.allocation];
    constrained.emplace(owner.tile, owner.tensor.value);
    EXPECT_GE(c.operand.address, TOVEK_INTERLEAVED_MEMORY_BASE);
    EXPECT_LE(std::uint64_t{c.operand.address} + c.operand.bytes, TOVEK_INTERLEAVED_MEMORY_LIMIT);
  }
  EXPECT_EQ(constrained, scores);
}

/// For every (batch, head) the tasks' query rows and the blocks' key rows
/// tile the query and key sequences exactly, in order.
inline void expect_partitions_cover(const attention::FlashAttentionPlan& plan, std::uint16_t query_length,
                                    std::uint16_t sequence_length) {
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t> query_next;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t> key_next;
  for (const auto& t : plan.tasks) {
    std::uint32_t& next = query_next[{t.batch, t.head}];
    EXPECT_EQ(t.query_row_start, next);
    next += t.query_rows;
  }
  for (const auto& b : plan.key_values) {
    std::uint32_t& next = key_next[{b.batch, b.head}];
    EXPECT_EQ(b.key_row_start, next);
    next += b.key_rows;
  }
  for (const auto& [pair, rows] : query_next) EXPECT_EQ(rows, query_length);
  for (const auto& [pair, rows] : key_next) EXPECT_EQ(rows, sequence_length);
}

}  // namespace zarn::testing
