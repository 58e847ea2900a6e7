// Stacked encoder layers: the graph, the host reference, and compiling them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"

namespace zarn {
namespace {

using testing::FailsWith;
using testing::HasValue;

constexpr EncoderConfig kSmall{4, 8, 2, 16, 1};

EncoderConfig with_layers(EncoderConfig c, std::size_t layers) {
  c.layers = layers;
  return c;
}

std::vector<float> small_input() {
  std::vector<float> input(32);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  return input;
}

// Stacking must leave layer 0 exactly as the one-layer graph (whose schedule
// other tests pin), and chain every further layer to the one before it.
TEST(EncoderLayers, StackedLayersExtendTheOneLayerGraph) {
  ZARN_ASSERT_OK_AND_ASSIGN(one, encoder_graph(EncoderConfig{}));
  ZARN_ASSERT_OK_AND_ASSIGN(three, encoder_graph(with_layers(EncoderConfig{}, 3)));
  ASSERT_EQ(three.tensors.size(), 1 + 3 * 21U);
  ASSERT_EQ(three.ops.size(), 3 * 15U);
  for (std::size_t i = 0; i < one.tensors.size(); ++i) {
    SCOPED_TRACE(one.tensors[i].name);
    EXPECT_EQ(three.tensors[i].name, one.tensors[i].name);
    EXPECT_EQ(three.tensors[i].shape, one.tensors[i].shape);
  }
  for (std::size_t i = 0; i < one.ops.size(); ++i) {
    EXPECT_EQ(three.ops[i].name, one.ops[i].name);
    EXPECT_EQ(three.ops[i].inputs, one.ops[i].inputs);
  }
  // Layer 1 opens with its own weights, then normalises layer 0's output.
  EXPECT_EQ(three.tensors[22].name, "layer1.wq");
  EXPECT_EQ(three.tensors[22].kind, TensorKind::Weight);
  EXPECT_EQ(three.tensors[27].name, "layer1.w2");
  const Op& norm1 = three.ops[15];
  EXPECT_EQ(norm1.name, "layer1.norm1");
  ASSERT_EQ(norm1.inputs.size(), 1U);
  EXPECT_EQ(three.tensors[norm1.inputs[0].value].name, "ffn_residual");
  // Layer 1's attention residual adds its own input, not the graph's.
  EXPECT_EQ(three.tensors[three.ops[24].inputs[0].value].name, "ffn_residual");
  EXPECT_EQ(three.tensors[three.ops[39].inputs[0].value].name, "layer1.ffn_residual");
  ASSERT_EQ(three.outputs.size(), 1U);
  EXPECT_EQ(three.tensors[three.outputs[0].value].name, "layer2.ffn_residual");
  EXPECT_EQ(three.tensors[one.outputs[0].value].kind, TensorKind::Intermediate);
}

TEST(EncoderLayers, StackedScheduleGoesThroughThePipeline) {
  ZARN_ASSERT_OK_AND_ASSIGN(graph, encoder_graph(with_layers(EncoderConfig{}, 3)));
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(graph, CompilerOptions{}));
  // Three layers' phases, and the homes of every tensor on every layout tile.
  EXPECT_EQ(schedule.phases.size(), 3 * 17U);
  ZARN_ASSERT_OK_AND_ASSIGN(run, testing::run_pipeline(schedule, exchange::Topology::pelm()));
  EXPECT_EQ(run.programs.size(), schedule.tile_count);
  // Layer 2's activations reuse storage of layers that are over: the peak of
  // three layers stays below three times one layer's.
  ZARN_ASSERT_OK_AND_ASSIGN(single, compile(*encoder_graph(EncoderConfig{}), CompilerOptions{}));
  EXPECT_LT(schedule.peak_sram.at(0), 3 * single.peak_sram.at(0));
}

TEST(EncoderLayers, LayerWeightsTakeTheirOwnSeeds) {
  const EncoderConfig two = with_layers(kSmall, 2);
  const std::vector<EncoderWeights> layers = EncoderWeights::deterministic_layers(two);
  ASSERT_EQ(layers.size(), 2U);
  EXPECT_EQ(layers[0].wq, EncoderWeights::deterministic(kSmall).wq);
  // Layer 1's wq has seed 7: value 0 is ((7 * 31) mod 101 - 50) / sqrt(50 * 8) = -35 / 20.
  EXPECT_FLOAT_EQ(layers[1].wq[0], -1.75F);
  // ... and its w2 seed 12: value 1 is ((17 + 12 * 31) mod 101 - 50) / sqrt(50 * 16) = 36 / sqrt(800).
  EXPECT_FLOAT_EQ(layers[1].w2[1], 36.0F / std::sqrt(800.0F));
}

TEST(EncoderLayers, StackedReferenceFeedsEachLayerThePreviousOutput) {
  const EncoderConfig two = with_layers(kSmall, 2);
  const std::vector<EncoderWeights> weights = EncoderWeights::deterministic_layers(two);
  ZARN_ASSERT_OK_AND_ASSIGN(first, encoder_reference(kSmall, small_input(), weights[0]));
  ZARN_ASSERT_OK_AND_ASSIGN(second, encoder_reference(kSmall, first, weights[1]));
  ZARN_ASSERT_OK_AND_ASSIGN(stacked, encoder_reference(two, small_input(), weights));
  EXPECT_EQ(stacked, second);
  ZARN_ASSERT_OK_AND_ASSIGN(one, encoder_reference(kSmall, small_input(), std::vector<EncoderWeights>{weights[0]}));
  EXPECT_EQ(one, first);
  float sum = 0.0F;
  for (const float v : stacked) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
  }
  EXPECT_NEAR(sum, 13.409089F, 1e-4F) << "checksum=" << sum;
}

