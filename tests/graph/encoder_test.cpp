// The encoder layer's graph and its host reference model.
#include "zarn/graph/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "tests/support/matchers.h"
#include "zarn/graph/compile.h"
#include "zarn/lowering/pipeline.h"

namespace zarn {
namespace {

using testing::FailsWith;

// Checks one encoder layer three ways: the host reference `encoder_reference` must be finite,
// repeatable and hit a pinned checksum, `encoder_graph` must produce the expected op order and
// tensor shapes and reject bad configurations, and compiling then lowering the default graph must
// give identical schedules and programs on repeated runs. `row_column_matmul` and
// `row_column_encoder` rebuild the layer with one inner sum per output element. `bits` compares
// their results with the library's bit for bit. `kSmall` (sequence 4, hidden 8, 2 heads,
// feed-forward 16) matches the 32 values of `small_input`.
constexpr EncoderConfig kSmall{4, 8, 2, 16};

std::vector<float> small_input() {
  std::vector<float> input(32);
  // Values run from (0 - 9) / 16 = -0.5625 to (31 - 9) / 16 = 1.375, and i = 9 gives exactly 0, so
  // the input straddles zero.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  return input;
}

// The reference as first written, with row-column loops (each output element
// summed in one inner loop). The reordered loops of the library must give
// exactly these bits.
std::vector<float> row_column_matmul(const std::vector<float>& left, const std::vector<float>& right, std::size_t rows,
                                     std::size_t inner, std::size_t columns) {
  std::vector<float> out(rows * columns, 0.0F);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t col = 0; col < columns; ++col) {
      float sum = 0.0F;
      // Products are added to the running sum in k order from 0 upward; this fixed order of
      // additions is what the library's loops must reproduce to match bit for bit.
      for (std::size_t k = 0; k < inner; ++k) sum = left[r * inner + k] * right[k * columns + col] + sum;
      out[r * columns + col] = sum;
    }
  }
  return out;
}

std::vector<float> row_column_encoder(const EncoderConfig& c, const std::vector<float>& input,
                                      const EncoderWeights& w) {
  const std::size_t s = c.sequence;
  const std::size_t h = c.hidden;
  const std::size_t f = c.feed_forward;
  // The layer normalises before attention, but the first residual below adds the raw `input`, not
  // `norm1`.
  const auto norm1 = reference::layer_norm(input, s, h, 1e-5F);
  const auto q = row_column_matmul(norm1, w.wq, s, h, h);
  const auto k = row_column_matmul(norm1, w.wk, s, h, h);
  const auto v = row_column_matmul(norm1, w.wv, s, h, h);
  // Heads split the hidden width evenly, so for kSmall d_head = 8 / 2 = 4 and the score divisor is
  // sqrt(4) = 2.
  const std::size_t d_head = h / c.heads;
  const float scale = std::sqrt(static_cast<float>(d_head));
  std::vector<float> context(s * h, 0.0F);
  // One scores buffer serves every head; each head overwrites all s * s entries before its
  // softmax, so no reset is needed between heads.
  std::vector<float> scores(s * s);
  for (std::size_t head = 0; head < c.heads; ++head) {
    // Each head reads and writes its own column slice of every row: for kSmall, head 1 uses
    // columns 4 to 7.
    const std::size_t offset = head * d_head;
    for (std::size_t i = 0; i < s; ++i) {
      for (std::size_t j = 0; j < s; ++j) {
        float sum = 0.0F;
        // Indexing k by row j takes the transpose implicitly, so no k_transpose tensor is built
        // here.
        for (std::size_t d = 0; d < d_head; ++d) sum = q[i * h + offset + d] * k[j * h + offset + d] + sum;
        scores[i * s + j] = sum / scale;
      }
    }
    // Softmax runs in place over each of the s rows, each s wide.
    reference::softmax_rows(scores, s, s);
    for (std::size_t i = 0; i < s; ++i) {
      for (std::size_t d = 0; d < d_head; ++d) {
        float sum = 0.0F;
        for (std::size_t j = 0; j < s; ++j) sum = scores[i * s + j] * v[j * h + offset + d] + sum;
        // Each head fills only its own slice, so after the last head every column of `context` has
        // been written.
        context[i * h + offset + d] = sum;
      }
    }
  }
  const auto projection = row_column_matmul(context, w.wo, s, h, h);
  std::vector<float> residual(s * h);
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projection[i];
  const auto norm2 = reference::layer_norm(residual, s, h, 1e-5F);
  auto up = row_column_matmul(norm2, w.w1, s, h, f);
  for (float& x : up) x = reference::gelu(x);
  const auto down = row_column_matmul(up, w.w2, s, f, h);
  std::vector<float> output(s * h);
  // The second residual adds to the post-attention sum, not to the layer's input.
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = residual[i] + down[i];
  return output;
}

