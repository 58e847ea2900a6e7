// Whole-plan properties every blocked GEMM must have, checked from the
// schedule alone: a sound memory plan, bounded and disjoint staging, every
// kernel input present on its tile when the kernel runs, every output block
// accumulated over the whole inner dimension and stored exactly once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tests/support/matchers.h"
#include "zarn/exchange/constants.h"
#include "zarn/exchange/topology.h"
#include "zarn/gemm/gemm_types.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/schedule/validation.h"

namespace zarn::testing {

/// The FP16-with-FP8-weights plan of 320 rows, 64 × 64, all blocks 64, on 4
/// tiles in 0xa0000..0xe8000 (two waves).
inline BlockedGemmConfig fp8_weight_config(bool metadata = true) {
  return BlockedGemmConfig{.rows = 320,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 64,
                           .tile_count = 4,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = GemmDataType::f16_f8_weights(0),
                           .retain_profile_metadata = metadata};
}

/// (tensor, tile) packed into one word, for hashed lookups in the checks.
inline std::uint64_t on_tile(TensorId tensor, std::uint16_t tile) {
  return (static_cast<std::uint64_t>(tensor.value) << 16) | tile;
}

/// A tensor's allocations by (tensor, tile), for liveness questions in checks.
class HomeLookup {
 public:
  explicit HomeLookup(const Schedule& s) {
    for (const Allocation& a : s.allocations) {
      if (a.kind.has_home_address()) homes_[on_tile(a.tensor, a.tile)].push_back(&a);
    }
  }
  /// True when some allocation of `tensor` with a home address is live on `tile` at `phase`.
  [[nodiscard]] bool live(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
    const auto it = homes_.find(on_tile(tensor, tile));
    if (it == homes_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Allocation* a) { return a->live_from <= phase && phase < a->live_until; });
  }

 private:
  std::unordered_map<std::uint64_t, std::vector<const Allocation*>> homes_;
};

inline std::vector<const KernelCommand*> commands_of(const Schedule& s) {
  std::vector<const KernelCommand*> out;
  for (const Phase& p : s.phases) {
    if (const auto* c = std::get_if<ComputePhase>(&p)) {
      for (const auto& command : c->commands) out.push_back(command.get());
    }
  }
  return out;
}

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

inline const exchange::Topology& pelm_topology() {
  static const exchange::Topology topology = exchange::Topology::pelm();
  return topology;
}

/// The schedule passes the whole library pipeline on the 1472-tile card: valid
/// allocations, lowered exchange and tile programs, exchange programs that
/// pass the independent verifier, and kernel operands inside their memory
/// classes (every class constraint of a GEMM names interleaved memory).
inline void expect_lowers_and_verifies(const Schedule& s) {
  const auto report = lower_and_verify(s, pelm_topology(), {.memory_constraints = MemoryConstraintResolution::Resolve});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->verification.ok()) << report->verification.summary();
  EXPECT_THAT(report->memory_class_violations, ::testing::IsEmpty());
  ASSERT_TRUE(report->memory_constraints.has_value());
  for (const ResolvedMemoryClassConstraint& c : report->memory_constraints->classes) {
    EXPECT_EQ(c.memory_class, KernelMemoryClass::TovekInterleaved);
  }
}

