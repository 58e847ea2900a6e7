// Tests of the encoder stack planner: the structure of small stacks on a
// 64-tile card, the BERT-base preset on the whole card, and the
// configurations that must be refused.
#include "zarn/model/encoder_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "tests/support/staging_check.h"
#include "zarn/exchange/topology.h"

namespace zarn::model {
namespace {

using testing::FailsWith;
using testing::IsOk;

/// Every stack goes through the whole library pipeline and the staging check.
void expect_sound(const Schedule& schedule) {
  EXPECT_THAT(schedule.validate_allocations(), IsOk());
  EXPECT_TRUE(testing::staging_avoids_live_storage(schedule));
  EXPECT_THAT(testing::run_pipeline(schedule, exchange::Topology::pelm()), IsOk());
}

EncoderStackConfig small_config(std::size_t layers) {
  return {.layers = layers,
          .batch = 1,
          .sequence = 64,
          .hidden = 128,
          .heads = 2,
          .feed_forward = 256,
          .element_type = EncoderElementType::F16,
          .tile_count = 64,
          .optimise = true,
          .progress = {}};
}

/// Per tensor, the last phase that reads or writes it, directly or through an
/// alias of its storage.
std::map<std::size_t, std::size_t> last_use_by_tensor(const Schedule& s) {
  std::map<std::size_t, std::size_t> source_of;
  for (const Allocation& a : s.allocations) {
    if (a.kind.is_home_alias()) source_of[a.tensor.value] = a.kind.source.value;
  }
  std::map<std::size_t, std::size_t> last;
  const auto use = [&](TensorId t, std::size_t phase) {
    for (std::size_t v = t.value;;) {
      last[v] = std::max(last[v], phase);
      const auto it = source_of.find(v);
      if (it == source_of.end() || it->second == v) break;
      v = it->second;
    }
  };
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* x = std::get_if<ExchangePhase>(&s.phases[p])) {
      for (const Transfer& t : x->transfers) use(t.tensor, p);
      continue;
    }
    for (const KernelCommandRef& c : std::get<ComputePhase>(s.phases[p]).commands) {
      use(c->output, p);
      for (const TensorId t : c->inputs) use(t, p);
    }
  }
  return last;
}

TEST(Model, presets_have_the_published_dimensions) {
  const auto base = encoder_stack_preset("bert-base");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->layers, 12U);
  EXPECT_EQ(base->sequence, 128);
  EXPECT_EQ(base->hidden, 768);
  EXPECT_EQ(base->heads, 12);
  EXPECT_EQ(base->feed_forward, 3072);
  const auto large = encoder_stack_preset("bert-large");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->layers, 24U);
  EXPECT_EQ(large->sequence, 384);
  EXPECT_EQ(large->hidden, 1024);
  EXPECT_EQ(large->heads, 16);
  EXPECT_EQ(large->feed_forward, 4096);
  EXPECT_THAT(encoder_stack_preset("gpt"),
              FailsWith("invalid configuration: unknown encoder model 'gpt' (expected bert-base or bert-large)"));
}

