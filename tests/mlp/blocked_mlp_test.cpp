// The blocked MLP planner: composed layers with fused boundaries, forwarded
// accumulators, appended layer schedules, and the inputs it must reject.
#include "zarn/mlp/blocked_mlp.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/gemm/gemm_plan_checks.h"
#include "tests/support/matchers.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/gemm/row_block.h"
#include "zarn/schedule/validation.h"

namespace zarn::mlp {
namespace {

using zarn::testing::expect_lowers_and_verifies;
using zarn::testing::FailsWith;
using zarn::testing::HomeLookup;
using zarn::testing::IsOk;

constexpr std::uint32_t kBase = 0xa0000;
constexpr std::uint32_t kLimit = 0xe8000;

/// A small stack: 24 rows in two 12-row shards, width 128 in two blocks of 64,
/// on `tiles` tiles; four output blocks per layer, so every layer is one wave.
BlockedMlpConfig small_config(GemmDataType type, std::uint16_t layers, std::uint16_t tiles = 16) {
  return BlockedMlpConfig{.batch = 24,
                          .width = 128,
                          .layers = layers,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 12,
                          .tile_count = tiles,
                          .data_base = kBase,
                          .data_limit = kLimit,
                          .data_type = type};
}

const std::string& first_kernel(const Phase& phase) {
  static const std::string none;
  const auto* compute = std::get_if<ComputePhase>(&phase);
  if (compute == nullptr || compute->commands.empty()) return none;
  return compute->commands.front()->specialization->operation;
}

/// The properties every composed MLP has: final blocks laid out like the input,
/// one weight list per layer, every allocation in its window or the
/// interleaved region, every command's output stored on its tile while it
/// runs, a sound memory plan, and programs that lower and verify.
void expect_sound_mlp(const BlockedMlpConfig& config, const BlockedMlpPlan& plan) {
  EXPECT_EQ(plan.weights.size(), config.layers);
  ASSERT_EQ(plan.input.size(), plan.output.size());
  for (std::size_t i = 0; i < plan.input.size(); ++i) {
    const BlockPlacement& in = plan.input[i];
    const BlockPlacement& out = plan.output[i];
    EXPECT_EQ(std::vector<int>({in.row_start, in.rows, in.column_start, in.columns}),
              std::vector<int>({out.row_start, out.rows, out.column_start, out.columns}))
        << "block " << i;
  }
  const Schedule& s = plan.schedule;
  EXPECT_TRUE(s.layouts.empty());
  EXPECT_EQ(s.tile_count, config.tile_count);
  for (const Allocation& a : s.allocations) {
    EXPECT_TRUE(a.address < config.data_base || a.end() <= config.data_limit)
        << "tensor " << a.tensor.value << " at 0x" << std::hex << a.address;
  }
  const HomeLookup homes(s);
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    const auto* compute = std::get_if<ComputePhase>(&s.phases[p]);
    if (compute == nullptr) continue;
    EXPECT_EQ(compute->op, OpId(p));
    for (const auto& c : compute->commands) {
      EXPECT_TRUE(homes.live(c->output, c->tile, p))
          << c->specialization->operation << " in phase " << p << " writes tensor " << c->output.value
          << " without storage on tile " << c->tile;
    }
  }
  EXPECT_THAT(validate_allocations(s), IsOk());
  expect_lowers_and_verifies(s);
}

TEST(Mlp, composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries) {
  const auto row_block = choose_gemm_row_block({.rows = 512,
                                                .inner_dimension = 2048,
                                                .inner_block_dimension = 64,
                                                .columns = 2048,
                                                .block_dimension = 64,
                                                .tile_count = 1472});
  ASSERT_EQ(row_block, std::optional<std::uint16_t>(13));
  const BlockedMlpConfig config{.batch = 512,
                                .width = 2048,
                                .layers = 8,
                                .block_dimension = 64,
                                .inner_block_dimension = 64,
                                .row_block_dimension = *row_block,
                                .tile_count = 1472,
                                .data_base = kBase,
                                .data_limit = kLimit,
                                .data_type = GemmDataType::f32()};
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_mlp(config));
  EXPECT_EQ(plan.input.size(), 40U * 32U);
  EXPECT_EQ(plan.output.size(), 40U * 32U);
  for (const auto& weights : plan.weights) EXPECT_EQ(weights.size(), 32U * 32U);

