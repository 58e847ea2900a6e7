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

// A per-column operand of `of`: a row holding one value for each of its columns.
bool is_column_row(const Tensor& row, const Tensor& of) {
  // Example: a row of shape [4] fits a [3,4] tensor, but a row of shape [3] does not. A rank-0
  // `of` never fits, because it has no last column.
  return row.shape.size() == 1 && !of.shape.empty() && row.shape[0] == of.shape.back();
}

// The shape rules of the operands an operation reads besides its first:
// per-column rows where the kind says so, equal shapes for plain binary ops.
bool operands_fit(const Graph& graph, const Op& op) {
  // Indexes tensors with no bounds check, so callers must first confirm that the input count and
  // ids are in range; validate does this by short-circuiting before its call.
  const auto shape_of = [&](std::size_t i) -> const Tensor& { return graph.tensors[op.inputs[i].value]; };
  // A generic lambda, so the same accessor reads the `columns` flag of both Add and Mul.
  const auto columns = [](const auto& k) { return k.columns; };
  if (const auto* add = op.kind.get_if<OpKind::Add>()) {
    return columns(*add) ? is_column_row(shape_of(1), shape_of(0)) : shape_of(1).shape == shape_of(0).shape;
  }
  if (const auto* mul = op.kind.get_if<OpKind::Mul>()) {
    return columns(*mul) ? is_column_row(shape_of(1), shape_of(0)) : shape_of(1).shape == shape_of(0).shape;
  }
  if (const auto* norm = op.kind.get_if<OpKind::LayerNorm>()) {
    // Mirrors the rule that layer_norm enforces when building: inputs are ordered input, scale,
    // bias, so a bias needs a scale before it.
    if (norm->bias && !norm->scale) return false;
    for (std::size_t i = 1; i < op.inputs.size(); ++i) {
      if (!is_column_row(shape_of(i), shape_of(0))) return false;
    }
  }
  // Any kind not handled above has no extra-operand shape rule here; matmul and transpose shapes
  // are checked only by their builders.
  return true;
}

}  // namespace