TEST(Model, small_stacks_replay_one_recorded_layer) {
  struct Case {
    std::size_t layers;
    bool optimise;
  };
  // Without the optimiser the decisions replay as recorded, and the
  // projection comes from the plain slack query instead.
  for (const Case c : {Case{2, true}, Case{3, true}, Case{3, false}}) {
    const std::size_t layers = c.layers;
    SCOPED_TRACE(::testing::Message() << layers << " layers, optimise " << c.optimise);
    std::vector<std::string> seen;
    EncoderStackConfig config = small_config(layers);
    config.optimise = c.optimise;
    config.progress = [&](const EncoderStackProgress& p) {
      if (p.layer >= 1) seen.emplace_back(p.stage);
    };
    const auto planned = plan_encoder_stack(config);
    ASSERT_THAT(planned, IsOk());
    const EncoderStack& stack = *planned;
    const Schedule& s = stack.schedule;
    expect_sound(s);

    // One layer after another, each with the same stages and phase count, one
    // repeated-region instance each, covering the whole schedule.
    ASSERT_EQ(stack.layers.size(), layers);
    EXPECT_EQ(stack.layers.front().phases.start, 0U);
    EXPECT_EQ(stack.layers.back().phases.end, s.phases.size());
    ASSERT_EQ(stack.region.phase_instances.size(), layers);
    const EncoderLayerSummary& first = stack.layers.front();
    ASSERT_EQ(first.stages.size(), 18U);
    EXPECT_EQ(first.stages.front().name, "layer norm 1");
    EXPECT_EQ(first.stages.back().name, "residual add 2");
    for (std::size_t k = 0; k < layers; ++k) {
      const EncoderLayerSummary& layer = stack.layers[k];
      EXPECT_EQ(stack.region.phase_instances[k], layer.phases);
      if (k > 0) {
        EXPECT_EQ(layer.phases.start, stack.layers[k - 1].phases.end);
      }
      EXPECT_EQ(layer.phases.end - layer.phases.start, first.phases.end - first.phases.start);
      ASSERT_EQ(layer.stages.size(), first.stages.size());
      std::size_t at = layer.phases.start;
      for (std::size_t i = 0; i < layer.stages.size(); ++i) {
        EXPECT_EQ(layer.stages[i].name, first.stages[i].name);
        EXPECT_EQ(layer.stages[i].phases.start, at);
        EXPECT_FALSE(layer.stages[i].phases.empty()) << layer.stages[i].name;
        EXPECT_EQ(layer.stages[i].phases.end - layer.stages[i].phases.start,
                  first.stages[i].phases.end - first.stages[i].phases.start);
        at = layer.stages[i].phases.end;
      }
      EXPECT_EQ(at, layer.phases.end);
    }
    // Progress: the optimiser, every stage of every replayed layer, the finish.
    ASSERT_EQ(seen.size(), 1 + 18 * (layers - 1) + 1);
    EXPECT_EQ(seen.front(), "optimise");
    EXPECT_EQ(seen[1], "layer norm 1");
    EXPECT_EQ(seen[18], "residual add 2");
    EXPECT_EQ(seen.back(), "finish");

    // Replayed layers use the recorded rotations: every GEMM's weights sit on
    // the tiles of the same GEMM in layer 0, at storage of their own, and the
    // norm parameters of layer k move floor(k x T / N) tiles on.
    ASSERT_EQ(first.weights.size(), 6U);
    ASSERT_EQ(first.norm_owners.size(), 2U);
    EXPECT_EQ(first.rotations, stack.rotation_signature);
    for (std::size_t k = 1; k < layers; ++k) {
      const EncoderLayerSummary& layer = stack.layers[k];
      EXPECT_EQ(layer.rotations, stack.rotation_signature);
      for (std::size_t g = 0; g < first.weights.size(); ++g) {
        ASSERT_EQ(layer.weights[g].size(), first.weights[g].size());
        for (std::size_t b = 0; b < first.weights[g].size(); ++b) {
          EXPECT_EQ(layer.weights[g][b].tile, first.weights[g][b].tile);
          EXPECT_NE(layer.weights[g][b].tensor, first.weights[g][b].tensor);
        }
      }
      for (std::size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(layer.norm_owners[n], (first.norm_owners[n] + k * 64 / layers) % 64);
      }
    }

    // Resident storage is exactly what the optimised record projected.
    EXPECT_EQ(stack.resident_bytes, stack.projected_resident_bytes);

    // No intermediate outlives its last reader: every transient allocation
    // ends within the stage of its last use, after that use, so none crosses
    // from one layer into the next; nothing but the resident input, weights
    // and parameters is live at the end.
    std::vector<PhaseRange> stage_of(s.phases.size());
    for (const EncoderLayerSummary& layer : stack.layers) {
      for (const EncoderStageRange& stage : layer.stages) {
        for (std::size_t p = stage.phases.start; p < stage.phases.end; ++p) stage_of[p] = stage.phases;
      }
    }
    const auto last_use = last_use_by_tensor(s);
    for (const Allocation& a : s.allocations) {
      if (!a.kind.is_home()) continue;
      if (a.is_resident()) {
        EXPECT_EQ(a.live_from, 0U) << "tensor " << a.tensor.value << " on tile " << a.tile << " never ends";
        continue;
      }
      const auto used = last_use.find(a.tensor.value);
      ASSERT_NE(used, last_use.end()) << "tensor " << a.tensor.value << " is never used";
      EXPECT_GT(a.live_until, used->second) << "tensor " << a.tensor.value;
      EXPECT_LE(a.live_until, stage_of[used->second].end) << "tensor " << a.tensor.value;
      for (const EncoderLayerSummary& layer : stack.layers) {
        EXPECT_FALSE(a.live_from < layer.phases.end && a.live_until > layer.phases.end)
            << "tensor " << a.tensor.value << " outlives the layer ending at " << layer.phases.end;
      }
    }
  }
}

