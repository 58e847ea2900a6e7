// The host interpreter: runs a graph on given values with the reference kernels.
#include "zarn/frontend/interpreter.h"

#include <fmt/format.h>

#include <new>
#include <optional>
#include <stdexcept>

#include "zarn/graph/encoder.h"
#include "zarn/support/format.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

using Values = std::vector<std::optional<std::vector<float>>>;

std::size_t product(const std::vector<std::size_t>& dims, std::size_t from, std::size_t to) {
  std::size_t n = 1;
  // An empty range yields 1. For softmax on axis 0, outer is 1.
  for (std::size_t i = from; i < to; ++i) n *= dims[i];  // bounded by the tensor's checked element count
  return n;
}

// With columns set, right is one row reused for every row of left. For left 2x3 and right of 3,
// out[4] uses right[1]. Otherwise right is read element by element. The output always takes left's
// size.
std::vector<float> binary(const OpKind& kind, bool columns, const std::vector<float>& left,
                          const std::vector<float>& right) {
  const bool add = kind.is<OpKind::Add>();
  std::vector<float> out(left.size());
  const std::size_t width = right.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float r = columns ? right[i % width] : right[i];
    out[i] = add ? left[i] + r : left[i] * r;
  }
  return out;
}

// Softmax along one axis: each lane of the axis is a row of the reference kernel.
std::vector<float> softmax(const std::vector<float>& in, const std::vector<std::size_t>& shape, std::size_t axis) {
  // For shape [2, 3, 4] and axis 1, outer is 2, length is 3 and inner is 4. Element (o, k, i) sits
  // at (o * 3 + k) * 4 + i.
  const std::size_t outer = product(shape, 0, axis);
  const std::size_t length = shape[axis];
  const std::size_t inner = product(shape, axis + 1, shape.size());
  std::vector<float> out = in;
  // When the axis is last, each lane is already contiguous, so the whole buffer is softmaxed as
  // outer rows in one call.
  if (inner == 1) {
    reference::softmax_rows(out, outer, length);
    return out;
  }
  // Otherwise each strided lane is gathered into a scratch row, softmaxed, and scattered back to
  // the same positions.
  std::vector<float> lane(length);
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t i = 0; i < inner; ++i) {
      for (std::size_t k = 0; k < length; ++k) lane[k] = in[(o * length + k) * inner + i];
      reference::softmax_rows(lane, 1, length);
      for (std::size_t k = 0; k < length; ++k) out[(o * length + k) * inner + i] = lane[k];
    }
  }
  return out;
}

