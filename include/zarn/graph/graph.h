// The append-only graph IR: tensors, operations, typed builders and validation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn {

/// Element type; every graph tensor is F32.
enum class DType { F32 };

/// Size in bytes of one element.
[[nodiscard]] constexpr std::size_t dtype_size(DType) noexcept { return 4; }

enum class TensorKind { Input, Weight, Intermediate, Output };

struct Tensor {
  TensorId id{};
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::size_t> shape;
  TensorKind kind = TensorKind::Intermediate;
  std::optional<OpId> producer;

  /// Product of the dimensions, or nothing when it does not fit in a machine word.
  [[nodiscard]] std::optional<std::size_t> elements() const noexcept;

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

/// The kind of an operation, with the attributes that kind carries.
struct OpKind {
  struct MatMul {
    friend bool operator==(const MatMul&, const MatMul&) = default;
  };
  /// `columns`: the right operand is a row of one value per column of the
  /// left one (a bias), broadcast down every row.
  struct Add {
    bool columns = false;
    friend bool operator==(const Add&, const Add&) = default;
  };
  /// `columns`: as for `Add`, the right operand is a per-column row (a scale).
  struct Mul {
    bool columns = false;
    friend bool operator==(const Mul&, const Mul&) = default;
  };
  struct Reshape {
    std::vector<std::size_t> shape;
    friend bool operator==(const Reshape&, const Reshape&) = default;
  };
  struct Transpose {
    std::vector<std::size_t> permutation;
    friend bool operator==(const Transpose&, const Transpose&) = default;
  };
  /// Normalises over the last dimension; `scale` and `bias` say whether the
  /// operation's inputs after the normalised one hold a per-column scale and,
  /// after it, a per-column bias (a bias needs a scale: y = normalised x * scale + bias).
  struct LayerNorm {
    float epsilon = 0.0F;
    bool scale = false;
    bool bias = false;
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct Softmax {
    std::size_t axis = 0;
    friend bool operator==(const Softmax&, const Softmax&) = default;
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
  };

  using Variant = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;
  Variant value;

  OpKind() = default;
  template <typename K>
  requires std::is_constructible_v<Variant, K> OpKind(K k)
      : value(std::move(k)) {}  // NOLINT(google-explicit-constructor)

  template <typename K>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<K>(value);
  }
  template <typename K>
  [[nodiscard]] const K* get_if() const noexcept {
    return std::get_if<K>(&value);
  }

  friend bool operator==(const OpKind&, const OpKind&) = default;
};

struct Op {
  OpId id{};
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output{};

  friend bool operator==(const Op&, const Op&) = default;
};

/// An append-only data-flow graph. Identifiers are positions in the lists;
/// nothing is removed or renumbered. Every builder leaves the graph unchanged
/// when it fails.
///
///   Graph g;
///   auto x = g.input("x", {2, 3});
///   auto w = g.weight("w", {3, 4});
///   auto y = g.matmul("y", x, w);   // Result<TensorId>, shape [2, 4]
///   g.mark_output(*y);
class Graph {
 public:
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  /// Appends a tensor with the next id and dtype F32.
  TensorId tensor(std::string_view name, std::vector<std::size_t> shape, TensorKind kind, std::optional<OpId> producer);
  TensorId input(std::string_view name, std::vector<std::size_t> shape);
  TensorId weight(std::string_view name, std::vector<std::size_t> shape);
  /// Sets the tensor's kind to `Output` and lists it in `outputs`; fails on an unknown id.
  [[nodiscard]] Result<void> mark_output(TensorId id);

  /// The one place operations are created; every typed builder ends here.
  [[nodiscard]] Result<TensorId> op(std::string_view name, OpKind kind, const std::vector<TensorId>& inputs,
                                    std::vector<std::size_t> output_shape);
  [[nodiscard]] Result<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
  /// Element-wise sum of two tensors of one shape, or a bias add when `right`
  /// is a per-column row: its shape is the last dimension of `left` alone.
  [[nodiscard]] Result<TensorId> add(std::string_view name, TensorId left, TensorId right);
  /// Element-wise product, or a per-column scale under the rule of `add`.
  [[nodiscard]] Result<TensorId> mul(std::string_view name, TensorId left, TensorId right);
  /// `add` or `mul` by kind; the kind's `columns` is set from the shapes.
  [[nodiscard]] Result<TensorId> binary(std::string_view name, OpKind kind, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation);
  /// Layer norm over the last dimension, with an optional per-column scale and
  /// bias (shape: the last dimension of `input`); a bias needs a scale.
  [[nodiscard]] Result<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon,
                                            std::optional<TensorId> scale = std::nullopt,
                                            std::optional<TensorId> bias = std::nullopt);
  [[nodiscard]] Result<TensorId> softmax(std::string_view name, TensorId input, std::size_t axis);
  [[nodiscard]] Result<TensorId> gelu(std::string_view name, TensorId input);

  /// The tensor with this id, or nullptr when the graph has none.
  [[nodiscard]] const Tensor* find(TensorId id) const noexcept;

  friend bool operator==(const Graph&, const Graph&) = default;
};

/// Structural checks: tensor ids and shapes, operation ids and operands (their
/// number, and the per-column operands' shapes), outputs.
[[nodiscard]] Result<void> validate(const Graph& graph);

[[nodiscard]] const char* tensor_kind_name(TensorKind kind) noexcept;

/// The number of inputs an operation of this kind takes.
[[nodiscard]] std::size_t operand_count(const OpKind& kind) noexcept;

/// How messages name a tensor: its number and its name as a quoted, escaped
/// string, for example `tensor 13 ("layer0.ffn_up")`. Names come from a user's
/// graph, so control characters and malformed UTF-8 print escaped.
[[nodiscard]] std::string describe(const Tensor& tensor);
/// How messages name an operation, for example `op 4 ("ffn_up")`.
[[nodiscard]] std::string describe(const Op& op);

}  // namespace zarn