TEST(Model, fp8_weights_halve_the_resident_weights) {
  EncoderStackConfig f16 = small_config(2);
  EncoderStackConfig f8 = f16;
  f8.element_type = EncoderElementType::F16F8Weights;
  const auto wide = plan_encoder_stack(f16);
  const auto narrow = plan_encoder_stack(f8);
  ASSERT_THAT(wide, IsOk());
  ASSERT_THAT(narrow, IsOk());
  expect_sound(narrow->schedule);
  const auto weight_bytes = [](const EncoderStack& stack) {
    std::uint64_t total = 0;
    for (const auto& a : stack.schedule.allocations) {
      for (const EncoderLayerSummary& layer : stack.layers) {
        for (const auto& gemm : layer.weights) {
          for (const BlockPlacement& b : gemm) total += (b.tensor == a.tensor && b.tile == a.tile) ? a.size : 0;
        }
      }
    }
    return total;
  };
  // 2 layers of 4 x 128 x 128 + 2 x 128 x 256 weights.
  EXPECT_EQ(weight_bytes(*wide), 2U * (4 * 128 * 128 + 2 * 128 * 256) * 2);
  EXPECT_EQ(weight_bytes(*narrow), 2U * (4 * 128 * 128 + 2 * 128 * 256));
}

TEST(Model, bert_base_two_layers_plan_on_the_whole_card) {
  auto config = encoder_stack_preset("bert-base");
  ASSERT_THAT(config, IsOk());
  config->layers = 2;
  const auto planned = plan_encoder_stack(*config);
  ASSERT_THAT(planned, IsOk());
  expect_sound(planned->schedule);
  EXPECT_EQ(planned->region.phase_instances.size(), 2U);
  EXPECT_EQ(planned->resident_bytes, planned->projected_resident_bytes);
  EXPECT_EQ(planned->output.size(), planned->input.size());
}

TEST(Model, configurations_that_cannot_be_planned_fail_with_their_texts) {
  struct Case {
    const char* name;
    EncoderStackConfig config;
    const char* text;
  };
  EncoderStackConfig heads = small_config(2);
  heads.heads = 3;
  EncoderStackConfig hidden = small_config(2);
  hidden.hidden = 96;
  EncoderStackConfig no_layers = small_config(0);
  // One layer's weights fit the 64 tiles; 40 layers' do not.
  EncoderStackConfig deep = small_config(40);
  deep.hidden = 256;
  deep.heads = 4;
  deep.feed_forward = 1024;
  // One layer's weights alone overflow four tiles.
  EncoderStackConfig wide = small_config(1);
  wide.tile_count = 4;
  wide.hidden = 1024;
  wide.heads = 16;
  wide.feed_forward = 4096;
  const Case cases[] = {
      {"heads", heads, "invalid configuration: encoder stack: 3 heads do not divide hidden 128"},
      {"hidden", hidden, "invalid configuration: encoder stack: hidden 96 is not a multiple of 64"},
      {"layers", no_layers, "invalid configuration: encoder stack: needs at least one layer"},
      {"wide", wide,
       "SRAM allocation failed: layer 0 Q GEMM: GEMM resident data exhausts tile 0: 0x118000 exceeds 0xe8000"},
      {"deep", deep,
       "SRAM allocation failed: optimise: repeated resident placement overcommits tile 53 by 758784 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto planned = plan_encoder_stack(c.config);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().message(), c.text);
  }
}

}  // namespace
}  // namespace zarn::model