std::optional<std::size_t> Tensor::elements() const noexcept {
  // The product starts at 1, so an empty shape counts one element, although validate rejects
  // rank-0 tensors.
  std::size_t product = 1;
  for (const std::size_t d : shape) {
    // Multiplies with an overflow check: a product that does not fit in size_t yields nullopt
    // instead of a wrapped count.
    const auto next = checked::mul(product, d);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

TensorId Graph::tensor(std::string_view name, std::vector<std::size_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // The id is the slot index taken before the push, so an id equals its position while tensors are
  // only appended; validate checks this.
  const TensorId id(tensors.size());
  // The dtype is always F32, because this builder takes no dtype.
  tensors.push_back(Tensor{id, std::string(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string_view name, std::vector<std::size_t> shape) {
  // Inputs and weights have no producer; only op() sets one.
  return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, std::vector<std::size_t> shape) {
  return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

Result<void> Graph::mark_output(TensorId id) {
  if (id.value >= tensors.size()) return graph_error(fmt::format("output {} names no tensor", id.value));
  // Overwrites the previous kind, so an input or weight marked as an output no longer reads as
  // Input or Weight.
  tensors[id.value].kind = TensorKind::Output;
  // Duplicates are not filtered: marking the same tensor twice lists it twice.
  outputs.push_back(id);
  return {};
}

const Tensor* Graph::find(TensorId id) const noexcept {
  // Returns a pointer into `tensors` that any later append invalidates. The builders pass shapes
  // to op() as by-value arguments, which are built before op() appends.
  return id.value < tensors.size() ? &tensors[id.value] : nullptr;
}

Result<TensorId> Graph::op(std::string_view name, OpKind kind, const std::vector<TensorId>& inputs,
                           std::vector<std::size_t> output_shape) {
  // Checks only that the inputs exist, not their count or shapes; ops built directly here must
  // keep their kind's rules or validate rejects them. On failure nothing is appended.
  for (const TensorId in : inputs) {
    if (in.value >= tensors.size()) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  }
  // The op id is taken before the output tensor is made, so the tensor can record its producer;
  // the op and its output are appended as a pair.
  const OpId id(ops.size());
  const TensorId output = tensor(name, std::move(output_shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::string(name), std::move(kind), inputs, output});
  return output;
}

Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  const Tensor* l = find(left);
  const Tensor* r = find(right);
  if (l == nullptr || r == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  // Only rank-2 operands are accepted: [m,k] x [k,n] gives [m,n], so [2,3] x [3,5] gives [2,5].
  if (l->shape.size() != 2 || r->shape.size() != 2 || l->shape[1] != r->shape[0]) {
    return graph_error(
        fmt::format("{}: incompatible matmul {} x {}", printable_text(name), bracketed(l->shape), bracketed(r->shape)));
  }
  return op(name, OpKind::MatMul{}, {left, right}, {l->shape[0], r->shape[1]});
}

Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return binary(name, OpKind::Add{}, left, right);
}

Result<TensorId> Graph::mul(std::string_view name, TensorId left, TensorId right) {
  return binary(name, OpKind::Mul{}, left, right);
}

Result<TensorId> Graph::binary(std::string_view name, OpKind kind, TensorId left, TensorId right) {
  const Tensor* l = find(left);
  const Tensor* r = find(right);
  if (l == nullptr || r == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  // Guards the shared helper, because it accepts any OpKind.
  if (!kind.is<OpKind::Add>() && !kind.is<OpKind::Mul>()) {
    return graph_error(fmt::format("{}: only add and mul are element-wise", printable_text(name)));
  }
  // A rank-1 left operand whose row matches is the same shape, not a broadcast.
  const bool columns = l->shape != r->shape && l->shape.size() > 1 && is_column_row(*r, *l);
  if (l->shape != r->shape && !columns) {
    return graph_error(fmt::format("{}: binary shapes differ", printable_text(name)));
  }
  // Stores the computed flag in whichever alternative is held, overriding any flag the caller set;
  // the requires check skips alternatives that have no `columns` member.
  std::visit(
      [columns](auto& k) {
        if constexpr (requires { k.columns; }) k.columns = columns;
      },
      kind.value);
  // The output takes the left shape, which is the full shape in the per-column case.
  return op(name, std::move(kind), {left, right}, l->shape);
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  const std::size_t rank = t->shape.size();
  bool valid = permutation.size() == rank;
  std::vector<bool> seen(rank, false);
  // Each axis must appear exactly once. At rank 3, {2,0,1} passes, {0,0,1} fails on the repeat and
  // {0,3,1} fails on range.
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    const std::size_t axis = permutation[i];
    valid = axis < rank && !seen[axis];
    if (valid) seen[axis] = true;
  }
  if (!valid) return graph_error(fmt::format("{}: invalid transpose permutation", printable_text(name)));
  std::vector<std::size_t> shape;
  shape.reserve(rank);
  // Output dimension i is input dimension permutation[i], so [2,3,5] with {2,0,1} gives [5,2,3].
  for (const std::size_t axis : permutation) shape.push_back(t->shape[axis]);
  return op(name, OpKind::Transpose{std::move(permutation)}, {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon, std::optional<TensorId> scale,
                                   std::optional<TensorId> bias) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  if (bias && !scale) return graph_error(fmt::format("{}: layer norm bias without a scale", printable_text(name)));
  std::vector<TensorId> inputs = {input};
  // Scale is handled before bias, so inputs end up ordered input, scale, bias, which is the order
  // that operand_count and operands_fit assume.
  for (const std::optional<TensorId> operand : {scale, bias}) {
    if (!operand) continue;
    const Tensor* row = find(*operand);
    if (row == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
    if (!is_column_row(*row, *t)) {
      return graph_error(fmt::format("{}: layer norm {} {} is not one value per column of {}", printable_text(name),
                                     operand == scale ? "scale" : "bias", bracketed(row->shape), bracketed(t->shape)));
    }
    inputs.push_back(*operand);
  }
  // The flags record which operands are present, so operand_count can recompute the input count
  // from the kind alone.
  return op(name, OpKind::LayerNorm{epsilon, scale.has_value(), bias.has_value()}, inputs, t->shape);
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  // The axis indexes the input's dimensions, so for [4,10] only 0 and 1 are valid.
  if (axis >= t->shape.size()) return graph_error(fmt::format("{}: softmax axis out of range", printable_text(name)));
  return op(name, OpKind::Softmax{axis}, {input}, t->shape);
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) {
  const Tensor* t = find(input);
  if (t == nullptr) return graph_error(fmt::format("{}: unknown input", printable_text(name)));
  return op(name, OpKind::Gelu{}, {input}, t->shape);
}

Result<void> validate(const Graph& graph) {
  // Tensors, then ops, then outputs are checked, and validation stops at the first fault.
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
    const Tensor& t = graph.tensors[i];
    // Each tensor must sit at the slot its id names and have rank one or more with no zero
    // dimension.
    bool ok = t.id.value == i && !t.shape.empty();
    for (const std::size_t d : t.shape) ok = ok && d != 0;
    if (!ok) return graph_error(fmt::format("invalid {}", named("tensor", i, t.name)));
  }
  const std::size_t tensor_count = graph.tensors.size();
  for (std::size_t i = 0; i < graph.ops.size(); ++i) {
    const Op& o = graph.ops[i];
    bool ok = o.id.value == i && o.output.value < tensor_count;
    // Every input and output id is range-checked before the producer lookup and operands_fit index
    // tensors with them.
    for (const TensorId in : o.inputs) ok = ok && in.value < tensor_count;
    // The output must name this op as its producer, so an op and its output must point at each
    // other.
    ok = ok && graph.tensors[o.output.value].producer == std::optional<OpId>(o.id);
    ok = ok && o.inputs.size() == operand_count(o.kind) && operands_fit(graph, o);
    if (!ok) return graph_error(fmt::format("invalid {}", named("op", i, o.name)));
  }
  // A graph on which mark_output was never called fails here.
  if (graph.outputs.empty()) return graph_error("graph has no outputs");
  for (const TensorId out : graph.outputs) {
    // Output ids are only range-checked; their kind is not checked again.
    if (out.value >= tensor_count) return graph_error(fmt::format("output {} names no tensor", out.value));
  }
  return {};
}

std::string describe(const Tensor& tensor) { return named("tensor", tensor.id.value, tensor.name); }

std::string describe(const Op& op) { return named("op", op.id.value, op.name); }

std::size_t operand_count(const OpKind& kind) noexcept {
  if (kind.is<OpKind::MatMul>() || kind.is<OpKind::Add>() || kind.is<OpKind::Mul>()) return 2;
  if (const auto* norm = kind.get_if<OpKind::LayerNorm>()) {
    // A LayerNorm with a scale only needs 2 operands, and one with both a scale and a bias needs
    // 3.
    return 1 + static_cast<std::size_t>(norm->scale) + static_cast<std::size_t>(norm->bias);
  }
  // Any kind not matched above takes a single operand.
  return 1;
}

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
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "Unknown";
}

}  // namespace zarn