// Draws from the shared generator, so the order of calls fixes every later value.
std::vector<float> random_values(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<float> value(-2.0F, 2.0F);
  std::vector<float> out(n);
  for (float& x : out) x = value(rng);
  return out;
}

// Bit equality, so that -0 against +0 or a different NaN would show.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> out(values.size());
  // Copies the raw float bytes into unsigned integers with no numeric conversion, so equal vectors
  // mean identical bit patterns.
  std::memcpy(out.data(), values.data(), values.size() * sizeof(float));
  return out;
}

TEST(Compiler, encoder_reference_is_finite_and_repeatable) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  ZARN_ASSERT_OK_AND_ASSIGN(first, encoder_reference(kSmall, small_input(), weights));
  ZARN_ASSERT_OK_AND_ASSIGN(second, encoder_reference(kSmall, small_input(), weights));
  // Output has the input's shape: 4 rows by 8 columns.
  ASSERT_EQ(first.size(), 32U);
  EXPECT_EQ(first, second);
  float sum = 0.0F;
  for (const float v : first) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v;
  }
  EXPECT_NEAR(sum, 107.46423F, 1e-4F) << "checksum=" << sum;
}

TEST(Compiler, encoder_graph_compiles_deterministically) {
  ZARN_ASSERT_OK_AND_ASSIGN(graph, encoder_graph(EncoderConfig{}));
  EXPECT_EQ(graph.ops.size(), 15U);
  ZARN_ASSERT_OK_AND_ASSIGN(first, compile(graph, CompilerOptions{}));
  ZARN_ASSERT_OK_AND_ASSIGN(second, compile(graph, CompilerOptions{}));
  EXPECT_EQ(first, second);
  // At least one phase per op.
  EXPECT_GE(first.phases.size(), 15U);
  // Every tile's peak SRAM use must stay under the bound the test pins.
  for (const auto& [tile, peak] : first.peak_sram) EXPECT_LT(peak, 0x8e000U) << "tile " << tile;
  // At least one staging allocation shows that the default compile moves data between tiles.
  EXPECT_TRUE(std::any_of(first.allocations.begin(), first.allocations.end(),
                          [](const Allocation& a) { return a.kind.is_exchange_staging(); }));

  const exchange::Topology topology = exchange::Topology::pelm();
  ZARN_ASSERT_OK_AND_ASSIGN(report, lower_and_verify(first, topology, {}));
  EXPECT_FALSE(report.exchanges.empty());
  // Every exchange phase must cost at least one launch.
  for (const auto& phase : report.exchanges) EXPECT_GE(phase.cost.launches, 1U) << "phase " << phase.phase;
  EXPECT_TRUE(report.verification.ok()) << report.verification.summary();
  ASSERT_EQ(report.programs.size(), first.tile_count);
  // Lowering yields one program per tile, and none may be empty.
  for (const auto& program : report.programs) EXPECT_NE(program.step_count(), 0U) << "tile " << program.tile;
  ZARN_ASSERT_OK_AND_ASSIGN(again, lower_and_verify(second, topology, {}));
  // The second schedule is lowered separately, which checks that lowering is deterministic as well
  // as compiling.
  EXPECT_EQ(report.programs, again.programs);
}

TEST(Compiler, EncoderGraphHasTheLayerShape) {
  ZARN_ASSERT_OK_AND_ASSIGN(graph, encoder_graph(EncoderConfig{}));
  // The default graph has 22 tensors. Per the shapes below, sequence is 32 (softmax is 32 x 32)
  // and hidden is 64 (k_transpose is hidden by sequence).
  ASSERT_EQ(graph.tensors.size(), 22U);
  const std::vector<std::string> op_names = {"norm1",
                                             "q",
                                             "k",
                                             "v",
                                             "k_transpose",
                                             "attention_scores",
                                             "attention_softmax",
                                             "attention_context",
                                             "attention_projection",
                                             "attention_residual",
                                             "norm2",
                                             "ffn_up",
                                             "ffn_gelu",
                                             "ffn_down",
                                             "ffn_residual"};
  for (std::size_t i = 0; i < op_names.size(); ++i) EXPECT_EQ(graph.ops[i].name, op_names[i]);
  EXPECT_EQ(graph.tensors[13].name, "attention_softmax");
  EXPECT_EQ(graph.tensors[13].shape, (std::vector<std::size_t>{32, 32}));
  EXPECT_EQ(graph.tensors[11].shape, (std::vector<std::size_t>{64, 32}));  // k_transpose
  ASSERT_EQ(graph.outputs.size(), 1U);
  EXPECT_EQ(graph.tensors[graph.outputs[0].value].name, "ffn_residual");
  EXPECT_EQ(graph.tensors[graph.outputs[0].value].kind, TensorKind::Output);
}

