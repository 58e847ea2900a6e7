// The ONNX reader: a serialised ModelProto mapped onto the graph IR.
//
// Supported operators (default domain): MatMul and Gemm (unit alpha and beta;
// transposed operands; the bias becomes an add), Add and Mul (same shapes, or a
// per-column row), LayerNormalization over the last axis (scale and bias become
// the layer norm's per-column operands; a scale of ones and a bias of zeros is
// the plain layer norm), Softmax, Transpose, GELU in its Erf and tanh forms
// (recognised as subgraphs, their scalar constants are not weights), Identity
// and Dropout (dropped), and Reshape, Squeeze, Unsqueeze and Flatten where they
// only add or remove unit dimensions. Anything else is rejected with one line
// naming the node, its operator and opset, and this list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/frontend/model.h"
#include "zarn/support/error.h"

namespace zarn {

/// A tensor as an ONNX file holds it: float values, or integer ones (shapes,
/// axes) widened to int64; other element types only name their type.
struct OnnxTensor {
  std::string name;
  std::vector<std::size_t> shape;
  std::optional<std::vector<float>> floats;
  std::optional<std::vector<std::int64_t>> ints;
  std::string type;
};

/// Parses a serialised TensorProto, as the operator test data stores its inputs and outputs.
[[nodiscard]] Result<OnnxTensor> parse_onnx_tensor(std::string_view bytes);

/// The operators the reader maps, sorted, as the rejection message lists them.
[[nodiscard]] const std::vector<std::string>& supported_onnx_operators();

/// Parses a serialised ONNX model and maps it onto the graph IR: graph inputs
/// become inputs, initialisers the weights they feed, graph outputs outputs,
/// all under the model's own names. Every problem is a graph error whose
/// detail names the node or tensor.
[[nodiscard]] Result<Model> import_onnx(std::string_view bytes, const ImportOptions& options);

}  // namespace zarn
