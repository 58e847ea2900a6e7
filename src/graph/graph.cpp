// The append-only graph IR: tensors, operations, typed builders and validation.
#include "zarn/graph/graph.h"

#include <fmt/format.h>

#include "zarn/support/checked.h"
#include "zarn/support/format.h"

namespace zarn {
namespace {

// The one form in which messages name a graph record; `number` is the
// record's position, which `validate` reports even when the id is wrong.
std::string named(const char* what, std::size_t number, std::string_view name) {
  return fmt::format("{} {} ({})", what, number, debug_string(name));
}

}  // namespace

std::optional<std::size_t> Tensor::elements() const noexcept {
  std::size_t product = 1;
  for (const std::size_t d : shape) {
    const auto next = checked::mul(product, d);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

TensorId Graph::tensor(std::string_view name, std::vector<std::size_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  const TensorId id(tensors.size());
  tensors.push_back(Tensor{id, std::string(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string_view name, std::vector<std::size_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, std::vector<std::size_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

Result<void> Graph::mark_output(TensorId id) {
  if (id.value >= tensors.size()) return graph_error(fmt::format("output {} names no tensor", id.value));
  tensors[id.value].kind = TensorKind::Output;
  outputs.push_back(id);
  return {};
}

const Tensor* Graph::find(TensorId id) const noexcept {
  return id.value < tensors.size() ? &tensors[id.value] : nullptr;
}

Result<TensorId> Graph::op(std::string_view name, OpKind kind, const std::vector<TensorId>& inputs,
                           std::vector<std::size_t> output_shape) {
  for (const TensorId in : inputs) {
    if (in.value >= tensors.size()) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  }
  const OpId id(ops.size());
  const TensorId output = tensor(name, std::move(output_shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::string(name), std::move(kind), inputs, output});
  return output;
}

Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  const Tensor* l = find(left);
  const Tensor* r = find(right);
  if (l == nullptr || r == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  if (l->shape.size() != 2 || r->shape.size() != 2 || l->shape[1] != r->shape[0]) {
    return graph_error(
        fmt::format("{}: incompatible matmul {} x {}", printable_text(name), bracketed(l->shape), bracketed(r->shape)));
  }
  return op(name, OpKind::MatMul{}, {left, right}, {l->shape[0], r->shape[1]});
}

Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return binary(name, OpKind::Add{}, left, right);
}

Result<TensorId> Graph::binary(std::string_view name, OpKind kind, TensorId left, TensorId right) {
  const Tensor* l = find(left);
  const Tensor* r = find(right);
  if (l == nullptr || r == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  if (l->shape != r->shape) return graph_error(fmt::format("{}: binary shapes differ", printable_text(name)));
  return op(name, std::move(kind), {left, right}, l->shape);
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  const std::size_t rank = t->shape.size();
  bool valid = permutation.size() == rank;
  std::vector<bool> seen(rank, false);
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    const std::size_t axis = permutation[i];
    valid = axis < rank && !seen[axis];
    if (valid) seen[axis] = true;
  }
  if (!valid) return graph_error(fmt::format("{}: invalid transpose permutation", printable_text(name)));
  std::vector<std::size_t> shape;
  shape.reserve(rank);
  for (const std::size_t axis : permutation) shape.push_back(t->shape[axis]);
  return op(name, OpKind::Transpose{std::move(permutation)}, {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  return op(name, OpKind::LayerNorm{epsilon}, {input}, t->shape);
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  if (axis >= t->shape.size()) return graph_error(fmt::format("{}: softmax axis out of range", printable_text(name)));
  return op(name, OpKind::Softmax{axis}, {input}, t->shape);
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  return op(name, OpKind::Gelu{}, {input}, t->shape);
}

Result<void> validate(const Graph& graph) {
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
    const Tensor& t = graph.tensors[i];
    bool ok = t.id.value == i && !t.shape.empty();
    for (const std::size_t d : t.shape) ok = ok && d != 0;
    if (!ok) return graph_error(fmt::format("invalid {}", named("tensor", i, t.name)));
  }
  const std::size_t tensor_count = graph.tensors.size();
  for (std::size_t i = 0; i < graph.ops.size(); ++i) {
    const Op& o = graph.ops[i];
    bool ok = o.id.value == i && o.output.value < tensor_count;
    for (const TensorId in : o.inputs) ok = ok && in.value < tensor_count;
    ok = ok && graph.tensors[o.output.value].producer == std::optional<OpId>(o.id);
    if (!ok) return graph_error(fmt::format("invalid {}", named("op", i, o.name)));
  }
  if (graph.outputs.empty()) return graph_error("graph has no outputs");
  for (const TensorId out : graph.outputs) {
    if (out.value >= tensor_count) return graph_error(fmt::format("output {} names no tensor", out.value));
  }
  return {};
}

std::string describe(const Tensor& tensor) { return named("tensor", tensor.id.value, tensor.name); }

std::string describe(const Op& op) { return named("op", op.id.value, op.name); }

const char* tensor_kind_name(TensorKind kind) noexcept {
  switch (kind) {
    case TensorKind::Input:
      return "Input";
    case TensorKind::Weight:
      return "Weight";
    case TensorKind::Intermediate:
      return "Intermediate";
    case TensorKind::Output:
      return "Output";
  }
  return "Unknown";
}

}  // namespace zarn