std::vector<float> transpose(const std::vector<float>& in, const std::vector<std::size_t>& shape,
                             const std::vector<std::size_t>& permutation) {
  const std::size_t rank = shape.size();
  // Strides of the input, read in the output's dimension order.
  std::vector<std::size_t> in_strides(rank, 1);
  // Row-major strides, so shape [2, 3, 4] gives [12, 4, 1].
  for (std::size_t d = rank; d-- > 1;) in_strides[d - 1] = in_strides[d] * shape[d];
  std::vector<std::size_t> out_shape(rank);
  std::vector<std::size_t> stride(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    // Output dimension d walks input dimension permutation[d]. Permutation [1, 0] on shape [2, 3]
    // gives out_shape [3, 2] and stride [1, 3].
    out_shape[d] = shape[permutation[d]];
    stride[d] = in_strides[permutation[d]];
  }
  std::vector<float> out(in.size());
  std::vector<std::size_t> index(rank, 0);
  for (float& value : out) {
    std::size_t source = 0;
    for (std::size_t d = 0; d < rank; ++d) source += index[d] * stride[d];
    value = in[source];
    // Odometer step with the last index fastest, so out is filled in row-major order of out_shape.
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < out_shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

Result<std::vector<float>> run_op(const Graph& graph, const Op& op, const Values& values) {
  const Tensor& output = graph.tensors[op.output.value];
  std::vector<const std::vector<float>*> in;
  std::vector<const Tensor*> tensors;
  for (const TensorId id : op.inputs) {
    // Ops run in graph.ops order, so an input whose producer comes later has no value yet and is
    // refused.
    if (!values[id.value]) {
      return graph_error(
          fmt::format("{} reads {} before it is computed", describe(op), describe(graph.tensors[id.value])));
    }
    in.push_back(&*values[id.value]);
    tensors.push_back(&graph.tensors[id.value]);
  }
  const auto& shape0 = tensors[0]->shape;
  auto shape_error = [&] {
    return graph_error(fmt::format("{}: operand shapes do not fit the operation", describe(op)));
  };
  // Add and mul check no shapes here. interpret_unguarded compares the result size with the
  // output's element count afterward.
  if (const auto* add = op.kind.get_if<OpKind::Add>()) {
    return binary(op.kind, add->columns, *in[0], *in[1]);
  }
  if (const auto* mul = op.kind.get_if<OpKind::Mul>()) {
    return binary(op.kind, mul->columns, *in[0], *in[1]);
  }
  if (op.kind.is<OpKind::MatMul>()) {
    const auto& r = tensors[1]->shape;
    if (shape0.size() != 2 || r.size() != 2 || shape0[1] != r[0]) return shape_error();
    return reference::matmul(*in[0], *in[1], shape0[0], shape0[1], r[1]);
  }
  if (const auto* norm = op.kind.get_if<OpKind::LayerNorm>()) {
    const std::size_t columns = shape0.back();
    // The tensor is treated as rows of its last dimension. Scale and bias are then applied per
    // column, so a 4x8 input uses (*in[1])[i % 8].
    auto out = reference::layer_norm(*in[0], in[0]->size() / columns, columns, norm->epsilon);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (norm->scale) out[i] = out[i] * (*in[1])[i % columns];
      if (norm->bias) out[i] = out[i] + (*in[2])[i % columns];
    }
    return out;
  }
  if (const auto* s = op.kind.get_if<OpKind::Softmax>()) {
    if (s->axis >= shape0.size()) return shape_error();
    return softmax(*in[0], shape0, s->axis);
  }
  if (op.kind.is<OpKind::Gelu>()) {
    std::vector<float> out(in[0]->size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = reference::gelu((*in[0])[i]);
    return out;
  }
  if (const auto* t = op.kind.get_if<OpKind::Transpose>()) {
    // A valid permutation names every input axis exactly once. [0, 0] fails on the repeat, and [0,
    // 2] on rank 2 fails the bound.
    std::vector<bool> seen(shape0.size(), false);
    bool ok = t->permutation.size() == shape0.size();
    for (std::size_t i = 0; ok && i < t->permutation.size(); ++i) {
      ok = t->permutation[i] < shape0.size() && !seen[t->permutation[i]];
      if (ok) seen[t->permutation[i]] = true;
    }
    if (!ok || output.elements() != tensors[0]->elements()) return shape_error();
    return transpose(*in[0], shape0, t->permutation);
  }
  // Reshape: the same values in the same order.
  if (output.elements() != tensors[0]->elements()) return shape_error();
  return *in[0];
}

Result<std::vector<std::vector<float>>> interpret_unguarded(const Graph& graph, const TensorValues& bound) {
  // The graph is validated first, then every unproduced tensor must be bound with exactly as many
  // values as its shape holds.
  ZARN_TRY(validate(graph));
  Values values(graph.tensors.size());
  for (const Tensor& t : graph.tensors) {
    if (t.producer) continue;
    const auto it = bound.find(t.id);
    if (it == bound.end()) return graph_error(fmt::format("no value for {}", describe(t)));
    const auto elements = t.elements();
    if (!elements || it->second.size() != *elements) {
      return graph_error(
          fmt::format("{} has shape {} but {} values", describe(t), bracketed(t.shape), it->second.size()));
    }
    values[t.id.value] = it->second;
  }
  for (const Op& op : graph.ops) {
    // Kernels size their results from the shapes; a count that overflows is refused first.
    if (!graph.tensors[op.output.value].elements()) {
      return graph_error(
          fmt::format("{} has more elements than a count holds", describe(graph.tensors[op.output.value])));
    }
    ZARN_ASSIGN_OR_RETURN(std::vector<float> out, run_op(graph, op, values));
    const auto elements = graph.tensors[op.output.value].elements();
    // This check catches operand mismatches that run_op does not test, such as add on unequal
    // sizes.
    if (!elements || out.size() != *elements) {
      return graph_error(fmt::format("{}: operand shapes do not fit the operation", describe(op)));
    }
    values[op.output.value] = std::move(out);
  }
  std::vector<std::vector<float>> outputs;
  outputs.reserve(graph.outputs.size());
  // Outputs are copied in graph.outputs order, so the interpreter's value table can be discarded
  // afterward.
  for (const TensorId id : graph.outputs) {
    if (!values[id.value]) return graph_error(fmt::format("{} is never computed", describe(graph.tensors[id.value])));
    outputs.push_back(*values[id.value]);
  }
  return outputs;
}

}  // namespace

// Allocation and length failures from any kernel become a host memory error rather than an
// exception.
Result<std::vector<std::vector<float>>> interpret(const Graph& graph, const TensorValues& bound) {
  try {
    return interpret_unguarded(graph, bound);
  } catch (const std::bad_alloc&) {
    return host_memory_error("interpreter values");
  } catch (const std::length_error&) {
    return host_memory_error("interpreter values");
  }
}

}  // namespace zarn