inline void expect_sound_blocked_gemm(const BlockedGemmConfig& config, const BlockedGemmPlan& plan) {
  const Schedule& s = plan.schedule;
  const HomeLookup homes(s);
  EXPECT_THAT(validate_allocations(s), IsOk());
  expect_lowers_and_verifies(s);
  EXPECT_EQ(s.tile_count, config.tile_count);
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_TRUE(s.peak_sram.empty());
  const std::size_t inner_grid = config.inner_dimension / config.inner_block_dimension;
  const GemmDataType type = config.data_type;

  // Home blocks lie in the operand window and have the size their role gives them.
  const auto check_blocks = [&](const std::vector<BlockPlacement>& blocks, std::uint32_t element_bytes) {
    for (const BlockPlacement& b : blocks) {
      EXPECT_GE(b.address, config.data_base);
      EXPECT_LE(b.address + std::uint32_t{b.rows} * b.columns * element_bytes, config.data_limit);
      EXPECT_LT(b.tile, config.tile_count);
    }
  };
  check_blocks(plan.left, type.input_element_bytes());
  check_blocks(plan.right, type.weight_element_bytes());
  check_blocks(plan.output, type.output_element_bytes());

  ASSERT_EQ(s.phases.size() % 2, 0U);
  std::unordered_map<std::size_t, std::vector<std::string_view>> kernels_by_accumulator;
  std::set<TensorId> outputs;
  for (const BlockPlacement& b : plan.output) outputs.insert(b.tensor);
  std::map<TensorId, TensorId> chunk_owner;  // evacuation chunk -> output block tensor
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home_alias() && outputs.contains(a.kind.source)) chunk_owner[a.tensor] = a.kind.source;
  }
  std::map<TensorId, std::uint64_t> copied_bytes;

  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    SCOPED_TRACE("phase " + std::to_string(p));
    if (p % 2 == 0) {
      const auto* exchange = std::get_if<ExchangePhase>(&s.phases[p]);
      ASSERT_NE(exchange, nullptr);
      std::unordered_set<std::uint64_t> sent;
      std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> staging;
      for (const Transfer& t : exchange->transfers) {
        EXPECT_NE(t.source_tile, t.destination_tile);
        EXPECT_GT(t.bytes, 0U);
        EXPECT_LE(t.bytes, MAX_TRANSFER_WORDS * 4);
        EXPECT_TRUE(homes.live(t.tensor, t.source_tile, p))
            << "tensor " << t.tensor.value << " not on tile " << t.source_tile;
        EXPECT_TRUE(sent.insert(on_tile(t.tensor, t.destination_tile)).second) << "tensor sent twice to one tile";
        ASSERT_TRUE(t.staging_address.has_value());
        EXPECT_GE(*t.staging_address, EXCHANGE_WINDOW_BASE);
        EXPECT_LE(*t.staging_address + t.bytes, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES);
        staging[t.destination_tile].emplace_back(*t.staging_address, *t.staging_address + t.bytes);
      }
      for (auto& [tile, ranges] : staging) {
        std::sort(ranges.begin(), ranges.end());
        for (std::size_t i = 1; i < ranges.size(); ++i) {
          EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "staging overlaps on tile " << tile;
        }
      }
      continue;
    }
    const auto* compute = std::get_if<ComputePhase>(&s.phases[p]);
    ASSERT_NE(compute, nullptr);
    EXPECT_EQ(compute->op, OpId(p));
    std::unordered_set<std::uint64_t> arrived_here;
    for (const Transfer& t : std::get<ExchangePhase>(s.phases[p - 1]).transfers) {
      arrived_here.insert(on_tile(t.tensor, t.destination_tile));
    }
    std::unordered_set<std::uint64_t> written;  // produced earlier in this phase
    for (const auto& command : compute->commands) {
      const std::string& op = command->specialization->operation;
      for (const TensorId input : command->inputs) {
        const bool arrived = arrived_here.contains(on_tile(input, command->tile));
        EXPECT_TRUE(arrived || homes.live(input, command->tile, p) || written.contains(on_tile(input, command->tile)))
            << op << " on tile " << command->tile << " reads tensor " << input.value << " that is not there";
      }
      EXPECT_TRUE(homes.live(command->output, command->tile, p))
          << op << " writes tensor " << command->output.value << " without storage";
      written.insert(on_tile(command->output, command->tile));
      if (starts_with(op, "gemm_")) kernels_by_accumulator[command->output.value].push_back(op);
      if (op == "copy_u64") {
        EXPECT_EQ(command->inputs, (std::vector<TensorId>{command->output, command->output}));
        ASSERT_TRUE(chunk_owner.contains(command->output));
        copied_bytes[chunk_owner.at(command->output)] += std::uint64_t{command->arguments.at(0)} * 8;
      }
    }
  }

  // Each accumulator sees the whole inner dimension, starting with one init kernel.
  EXPECT_EQ(kernels_by_accumulator.size(), plan.output.size());
  for (const auto& [accumulator, kernels] : kernels_by_accumulator) {
    ASSERT_EQ(kernels.size(), inner_grid) << "accumulator " << accumulator;
    EXPECT_NE(kernels.front().find("_init_"), std::string::npos);
    for (std::size_t k = 1; k < kernels.size(); ++k) EXPECT_NE(kernels[k].find("_accumulate_"), std::string::npos);
  }
  // Each accumulator is copied to its home exactly once, whole.
  for (const BlockPlacement& out : plan.output) {
    const std::uint64_t expected = std::uint64_t{out.rows} * out.columns * type.output_element_bytes();
    EXPECT_EQ(copied_bytes[out.tensor], expected) << "output block " << out.tensor.value;
  }
}

}  // namespace zarn::testing
