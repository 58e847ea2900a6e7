// The built-in transformer-encoder layer: its graph and its bit-exact host reference.
#include "zarn/graph/encoder.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

constexpr float kNormEpsilon = 1e-5F;

// Fills a rows-by-columns matrix with values from a repeating pattern in place of random numbers,
// so the same seed always gives the same matrix. Each value is a residue r in 0..100, centred by
// subtracting 50 and divided by sqrt(50·rows). For example, rows 4, seed 1 and i 0 give r = 31 and
// a value of -19/sqrt(200) ≈ -1.3435.
std::vector<float> deterministic_matrix(std::size_t rows, std::size_t columns, std::size_t seed) {
  std::vector<float> m(rows * columns);
  const float scale = std::sqrt(50.0F * static_cast<float>(rows));
  for (std::size_t i = 0; i < m.size(); ++i) {
    const std::size_t r = (i * 17 + seed * 31) % 101;
    m[i] = (static_cast<float>(r) - 50.0F) / scale;
  }
  return m;
}

}  // namespace

Result<void> validate_encoder_config(const EncoderConfig& c) {
  // The divisibility check lets the reference split hidden into heads equal slices of hidden/heads
  // columns. feed_forward is not checked here.
  if (c.hidden == 0 || c.sequence == 0 || c.heads == 0 || c.layers == 0 || c.hidden % c.heads != 0) {
    return configuration_error("invalid encoder dimensions");
  }
  return {};
}

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& c, std::size_t layer) {
  const std::size_t h = c.hidden;
  const std::size_t f = c.feed_forward;
  // Each layer takes six consecutive seeds, 6·layer+1 to 6·layer+6, one per matrix. Layer 1 uses
  // seeds 7 to 12, so no two layers share a seed.
  const std::size_t seed = 6 * layer;
  return EncoderWeights{deterministic_matrix(h, h, seed + 1), deterministic_matrix(h, h, seed + 2),
                        deterministic_matrix(h, h, seed + 3), deterministic_matrix(h, h, seed + 4),
                        deterministic_matrix(h, f, seed + 5), deterministic_matrix(f, h, seed + 6)};
}

std::vector<EncoderWeights> EncoderWeights::deterministic_layers(const EncoderConfig& c) {
  std::vector<EncoderWeights> layers;
  layers.reserve(c.layers);
  for (std::size_t layer = 0; layer < c.layers; ++layer) layers.push_back(deterministic(c, layer));
  return layers;
}

namespace {

Result<Graph> build_encoder_graph(const EncoderConfig& c) {
  const std::size_t s = c.sequence;
  const std::size_t h = c.hidden;
  const std::size_t f = c.feed_forward;

  Graph g;
  TensorId input = g.input("input", {s, h});
  for (std::size_t layer = 0; layer < c.layers; ++layer) {
    // Layer 0 keeps the plain names, so a one-layer encoder is the layer itself.
    auto name = [layer](const char* base) {
      // Layers after the first get a prefix. For example, layer 2's query weight is named
      // "layer2.wq".
      return layer == 0 ? std::string(base) : fmt::format("layer{}.{}", layer, base);
    };
    const TensorId wq = g.weight(name("wq"), {h, h});
    const TensorId wk = g.weight(name("wk"), {h, h});
    const TensorId wv = g.weight(name("wv"), {h, h});
    const TensorId wo = g.weight(name("wo"), {h, h});
    const TensorId w1 = g.weight(name("w1"), {h, f});
    const TensorId w2 = g.weight(name("w2"), {f, h});
    ZARN_ASSIGN_OR_RETURN(const TensorId norm1, g.layer_norm(name("norm1"), input, kNormEpsilon));
    ZARN_ASSIGN_OR_RETURN(const TensorId q, g.matmul(name("q"), norm1, wq));
    ZARN_ASSIGN_OR_RETURN(const TensorId k, g.matmul(name("k"), norm1, wk));
    ZARN_ASSIGN_OR_RETURN(const TensorId v, g.matmul(name("v"), norm1, wv));
    ZARN_ASSIGN_OR_RETURN(const TensorId k_transpose, g.transpose(name("k_transpose"), k, {1, 0}));
    ZARN_ASSIGN_OR_RETURN(const TensorId scores, g.matmul(name("attention_scores"), q, k_transpose));
    ZARN_ASSIGN_OR_RETURN(const TensorId softmax, g.softmax(name("attention_softmax"), scores, 1));
    ZARN_ASSIGN_OR_RETURN(const TensorId context, g.matmul(name("attention_context"), softmax, v));
    ZARN_ASSIGN_OR_RETURN(const TensorId projection, g.matmul(name("attention_projection"), context, wo));
    ZARN_ASSIGN_OR_RETURN(const TensorId residual, g.add(name("attention_residual"), input, projection));
    ZARN_ASSIGN_OR_RETURN(const TensorId norm2, g.layer_norm(name("norm2"), residual, kNormEpsilon));
    ZARN_ASSIGN_OR_RETURN(const TensorId up, g.matmul(name("ffn_up"), norm2, w1));
    ZARN_ASSIGN_OR_RETURN(const TensorId activated, g.gelu(name("ffn_gelu"), up));
    ZARN_ASSIGN_OR_RETURN(const TensorId down, g.matmul(name("ffn_down"), activated, w2));
    // Rebinding input to this layer's output makes it the next layer's input. After the loop it
    // holds the last layer's result, which is then marked as the graph output.
    ZARN_ASSIGN_OR_RETURN(input, g.add(name("ffn_residual"), residual, down));
  }
  ZARN_TRY(g.mark_output(input));
  return g;
}

}  // namespace