TEST(Compiler, EncoderRejectsInvalidDimensionsAndInputs) {
  // Cases in order: 3 heads do not divide 64, then zero sequence, zero hidden and zero heads.
  for (const EncoderConfig& c : {EncoderConfig{32, 64, 3, 256}, EncoderConfig{0, 64, 4, 256},
                                 EncoderConfig{32, 0, 4, 256}, EncoderConfig{32, 64, 0, 256}}) {
    EXPECT_THAT(encoder_graph(c), FailsWith("invalid configuration: invalid encoder dimensions"));
  }
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  std::vector<float> short_input = small_input();
  // 31 values against the 4 * 8 = 32 that kSmall needs.
  short_input.pop_back();
  EXPECT_THAT(encoder_reference(kSmall, short_input, weights),
              FailsWith("invalid configuration: encoder input size mismatch"));
}

TEST(Compiler, ReferenceHelpersFollowTheirDefinitions) {
  // [1 2; 3 4] x [5; 6] = [17; 39]
  EXPECT_EQ(reference::matmul({1, 2, 3, 4}, {5, 6}, 2, 2, 1), (std::vector<float>{17, 39}));
  // Row [1, 3] has mean 2 and variance 1, giving -1 and 1. Row [5, 5] has variance 0, giving 0 /
  // sqrt(1e-5) = 0.
  const auto norm = reference::layer_norm({1, 3, 5, 5}, 2, 2, 1e-5F);
  EXPECT_NEAR(norm[0], -1.0F, 1e-5F);
  EXPECT_NEAR(norm[1], 1.0F, 1e-5F);
  EXPECT_EQ(norm[2], 0.0F);  // epsilon keeps a constant row finite
  std::vector<float> rows = {0.0F, 0.0F, 1000.0F, 0.0F};
  reference::softmax_rows(rows, 2, 2);
  EXPECT_FLOAT_EQ(rows[0], 0.5F);
  EXPECT_FLOAT_EQ(rows[2], 1.0F);  // the row maximum is subtracted, so large scores do not overflow
  EXPECT_EQ(reference::gelu(0.0F), 0.0F);
  // 0.8411920 is the tanh-approximation value; within 1e-6 it rules out the erf form, which gives
  // about 0.84134.
  EXPECT_NEAR(reference::gelu(1.0F), 0.8411920F, 1e-6F);
}

TEST(Compiler, ReferenceLoopOrderKeepsTheBits) {
  // A fixed seed keeps the trials reproducible. Dimensions from 1 to 37 cover sizes of one and odd
  // widths.
  std::mt19937_64 rng(20240613);
  std::uniform_int_distribution<std::size_t> dim(1, 37);
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t rows = dim(rng);
    const std::size_t inner = dim(rng);
    const std::size_t columns = dim(rng);
    SCOPED_TRACE(::testing::Message() << rows << "x" << inner << "x" << columns);
    const auto left = random_values(rng, rows * inner);
    const auto right = random_values(rng, inner * columns);
    EXPECT_EQ(bits(reference::matmul(left, right, rows, inner, columns)),
              bits(row_column_matmul(left, right, rows, inner, columns)));
  }
  // Whole layers, the attention context loop included: several heads, odd
  // head widths, a sequence of one.
  for (const EncoderConfig& c : {EncoderConfig{5, 12, 3, 20}, EncoderConfig{1, 8, 8, 3}, EncoderConfig{17, 30, 5, 41},
                                 EncoderConfig{32, 64, 4, 256}}) {
    SCOPED_TRACE(::testing::Message() << c.sequence << "/" << c.hidden << "/" << c.heads << "/" << c.feed_forward);
    // Weights are deterministic per configuration, but the input continues from the same generator
    // after the matmul trials, so it depends on those draws.
    const EncoderWeights weights = EncoderWeights::deterministic(c);
    const auto input = random_values(rng, c.sequence * c.hidden);
    ZARN_ASSERT_OK_AND_ASSIGN(output, encoder_reference(c, input, weights));
    // The whole layer must match bit for bit, including softmax, layer norm and GELU, on every
    // configuration listed.
    EXPECT_EQ(bits(output), bits(row_column_encoder(c, input, weights)));
  }
}

}  // namespace
}  // namespace zarn
