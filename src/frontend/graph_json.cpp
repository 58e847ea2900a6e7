// The JSON graph format: reading it into the graph IR.
#include "zarn/frontend/graph_json.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "zarn/support/checked.h"

namespace zarn {
namespace {

using nlohmann::json;

// Reports the first problem found, with the JSON path where it is.
struct ParseError {
  std::string message;
};

// Every validation helper below stops by throwing here, so none of them returns on failure.
// parse_graph_text catches the ParseError and turns its message into a graph error.
[[noreturn]] void error_at(const std::string& path, const std::string& what) {
  throw ParseError{fmt::format("{}: {}", path, what)};
}

std::string type_name(const json& j) { return j.type_name(); }

// Returns a reference into the object, so it stays valid only while the parsed document lives.
const json& member(const json& object, const std::string& path, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) error_at(path, fmt::format("missing field \"{}\"", key));
  return *it;
}

// Each key is compared with every allowed name. The first key not listed is reported, so
// misspelled fields fail instead of being ignored.
void only_fields(const json& object, const std::string& path, std::initializer_list<const char*> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* a : allowed) known = known || key == a;
    if (!known) error_at(path, fmt::format("unknown field \"{}\"", key));
  }
}

std::string string_at(const json& j, const std::string& path) {
  if (!j.is_string()) error_at(path, fmt::format("expected a string, found {}", type_name(j)));
  return j.get<std::string>();
}

std::size_t unsigned_at(const json& j, const std::string& path) {
  // nlohmann reports a non-negative integer as unsigned. A negative integer is only
  // number_integer, so its value is echoed (for example -3), while floats, strings and the like
  // report their type name.
  if (!j.is_number_unsigned()) {
    if (j.is_number_integer()) error_at(path, fmt::format("expected a non-negative integer, found {}", j.dump()));
    error_at(path, fmt::format("expected a non-negative integer, found {}", type_name(j)));
  }
  return j.get<std::size_t>();
}

const json& array_at(const json& j, const std::string& path) {
  if (!j.is_array()) error_at(path, fmt::format("expected an array, found {}", type_name(j)));
  return j;
}

std::vector<std::size_t> shape_at(const json& j, const std::string& path) {
  const json& dims = array_at(j, path);
  // A scalar is written with at least one dimension, so an empty array is refused.
  if (dims.empty()) error_at(path, "shape must have at least one dimension");
  std::vector<std::size_t> shape;
  std::size_t elements = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const std::string at = fmt::format("{}[{}]", path, i);
    const std::size_t d = unsigned_at(dims[i], at);
    if (d == 0) error_at(at, "dimension must be positive");
    // The running product is overflow-checked so that the shape's element count is known to fit a
    // size_t, even though only the dimensions are returned. For example, [2, 3] gives a count of
    // 6.
    const auto next = checked::mul(elements, d);
    if (!next) error_at(path, "element count overflows a 64-bit count");
    elements = *next;
    shape.push_back(d);
  }
  return shape;
}