  std::size_t gelu_phases = 0;
  std::size_t copy_phases = 0;
  std::size_t layer = 0;
  for (const Phase& phase : plan.schedule.phases) {
    const std::string& kernel = first_kernel(phase);
    gelu_phases += kernel == "gelu_c16_to_a8" ? 1U : 0U;
    copy_phases += kernel == "copy_u64" ? 1U : 0U;
    // Commands carry their layer: each GeLU closes the layer it is numbered
    // with, and the next layer's GEMMs follow it.
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      for (const auto& c : compute->commands) {
        ASSERT_EQ(c->metadata.at("layer"), std::to_string(layer)) << c->specialization->operation;
        const std::string& label = c->metadata.at("label");
        if (kernel == "gelu_c16_to_a8") {
          ASSERT_EQ(label, fmt::format("MLP layer {} GeLU", layer));
        } else {
          ASSERT_TRUE(label.starts_with(fmt::format("MLP layer {}: ", layer))) << label;
        }
      }
      if (kernel == "gelu_c16_to_a8") ++layer;
    }
  }
  EXPECT_EQ(gelu_phases, 8U);
  EXPECT_EQ(copy_phases, 1U);
  expect_sound_mlp(config, plan);
}

/// The GeLU commands of the compute phase `p` by destination tile.
std::map<std::uint16_t, const KernelCommand*> gelus_of(const Schedule& s, std::size_t p) {
  std::map<std::uint16_t, const KernelCommand*> out;
  for (const auto& c : std::get<ComputePhase>(s.phases.at(p)).commands) out[c->tile] = c.get();
  return out;
}

TEST(Mlp, one_layer_keeps_its_store_and_applies_one_gelu_to_the_final_blocks) {
  const BlockedMlpConfig config = small_config(GemmDataType::f32(), 1);
  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_mlp(config));
  ZARN_ASSERT_OK_AND_ASSIGN(gemm, plan_blocked_gemm({.rows = 24,
                                                     .inner_dimension = 128,
                                                     .columns = 128,
                                                     .block_dimension = 64,
                                                     .inner_block_dimension = 64,
                                                     .row_block_dimension = 12,
                                                     .tile_count = 16,
                                                     .data_base = kBase,
                                                     .data_limit = kLimit,
                                                     .data_type = GemmDataType::f32()}));
  const Schedule& s = plan.schedule;
  // The GEMM's own phases, its evacuation and copy included, then one transition.
  ASSERT_EQ(s.phases.size(), gemm.schedule.phases.size() + 2);
  EXPECT_EQ(first_kernel(s.phases[s.phases.size() - 3]), "copy_u64");
  EXPECT_EQ(plan.input, gemm.left);
  EXPECT_EQ(plan.weights, std::vector<std::vector<BlockPlacement>>{gemm.right});

  // Final block i lies on tile i above the layer's data, numbered after it; its
  // GeLU reads the stored output block sent from its home tile.
  const std::size_t final_phase = s.phases.size() - 1;
  const auto& transfers = std::get<ExchangePhase>(s.phases[final_phase - 1]).transfers;
  const auto gelus = gelus_of(s, final_phase);
  ASSERT_EQ(plan.output.size(), 4U);
  ASSERT_EQ(gelus.size(), 4U);
  const std::size_t first_final = gemm.schedule.allocations.maximum_tensor_id().value() + 1;
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const BlockPlacement& out = plan.output[i];
    const BlockPlacement& stored = gemm.output[i];
    EXPECT_EQ(out.tensor, TensorId(first_final + i));
    EXPECT_EQ(out.tile, i);
    EXPECT_GE(out.address, plan.weights[0].back().address);
    const KernelCommand& gelu = *gelus.at(out.tile);
    EXPECT_EQ(gelu.output, out.tensor);
    EXPECT_EQ(gelu.inputs, (std::vector<TensorId>{stored.tensor, stored.tensor}));
    EXPECT_EQ(gelu.arguments, (std::vector<std::uint32_t>{12, 2, 0}));
    EXPECT_EQ(*gelu.specialization,
              (SpecializationKey{"gelu_c16_to_a8", {12, 64}, 6, "layer-0", 8, KernelAbi::generic()}));
    EXPECT_EQ(gelu.metadata.at("label"), "MLP layer 0 GeLU");
    EXPECT_EQ(gelu.metadata.at("output_block_column"), std::to_string(stored.block_column));
    ASSERT_NE(stored.tile, out.tile);
    EXPECT_THAT(transfers,
                ::testing::Contains(Transfer{stored.tile, out.tile, stored.tensor, 12 * 64 * 4, EXCHANGE_WINDOW_BASE}));
  }
  EXPECT_EQ(transfers.size(), 4U);
  expect_sound_mlp(config, plan);
}

