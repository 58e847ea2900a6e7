// The built-in transformer-encoder layer: its graph and its bit-exact host reference.
#pragma once

#include <cstddef>
#include <vector>

#include "zarn/graph/graph.h"
#include "zarn/support/error.h"

namespace zarn {

/// Dimensions of the encoder: `layers` stacked copies of one layer, each with
/// its own weights, each reading the previous layer's output.
struct EncoderConfig {
  std::size_t sequence = 32;
  std::size_t hidden = 64;
  std::size_t heads = 4;
  std::size_t feed_forward = 256;
  std::size_t layers = 1;

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

/// The layer's weight matrices, row-major.
struct EncoderWeights {
  std::vector<float> wq, wk, wv, wo;  ///< hidden x hidden
  std::vector<float> w1;              ///< hidden x feed_forward
  std::vector<float> w2;              ///< feed_forward x hidden

  /// Reproducible weights of one layer: value i of a matrix with `rows` rows
  /// and seed s is (((17 i + 31 s) mod 101) - 50) / sqrt(50 rows), with seeds
  /// 6 layer + 1 .. 6 layer + 6 for wq, wk, wv, wo, w1, w2.
  [[nodiscard]] static EncoderWeights deterministic(const EncoderConfig& config, std::size_t layer = 0);

  /// `deterministic` weights of every layer of the configuration, in layer order.
  [[nodiscard]] static std::vector<EncoderWeights> deterministic_layers(const EncoderConfig& config);
};

/// The encoder as a graph: 22 tensors and 15 operations per layer. Layer 0's
/// tensors keep their plain names ("wq", "norm1"); layer l > 0 prefixes them
/// with "layer{l}." and reads layer l - 1's "ffn_residual" as its input; only
/// the last layer's output is a graph output.
[[nodiscard]] Result<Graph> encoder_graph(const EncoderConfig& config);

/// One layer computed on the host in f32, in a fixed order of operations, so
/// that the result is reproducible to the bit. The configuration must have 1
/// layer ("encoder weight size mismatch" otherwise).
[[nodiscard]] Result<std::vector<float>> encoder_reference(const EncoderConfig& config, const std::vector<float>& input,
                                                           const EncoderWeights& weights);

/// Every layer in turn, layer l with `weights[l]`, each reading the previous
/// layer's output; one set of weights per layer ("encoder weight size mismatch"
/// otherwise).
[[nodiscard]] Result<std::vector<float>> encoder_reference(const EncoderConfig& config, const std::vector<float>& input,
                                                           const std::vector<EncoderWeights>& weights);

/// Checks the dimensions: `hidden`, `sequence`, `heads` and `layers` non-zero
/// and `hidden` a multiple of `heads`, else "invalid encoder dimensions".
[[nodiscard]] Result<void> validate_encoder_config(const EncoderConfig& config);

namespace reference {

/// rows x columns product, accumulated in ascending k as product plus running sum.
[[nodiscard]] std::vector<float> matmul(const std::vector<float>& left, const std::vector<float>& right,
                                        std::size_t rows, std::size_t inner, std::size_t columns);
/// Per-row normalisation without affine parameters.
[[nodiscard]] std::vector<float> layer_norm(const std::vector<float>& input, std::size_t rows, std::size_t columns,
                                            float epsilon);
/// Numerically stable softmax of every row, in place.
void softmax_rows(std::vector<float>& values, std::size_t rows, std::size_t columns);
/// tanh approximation of GeLU.
[[nodiscard]] float gelu(float value);

}  // namespace reference

}  // namespace zarn
