// The ONNX reader: a serialised ModelProto mapped onto the graph IR.
#include "zarn/frontend/onnx.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "tensor_proto.h"
#include "zarn/support/checked.h"
#include "zarn/support/format.h"

namespace zarn {
namespace {

using Shape = std::vector<std::size_t>;

// The first problem found, carried out of the mapping to `import_onnx`.
struct ImportError {
  // Copied into the graph_error that import_parsed returns when it catches this.
  std::string message;
};

// Throwing lets any check deep inside the mapping stop the whole run. Only import_parsed catches
// the exception.
[[noreturn]] void reject(std::string message) { throw ImportError{std::move(message)}; }

std::string quoted(std::string_view name) { return debug_string(name); }

// Product of the dimensions, or nullopt when it overflows size_t. An empty shape gives 1.
std::optional<std::size_t> element_count(const Shape& shape) {
  std::size_t n = 1;
  for (const std::size_t d : shape) {
    const auto next = checked::mul(n, d);
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

// A shape with its unit dimensions removed: two shapes that agree on it hold
// the same data in the same order, only with ones added or removed.
Shape without_units(const Shape& shape) {
  // Example: [1, 3, 1, 4] gives [3, 4], and so does [3, 4] itself.
  Shape out;
  for (const std::size_t d : shape) {
    if (d != 1) out.push_back(d);
  }
  return out;
}

// A row of one value per column of a tensor whose last dimension is `columns`:
// `[columns]` itself, or that with leading unit dimensions.
bool is_row_shape(const Shape& shape, std::size_t columns) {
  // Example with columns 768: [768] and [1, 1, 768] match; [2, 768] and an empty shape do not.
  if (shape.empty() || shape.back() != columns) return false;
  return std::all_of(shape.begin(), shape.end() - 1, [](std::size_t d) { return d == 1; });
}

bool near(float value, double expected) {
  // The tolerance is 1e-4 of the expected value when its magnitude is at least 1, and an absolute
  // 1e-4 below that. So sqrt(2) ≈ 1.41421 accepts floats within about 1.4e-4 of it.
  return std::abs(static_cast<double>(value) - expected) <= 1e-4 * std::max(1.0, std::abs(expected));
}

// How a weight is laid out in the graph compared with its initialiser.
enum class WeightForm { Plain, Transposed, Row };

// Holds all the state of one mapping pass. import_parsed builds a fresh one for each of its two
// runs, and run is called once per instance.
class Importer {
 public:
  // Only references are kept, so the model and options must outlive the Importer. weights_first_
  // is null on the first run.
  Importer(const onnx::ModelProto& model, const ImportOptions& options,
           const std::vector<std::pair<std::string, WeightForm>>* weights_first)
      : model_(model), graph_proto_(model.graph()), options_(options), weights_first_(weights_first) {}

  // Maps the whole model; `weights_used` lists the weights it declared, in the
  // order a second run declares them first.
  Model run(std::vector<std::pair<std::string, WeightForm>>& weights_used) {
    // The order matters. Constants are read before inputs so that initialisers listed as inputs
    // are skipped. Nodes are indexed before GELU matching and ordering, which use producer_ and
    // uses_. Patterns are found before mapping, which consults skipped_ and gelu_input_.
    read_opset();
    read_constants();
    declare_inputs();
    index_nodes();
    if (weights_first_ != nullptr) {
      // Constants that only a node names (an Identity of an initialiser) are
      // declared when they appear, as in the first run.
      for (const auto& [name, form] : *weights_first_) {
        // The TensorId is discarded because weight caches it in weights_ and later uses look it up
        // there.
        if (constants_.count(name) != 0) (void)weight(name, form);
      }
    }
    find_gelu_patterns();
    for (const std::size_t n : topological_order()) map_node(n);
    mark_outputs();
    // The first run's list is sorted by import_parsed and given back to the second run as
    // weights_first_.
    weights_used = weight_order_;
    // model_out_ is moved out, so the Importer holds an empty model afterwards.
    return std::move(model_out_);
  }

 private:
  // A scalar has an empty shape. floats holds float data and ints holds int64 data. weight and the
  // pattern matchers read floats; Reshape, Squeeze and Unsqueeze read ints.
  struct Constant {
    Shape shape;
    std::optional<std::vector<float>> floats;
    std::optional<std::vector<std::int64_t>> ints;
    std::string type;  // the element type's name, for messages
  };

  // ---- model-level records -------------------------------------------------

  void read_opset() {
    // When several default-domain entries are listed, the last one wins. opset_ starts at 0, so a
    // model with none is rejected.
    for (const auto& entry : model_.opset_import()) {
      if (entry.domain().empty() || entry.domain() == "ai.onnx") opset_ = entry.version();
    }
    if (opset_ <= 0) reject("the model imports no version of the default operator set");
  }

  void read_constants() {
    // Initialisers go through add_constant, which rejects an empty name, a name defined twice and
    // an unreadable tensor.
    for (const auto& init : graph_proto_.initializer()) {
      add_constant(init.name(), init, fmt::format("initialiser {}", quoted(init.name())));
    }
    for (const auto& node : graph_proto_.node()) {
      if (node.op_type() != "Constant" || !default_domain(node)) continue;
      // Exactly one attribute is allowed, and its name decides how the value is read.
      if (node.output_size() != 1 || node.input_size() != 0 || node.attribute_size() != 1) {
        reject(fmt::format("{}: a constant has no inputs, one output and one value", where(node)));
      }
      const auto& value = node.attribute(0);
      if (value.name() == "value" && value.has_t()) {
        add_constant(node.output(0), value.t(), where(node));
      } else if (value.name() == "value_float") {
        // A single float is a scalar with an empty shape; the list forms below become 1-D of their
        // length.
        constants_[node.output(0)] = Constant{{}, std::vector<float>{value.f()}, std::nullopt, "float"};
      } else if (value.name() == "value_floats") {
        std::vector<float> v(value.floats().begin(), value.floats().end());
        constants_[node.output(0)] = Constant{{v.size()}, std::move(v), std::nullopt, "float"};
      } else if (value.name() == "value_ints") {
        std::vector<std::int64_t> v(value.ints().begin(), value.ints().end());
        constants_[node.output(0)] = Constant{{v.size()}, std::nullopt, std::move(v), "int64"};
      } else if (value.name() == "value_int") {
        constants_[node.output(0)] = Constant{{}, std::nullopt, std::vector<std::int64_t>{value.i()}, "int64"};
      } else {
        reject(fmt::format("{}: a constant given as \"{}\" is not supported", where(node), value.name()));
      }
    }
  }

  void add_constant(const std::string& name, const onnx::TensorProto& tensor, const std::string& what) {
    if (name.empty()) reject(fmt::format("{} has no name", what));
    if (constants_.count(name) != 0) reject(fmt::format("{}: the name {} is defined twice", what, quoted(name)));
    auto read = read_tensor_proto(tensor);
    if (!read) reject(fmt::format("{}: {}", what, read.error().detail()));
    constants_[name] = Constant{read->shape, std::move(read->floats), std::move(read->ints), read->type};
  }

  // Every input that is not an initialiser becomes a graph input tensor with a fully known,
  // positive shape.
  void declare_inputs() {
    for (const auto& input : graph_proto_.input()) {
      const std::string& name = input.name();
      if (constants_.count(name) != 0) continue;  // an initialiser listed as an input is a weight
      const std::string what = fmt::format("input {}", quoted(name));
      if (name.empty()) reject("a graph input has no name");
      if (values_.count(name) != 0) reject(fmt::format("{} is declared twice", what));
      if (!input.type().has_tensor_type()) reject(fmt::format("{} is not a tensor", what));
      const auto& type = input.type().tensor_type();
      if (type.elem_type() != onnx::TensorProto::FLOAT) {
        reject(fmt::format("{} has element type {}; zarn compiles float tensors only", what,
                           tensor_type_name(type.elem_type())));
      }
      if (!type.has_shape()) reject(fmt::format("{} has no shape", what));
      Shape shape;
      for (const auto& dim : type.shape().dim()) {
        // A fixed size must be positive. A symbolic size is looked up in options_.dims: with --dim
        // batch=8, a dimension named batch becomes 8.
        if (dim.has_dim_value()) {
          if (dim.dim_value() <= 0) {
            reject(fmt::format("{}: dimension {} must be positive", what, dim.dim_value()));
          }
          shape.push_back(static_cast<std::size_t>(dim.dim_value()));
        } else if (dim.has_dim_param()) {
          const auto it = options_.dims.find(dim.dim_param());
          if (it == options_.dims.end()) {
            reject(fmt::format("{}: symbolic dimension {} has no value (give --dim {}=VALUE)", what,
                               quoted(dim.dim_param()), printable_text(dim.dim_param())));
          }
          if (it->second == 0) reject(fmt::format("{}: dimension {} must be positive", what, quoted(dim.dim_param())));
          shape.push_back(it->second);
        } else {
          reject(fmt::format("{}: dimension {} has neither a size nor a name", what, shape.size()));
        }
      }
      if (shape.empty()) reject(fmt::format("{} is a scalar; zarn's tensors have at least one dimension", what));
      // Checks both that the element count fits in size_t and that its byte size at 4 bytes per
      // float does too.
      if (!element_count(shape) || !checked::mul(*element_count(shape), std::size_t{4})) {
        reject(fmt::format("{}: element count of {} overflows", what, bracketed(shape)));
      }
      values_[name] = graph().input(name, std::move(shape));
    }
  }

  void index_nodes() {
    const auto& nodes = graph_proto_.node();
    // node_index_ is keyed by each NodeProto's address inside graph_proto_. The matchers use it to
    // turn a node pointer back into its index.
    for (int n = 0; n < nodes.size(); ++n) {
      node_index_.emplace(&nodes[n], static_cast<std::size_t>(n));
      for (const std::string& out : nodes[n].output()) {
        if (out.empty()) continue;
        // A Constant node's output is already in constants_ from read_constants, so it alone may
        // share that name.
        if (constants_.count(out) != 0 && nodes[n].op_type() != "Constant") {
          reject(fmt::format("{}: output {} is also an initialiser", where(nodes[n]), quoted(out)));
        }
        if (values_.count(out) != 0)
          reject(fmt::format("{}: output {} is also a graph input", where(nodes[n]), quoted(out)));
        // emplace fails when an earlier node already claimed the name, which is how a second
        // producer is caught.
        if (!producer_.emplace(out, static_cast<std::size_t>(n)).second) {
          reject(fmt::format("{}: output {} is produced twice", where(nodes[n]), quoted(out)));
        }
      }
      for (const std::string& in : nodes[n].input()) {
        // Each occurrence counts, so Mul(x, x) adds 2 to x. Graph outputs also count one use each,
        // so only_reader and single_use refuse a tensor that is also a graph output.
        if (!in.empty()) ++uses_[in];
      }
    }
    for (const auto& out : graph_proto_.output()) ++uses_[out.name()];
  }

  // Nodes in an order where each comes after the producers of its inputs,
  // the file's order among those that are ready.
  std::vector<std::size_t> topological_order() const {
    // This is Kahn's algorithm. `ready` is an ordered set of node indices, so among the ready
    // nodes the lowest index, the earliest in the file, goes first.
    const auto& nodes = graph_proto_.node();
    const std::size_t count = static_cast<std::size_t>(nodes.size());
    std::vector<std::size_t> waiting(count, 0);
    std::map<std::size_t, std::vector<std::size_t>> readers;  // producer -> nodes waiting on it
    for (std::size_t n = 0; n < count; ++n) {
      // A set, so a node that reads two outputs of the same producer waits for that producer only
      // once.
      std::set<std::size_t> producers;
      for (const std::string& in : nodes[static_cast<int>(n)].input()) {
        // Graph inputs and constants without a producing node need nothing to run first.
        if (in.empty() || values_.count(in) != 0) continue;
        const auto it = producer_.find(in);
        if (it == producer_.end()) {
          if (constants_.count(in) != 0) continue;
          reject(fmt::format("{}: input {} is not a graph input, an initialiser or a node's output",
                             where(nodes[static_cast<int>(n)]), quoted(in)));
        }
        producers.insert(it->second);
      }
      waiting[n] = producers.size();
      for (const std::size_t p : producers) readers[p].push_back(n);
    }
    std::set<std::size_t> ready;
    for (std::size_t n = 0; n < count; ++n) {
      if (waiting[n] == 0) ready.insert(n);
    }
    std::vector<std::size_t> order;
    order.reserve(count);
    while (!ready.empty()) {
      const std::size_t n = *ready.begin();
      ready.erase(ready.begin());
      order.push_back(n);
      if (const auto it = readers.find(n); it != readers.end()) {
        for (const std::size_t r : it->second) {
          if (--waiting[r] == 0) ready.insert(r);
        }
      }
    }
    // Nodes left with a nonzero count never became ready. The first of them in file order is
    // reported.
    if (order.size() != count) {
      for (std::size_t n = 0; n < count; ++n) {
        if (waiting[n] != 0) {
          reject(fmt::format("{} is on a cycle: the graph is not acyclic", where(nodes[static_cast<int>(n)])));
        }
      }
    }
    return order;
  }

  // ---- GELU subgraphs ------------------------------------------------------

  const onnx::NodeProto* producer_of(const std::string& name, std::string_view op) const {
    // Null unless the tensor's producer is the given operator in the default domain.
    const auto it = producer_.find(name);
    if (it == producer_.end()) return nullptr;
    const auto& node = graph_proto_.node(static_cast<int>(it->second));
    return node.op_type() == op && default_domain(node) && node.output_size() >= 1 ? &node : nullptr;
  }

  // at throws std::out_of_range for an unknown pointer, and import_parsed turns that into an
  // error.
  std::size_t index_of(const onnx::NodeProto* node) const { return node_index_.at(node); }

  // The one node that reads `name`, when exactly one does and it is not a graph output.
  const onnx::NodeProto* only_reader(const std::string& name, std::string_view op) const {
    // The use count is checked first, and then the first node listing the name as an input is
    // taken. A name that is only a graph output has a count of 1 but no reader, so the scan finds
    // nothing and returns null.
    const auto it = uses_.find(name);
    if (it == uses_.end() || it->second != 1) return nullptr;
    for (const auto& node : graph_proto_.node()) {
      for (const std::string& in : node.input()) {
        if (in == name)
          return node.op_type() == op && default_domain(node) && node.output_size() == 1 ? &node : nullptr;
      }
    }
    return nullptr;
  }

  bool single_use(const std::string& name) const {
    const auto it = uses_.find(name);
    return it != uses_.end() && it->second == 1;
  }

  std::optional<float> scalar(const std::string& name) const {
    const auto it = constants_.find(name);
    // Any float constant with exactly one value counts, whatever its shape: [], [1] or [1, 1]. Int
    // constants never do.
    if (it == constants_.end() || !it->second.floats || it->second.floats->size() != 1) return std::nullopt;
    return it->second.floats->front();
  }

  bool is_scalar(const std::string& name, double expected) const {
    const auto s = scalar(name);
    return s && near(*s, expected);
  }

  // For a two-input node, the operand other than a scalar near `expected`.
  std::optional<std::string> operand_besides_scalar(const onnx::NodeProto& node, double expected) const {
    if (node.input_size() != 2) return std::nullopt;
    // Input 1 is tried first, so when both inputs are such scalars, input 0 is returned.
    if (is_scalar(node.input(1), expected)) return node.input(0);
    if (is_scalar(node.input(0), expected)) return node.input(1);
    return std::nullopt;
  }

  // For a two-input node, the operand other than `name`.
  static std::optional<std::string> other_operand(const onnx::NodeProto& node, const std::string& name) {
    if (node.input_size() != 2) return std::nullopt;
    if (node.input(0) == name) return node.input(1);
    if (node.input(1) == name) return node.input(0);
    return std::nullopt;
  }

  // Matches 0.5 * x * one_plus, in any of the ways exporters associate it,
  // starting from `one_plus` (1 + erf(...) or 1 + tanh(...)). Adds the nodes
  // to `nodes` and returns the final node.
  const onnx::NodeProto* match_half_product(const std::string& x, const std::string& one_plus,
                                            std::vector<std::size_t>& nodes) const {
    // m1 must be the only reader of one_plus, and it must multiply it by something. Nodes pushed
    // before a failure stay in `nodes`, but callers only use the list through record_gelu when the
    // match succeeds.
    const onnx::NodeProto* m1 = only_reader(one_plus, "Mul");
    if (m1 == nullptr) return nullptr;
    const auto other = other_operand(*m1, one_plus);
    if (!other) return nullptr;
    nodes.push_back(index_of(m1));
    if (*other == x) {  // (x * one_plus) * 0.5
      // m1 = x * one_plus, then m2 = m1 * 0.5, with m2 as the final node.
      const onnx::NodeProto* m2 = only_reader(m1->output(0), "Mul");
      if (m2 == nullptr || operand_besides_scalar(*m2, 0.5) != m1->output(0)) return nullptr;
      nodes.push_back(index_of(m2));
      return m2;
    }
    if (is_scalar(*other, 0.5)) {  // x * (one_plus * 0.5)
      // m1 = one_plus * 0.5, then m2 = m1 * x.
      const onnx::NodeProto* m2 = only_reader(m1->output(0), "Mul");
      if (m2 == nullptr || other_operand(*m2, m1->output(0)) != x) return nullptr;
      nodes.push_back(index_of(m2));
      return m2;
    }
    // (x * 0.5) * one_plus
    const onnx::NodeProto* half = producer_of(*other, "Mul");
    if (half == nullptr || !single_use(*other) || operand_besides_scalar(*half, 0.5) != x) return nullptr;
    nodes.push_back(index_of(half));
    return m1;
  }

  // 1 + activation(...), read from the activation's output.
  std::optional<std::string> match_one_plus(const onnx::NodeProto& activation, std::vector<std::size_t>& nodes) const {
    // The Add must be the activation output's only reader, and its other operand must be a scalar
    // near 1.
    const onnx::NodeProto* add = only_reader(activation.output(0), "Add");
    if (add == nullptr || operand_besides_scalar(*add, 1.0) != activation.output(0)) return std::nullopt;
    nodes.push_back(index_of(add));
    return add->output(0);
  }

  // x * 0.5 * (1 + erf(x / sqrt(2))), with x / sqrt(2) also written x * (1 / sqrt(2)).
  void match_erf_gelu(const onnx::NodeProto& erf) {
    // Works backwards from the Erf to its scaling node to find x, then forwards through the Add
    // and the multiplications by 0.5 and x.
    if (erf.input_size() != 1 || erf.output_size() != 1) return;
    std::vector<std::size_t> nodes = {index_of(&erf)};
    std::optional<std::string> x;
    if (const auto* div = producer_of(erf.input(0), "Div"); div != nullptr && div->input_size() == 2) {
      if (is_scalar(div->input(1), std::sqrt(2.0))) x = div->input(0);
      // The Div is pushed even when its divisor is not sqrt(2). x then stays unset and the match
      // ends at the next check.
      nodes.push_back(index_of(div));
    } else if (const auto* mul = producer_of(erf.input(0), "Mul"); mul != nullptr) {
      x = operand_besides_scalar(*mul, 1.0 / std::sqrt(2.0));
      nodes.push_back(index_of(mul));
    }
    // The scaled value must feed only the Erf, because the Div or Mul producing it will be
    // skipped.
    if (!x || !single_use(erf.input(0))) return;
    const auto one_plus = match_one_plus(erf, nodes);
    if (!one_plus) return;
    if (const onnx::NodeProto* last = match_half_product(*x, *one_plus, nodes)) record_gelu(*x, *last, nodes);
  }

  // x * 0.5 * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))), with x^3 as
  // Pow(x, 3) or a product of three x.
  void match_tanh_gelu(const onnx::NodeProto& tanh) {
    if (tanh.input_size() != 1 || tanh.output_size() != 1) return;
    std::vector<std::size_t> nodes = {index_of(&tanh)};
    // Walks back Tanh ← Mul by sqrt(2 / pi) ← Add(x, cubic) ← Mul by 0.044715 ← cube of x. Each
    // intermediate tensor must have a single use, because its node is skipped.
    const auto* scaled = producer_of(tanh.input(0), "Mul");
    if (scaled == nullptr || !single_use(tanh.input(0))) return;
    const auto inner = operand_besides_scalar(*scaled, std::sqrt(2.0 / 3.14159265358979323846));
    nodes.push_back(index_of(scaled));
    const auto* sum = inner ? producer_of(*inner, "Add") : nullptr;
    if (sum == nullptr || !single_use(*inner) || sum->input_size() != 2) return;
    nodes.push_back(index_of(sum));
    // Either input of the Add may be x. Side 0 takes input 0 as x and input 1 as the cubic term.
    for (int side = 0; side < 2; ++side) {
      const std::string& x = sum->input(side);
      const std::string& cubic = sum->input(1 - side);
      const auto* times = producer_of(cubic, "Mul");
      if (times == nullptr || !single_use(cubic)) continue;
      const auto cube = operand_besides_scalar(*times, 0.044715);
      if (!cube || !single_use(*cube)) continue;
      // A fresh copy for each side, so the nodes pushed by a failed first attempt do not end up in
      // the second.
      std::vector<std::size_t> found = nodes;
      found.push_back(index_of(times));
      if (!is_cube_of(*cube, x, found)) continue;
      const auto one_plus = match_one_plus(tanh, found);
      // Once one side matches the cubic term, a missing 1 + tanh or a failed product ends the
      // search; the other side is not tried.
      if (!one_plus) return;
      if (const onnx::NodeProto* last = match_half_product(x, *one_plus, found)) record_gelu(x, *last, found);
      return;
    }
  }

  bool is_cube_of(const std::string& cube, const std::string& x, std::vector<std::size_t>& nodes) const {
    // Pow(x, e), where e must be a float constant within tolerance of 3.
    if (const auto* pow = producer_of(cube, "Pow"); pow != nullptr) {
      if (pow->input_size() != 2 || pow->input(0) != x || !is_scalar(pow->input(1), 3.0)) return false;
      nodes.push_back(index_of(pow));
      return true;
    }
    // Otherwise the cube must be x * (x * x): the outer product may list x on either side, but the
    // inner one must read x in both inputs. The inner square must feed nothing else.
    const auto* outer = producer_of(cube, "Mul");
    if (outer == nullptr) return false;
    const auto square = other_operand(*outer, x);
    const auto* inner = square ? producer_of(*square, "Mul") : nullptr;
    if (inner == nullptr || !single_use(*square) || inner->input_size() != 2 || inner->input(0) != x ||
        inner->input(1) != x) {
      return false;
    }
    nodes.push_back(index_of(outer));
    nodes.push_back(index_of(inner));
    return true;
  }

  void record_gelu(const std::string& x, const onnx::NodeProto& last, const std::vector<std::size_t>& nodes) {
    // Every matched node except the final one is skipped. When map_node reaches the final node, it
    // emits one gelu reading x under that node's output name. For the erf form Div, Erf, Add, Mul,
    // Mul, four nodes are skipped.
    const std::size_t final_node = index_of(&last);
    for (const std::size_t n : nodes) {
      if (n != final_node) skipped_.insert(n);
    }
    gelu_input_[final_node] = x;
  }

  void find_gelu_patterns() {
    // Runs before mapping, so that skipped_ and gelu_input_ are complete before any node of a
    // pattern is reached.
    for (const auto& node : graph_proto_.node()) {
      if (!default_domain(node)) continue;
      if (node.op_type() == "Erf") match_erf_gelu(node);
      if (node.op_type() == "Tanh") match_tanh_gelu(node);
    }
  }

  // ---- operands ------------------------------------------------------------

  Graph& graph() { return model_out_.graph; }

  // By value: declaring a weight or an operation may move the graph's tensors.
  Shape shape_of(const std::string& name) const {
    // A graph value takes precedence over a constant of the same name. reject throws, so this
    // function never falls off its end.
    if (const auto it = values_.find(name); it != values_.end())
      return model_out_.graph.tensors[it->second.value].shape;
    if (const auto it = constants_.find(name); it != constants_.end()) return it->second.shape;
    reject(fmt::format("tensor {} has no value here", quoted(name)));
  }

  bool is_constant(const std::string& name) const { return values_.count(name) == 0 && constants_.count(name) != 0; }

  const Constant& float_constant(const std::string& name) const {
    // at throws std::out_of_range when the name is not a constant at all. import_parsed reports
    // that case.
    const Constant& c = constants_.at(name);
    if (!c.floats) {
      reject(
          fmt::format("initialiser {} has element type {}; zarn computes on float tensors only", quoted(name), c.type));
    }
    return c;
  }

  // The graph tensor holding `name`: a value, or a constant declared as a weight.
  TensorId data(const std::string& name) {
    // A constant reaching an operation directly is declared as a Plain weight on first use and
    // reused afterwards.
    if (const auto it = values_.find(name); it != values_.end()) return it->second;
    if (constants_.count(name) != 0) return weight(name, WeightForm::Plain);
    reject(fmt::format("tensor {} has no value here", quoted(name)));
  }

  TensorId weight(const std::string& name, WeightForm form) {
    // Each initialiser is declared at most once. A later use in another form is rejected, because
    // the graph holds only one copy of its data.
    if (const auto it = weights_.find(name); it != weights_.end()) {
      if (it->second.second != form) {
        reject(fmt::format("initialiser {} is used both as it is and transposed or as a row", quoted(name)));
      }
      return it->second.first;
    }
    const Constant& c = float_constant(name);
    if (c.shape.empty()) reject(fmt::format("initialiser {} is a scalar outside a recognised pattern", quoted(name)));
    Shape shape = c.shape;
    std::vector<float> values = *c.floats;
    if (form == WeightForm::Transposed) {
      if (shape.size() != 2)
        reject(fmt::format("initialiser {} is transposed but has rank {}", quoted(name), shape.size()));
      std::vector<float> t(values.size());
      // Example: a [2, 3] initialiser a b c / d e f becomes [3, 2] with values a d / b e / c f.
      // Each element (r, col) moves to position col * 2 + r.
      for (std::size_t r = 0; r < shape[0]; ++r) {
        for (std::size_t col = 0; col < shape[1]; ++col) t[col * shape[0] + r] = values[r * shape[1] + col];
      }
      values = std::move(t);
      shape = {shape[1], shape[0]};
    } else if (form == WeightForm::Row) {
      // The values stay as they are. The leading dimensions are ones whenever row() chose this
      // form, so [1, 1, 768] becomes [768] with the same 768 floats.
      shape = {shape.back()};
    }
    const TensorId id = graph().weight(name, std::move(shape));
    model_out_.weights[id] = std::move(values);
    weights_.emplace(name, std::make_pair(id, form));
    // This records the order of first declaration, which import_parsed sorts into the second run's
    // weights_first_.
    weight_order_.emplace_back(name, form);
    return id;
  }

  // `name` as a per-column row of `columns` values, for a bias or a scale.
  TensorId row(const std::string& name, std::size_t columns, const onnx::NodeProto& node) {
    // A constant is declared as a Row weight. A 1-D value is used as it is. A value with leading
    // unit dimensions gets one Reshape to [columns], named name + "/row" and cached in rows_, so
    // repeated uses share it.
    const Shape shape = shape_of(name);
    if (!is_row_shape(shape, columns)) {
      reject(fmt::format("{}: {} of shape {} is not one value per column of {}", where(node), quoted(name),
                         bracketed(shape), columns));
    }
    if (is_constant(name)) return weight(name, WeightForm::Row);
    const TensorId id = data(name);
    if (shape.size() == 1) return id;
    if (const auto it = rows_.find(name); it != rows_.end()) return it->second;
    return rows_[name] = reshape(name + "/row", id, {columns});
  }

  TensorId reshape(const std::string& name, TensorId input, const Shape& shape) {
    // No operation is added when the shape already matches, and the input is returned as it is.
    if (graph().tensors[input.value].shape == shape) return input;
    return built(graph().op(name, OpKind::Reshape{shape}, {input}, shape));
  }

  static TensorId built(const Result<TensorId>& r) {
    // Turns a failure from the graph builder into a rejection with the builder's own message.
    if (!r) reject(r.error().detail());
    return *r;
  }

  // ---- nodes ---------------------------------------------------------------

  static bool default_domain(const onnx::NodeProto& node) {
    return node.domain().empty() || node.domain() == "ai.onnx";
  }

  std::string where(const onnx::NodeProto& node) const {
    // Names a node by its name, or, lacking one, by its first output, for every message.
    if (!node.name().empty()) return fmt::format("node {} ({})", quoted(node.name()), printable_text(node.op_type()));
    const std::string out = node.output_size() > 0 ? node.output(0) : std::string();
    return fmt::format("node writing {} ({})", quoted(out), printable_text(node.op_type()));
  }

  const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name) const {
    for (const auto& a : node.attribute()) {
      if (a.name() == name) return &a;
    }
    return nullptr;
  }

  std::int64_t int_attribute(const onnx::NodeProto& node, std::string_view name, std::int64_t fallback) const {
    const auto* a = attribute(node, name);
    // An absent attribute gives the fallback. One of the wrong type is rejected instead of read.
    if (a == nullptr) return fallback;
    if (a->type() != onnx::AttributeProto::INT)
      reject(fmt::format("{}: attribute \"{}\" must be an integer", where(node), name));
    return a->i();
  }

  float float_attribute(const onnx::NodeProto& node, std::string_view name, float fallback) const {
    const auto* a = attribute(node, name);
    if (a == nullptr) return fallback;
    if (a->type() != onnx::AttributeProto::FLOAT)
      reject(fmt::format("{}: attribute \"{}\" must be a float", where(node), name));
    return a->f();
  }

  std::optional<std::vector<std::int64_t>> ints_attribute(const onnx::NodeProto& node, std::string_view name) const {
    const auto* a = attribute(node, name);
    if (a == nullptr) return std::nullopt;
    if (a->type() != onnx::AttributeProto::INTS)
      reject(fmt::format("{}: attribute \"{}\" must be integers", where(node), name));
    return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
  }

  std::vector<std::int64_t> int_constant(const onnx::NodeProto& node, const std::string& name) const {
    const auto it = constants_.find(name);
    // The name must be a constant with int64 data and must not be shadowed by a computed value of
    // the same name.
    if (values_.count(name) != 0 || it == constants_.end() || !it->second.ints) {
      reject(fmt::format("{}: {} must be a constant of int64 values", where(node), quoted(name)));
    }
    return *it->second.ints;
  }

  // Checks the number of inputs (optional ones may be empty names) and that
  // the first output is there.
  void arity(const onnx::NodeProto& node, int least, int most) const {
    if (node.input_size() < least || node.input_size() > most) {
      reject(least == most
                 ? fmt::format("{} takes {} input{}, found {}", where(node), least, least == 1 ? "" : "s",
                               node.input_size())
                 : fmt::format("{} takes {} to {} inputs, found {}", where(node), least, most, node.input_size()));
    }
    // Only the first `least` inputs must be named. Optional inputs beyond them may be empty
    // strings.
    for (int i = 0; i < least; ++i) {
      if (node.input(i).empty()) reject(fmt::format("{}: input {} is missing", where(node), i));
    }
    if (node.output_size() < 1 || node.output(0).empty()) reject(fmt::format("{} has no output", where(node)));
  }

  // Extra outputs (Dropout's mask, LayerNormalization's statistics) are fine
  // while nothing reads them.
  void only_first_output_read(const onnx::NodeProto& node) const {
    for (int i = 1; i < node.output_size(); ++i) {
      const std::string& out = node.output(i);
      // uses_ counts graph outputs too, so an extra output that is a graph output is rejected as
      // well.
      if (!out.empty() && uses_.count(out) != 0) {
        reject(
            fmt::format("{}: output {} is not supported; only the first output may be read", where(node), quoted(out)));
      }
    }
  }

  [[noreturn]] void unsupported(const onnx::NodeProto& node, const std::string& why) const {
    reject(fmt::format("{}, opset {}: {}", where(node), opset_, why));
  }

  std::size_t axis(const onnx::NodeProto& node, std::int64_t value, std::size_t rank) const {
    const auto r = static_cast<std::int64_t>(rank);
    // Valid axes run from -rank to rank - 1. A negative axis counts from the end, so -1 in a
    // rank-3 tensor is 2.
    if (value < -r || value >= r)
      reject(fmt::format("{}: axis {} is outside a rank-{} tensor", where(node), value, rank));
    return static_cast<std::size_t>(value < 0 ? value + r : value);
  }

  // Later definitions of the same name replace earlier ones in values_.
  void define(const std::string& name, TensorId id) { values_[name] = id; }

  void map_node(std::size_t n) {
    const auto& node = graph_proto_.node(static_cast<int>(n));
    // Skipped pattern nodes and Constant nodes produce nothing. A GELU's final node becomes one
    // gelu. Erf or Tanh outside a recognised pattern reach the support check and are rejected
    // there.
    if (skipped_.count(n) != 0) return;
    if (default_domain(node) && node.op_type() == "Constant") return;
    if (const auto it = gelu_input_.find(n); it != gelu_input_.end()) {
      define(node.output(0), built(graph().gelu(node.output(0), data(it->second))));
      return;
    }
    const std::string& op = node.op_type();
    if (!default_domain(node) || !is_supported(op)) {
      reject(fmt::format("{}: operator {} (domain {}, opset {}) is not supported; zarn supports {}", where(node),
                         printable_text(op), node.domain().empty() ? "ai.onnx" : printable_text(node.domain()), opset_,
                         supported_list()));
    }
    if (node.output_size() < 1 || node.output(0).empty()) reject(fmt::format("{} has no output", where(node)));
    const std::string& out = node.output(0);
    if (op == "MatMul") {
      arity(node, 2, 2);
      const Shape a = shape_of(node.input(0));
      const Shape b = shape_of(node.input(1));
      if (a.size() != 2 || b.size() != 2) {
        unsupported(node,
                    fmt::format("operands {} and {}: only 2-D products are supported", bracketed(a), bracketed(b)));
      }
      define(out, built(graph().matmul(out, data(node.input(0)), data(node.input(1)))));
    } else if (op == "Gemm") {
      map_gemm(node);
    } else if (op == "Add" || op == "Mul") {
      map_binary(node);
    } else if (op == "LayerNormalization") {
      map_layer_norm(node);
    } else if (op == "Softmax") {
      arity(node, 1, 1);
      const std::size_t rank = shape_of(node.input(0)).size();
      // The default axis is -1 from opset 13 on and 1 before it.
      const std::int64_t given = int_attribute(node, "axis", opset_ >= 13 ? -1 : 1);
      const std::size_t a = axis(node, given, rank);
      // Before opset 13 Softmax normalised everything from the axis on as one row.
      if (opset_ < 13 && a + 1 != rank) unsupported(node, "a softmax over several axes is not supported");
      define(out, built(graph().softmax(out, data(node.input(0)), a)));
    } else if (op == "Transpose") {
      arity(node, 1, 1);
      const std::size_t rank = shape_of(node.input(0)).size();
      std::vector<std::size_t> perm;
      if (const auto given = ints_attribute(node, "perm")) {
        for (const std::int64_t p : *given) {
          if (p < 0 || static_cast<std::uint64_t>(p) >= rank)
            reject(fmt::format("{}: invalid permutation", where(node)));
          perm.push_back(static_cast<std::size_t>(p));
        }
      } else {
        // Without perm, the axes are reversed: rank 3 gives [2, 1, 0].
        for (std::size_t i = rank; i > 0; --i) perm.push_back(i - 1);
      }
      define(out, built(graph().transpose(out, data(node.input(0)), std::move(perm))));
    } else if (op == "Identity") {
      arity(node, 1, 1);
      alias(out, node.input(0));
    } else if (op == "Dropout") {
      arity(node, 1, 3);
      if (node.input_size() == 3 && !node.input(2).empty()) {
        // The optional training_mode input must be a constant, and a nonzero first value means
        // training.
        const auto training = int_constant_or_bool(node, node.input(2));
        if (training) unsupported(node, "dropout in training mode is not supported");
      }
      only_first_output_read(node);
      // In inference Dropout passes its input through, so its output is only a new name for that
      // input.
      alias(out, node.input(0));
    } else if (op == "Reshape") {
      arity(node, 2, 2);
      map_reshape(node);
    } else if (op == "Squeeze" || op == "Unsqueeze") {
      map_squeeze(node, op == "Unsqueeze");
    } else if (op == "Flatten") {
      arity(node, 1, 1);
      const Shape in = shape_of(node.input(0));
      // The axis may also be the rank itself: everything in the first dimension.
      const auto rank = static_cast<std::int64_t>(in.size());
      std::int64_t a = int_attribute(node, "axis", 1);
      if (a < 0) a += rank;
      if (a < 0 || a > rank) reject(fmt::format("{}: axis {} is outside a rank-{} tensor", where(node), a, rank));
      std::size_t left = 1;
      std::size_t right = 1;
      // Dimensions before the axis multiply into `left` and the rest into `right`. In [2, 1, 4]
      // with axis 2, that gives [2, 4]. reshape_node accepts this only when no data moves between
      // dimensions.
      for (std::size_t i = 0; i < in.size(); ++i) (static_cast<std::int64_t>(i) < a ? left : right) *= in[i];
      reshape_node(node, {left, right});
    }
  }

  bool int_constant_or_bool(const onnx::NodeProto& node, const std::string& name) const {
    const auto it = constants_.find(name);
    if (values_.count(name) != 0 || it == constants_.end()) {
      reject(fmt::format("{}: {} must be a constant", where(node), quoted(name)));
    }
    // True when the first value is nonzero. An empty list gives false. A constant with neither
    // ints nor floats gives true.
    if (it->second.ints) return !it->second.ints->empty() && it->second.ints->front() != 0;
    if (it->second.floats) return !it->second.floats->empty() && it->second.floats->front() != 0.0F;
    return true;
  }

  // A value that is another's under a new name.
  void alias(const std::string& out, const std::string& in) {
    // A constant is copied under the new name, so it stays a constant for later patterns and
    // weights. A value simply shares its TensorId.
    if (is_constant(in)) {
      Constant copy = constants_.at(in);
      constants_[out] = std::move(copy);
      return;
    }
    define(out, data(in));
  }

  void map_gemm(const onnx::NodeProto& node) {
    arity(node, 2, 3);
    const std::string& out = node.output(0);
    // Compared exactly: any scale other than 1 is refused rather than folded into the product.
    if (float_attribute(node, "alpha", 1.0F) != 1.0F || float_attribute(node, "beta", 1.0F) != 1.0F) {
      unsupported(node, "only alpha = 1 and beta = 1 are supported");
    }
    const bool trans_a = int_attribute(node, "transA", 0) != 0;
    const bool trans_b = int_attribute(node, "transB", 0) != 0;
    for (int i = 0; i < 2; ++i) {
      // Both operands are checked for rank 2 before any transposition is applied.
      if (shape_of(node.input(i)).size() != 2) unsupported(node, "Gemm operands must be 2-D");
    }
    // A constant operand is transposed once at import as a Transposed weight. A computed one gets
    // a transpose operation named from the output.
    auto operand = [&](const std::string& name, bool transposed, const char* suffix) {
      if (!transposed) return data(name);
      if (is_constant(name)) return weight(name, WeightForm::Transposed);
      return built(graph().transpose(out + suffix, data(name), {1, 0}));
    };
    const TensorId a = operand(node.input(0), trans_a, "/transpose_a");
    const TensorId b = operand(node.input(1), trans_b, "/transpose_b");
    const bool has_bias = node.input_size() == 3 && !node.input(2).empty();
    // With a bias, the product takes the "/matmul" suffix so that the final add can carry the
    // node's own output name.
    const TensorId product = built(graph().matmul(has_bias ? out + "/matmul" : out, a, b));
    if (!has_bias) {
      define(out, product);
      return;
    }
    const Shape result = graph().tensors[product.value].shape;
    const std::string& c = node.input(2);
    const Shape bias = shape_of(c);
    // The bias must match the [M, N] product or be a row of N values: for a [8, 768] product, [8,
    // 768], [768] or [1, 768] are accepted.
    if (bias == result) {
      define(out, built(graph().add(out, product, data(c))));
    } else if (is_row_shape(bias, result[1])) {
      define(out, built(graph().add(out, product, row(c, result[1], node))));
    } else {
      unsupported(node, fmt::format("a bias of shape {} for a {} product is not supported (one row of columns or the "
                                    "product's shape)",
                                    bracketed(bias), bracketed(result)));
    }
  }

  void map_binary(const onnx::NodeProto& node) {
    arity(node, 2, 2);
    const std::string& out = node.output(0);
    const OpKind kind = node.op_type() == "Add" ? OpKind(OpKind::Add{}) : OpKind(OpKind::Mul{});
    const std::string& l = node.input(0);
    const std::string& r = node.input(1);
    const Shape ls = shape_of(l);
    const Shape rs = shape_of(r);
    if (ls == rs) {
      define(out, built(graph().binary(out, kind, data(l), data(r))));
    } else if (ls.size() >= 2 && rs.size() <= ls.size() && is_row_shape(rs, ls.back())) {
      define(out, built(graph().binary(out, kind, data(l), row(r, ls.back(), node))));
    } else if (rs.size() >= 2 && ls.size() <= rs.size() && is_row_shape(ls, rs.back())) {
      // Both operations commute, so the row goes on the right.
      define(out, built(graph().binary(out, kind, data(r), row(l, rs.back(), node))));
    } else {
      unsupported(node, fmt::format("broadcasting {} with {} is not supported (equal shapes, or one row of columns)",
                                    bracketed(ls), bracketed(rs)));
    }
  }

  bool all_equal(const std::string& name, float value) const {
    const auto it = constants_.find(name);
    if (values_.count(name) != 0 || it == constants_.end() || !it->second.floats) return false;
    // An empty float list counts as all equal, so callers also check the shape.
    return std::all_of(it->second.floats->begin(), it->second.floats->end(), [&](float v) { return v == value; });
  }

  void map_layer_norm(const onnx::NodeProto& node) {
    arity(node, 2, 3);
    only_first_output_read(node);
    const std::string& out = node.output(0);
    const Shape in = shape_of(node.input(0));
    // The only normalisation accepted runs over the last axis.
    if (axis(node, int_attribute(node, "axis", -1), in.size()) + 1 != in.size()) {
      unsupported(node, "only a normalisation over the last axis is supported");
    }
    const float epsilon = float_attribute(node, "epsilon", 1e-5F);
    // Written as !(epsilon > 0) so that a NaN epsilon is rejected too.
    if (!(epsilon > 0.0F) || !std::isfinite(epsilon)) reject(fmt::format("{}: epsilon must be positive", where(node)));
    const std::string& scale = node.input(1);
    const bool has_bias = node.input_size() == 3 && !node.input(2).empty();
    const std::string bias = has_bias ? node.input(2) : std::string();
    const std::size_t columns = in.back();
    // A scale of ones and a bias of zeros, as a freshly exported model has
    // them, change nothing: the plain layer norm needs no weights for them.
    if (all_equal(scale, 1.0F) && is_row_shape(shape_of(scale), columns) &&
        (!has_bias || (all_equal(bias, 0.0F) && is_row_shape(shape_of(bias), columns)))) {
      define(out, built(graph().layer_norm(out, data(node.input(0)), epsilon)));
      return;
    }
    const TensorId x = data(node.input(0));
    const TensorId s = row(scale, columns, node);
    const std::optional<TensorId> b = has_bias ? std::optional<TensorId>(row(bias, columns, node)) : std::nullopt;
    define(out, built(graph().layer_norm(out, x, epsilon, s, b)));
  }

  void reshape_node(const onnx::NodeProto& node, const Shape& shape) {
    const std::string& in = node.input(0);
    const Shape from = shape_of(in);
    // The element counts must agree. Beyond that, the shapes may differ only in unit dimensions:
    // [1, 8, 768] to [8, 768] is accepted, while [8, 768] to [8, 12, 64] is unsupported.
    if (element_count(shape) != element_count(from)) {
      reject(fmt::format("{}: cannot reshape {} to {}", where(node), bracketed(from), bracketed(shape)));
    }
    if (without_units(shape) != without_units(from)) {
      unsupported(node, fmt::format("reshaping {} to {} moves data between dimensions; only adding or removing unit "
                                    "dimensions is supported",
                                    bracketed(from), bracketed(shape)));
    }
    if (shape.empty()) unsupported(node, "a scalar result is not supported");
    if (is_constant(in)) unsupported(node, "reshaping an initialiser is not supported");
    define(node.output(0), reshape(node.output(0), data(in), shape));
  }

  void map_reshape(const onnx::NodeProto& node) {
    const Shape from = shape_of(node.input(0));
    const std::vector<std::int64_t> target = int_constant(node, node.input(1));
    const bool allow_zero = int_attribute(node, "allowzero", 0) != 0;
    Shape shape;
    std::optional<std::size_t> inferred;
    // The first -1 is inferred, and a later -1 is rejected. A 0 copies the input's dimension at
    // that position unless allowzero is set, in which case it is rejected.
    for (std::size_t i = 0; i < target.size(); ++i) {
      const std::int64_t d = target[i];
      if (d == -1 && !inferred) {
        inferred = i;
        shape.push_back(1);
      } else if (d == 0 && !allow_zero && i < from.size()) {
        shape.push_back(from[i]);
      } else if (d > 0) {
        shape.push_back(static_cast<std::size_t>(d));
      } else {
        reject(fmt::format("{}: invalid target dimension {}", where(node), d));
      }
    }
    const auto known = element_count(shape);
    const auto total = element_count(from);
    if (!known || !total) reject(fmt::format("{}: element count overflows", where(node)));
    // Example: from [8, 768] with target [1, -1, 768], the known product is 768 and the total is
    // 6144, so the inferred dimension is 8, giving [1, 8, 768].
    if (inferred) {
      if (*known == 0 || *total % *known != 0)
        reject(fmt::format("{}: cannot infer dimension {}", where(node), *inferred));
      shape[*inferred] = *total / *known;
    }
    reshape_node(node, shape);
  }

  void map_squeeze(const onnx::NodeProto& node, bool unsqueeze) {
    arity(node, 1, 2);
    const Shape from = shape_of(node.input(0));
    std::optional<std::vector<std::int64_t>> axes = ints_attribute(node, "axes");
    // Axes given as a second input, from opset 13 on, take precedence over the attribute.
    if (node.input_size() == 2 && !node.input(1).empty()) axes = int_constant(node, node.input(1));
    if (unsqueeze && !axes) reject(fmt::format("{}: axes are required", where(node)));
    Shape shape;
    if (unsqueeze) {
      // Axes are resolved against the output rank. Unit dimensions go at the listed positions and
      // the input's dimensions fill the rest in order: [8, 768] with axes [0] gives [1, 8, 768].
      const std::size_t rank = from.size() + axes->size();
      std::vector<bool> unit(rank, false);
      for (const std::int64_t a : *axes) {
        const std::size_t at = axis(node, a, rank);
        if (unit[at]) reject(fmt::format("{}: axis {} is repeated", where(node), a));
        unit[at] = true;
      }
      std::size_t next = 0;
      for (std::size_t i = 0; i < rank; ++i) shape.push_back(unit[i] ? 1 : from[next++]);
    } else {
      std::vector<bool> drop(from.size(), false);
      if (axes) {
        for (const std::int64_t a : *axes) {
          const std::size_t at = axis(node, a, from.size());
          if (from[at] != 1) reject(fmt::format("{}: axis {} has size {}, not 1", where(node), a, from[at]));
          drop[at] = true;
        }
      } else {
        // Without axes, every unit dimension is dropped.
        for (std::size_t i = 0; i < from.size(); ++i) drop[i] = from[i] == 1;
      }
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (!drop[i]) shape.push_back(from[i]);
      }
    }
    reshape_node(node, shape);
  }

  void mark_outputs() {
    if (graph_proto_.output_size() == 0) reject("the model has no outputs");
    // `marked` makes sure the same tensor is never marked as an output twice.
    std::set<TensorId> marked;
    for (const auto& output : graph_proto_.output()) {
      const std::string& name = output.name();
      if (is_constant(name)) reject(fmt::format("output {} is a constant", quoted(name)));
      if (values_.count(name) == 0) reject(fmt::format("output {} is not computed by the graph", quoted(name)));
      TensorId id = values_.at(name);
      // A copy, because adding an operation below may move the graph's tensors.
      const Tensor t = graph().tensors[id.value];
      // An output that is another tensor under a new name (after Identity, say),
      // or a graph input itself, gets its own tensor so that it keeps its name.
      if (t.name != name || !t.producer || marked.count(id) != 0) {
        // A Reshape to the same shape copies the tensor under the output's own name.
        id = built(graph().op(name, OpKind::Reshape{t.shape}, {id}, t.shape));
      }
      marked.insert(id);
      if (auto ok = graph().mark_output(id); !ok) reject(ok.error().detail());
    }
  }

  // ---- the operator list ---------------------------------------------------

  static bool is_supported(const std::string& op) {
    const auto& ops = supported_onnx_operators();
    // Erf and Tanh are listed so that messages name them, but they are only accepted inside a
    // matched GELU.
    return std::find(ops.begin(), ops.end(), op) != ops.end() && op != "Erf" && op != "Tanh";
  }

  static std::string supported_list() {
    return fmt::format("{} (Erf and Tanh inside GELU only)", fmt::join(supported_onnx_operators(), ", "));
  }

  const onnx::ModelProto& model_;
  const onnx::GraphProto& graph_proto_;
  const ImportOptions& options_;
  const std::vector<std::pair<std::string, WeightForm>>* weights_first_;
  std::int64_t opset_ = 0;
  std::map<std::string, Constant> constants_;
  std::map<std::string, TensorId> values_;
  std::map<std::string, std::size_t> producer_;
  std::map<const onnx::NodeProto*, std::size_t> node_index_;
  std::map<std::string, std::size_t> uses_;
  std::set<std::size_t> skipped_;
  std::map<std::size_t, std::string> gelu_input_;
  std::map<std::string, std::pair<TensorId, WeightForm>> weights_;
  std::map<std::string, TensorId> rows_;
  std::vector<std::pair<std::string, WeightForm>> weight_order_;
  Model model_out_;
};

// Wraps the two Importer runs and turns their exceptions into a Result.
Result<Model> import_parsed(const onnx::ModelProto& model, const ImportOptions& options) {
  if (!model.has_graph()) return graph_error("the model has no graph");
  // The first run finds the weights the mapping uses; the second declares
  // them first, in initialiser order, after the inputs, as a hand-written
  // graph lists its tensors before its operations.
  std::vector<std::pair<std::string, WeightForm>> used;
  try {
    (void)Importer(model, options, nullptr).run(used);
    std::map<std::string, std::size_t> order;
    // Names that are not initialisers, such as the outputs of Constant nodes, rank last. The
    // stable sort keeps them in their first-run order.
    for (int i = 0; i < model.graph().initializer_size(); ++i) order.emplace(model.graph().initializer(i).name(), i);
    std::stable_sort(used.begin(), used.end(), [&](const auto& a, const auto& b) {
      const auto rank = [&](const std::string& name) {
        const auto it = order.find(name);
        return it == order.end() ? std::numeric_limits<std::size_t>::max() : it->second;
      };
      return rank(a.first) < rank(b.first);
    });
    std::vector<std::pair<std::string, WeightForm>> unused;
    // The second run declares the same weights again, so its own list is not needed.
    return Importer(model, options, &used).run(unused);
  } catch (const ImportError& e) {
    return graph_error(e.message);
  } catch (const std::out_of_range&) {
    // A lookup the mapping expected to succeed: a model inconsistent in a way
    // no check above names. Still the model's fault, never a crash.
    return graph_error("the model is inconsistent (a name it uses is not defined where it is needed)");
  }
}

}  // namespace

const std::vector<std::string>& supported_onnx_operators() {
  // Built once on first use, and shared by the support check and the error messages.
  static const std::vector<std::string> ops = {
      "Add", "Dropout", "Erf",     "Flatten", "Gemm", "Identity",  "LayerNormalization", "MatMul",
      "Mul", "Reshape", "Softmax", "Squeeze", "Tanh", "Transpose", "Unsqueeze"};
  return ops;
}

Result<Model> import_onnx(std::string_view bytes, const ImportOptions& options) {
  // ParseFromArray takes an int size, so larger input cannot be passed to it.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return graph_error("an ONNX model is at most 2 GiB");
  }
  try {
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return graph_error("not an ONNX model (the file does not parse as one)");
    }
    return import_parsed(model, options);
  } catch (const std::bad_alloc&) {
    return host_memory_error("ONNX model");
  } catch (const std::length_error&) {
    return host_memory_error("ONNX model");
  }
}

}  // namespace zarn