Result<Graph> encoder_graph(const EncoderConfig& c) {
  // Validating first gives bad dimensions a configuration error rather than a failure while the
  // graph is being built.
  ZARN_TRY(validate_encoder_config(c));
  // Thousands of layers are allowed; the names and tensors are host memory.
  try {
    return build_encoder_graph(c);
  } catch (const std::bad_alloc&) {
    return host_memory_error("encoder graph");
  } catch (const std::length_error&) {
    return host_memory_error("encoder graph");
  }
}

namespace reference {

std::vector<float> matmul(const std::vector<float>& left, const std::vector<float>& right, std::size_t rows,
                          std::size_t inner, std::size_t columns) {
  // Row by row, k outermost within the row: every output element still sums
  // its products in ascending k from 0 (product plus running sum), so the
  // result is the same to the bit as the textbook row-column loop, but the
  // inner loop walks a row of `right` and a row of `out` contiguously instead
  // of striding down a column of `right`.
  std::vector<float> out(rows * columns, 0.0F);
  // The caller must pass left with rows·inner values and right with inner·columns values. The
  // sizes are not checked here.
  for (std::size_t r = 0; r < rows; ++r) {
    float* out_row = out.data() + r * columns;
    const float* left_row = left.data() + r * inner;
    for (std::size_t k = 0; k < inner; ++k) {
      const float a = left_row[k];
      const float* right_row = right.data() + k * columns;
      for (std::size_t col = 0; col < columns; ++col) out_row[col] = a * right_row[col] + out_row[col];
    }
  }
  return out;
}

std::vector<float> layer_norm(const std::vector<float>& input, std::size_t rows, std::size_t columns, float epsilon) {
  // Each row is normalised to zero mean and unit variance, with no gain or bias applied.
  std::vector<float> out(input.size(), 0.0F);
  const float n = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = &input[r * columns];
    float sum = 0.0F;
    for (std::size_t c = 0; c < columns; ++c) sum += row[c];
    const float mean = sum / n;
    float squares = 0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      const float d = row[c] - mean;
      squares += d * d;
    }
    // Variance divides by the column count, not by columns - 1. For example, the row [1, 3] has
    // mean 2 and variance 1, so it maps to about [-1, 1].
    const float variance = squares / n;
    const float scale = 1.0F / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) out[r * columns + c] = (row[c] - mean) * scale;
  }
  return out;
}

void softmax_rows(std::vector<float>& values, std::size_t rows, std::size_t columns) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = &values[r * columns];
    float m = -std::numeric_limits<float>::infinity();
    // Subtracting the row maximum keeps every exp at or below 1. The maximum's own term is exactly
    // 1, so the sum is at least 1.
    for (std::size_t c = 0; c < columns; ++c) m = std::max(m, row[c]);
    float sum = 0.0F;
    for (std::size_t c = 0; c < columns; ++c) {
      row[c] = std::exp(row[c] - m);
      sum += row[c];
    }
    for (std::size_t c = 0; c < columns; ++c) row[c] /= sum;
  }
}

float gelu(float v) {
  const float cube = v * v * v;
  // This is the tanh approximation of GELU. gelu(0) is 0, and large positive inputs return nearly
  // themselves.
  return (0.5F * v) * (1.0F + std::tanh(0.7978846F * (v + 0.044715F * cube)));
}

}  // namespace reference

