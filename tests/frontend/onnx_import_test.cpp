// The ONNX reader: the fixture models against their hand-written twins and
// references, and the malformed and unsupported models it must refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/support/exchange_schedule.h"
#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "zarn/frontend/graph_json.h"
#include "zarn/frontend/interpreter.h"
#include "zarn/frontend/npy.h"
#include "zarn/frontend/onnx.h"
#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"
#include "zarn/support/format.h"

namespace zarn {
namespace {

using testing::FailsWith;
using testing::HasValue;
using testing::IsOk;

// Tests the ONNX importer end to end. The two fixture models are imported, compared with their
// JSON or NumPy twins, compiled and interpreted against references. Small models are built in
// memory: `model_of` lays out inputs, nodes and outputs, `add_initialiser` attaches constants
// afterwards, and `bytes_of` serialises the result for `import_onnx`. Those small models check the
// exact one-line refusals, the fusion of GELU subgraphs into one operation, and how dropped or
// unit-dimension operations come out. `read_file` returns the file's whole contents as bytes.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Built by string-literal concatenation with the `ZARN_SOURCE_DIR` macro, so the fixture paths do
// not depend on the working directory.
const std::string kExamples = ZARN_SOURCE_DIR "/examples/";

// The fixture encoder is examples/encoder_layer.json as a framework writes it:
// the import is the same graph, name for name, so it compiles to the same
// schedule; and its weights (the deterministic ones, the attention scale
// folded into wq) make the interpreter reproduce the one-head encoder
// reference to the bit.
TEST(OnnxImport, EncoderLayerIsTheJsonExampleAndItsReference) {
  // Empty options are enough here because the encoder fixture declares no symbolic dimensions.
  ZARN_ASSERT_OK_AND_ASSIGN(model, import_onnx(read_file(kExamples + "onnx/encoder_layer.onnx"), {}));
  ZARN_ASSERT_OK_AND_ASSIGN(json, parse_graph_json(read_file(kExamples + "encoder_layer.json")));
  // Graph equality covers names as well as structure, so any renaming by the importer fails here.
  EXPECT_EQ(model.graph, json);
  EXPECT_EQ(model.weights.size(), 6U) << "the layer norms' ones and zeros and GELU's scalars are not weights";

  CompilerOptions options;
  options.tile_count = 64;
  ZARN_ASSERT_OK_AND_ASSIGN(from_onnx, compile(model.graph, options));
  ZARN_ASSERT_OK_AND_ASSIGN(from_json, compile(json, options));
  EXPECT_EQ(from_onnx, from_json);
  // Beyond equal schedules, the compiled import must also run through the test pipeline without
  // error.
  EXPECT_THAT(testing::run_pipeline(from_onnx, testing::pelm()), IsOk());

  const EncoderConfig config{32, 64, 1, 256, 1};
  std::vector<float> input(32 * 64);
  // Values cycle through (0..96 − 48) / 64, in [-0.75, 0.75], and are exact in f32 because the
  // divisor is a power of two; for example, i = 100 gives 3, then -45/64 = -0.703125.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i % 97) - 48.0F) / 64.0F;
  ZARN_ASSERT_OK_AND_ASSIGN(expected, encoder_reference(config, input, EncoderWeights::deterministic(config)));
  TensorValues values = model.weights;
  // The weights are copied first and the input is then added under the id of the graph's first
  // tensor, which this test takes to be the encoder's input.
  values[model.graph.tensors[0].id] = input;
  ZARN_ASSERT_OK_AND_ASSIGN(outputs, interpret(model.graph, values));
  ASSERT_EQ(outputs.size(), 1U);
  // Vector equality, not a tolerance: the interpreter must match the reference bit for bit.
  EXPECT_EQ(outputs[0], expected);
}

// The MLP block has the parts the encoder leaves out: a layer norm with a real
// scale and bias, Gemm biases, GELU in its tanh form and a symbolic batch.
TEST(OnnxImport, MlpBlockMatchesNumpy) {
  const std::string bytes = read_file(kExamples + "onnx/mlp_block.onnx");
  // Without a value for the symbolic dimension the import is refused, and the message names the
  // option to pass.
  EXPECT_THAT(import_onnx(bytes, {}),
              FailsWith("invalid graph: input \"x\": symbolic dimension \"batch\" has no value (give --dim "
                        "batch=VALUE)"));
  ImportOptions options;
  // Binds the symbolic dimension by its name in the model, so the input becomes [16, ...].
  options.dims["batch"] = 16;
  ZARN_ASSERT_OK_AND_ASSIGN(model, import_onnx(bytes, options));
  std::vector<std::string> kinds;
  // Each Gemm shows up as two operations: a matmul named after the node with "/matmul" appended,
  // then an add_columns that carries the node's own name.
  for (const Op& op : model.graph.ops) kinds.push_back(std::string(operation_name(op.kind)) + " " + op.name);
  EXPECT_THAT(kinds, ::testing::ElementsAre("layer_norm_affine norm", "matmul up/matmul", "add_columns up", "gelu act",
                                            "matmul down/matmul", "add_columns down", "add y"));

  ZARN_ASSERT_OK_AND_ASSIGN(x, parse_npy(read_file(kExamples + "onnx/mlp_x.npy")));
  ZARN_ASSERT_OK_AND_ASSIGN(expected, parse_npy(read_file(kExamples + "onnx/mlp_expected.npy")));
  TensorValues values = model.weights;
  values[model.graph.tensors[0].id] = x.values;
  ZARN_ASSERT_OK_AND_ASSIGN(outputs, interpret(model.graph, values));
  // Checking sizes first keeps the element loop inside both vectors.
  ASSERT_EQ(outputs[0].size(), expected.values.size());
  for (std::size_t i = 0; i < expected.values.size(); ++i) {
    // ASSERT rather than EXPECT stops at the first mismatch instead of flooding the log.
    ASSERT_NEAR(outputs[0][i], expected.values[i], 1e-4) << "at " << i;
  }

  CompilerOptions compile_options;
  compile_options.tile_count = 16;
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(model.graph, compile_options));
  EXPECT_THAT(testing::run_pipeline(schedule, testing::pelm()), IsOk());
}

// ---- small models built here --------------------------------------------

onnx::ValueInfoProto value_info(const std::string& name, std::vector<std::int64_t> dims,
                                int type = onnx::TensorProto::FLOAT) {
  // Each given dimension becomes a fixed dim_value, and an empty list gives a rank-0 shape. The
  // element type defaults to float.
  onnx::ValueInfoProto v;
  v.set_name(name);
  auto* tensor = v.mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(type);
  auto* shape = tensor->mutable_shape();
  for (const std::int64_t d : dims) shape->add_dim()->set_dim_value(d);
  return v;
}

struct NodeSpec {
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // Left empty, the importer names the node by its output instead, as in the message "node writing
  // \"y\"" below.
  std::string name = {};
};

// Opset 17 in the default domain unless told otherwise; the refusal messages quote this version.
// No initialisers are added here; `add_initialiser` attaches them to the returned model.
onnx::ModelProto model_of(std::vector<onnx::ValueInfoProto> inputs, std::vector<NodeSpec> nodes,
                          std::vector<std::string> outputs, int opset = 17) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* op_set = m.add_opset_import();
  op_set->set_domain("");
  op_set->set_version(opset);
  auto* g = m.mutable_graph();
  for (auto& in : inputs) *g->add_input() = in;
  for (const NodeSpec& n : nodes) {
    auto* node = g->add_node();
    node->set_op_type(n.op);
    node->set_name(n.name);
    for (const auto& i : n.inputs) node->add_input(i);
    for (const auto& o : n.outputs) node->add_output(o);
  }
  // Outputs are declared by name only, with a rank-0 shape.
  for (const auto& o : outputs) *g->add_output() = value_info(o, {});
  return m;
}