TEST(Mlp, every_data_type_with_a_gelu_kernel_composes_three_layers) {
  struct Case {
    const char* name;
    GemmDataType type;
    const char* gelu;
  };
  const Case cases[] = {
      {"F32", GemmDataType::f32(), "gelu_c16_to_a8"},
      {"F16", GemmDataType::f16(), "gelu_f16_c16_to_a16"},
      // The last inner batch expands the weights before each GEMM, so the
      // accumulators are not simply the phase's commands.
      {"F16F8Weights", GemmDataType::f16_f8_weights(-3), "gelu_f16_c16_to_a16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockedMlpConfig config = small_config(c.type, 3);
    ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_mlp(config));
    std::size_t gelu_phases = 0;
    for (const Phase& phase : plan.schedule.phases) gelu_phases += first_kernel(phase) == c.gelu ? 1U : 0U;
    EXPECT_EQ(gelu_phases, 3U);
    expect_sound_mlp(config, plan);
  }
}

TEST(Mlp, forwarded_accumulator_lives_through_a_read_on_its_own_tile) {
  // One 12-row shard and two column blocks on two tiles: both tiles compute
  // with every left block, so the next layer's left blocks lie on the tiles
  // whose accumulators fill them, and the GeLU reads them in place one phase
  // after the transition's exchange.
  BlockedMlpConfig config = small_config(GemmDataType::f32(), 2, 2);
  config.batch = 12;
  ZARN_ASSERT_OK_AND_ASSIGN(layer, plan_blocked_gemm({.rows = 12,
                                                      .inner_dimension = 128,
                                                      .columns = 128,
                                                      .block_dimension = 64,
                                                      .inner_block_dimension = 64,
                                                      .row_block_dimension = 12,
                                                      .tile_count = 2,
                                                      .data_base = kBase,
                                                      .data_limit = kLimit,
                                                      .data_type = GemmDataType::f32(),
                                                      .retain_profile_metadata = true}));
  const BlockedGemmPlan stored = layer;
  const std::size_t evacuation = layer.schedule.phases.size() - 2;
  ZARN_ASSERT_OK_AND_ASSIGN(accumulators, defer_single_wave_output(layer));

  // Block i accumulates on tile i in the interleaved region; the evacuation,
  // the copy and the output blocks' storage are gone.
  ASSERT_EQ(accumulators.size(), 2U);
  EXPECT_EQ(layer.schedule.phases.size(), evacuation);
  const auto& last_gemms = std::get<ComputePhase>(layer.schedule.phases.back()).commands;
  for (std::size_t i = 0; i < accumulators.size(); ++i) {
    const BlockPlacement& a = accumulators[i];
    EXPECT_EQ(a.tile, i);
    EXPECT_EQ(a.address, TOVEK_INTERLEAVED_MEMORY_BASE);
    EXPECT_EQ(a.tensor, last_gemms[i]->output);
    EXPECT_EQ(a.block_column, stored.output[i].block_column);
    EXPECT_EQ(a.columns, stored.output[i].columns);
    for (const Allocation& alloc : layer.schedule.allocations) {
      EXPECT_NE(alloc.tensor, stored.output[i].tensor);
      if (alloc.tensor == a.tensor) {
        EXPECT_EQ(alloc.live_until, evacuation + 2);
      }
    }
  }

  ZARN_ASSERT_OK_AND_ASSIGN(plan, plan_blocked_mlp(config));
  const Schedule& s = plan.schedule;
  const std::size_t transition = evacuation + 1;  // the first layer's GeLU phase
  ASSERT_EQ(first_kernel(s.phases.at(transition)), "gelu_c16_to_a8");
  EXPECT_TRUE(std::get<ExchangePhase>(s.phases[transition - 1]).transfers.empty());
  for (const auto& [tile, gelu] : gelus_of(s, transition)) {
    EXPECT_EQ(gelu->inputs.front(), accumulators[tile].tensor);
  }
  expect_sound_mlp(config, plan);
}