class Builder {
 public:
  // The order is fixed: tensors, then operations in array order, then outputs. Because lookup only
  // finds names already recorded, an operation can consume only tensors or operation results that
  // appear earlier in the file.
  Graph build(const json& root) {
    if (!root.is_object()) error_at("(root)", fmt::format("expected an object, found {}", type_name(root)));
    only_fields(root, "(root)", {"tensors", "operations", "outputs"});
    const json& tensors = array_at(member(root, "(root)", "tensors"), "tensors");
    for (std::size_t i = 0; i < tensors.size(); ++i) add_tensor(tensors[i], fmt::format("tensors[{}]", i));
    const json& ops = array_at(member(root, "(root)", "operations"), "operations");
    for (std::size_t i = 0; i < ops.size(); ++i) add_operation(ops[i], fmt::format("operations[{}]", i));
    const json& outputs = array_at(member(root, "(root)", "outputs"), "outputs");
    // An empty outputs array is refused here rather than producing a graph with nothing to
    // compute.
    if (outputs.empty()) error_at("outputs", "the graph needs at least one output");
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::string at = fmt::format("outputs[{}]", i);
      if (auto ok = graph_.mark_output(lookup(outputs[i], at)); !ok) error_at(at, ok.error().message());
    }
    // graph_ is moved out, so a Builder builds one graph only.
    return std::move(graph_);
  }

 private:
  void add_tensor(const json& t, const std::string& path) {
    if (!t.is_object()) error_at(path, fmt::format("expected an object, found {}", type_name(t)));
    only_fields(t, path, {"name", "shape", "kind"});
    // declare only checks that the name is new. The name enters names_ after the graph accepts the
    // tensor.
    const std::string name = declare(member(t, path, "name"), path + ".name");
    auto shape = shape_at(member(t, path, "shape"), path + ".shape");
    const std::string kind = string_at(member(t, path, "kind"), path + ".kind");
    TensorId id;
    if (kind == "input") {
      id = graph_.input(name, std::move(shape));
    } else if (kind == "weight") {
      id = graph_.weight(name, std::move(shape));
    } else {
      // error_at never returns, so id is always assigned before it is recorded.
      error_at(path + ".kind", fmt::format("unknown tensor kind \"{}\" (expected \"input\" or \"weight\")", kind));
    }
    names_[name] = id;
  }

  void add_operation(const json& o, const std::string& path) {
    if (!o.is_object()) error_at(path, fmt::format("expected an object, found {}", type_name(o)));
    const std::string kind = string_at(member(o, path, "kind"), path + ".kind");
    // Inputs are resolved before the kind is dispatched, so an unknown tensor name is reported
    // even when the kind is also wrong.
    const json& inputs_json = array_at(member(o, path, "inputs"), path + ".inputs");
    std::vector<TensorId> inputs;
    for (std::size_t i = 0; i < inputs_json.size(); ++i) {
      inputs.push_back(lookup(inputs_json[i], fmt::format("{}.inputs[{}]", path, i)));
    }
    // Reports a wrong input count at the inputs path. For example, gelu with two inputs yields
    // "\"gelu\" takes 1 input, found 2".
    auto arity = [&](std::size_t n) {
      if (inputs.size() != n) {
        error_at(path + ".inputs",
                 fmt::format("\"{}\" takes {} input{}, found {}", kind, n, n == 1 ? "" : "s", inputs.size()));
      }
    };

    // The Result starts with a value and is overwritten by one of the three binary builders before
    // finish reads it.
    Result<TensorId> out = TensorId{};
    const std::string name_path = path + ".name";
    if (kind == "matmul" || kind == "add" || kind == "mul") {
      // Allowed fields are checked per kind because layer_norm, softmax and transpose each accept
      // one extra field.
      only_fields(o, path, {"name", "kind", "inputs"});
      arity(2);
      const std::string name = declare(member(o, path, "name"), name_path);
      if (kind == "matmul") {
        out = graph_.matmul(name, inputs[0], inputs[1]);
      } else if (kind == "add") {
        out = graph_.add(name, inputs[0], inputs[1]);
      } else {
        out = graph_.binary(name, OpKind::Mul{}, inputs[0], inputs[1]);
      }
      finish(name, out, path);
    } else if (kind == "gelu") {
      only_fields(o, path, {"name", "kind", "inputs"});
      arity(1);
      const std::string name = declare(member(o, path, "name"), name_path);
      finish(name, graph_.gelu(name, inputs[0]), path);
    } else if (kind == "layer_norm") {
      only_fields(o, path, {"name", "kind", "inputs", "epsilon"});
      if (inputs.empty() || inputs.size() > 3) {
        error_at(path + ".inputs",
                 fmt::format("\"layer_norm\" takes 1 to 3 inputs (the tensor, then a per-column scale and bias), "
                             "found {}",
                             inputs.size()));
      }
      const std::string name = declare(member(o, path, "name"), name_path);
      float epsilon = 1e-5F;
      if (const auto it = o.find("epsilon"); it != o.end()) {
        // The range check runs on the double before narrowing to float, so 0, negatives and values
        // above 1 are all refused. When epsilon is absent, 1e-5 is used.
        if (!it->is_number() || !(it->get<double>() > 0.0) || it->get<double>() > 1.0) {
          error_at(path + ".epsilon", "expected a number in (0, 1]");
        }
        epsilon = it->get<float>();
      }
      // Missing trailing inputs become nullopt. With two inputs, the second is the scale and there
      // is no bias.
      const auto operand = [&](std::size_t i) {
        return i < inputs.size() ? std::optional<TensorId>(inputs[i]) : std::nullopt;
      };
      finish(name, graph_.layer_norm(name, inputs[0], epsilon, operand(1), operand(2)), path);
    } else if (kind == "softmax") {
      only_fields(o, path, {"name", "kind", "inputs", "axis"});
      arity(1);
      const std::string name = declare(member(o, path, "name"), name_path);
      const std::size_t axis = unsigned_at(member(o, path, "axis"), path + ".axis");
      finish(name, graph_.softmax(name, inputs[0], axis), path);
    } else if (kind == "transpose") {
      only_fields(o, path, {"name", "kind", "inputs", "permutation"});
      arity(1);
      const std::string name = declare(member(o, path, "name"), name_path);
      const json& perm_json = array_at(member(o, path, "permutation"), path + ".permutation");
      std::vector<std::size_t> perm;
      for (std::size_t i = 0; i < perm_json.size(); ++i) {
        perm.push_back(unsigned_at(perm_json[i], fmt::format("{}.permutation[{}]", path, i)));
      }
      finish(name, graph_.transpose(name, inputs[0], std::move(perm)), path);
    } else {
      error_at(path + ".kind", fmt::format("unknown operation kind \"{}\" (expected matmul, add, mul, gelu, "
                                           "layer_norm, softmax or transpose)",
                                           kind));
    }
  }

  // A graph-level refusal, such as mismatched shapes, is reported at the operation's path. On
  // success, the name is recorded so later operations and outputs can refer to it.
  void finish(const std::string& name, const Result<TensorId>& out, const std::string& path) {
    if (!out) error_at(path, out.error().message());
    names_[name] = *out;
  }

  // Tensors and operation results share one namespace, so an operation cannot reuse a tensor's
  // name.
  std::string declare(const json& j, const std::string& path) {
    std::string name = string_at(j, path);
    if (name.empty()) error_at(path, "name must not be empty");
    if (names_.count(name) != 0) error_at(path, fmt::format("duplicate name \"{}\"", name));
    return name;
  }

  TensorId lookup(const json& j, const std::string& path) {
    const std::string name = string_at(j, path);
    const auto it = names_.find(name);
    if (it == names_.end()) error_at(path, fmt::format("unknown tensor \"{}\"", name));
    return it->second;
  }

  Graph graph_;
  // Maps every declared name to its tensor in graph_, for lookup by later operations and outputs.
  std::map<std::string, TensorId> names_;
};