// Float data only, and the number of values is not checked against the dimensions, which the
// short-initialiser case relies on.
void add_initialiser(onnx::ModelProto& m, const std::string& name, std::vector<std::int64_t> dims,
                     std::vector<float> values) {
  auto* t = m.mutable_graph()->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  for (const auto d : dims) t->add_dims(d);
  for (const float v : values) t->add_float_data(v);
}

std::string bytes_of(const onnx::ModelProto& m) { return m.SerializeAsString(); }

TEST(OnnxImport, MalformedModelsAreInputErrors) {
  const std::string encoder = read_file(kExamples + "onnx/encoder_layer.onnx");
  // "first" reads b, which "second" produces from first's output a, so neither node can run before
  // the other.
  auto cycle = model_of({value_info("x", {2, 2})},
                        {{"Add", {"x", "b"}, {"a"}, "first"}, {"Add", {"x", "a"}, {"b"}, "second"}}, {"b"});
  // 2^40 · 2^40 = 2^80 elements, beyond any 64-bit count.
  auto huge =
      model_of({value_info("x", {std::int64_t{1} << 40, std::int64_t{1} << 40})}, {{"Identity", {"x"}, {"y"}}}, {"y"});
  auto zero = model_of({value_info("x", {0, 3})}, {{"Identity", {"x"}, {"y"}}}, {"y"});
  auto arity = model_of({value_info("x", {2, 2})}, {{"MatMul", {"x"}, {"y"}, "mm"}}, {"y"});
  auto unknown = model_of({value_info("x", {2, 2})}, {{"Add", {"x", "nowhere"}, {"y"}, "add"}}, {"y"});
  auto twice = model_of({value_info("x", {2, 2})}, {{"Identity", {"x"}, {"y"}}, {"Identity", {"x"}, {"y"}}}, {"y"});
  auto integer = model_of({value_info("x", {2}, onnx::TensorProto::UINT8)}, {{"Identity", {"x"}, {"y"}}}, {"y"});
  // The node reads "w", which becomes an initialiser only on the next line, with 3 values for a
  // [2, 2] shape.
  auto short_weight = model_of({value_info("x", {2, 2})}, {{"MatMul", {"x", "w"}, {"y"}, "mm"}}, {"y"});
  add_initialiser(short_weight, "w", {2, 2}, {1, 2, 3});
  // The graph output is the input x itself, so only the node's missing output is wrong.
  auto outputless = model_of({value_info("x", {2, 2})}, {{"Add", {"x", "x"}, {}, "a"}}, {"x"});
  auto no_output = model_of({value_info("x", {2, 2})}, {{"Identity", {"x"}, {"y"}}}, {"z"});
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // An empty byte string parses as an empty ModelProto, so it reaches the missing-graph check
  // instead of the parse failure that garbage and truncated bytes give.
  const Case cases[] = {
      {"empty", "", "the model has no graph"},
      {"not a model", "hello, world", "not an ONNX model (the file does not parse as one)"},
      {"truncated", encoder.substr(0, encoder.size() / 2), "not an ONNX model (the file does not parse as one)"},
      {"cycle", bytes_of(cycle), "node \"first\" (Add) is on a cycle: the graph is not acyclic"},
      {"overflowing dimensions", bytes_of(huge),
       "input \"x\": element count of [1099511627776, 1099511627776] overflows"},
      {"zero dimension", bytes_of(zero), "input \"x\": dimension 0 must be positive"},
      {"wrong number of inputs", bytes_of(arity), "node \"mm\" (MatMul) takes 2 inputs, found 1"},
      {"unknown input", bytes_of(unknown),
       "node \"add\" (Add): input \"nowhere\" is not a graph input, an initialiser or a node's output"},
      {"two producers", bytes_of(twice), "node writing \"y\" (Identity): output \"y\" is produced twice"},
      {"integer input", bytes_of(integer), "input \"x\" has element type uint8; zarn compiles float tensors only"},
      {"short initialiser", bytes_of(short_weight), "initialiser \"w\": holds 3 values, its shape [2, 2] needs 4"},
      {"node without outputs", bytes_of(outputless), "node \"a\" (Add) has no output"},
      {"output never computed", bytes_of(no_output), "output \"z\" is not computed by the graph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every message carries the same prefix, so the table lists only the distinct reason.
    EXPECT_THAT(import_onnx(c.bytes, {}), FailsWith(std::string("invalid graph: ") + c.message));
  }
}

TEST(OnnxImport, UnsupportedOperatorsAreNamedOnOneLine) {
  // Opset 13 is passed so the refusal is seen to quote the model's own version.
  auto m = model_of({value_info("x", {2, 2})}, {{"Relu", {"x"}, {"y"}, "act"}}, {"y"}, 13);
  const auto result = import_onnx(bytes_of(m), {});
  EXPECT_THAT(result, FailsWith("invalid graph: node \"act\" (Relu): operator Relu (domain ai.onnx, opset 13) is not "
                                "supported; zarn supports Add, Dropout, Erf, Flatten, Gemm, Identity, "
                                "LayerNormalization, MatMul, Mul, Reshape, Softmax, Squeeze, Tanh, Transpose, "
                                "Unsqueeze (Erf and Tanh inside GELU only)"));
  // Erf outside a GELU is refused like any other operator.
  auto lone_erf = model_of({value_info("x", {2, 2})}, {{"Erf", {"x"}, {"y"}}}, {"y"});
  // Only refusal is checked here, not the wording.
  EXPECT_THAT(import_onnx(bytes_of(lone_erf), {}), ::testing::Not(IsOk()));
  // A supported operator with a form zarn does not compile says which form.
  auto batched = model_of({value_info("a", {2, 3, 4}), value_info("b", {2, 4, 5})},
                          {{"MatMul", {"a", "b"}, {"y"}, "bmm"}}, {"y"}, 13);
  // MatMul is supported, but three-dimensional operands are refused with their shapes named.
  EXPECT_THAT(import_onnx(bytes_of(batched), {}),
              FailsWith("invalid graph: node \"bmm\" (MatMul), opset 13: operands [2, 3, 4] and [2, 4, 5]: only 2-D "
                        "products are supported"));
}

// Every way exporters associate GELU's products, both forms, x^3 as Pow or as
// products: each is one GELU operation with no weights; a near miss (a wrong
// constant) is not GELU, and its Erf is then refused as an operator.
TEST(OnnxImport, GeluSubgraphsInTheFormsExportersWrite) {
  using Nodes = std::vector<NodeSpec>;
  // 1 + erf(x/√2). The next form multiplies by 1/√2 instead and swaps the operands of both Mul and
  // Add, so matching must not depend on operand order.
  const Nodes erf_div = {{"Div", {"x", "sqrt2"}, {"d"}}, {"Erf", {"d"}, {"e"}}, {"Add", {"e", "one"}, {"p"}}};
  const Nodes erf_mul = {{"Mul", {"rsqrt2", "x"}, {"d"}}, {"Erf", {"d"}, {"e"}}, {"Add", {"one", "e"}, {"p"}}};
  // 1 + tanh(s·(x + k·x³)), with x³ written as Pow; the next form builds it as (x·x)·x.
  const Nodes tanh_pow = {{"Pow", {"x", "three"}, {"c"}}, {"Mul", {"c", "k"}, {"ck"}}, {"Add", {"x", "ck"}, {"i"}},
                          {"Mul", {"i", "s"}, {"si"}},    {"Tanh", {"si"}, {"t"}},     {"Add", {"t", "one"}, {"p"}}};
  const Nodes tanh_products = {{"Mul", {"x", "x"}, {"sq"}}, {"Mul", {"sq", "x"}, {"c"}}, {"Mul", {"k", "c"}, {"ck"}},
                               {"Add", {"ck", "x"}, {"i"}}, {"Mul", {"s", "i"}, {"si"}}, {"Tanh", {"si"}, {"t"}},
                               {"Add", {"t", "one"}, {"p"}}};
  // The three ways of associating x · p · 0.5, each ending in a tensor named "y".
  const Nodes then_half = {{"Mul", {"x", "p"}, {"xp"}}, {"Mul", {"xp", "half"}, {"y"}}};
  const Nodes half_first = {{"Mul", {"half", "x"}, {"hx"}}, {"Mul", {"hx", "p"}, {"y"}}};
  const Nodes half_inside = {{"Mul", {"p", "half"}, {"ph"}}, {"Mul", {"x", "ph"}, {"y"}}};
  struct Case {
    const char* name;
    Nodes activation;
    Nodes product;
    // Only the erf-with-Div form reads this value; the other forms ignore it.
    float sqrt2 = 1.4142135F;
  };
  const Case cases[] = {
      {"erf, divided, then halved", erf_div, then_half},
      {"erf, multiplied, half first", erf_mul, half_first},
      {"tanh with Pow, half inside", tanh_pow, half_inside},
      {"tanh with products, then halved", tanh_products, then_half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes = c.activation;
    // The activation nodes come before the product, so p is produced before it is used.
    nodes.insert(nodes.end(), c.product.begin(), c.product.end());
    auto m = model_of({value_info("x", {2, 8})}, nodes, {"y"});
    const std::pair<const char*, float> scalars[] = {{"sqrt2", c.sqrt2}, {"rsqrt2", 0.70710677F}, {"one", 1.0F},
                                                     {"half", 0.5F},     {"three", 3.0F},         {"k", 0.044715F},
                                                     {"s", 0.7978846F}};
    // Every case gets all seven scalars as rank-0 initialisers, including ones its nodes never
    // read.
    for (const auto& [name, value] : scalars) add_initialiser(m, name, {}, {value});
    ZARN_ASSERT_OK_AND_ASSIGN(model, import_onnx(bytes_of(m), {}));
    ASSERT_EQ(model.graph.ops.size(), 1U);
    EXPECT_EQ(model.graph.ops[0].kind, OpKind(OpKind::Gelu{}));
    EXPECT_EQ(model.graph.ops[0].name, "y");
    // Only x and y remain, so neither the fused scalars nor the unused ones became weights.
    EXPECT_EQ(model.graph.tensors.size(), 2U) << "no scalar became a weight";
  }
  // Same nodes as the first case but with sqrt2 = 2.0, so the pattern does not match and the nodes
  // are imported one by one.
  auto wrong = model_of({value_info("x", {2, 8})},
                        [&] {
                          Nodes nodes = erf_div;
                          nodes.insert(nodes.end(), then_half.begin(), then_half.end());
                          return nodes;
                        }(),
                        {"y"});
  for (const auto& [name, value] : {std::pair{"sqrt2", 2.0F}, {"one", 1.0F}, {"half", 0.5F}}) {
    add_initialiser(wrong, name, {}, {value});
  }
  const auto refused = import_onnx(bytes_of(wrong), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(),
              ::testing::HasSubstr("(Div): operator Div (domain ai.onnx, opset 17) is not supported"));
}

// Dropped operations leave no phase behind, unit-dimension reshapes become
// reshapes, and an output that is a renamed input still carries its own name.
TEST(OnnxImport, DroppedAndUnitDimensionOperations) {
  // Identity and Dropout add no operation. "d" is also a graph output, so it gets its own reshape
  // to carry its name, listed last.
  auto m = model_of({value_info("x", {3, 4})},
                    {{"Identity", {"x"}, {"i"}},
                     {"Dropout", {"i"}, {"d"}},
                     {"Unsqueeze", {"d", "axes"}, {"u"}},
                     {"Squeeze", {"u", "axes"}, {"s"}},
                     {"Flatten", {"s"}, {"f"}}},
                    {"f", "d"});
  // One INT64 constant [0] serves as the axes for both Unsqueeze and Squeeze.
  auto* axes = m.mutable_graph()->add_initializer();
  axes->set_name("axes");
  axes->set_data_type(onnx::TensorProto::INT64);
  axes->add_dims(1);
  axes->add_int64_data(0);
  ZARN_ASSERT_OK_AND_ASSIGN(model, import_onnx(bytes_of(m), {}));
  std::vector<std::string> ops;
  for (const Op& op : model.graph.ops) {
    ops.push_back(fmt::format("{} {} {}", operation_name(op.kind), op.name,
                              bracketed(model.graph.tensors[op.output.value].shape)));
  }
  // Squeeze returns to [3, 4], and Flatten of [3, 4] at axis 1 is [3, 4] again: no operation.
  EXPECT_THAT(
      ops, ::testing::ElementsAre("reshape u [1, 3, 4]", "reshape s [3, 4]", "reshape f [3, 4]", "reshape d [3, 4]"));
  // Integer constants consumed at import time do not appear among the weights.
  EXPECT_TRUE(model.weights.empty()) << "the axes are a constant, not a weight";

  auto moving = model_of({value_info("x", {2, 6})}, {{"Reshape", {"x", "shape"}, {"y"}, "r"}}, {"y"});
  auto* shape = moving.mutable_graph()->add_initializer();
  shape->set_name("shape");
  shape->set_data_type(onnx::TensorProto::INT64);
  shape->add_dims(2);
  shape->add_int64_data(3);
  // -1 is resolved from the element count, 12 / 3 = 4, which gives the [3, 4] quoted in the
  // message.
  shape->add_int64_data(-1);
  EXPECT_THAT(import_onnx(bytes_of(moving), {}),
              FailsWith("invalid graph: node \"r\" (Reshape), opset 17: reshaping [2, 6] to [3, 4] moves data "
                        "between dimensions; only adding or removing unit dimensions is supported"));
}

}  // namespace
}  // namespace zarn