Result<std::vector<float>> encoder_reference(const EncoderConfig& c, const std::vector<float>& input,
                                             const EncoderWeights& w) {
  ZARN_TRY(validate_encoder_config(c));
  // This overload handles one layer. Stacks go through the vector overload, which calls this one
  // once per layer with layers set to 1.
  if (c.layers != 1) return configuration_error("encoder weight size mismatch");
  const std::size_t s = c.sequence;
  const std::size_t h = c.hidden;
  const std::size_t f = c.feed_forward;
  const auto sh = checked::mul(s, h);
  if (!sh || input.size() != *sh) return configuration_error("encoder input size mismatch");
  // These checked products guarantee that the plain h·h, h·f and s·s products below cannot wrap.
  if (!checked::mul(s, s) || !checked::mul(s, f) || !checked::mul(h, f) || !checked::mul(h, h)) {
    return configuration_error("invalid encoder dimensions");
  }
  if (w.wq.size() != h * h || w.wk.size() != h * h || w.wv.size() != h * h || w.wo.size() != h * h ||
      w.w1.size() != h * f || w.w2.size() != f * h) {
    return configuration_error("encoder weight size mismatch");
  }

  try {
    const auto norm1 = reference::layer_norm(input, s, h, kNormEpsilon);
    const auto q = reference::matmul(norm1, w.wq, s, h, h);
    const auto k = reference::matmul(norm1, w.wk, s, h, h);
    const auto v = reference::matmul(norm1, w.wv, s, h, h);

    const std::size_t heads = c.heads;
    const std::size_t d_head = h / heads;
    // Scores are divided by the square root of the head width. For example, hidden 8 with 2 heads
    // gives d_head 4 and a divisor of 2.
    const float scale = std::sqrt(static_cast<float>(d_head));
    // context starts at zero because each head adds into its own slice, columns offset to
    // offset+d_head-1. With hidden 8 and 2 heads, head 1 fills columns 4 to 7.
    std::vector<float> context(s * h, 0.0F);
    // One s-by-s buffer serves every head. Each head rewrites all of it before the softmax, which
    // then normalises it in place.
    std::vector<float> scores(s * s);
    for (std::size_t head = 0; head < heads; ++head) {
      const std::size_t offset = head * d_head;
      for (std::size_t i = 0; i < s; ++i) {
        for (std::size_t j = 0; j < s; ++j) {
          float sum = 0.0F;
          for (std::size_t d = 0; d < d_head; ++d) sum = q[i * h + offset + d] * k[j * h + offset + d] + sum;
          scores[i * s + j] = sum / scale;
        }
      }
      // After this call, each query row holds weights that sum to 1 over the keys.
      reference::softmax_rows(scores, s, s);
      // Key rows outermost per query row, for contiguous rows of v; each
      // context element still sums over j in ascending order from 0.
      for (std::size_t i = 0; i < s; ++i) {
        float* context_row = context.data() + i * h + offset;
        for (std::size_t j = 0; j < s; ++j) {
          const float weight = scores[i * s + j];
          const float* v_row = v.data() + j * h + offset;
          for (std::size_t d = 0; d < d_head; ++d) context_row[d] = weight * v_row[d] + context_row[d];
        }
      }
    }

    const auto projection = reference::matmul(context, w.wo, s, h, h);
    std::vector<float> residual(s * h);
    // The residual adds the raw input, not norm1, to the attention projection.
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projection[i];

    const auto norm2 = reference::layer_norm(residual, s, h, kNormEpsilon);
    auto up = reference::matmul(norm2, w.w1, s, h, f);
    // GELU is applied element by element to the s-by-f expansion before it is projected back to
    // width h.
    for (float& x : up) x = reference::gelu(x);
    const auto down = reference::matmul(up, w.w2, s, f, h);

    std::vector<float> output(s * h);
    // The output is the attention residual plus the feed-forward result, giving the same s-by-h
    // shape as the input.
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = residual[i] + down[i];
    return output;
  } catch (const std::bad_alloc&) {
    return host_memory_error("encoder reference buffers");
  } catch (const std::length_error&) {
    return host_memory_error("encoder reference buffers");
  }
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& c, const std::vector<float>& input,
                                             const std::vector<EncoderWeights>& weights) {
  ZARN_TRY(validate_encoder_config(c));
  // Validation already requires at least one layer, so a matching weights vector is never empty.
  if (weights.size() != c.layers) return configuration_error("encoder weight size mismatch");
  EncoderConfig layer = c;
  layer.layers = 1;
  // activations carries each layer's output into the next layer. The first layer that fails
  // returns its error, and later layers do not run.
  std::vector<float> activations = input;
  for (const EncoderWeights& w : weights) {
    ZARN_ASSIGN_OR_RETURN(activations, encoder_reference(layer, activations, w));
  }
  return activations;
}

}  // namespace zarn