// Finds the first repeated key of any object while the text is parsed. nlohmann keeps the
// last of two equal keys without a word, so a graph with two "name"s would silently lose
// one. Paths are written the way the builder's messages write them: tensors[3].shape.
class DuplicateKeyFinder {
 public:
  // Always returns true, so the parser keeps every value and only records what it sees. frames_
  // mirrors the nesting of containers currently open.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // child_path is computed before the push, so it reads the parent frame and the last key.
        frames_.push_back({event == json::parse_event_t::array_start, 0, {}, child_path()});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& object = frames_.back();
        key_ = parsed.get<std::string>();
        // Only the first duplicate is kept, and later ones are ignored. A repeated key inside the
        // fourth tensor is reported as "tensors[3]: duplicate key ...".
        if (!object.keys.insert(key_).second && !first_) {
          first_ = fmt::format("{}: duplicate key \"{}\"", object.path, key_);
        }
        break;
      }
      case json::parse_event_t::value:
        // Scalar array elements advance the index here. Container elements advance it in
        // child_path instead, so each element is counted once.
        if (!frames_.empty() && frames_.back().is_array) ++frames_.back().next_index;
        break;
    }
    return true;
  }

  [[nodiscard]] const std::optional<std::string>& first() const { return first_; }

 private:
  struct Frame {
    bool is_array = false;
    std::size_t next_index = 0;
    std::set<std::string> keys;
    std::string path;
  };

  // The path of a container that starts now: the root, an array's next element or the
  // member named by the last key.
  std::string child_path() {
    if (frames_.empty()) return "(root)";
    Frame& parent = frames_.back();
    if (parent.is_array) {
      // Elements of a root-level array are written "[0]" with no "(root)" prefix. Inside
      // "tensors", the fourth element becomes "tensors[3]".
      return fmt::format("{}[{}]", parent.path == "(root)" ? "" : parent.path, parent.next_index++);
    }
    // Members of the root object take the bare key, such as "tensors". Deeper members are joined
    // with a dot, such as "tensors[3].shape".
    return parent.path == "(root)" ? key_ : fmt::format("{}.{}", parent.path, key_);
  }

  std::vector<Frame> frames_;
  std::string key_;
  std::optional<std::string> first_;
};

Result<Graph> parse_graph_text(std::string_view text) {
  json root;
  DuplicateKeyFinder duplicates;
  try {
    root = json::parse(text, std::ref(duplicates));
  } catch (const json::exception& e) {
    // Syntax errors and numbers too large for any type both land here. nlohmann
    // prefixes its messages with "[json.exception.parse_error.101] "; keep the readable part.
    std::string what = e.what();
    // Strips everything up to and including the first "] ". Messages without that marker are kept
    // whole.
    if (const auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return graph_error(fmt::format("malformed JSON: {}", what));
  }
  // Duplicates are reported before building, because the parsed tree has already dropped all but
  // one of each repeated key.
  if (duplicates.first()) return graph_error(*duplicates.first());
  try {
    return Builder{}.build(root);
  } catch (const ParseError& e) {
    return graph_error(e.message);
  } catch (const json::exception& e) {
    // Catches library errors thrown while reading values during the build, which the helpers' own
    // checks did not turn into ParseError.
    return graph_error(fmt::format("invalid graph JSON: {}", e.what()));
  }
}

}  // namespace

// Allocation and length failures anywhere in parsing or building become a host memory error
// instead of escaping as exceptions.
Result<Graph> parse_graph_json(std::string_view text) {
  try {
    return parse_graph_text(text);
  } catch (const std::bad_alloc&) {
    return host_memory_error("graph read from JSON");
  } catch (const std::length_error&) {
    return host_memory_error("graph read from JSON");
  }
}

}  // namespace zarn