TEST(Mlp, append_schedule_moves_every_allocation_but_whole_program_residents) {
  struct Case {
    const char* name;
    Allocation layer;  // as the layer's own schedule numbers it
    std::size_t from;  // after five phases
    std::size_t until;
    std::size_t staging;
  };
  const auto at = [](std::size_t from, std::size_t until, AllocationKind kind = AllocationKind::home()) {
    return Allocation{TensorId(1), 0, 0x80000, 64, from, until, kind};
  };
  const Case cases[] = {
      {"resident for the whole program", at(0, kLiveForever), 0, kLiveForever, 0},
      // A first wave's accumulator starts at the layer's phase 0 but ends: it
      // must not start at the program's phase 0, where the previous layers'
      // accumulators live at the same address.
      {"live from the layer's first phase", at(0, 3), 5, 8, 0},
      {"live from a later phase, never ending", at(2, kLiveForever), 7, kLiveForever, 0},
      {"exchange staging", at(1, 2, AllocationKind::exchange_staging(1)), 6, 7, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Phase> phases(5, Phase(ExchangePhase{}));
    AllocationStore allocations;
    Schedule layer;
    layer.phases = {ExchangePhase{}, ComputePhase{OpId(1), {}}};
    layer.allocations.push(c.layer);
    ASSERT_THAT(append_schedule(phases, allocations, layer), IsOk());
    ASSERT_EQ(allocations.size(), 1U);
    EXPECT_EQ(allocations[0].live_from, c.from);
    EXPECT_EQ(allocations[0].live_until, c.until);
    EXPECT_EQ(allocations[0].kind.phase, c.staging);
    ASSERT_EQ(phases.size(), 7U);
    EXPECT_EQ(std::get<ComputePhase>(phases[6]).op, OpId(6));
    EXPECT_TRUE(layer.phases.empty());
    EXPECT_TRUE(layer.allocations.empty());
  }

  // A finite lifetime may not reach the never-ending value; nothing moves.
  std::vector<Phase> phases(2, Phase(ExchangePhase{}));
  AllocationStore allocations;
  Schedule layer;
  layer.phases = {ExchangePhase{}};
  layer.allocations.push(at(0, kLiveForever - 2));
  EXPECT_THAT(append_schedule(phases, allocations, layer), FailsWith("invalid graph: MLP allocation phase overflow"));
  EXPECT_EQ(phases.size(), 2U);
  EXPECT_EQ(layer.allocations.size(), 1U);
}

TEST(Mlp, plan_rejects_what_it_cannot_compose) {
  struct Case {
    const char* name;
    BlockedMlpConfig config;
    const char* error;
    CompileError::Kind kind = CompileError::Kind::Graph;
  };
  const BlockedMlpConfig two_waves = small_config(GemmDataType::f32(), 2, 3);
  BlockedMlpConfig different_blocks = small_config(GemmDataType::f16(), 2);
  different_blocks.inner_block_dimension = 32;
  // One 12-row shard on two tiles: the layer's blocks end at 0xa9800, and each
  // tile's 3072-byte final block would end 4 bytes past the window.
  BlockedMlpConfig final_blocks_overflow = small_config(GemmDataType::f32(), 1, 2);
  final_blocks_overflow.batch = 12;
  final_blocks_overflow.data_limit = 0xaa3fc;
  const Case cases[] = {
      {"no layers", small_config(GemmDataType::f32(), 0), "invalid graph: blocked MLP requires at least one layer"},
      // The transition's 16-bit GeLU results would overrun 8-bit left blocks.
      {"native FP8", small_config(GemmDataType::f8_f143(-2, -3), 2),
       "invalid graph: blocked MLP does not support native FP8: no GeLU kernel writes FP8 activations"},
      {"two waves before the last layer", two_waves,
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      // Column blocks of 64 and inner blocks of 32 cut the activations differently.
      {"output blocks unlike the next left blocks", different_blocks,
       "invalid graph: MLP activation block counts differ between layers"},
      {"final blocks beyond the window", final_blocks_overflow,
       "SRAM allocation failed: MLP resident data exhausts tile 0: 0xaa400 exceeds 0xaa3fc",
       CompileError::Kind::Memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_mlp(c.config);
    EXPECT_THAT(plan, FailsWith(c.error));
    if (!plan) {
      EXPECT_EQ(plan.error().kind(), c.kind);
    }
  }
  // The same window holds the final blocks once it is 4 bytes larger.
  final_blocks_overflow.data_limit = 0xaa400;
  EXPECT_THAT(plan_blocked_mlp(final_blocks_overflow), IsOk());
}

}  // namespace
}  // namespace zarn::mlp
