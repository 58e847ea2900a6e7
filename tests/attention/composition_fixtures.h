// Schedules whose Q/K/V are row shards, and the checks every composed
// attention schedule goes through.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/attention/attention_checks.h"
#include "tests/support/pipeline.h"
#include "tests/support/schedule_builders.h"
#include "tests/support/staging_check.h"
#include "zarn/rowwise/row_shards.h"

namespace zarn::testing {

/// Shard i holds `rows[i]` rows (following on from shard i − 1) of a
/// `columns`-wide matrix on tile `first_tile` + i, as tensor i at `address`.
inline std::vector<rowwise::RowShardPlacement> consecutive_shards(const std::vector<std::uint16_t>& rows,
                                                                  std::uint16_t columns, std::uint32_t address,
                                                                  std::uint16_t first_tile = 0) {
  std::vector<rowwise::RowShardPlacement> shards;
  std::uint16_t start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    shards.push_back({static_cast<std::uint16_t>(first_tile + i), start, rows[i], columns, TensorId(i), address});
    start = static_cast<std::uint16_t>(start + rows[i]);
  }
  return shards;
}

/// A schedule without phases whose storage is a never-ending `Home`
/// allocation of each shard, plus `extra`.
inline Schedule schedule_with_shards(std::uint16_t tile_count, const std::vector<rowwise::RowShardPlacement>& shards,
                                     std::vector<Allocation> extra = {}) {
  std::vector<Allocation> allocations;
  for (const auto& s : shards) {
    allocations.push_back(resident(s.tensor.value, s.tile, s.address, std::uint32_t{s.rows} * s.columns * 2));
  }
  allocations.insert(allocations.end(), extra.begin(), extra.end());
  return schedule_of(tile_count, {}, std::move(allocations));
}

/// Allocation validation, staging into free window bytes only, and the
/// library pipeline (lowering and the exchange verifier) on the 1472-tile card.
inline void expect_composed_schedule_sound(const Schedule& schedule) {
  const Result<void> valid = schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
  EXPECT_TRUE(staging_avoids_live_storage(schedule));
  const auto run = run_pipeline(schedule, attention_topology());
  EXPECT_TRUE(run.has_value()) << run.error().message();
}

}  // namespace zarn::testing