TEST(EncoderLayers, LayerCountsAreChecked) {
  EXPECT_THAT(encoder_graph(with_layers(kSmall, 0)), FailsWith("invalid configuration: invalid encoder dimensions"));
  const std::vector<EncoderWeights> weights = EncoderWeights::deterministic_layers(with_layers(kSmall, 2));
  EXPECT_THAT(encoder_reference(with_layers(kSmall, 3), small_input(), weights),
              FailsWith("invalid configuration: encoder weight size mismatch"));
  // One layer's weights do not make a two-layer encoder.
  EXPECT_THAT(encoder_reference(with_layers(kSmall, 2), small_input(), weights[0]),
              FailsWith("invalid configuration: encoder weight size mismatch"));
}

// Memory planning runs tiles in parallel; the schedule must not depend on how
// many threads do it (1472 tiles, well above the parallel threshold).
TEST(EncoderLayers, ScheduleIsTheSameAtEveryThreadCount) {
  ZARN_ASSERT_OK_AND_ASSIGN(graph, encoder_graph(EncoderConfig{128, 256, 8, 1024, 3}));
  CompilerOptions options{.tile_count = 1472};
  options.threads = 1;
  ZARN_ASSERT_OK_AND_ASSIGN(reference, compile(graph, options));
  for (const int threads : {2, 7}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(graph, options));
    EXPECT_EQ(schedule, reference);
  }
  ZARN_ASSERT_OK_AND_ASSIGN(run, testing::run_pipeline(reference, exchange::Topology::pelm()));
  EXPECT_EQ(run.programs.size(), 1472U);
}

// Tiles place their own regions and write them straight into the list: the
// list is the one a sequential run of `allocate_region` in creation order
// gives, for layouts over the first tiles, layouts elsewhere (one naming a
// tile twice) and staging buffers (one on a tile beyond the schedule's), a
// repeated (tensor, destination) pair sharing the first one's buffer.
TEST(EncoderLayers, PlanningMatchesASequentialRunOverEveryLayoutShape) {
  Graph graph;
  const TensorId a = graph.input("a", {300});
  const TensorId b = graph.input("b", {100});
  const TensorId c = graph.input("c", {37});
  const TensorId d = graph.input("d", {2000});
  ASSERT_TRUE(graph.mark_output(a));
  ASSERT_TRUE(graph.mark_output(d));
  const std::vector<Layout> layouts = {
      Layout{a, {0, 1, 2}, Sharding::Rows, 16}, Layout{b, {5, 2, 5}, Sharding::Replicated, 16},
      Layout{c, {1}, Sharding::Replicated, 32}, Layout{d, {0, 1, 2, 3, 4, 5, 6, 7}, Sharding::Rows, 64}};
  const auto transfer = [](std::uint16_t from, std::uint16_t to, TensorId t, std::uint32_t bytes) {
    return Transfer{from, to, t, bytes, std::nullopt};
  };
  const std::vector<Phase> phases = {
      ExchangePhase{{transfer(0, 3, a, 400), transfer(5, 3, b, 400), transfer(1, 3, a, 400), transfer(1, 2, c, 148)}},
      ExchangePhase{{transfer(2, 9, b, 400), transfer(0, 4, d, 1000)}}};
  CompilerOptions options{.tile_count = 8};

  std::vector<Allocation> expected;
  TileAllocations per_tile;
  const std::size_t live_until[] = {2, 2, 1, 2};
  for (const Layout& layout : layouts) {
    const auto bytes = local_bytes(graph.tensors[layout.tensor.value], layout);
    ASSERT_TRUE(bytes);
    const auto size = align_u32(*align_u32(static_cast<std::uint32_t>(*bytes), 4), layout.alignment);
    for (const std::uint16_t tile : layout.tiles) {
      ASSERT_TRUE(allocate_region(expected, per_tile, layout.tensor, tile, *size, 0, live_until[layout.tensor.value],
                                  layout.alignment, AllocationKind::home(), options.data_arenas, "home"));
    }
  }
  const std::vector<MemoryArena> window = {MemoryArena::low(options.exchange_base, options.exchange_limit)};
  for (std::size_t p = 0; p < phases.size(); ++p) {
    for (const Transfer& t : std::get<ExchangePhase>(phases[p]).transfers) {
      if (p == 0 && t.tensor == a && t.source_tile == 1) continue;  // the repeated pair
      ASSERT_TRUE(allocate_region(expected, per_tile, t.tensor, t.destination_tile, *align_u32(t.bytes, 16), p, p + 1,
                                  16, AllocationKind::exchange_staging(p), window, "staging"));
    }
  }
  ASSERT_EQ(expected.size(), 20U);
  for (const int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    EXPECT_THAT(plan_memory(graph, layouts, phases, options), HasValue(expected));
  }
}

// When several tiles run out of room, the error is that of the region created
// first, as a sequential run would report it: here tile 300's, listed before
// tile 0's, whatever the thread count.
TEST(EncoderLayers, PlanningReportsTheEarliestFailureAtEveryThreadCount) {
  Graph graph;
  const TensorId a = graph.input("a", {128});
  const TensorId b = graph.input("b", {128});
  const std::vector<Layout> layouts = {Layout{a, {300}, Sharding::Replicated, 16},
                                       Layout{b, {0}, Sharding::Replicated, 16}};
  CompilerOptions options{.tile_count = 1472};
  options.data_arenas = {MemoryArena::low(0x58000, 0x58100)};
  for (const int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    EXPECT_THAT(plan_memory(graph, layouts, {}, options),
                FailsWith("SRAM allocation failed: tile 300 has no arena for 512 bytes allocating tensor 0 (\"a\")"));
  }
}

}  // namespace
}  // namespace zarn
