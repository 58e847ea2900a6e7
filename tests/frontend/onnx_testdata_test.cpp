// The ONNX operator test data (Debian's libonnx-testdata): every case of a
// supported operator imports, runs in the interpreter on the case's inputs and
// matches its expected outputs; cases zarn does not compile are refused with
// the reader's one-line message.
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/matchers.h"
#include "zarn/frontend/interpreter.h"
#include "zarn/frontend/onnx.h"

namespace zarn {
namespace {

using testing::FailsWith;
using testing::HasValue;
using testing::IsOk;

namespace fs = std::filesystem;

const fs::path kData = "/usr/share/libonnx-testdata/data/node";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Loaded {
  onnx::ModelProto model;
  std::vector<OnnxTensor> inputs;   // in graph input order
  std::vector<OnnxTensor> outputs;  // in graph output order
};

Loaded load_case(const std::string& name) {
  Loaded c;
  c.model.ParseFromString(read_file(kData / name / "model.onnx"));
  const fs::path set = kData / name / "test_data_set_0";
  // Sequences and optionals are other messages; they stay empty here.
  auto tensor = [](const fs::path& path) { return parse_onnx_tensor(read_file(path)).value_or(OnnxTensor{}); };
  for (int i = 0; fs::exists(set / fmt::format("input_{}.pb", i)); ++i) {
    c.inputs.push_back(tensor(set / fmt::format("input_{}.pb", i)));
  }
  for (int i = 0; fs::exists(set / fmt::format("output_{}.pb", i)); ++i) {
    c.outputs.push_back(tensor(set / fmt::format("output_{}.pb", i)));
  }
  return c;
}

// Integer inputs (Squeeze's axes, Reshape's shape) and scalars (Dropout's
// ratio, a scalar bias) are data in the test cases, but zarn needs them at
// compile time: they become initialisers with
// the case's values, as a model frozen for deployment has them. A layer
// norm's mean and inverse deviation outputs, which zarn does not compute, are
// dropped from the outputs checked.
onnx::ModelProto frozen(const Loaded& c, std::vector<std::size_t>& kept_outputs) {
  onnx::ModelProto m = c.model;
  auto* g = m.mutable_graph();
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
  for (int i = 0; i < g->input_size(); ++i) {
    const auto& in = g->input(i);
    if (static_cast<std::size_t>(i) >= c.inputs.size()) {
      *inputs.Add() = in;
      continue;
    }
    const auto& value = c.inputs[static_cast<std::size_t>(i)];
    const bool integer = in.type().tensor_type().elem_type() == onnx::TensorProto::INT64 && value.ints;
    const bool scalar = in.type().tensor_type().shape().dim_size() == 0 && value.floats;
    if (!integer && !scalar) {
      *inputs.Add() = in;
      continue;
    }
    auto* init = g->add_initializer();
    init->set_name(in.name());
    init->set_data_type(integer ? onnx::TensorProto::INT64 : onnx::TensorProto::FLOAT);
    for (const std::size_t d : value.shape) init->add_dims(static_cast<std::int64_t>(d));
    if (integer) {
      for (const std::int64_t v : *value.ints) init->add_int64_data(v);
    } else {
      for (const float v : *value.floats) init->add_float_data(v);
    }
  }
  g->mutable_input()->Swap(&inputs);
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> outputs;
  for (int i = 0; i < g->output_size(); ++i) {
    const bool statistics = g->node_size() == 1 && g->node(0).op_type() == "LayerNormalization" && i > 0;
    if (statistics) continue;
    *outputs.Add() = g->output(i);
    kept_outputs.push_back(static_cast<std::size_t>(i));
  }
  g->mutable_output()->Swap(&outputs);
  return m;
}

struct Supported {
  const char* name;
  float tolerance;  // absolute, against the case's expected values
};

// Exact operations (data movement, one rounding) are compared to 1e-6; the
// reductions (matmul, softmax, layer norm), whose order of summation differs
// from the test data's generator, to 1e-5.
const Supported kSupported[] = {
    {"test_add", 1e-6F},
    {"test_add_bcast", 1e-6F},
    {"test_mul", 1e-6F},
    {"test_mul_bcast", 1e-6F},
    {"test_mul_example", 1e-6F},
    {"test_matmul_2d", 1e-5F},
    {"test_gemm_default_no_bias", 1e-5F},
    {"test_gemm_default_matrix_bias", 1e-5F},
    {"test_gemm_default_vector_bias", 1e-5F},
    {"test_gemm_default_zero_bias", 1e-5F},
    {"test_gemm_transposeA", 1e-5F},
    {"test_gemm_transposeB", 1e-5F},
    {"test_softmax_axis_0", 1e-5F},
    {"test_softmax_axis_1", 1e-5F},
    {"test_softmax_axis_2", 1e-5F},
    {"test_softmax_default_axis", 1e-5F},
    {"test_softmax_example", 1e-5F},
    {"test_softmax_large_number", 1e-5F},
    {"test_softmax_negative_axis", 1e-5F},
    {"test_layer_normalization_2d_axis1", 1e-5F},
    {"test_layer_normalization_2d_axis_negative_1", 1e-5F},
    {"test_layer_normalization_3d_axis2_epsilon", 1e-5F},
    {"test_layer_normalization_3d_axis_negative_1_epsilon", 1e-5F},
    {"test_layer_normalization_4d_axis3", 1e-5F},
    {"test_layer_normalization_4d_axis_negative_1", 1e-5F},
    {"test_layer_normalization_default_axis", 1e-5F},
    {"test_transpose_default", 0.0F},
    {"test_transpose_all_permutations_0", 0.0F},
    {"test_transpose_all_permutations_1", 0.0F},
    {"test_transpose_all_permutations_2", 0.0F},
    {"test_transpose_all_permutations_3", 0.0F},
    {"test_transpose_all_permutations_4", 0.0F},
    {"test_transpose_all_permutations_5", 0.0F},
    {"test_identity", 0.0F},
    {"test_dropout_default", 0.0F},
    {"test_dropout_default_old", 0.0F},
    {"test_dropout_default_ratio", 0.0F},
    {"test_dropout_random_old", 0.0F},
    {"test_reshape_negative_extended_dims", 0.0F},
    {"test_reshape_zero_and_negative_dim", 0.0F},
    {"test_reshape_zero_dim", 0.0F},
    {"test_squeeze", 0.0F},
    {"test_squeeze_negative_axes", 0.0F},
    {"test_unsqueeze_axis_0", 0.0F},
    {"test_unsqueeze_axis_1", 0.0F},
    {"test_unsqueeze_axis_2", 0.0F},
    {"test_unsqueeze_axis_3", 0.0F},
    {"test_unsqueeze_negative_axes", 0.0F},
    {"test_unsqueeze_three_axes", 0.0F},
    {"test_unsqueeze_two_axes", 0.0F},
    {"test_unsqueeze_unsorted_axes", 0.0F},
};

// Runs an imported case on its inputs and compares with its expected outputs.
void expect_case_matches(const Loaded& c, const Model& model, const std::vector<std::size_t>& kept, float tolerance) {
  TensorValues values = model.weights;
  const auto& inputs = c.model.graph().input();
  for (int i = 0; i < inputs.size(); ++i) {
    for (const Tensor& t : model.graph.tensors) {
      if (t.kind == TensorKind::Input && t.name == inputs[i].name()) {
        ASSERT_TRUE(c.inputs[static_cast<std::size_t>(i)].floats.has_value());
        values[t.id] = *c.inputs[static_cast<std::size_t>(i)].floats;
      }
    }
  }
  ZARN_ASSERT_OK_AND_ASSIGN(outputs, interpret(model.graph, values));
  ASSERT_EQ(outputs.size(), kept.size());
  for (std::size_t o = 0; o < kept.size(); ++o) {
    const OnnxTensor& expected = c.outputs[kept[o]];
    EXPECT_EQ(model.graph.tensors[model.graph.outputs[o].value].shape, expected.shape);
    ASSERT_TRUE(expected.floats.has_value());
    ASSERT_EQ(outputs[o].size(), expected.floats->size());
    for (std::size_t i = 0; i < outputs[o].size(); ++i) {
      ASSERT_NEAR(outputs[o][i], (*expected.floats)[i], tolerance) << "output " << o << " value " << i;
    }
  }
}

TEST(OnnxTestData, SupportedOperatorCasesMatchTheirExpectedOutputs) {
  if (!fs::exists(kData)) GTEST_SKIP() << "libonnx-testdata is not installed (scripts/bootstrap.sh installs it)";
  for (const Supported& s : kSupported) {
    SCOPED_TRACE(s.name);
    const Loaded c = load_case(s.name);
    std::vector<std::size_t> kept;
    ZARN_ASSERT_OK_AND_ASSIGN(model, import_onnx(frozen(c, kept).SerializeAsString(), {}));
    expect_case_matches(c, model, kept, s.tolerance);
  }
}

// Every case of the test data either imports and then computes its expected
// outputs, or is refused with one line: no case is imported into something
// that means another thing. The cases that import are exactly the list above.
TEST(OnnxTestData, EveryCaseImportsFaithfullyOrIsRefusedOnOneLine) {
  if (!fs::exists(kData)) GTEST_SKIP() << "libonnx-testdata is not installed (scripts/bootstrap.sh installs it)";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kData)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> imported;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Loaded c = load_case(name);
    std::vector<std::size_t> kept;
    const auto model = import_onnx(frozen(c, kept).SerializeAsString(), {});
    if (!model) {
      EXPECT_EQ(model.error().message().find('\n'), std::string::npos) << model.error().message();
      continue;
    }
    imported.push_back(name);
    expect_case_matches(c, *model, kept, 1e-5F);
  }
  std::vector<std::string> listed;
  for (const Supported& s : kSupported) listed.emplace_back(s.name);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> unlisted;
  std::vector<std::string> refused;
  std::set_difference(imported.begin(), imported.end(), listed.begin(), listed.end(), std::back_inserter(unlisted));
  std::set_difference(listed.begin(), listed.end(), imported.begin(), imported.end(), std::back_inserter(refused));
  EXPECT_TRUE(unlisted.empty()) << "imported but not listed: " << fmt::format("{}", fmt::join(unlisted, " "));
  EXPECT_TRUE(refused.empty()) << "listed but refused: " << fmt::format("{}", fmt::join(refused, " "));
}

// Cases of the supported operators in forms zarn does not compile, and of
// operators it does not support at all, each with the start of its message.
TEST(OnnxTestData, OtherCasesAreRefusedWithTheirReason) {
  if (!fs::exists(kData)) GTEST_SKIP() << "libonnx-testdata is not installed (scripts/bootstrap.sh installs it)";
  struct Refused {
    const char* name;
    const char* message;
  };
  const Refused cases[] = {
      {"test_matmul_3d", "invalid graph: node writing \"c\" (MatMul), opset 13: operands [2, 3, 4] and [2, 4, 3]"},
      {"test_gemm_alpha", "invalid graph: node writing \"y\" (Gemm), opset 13: only alpha = 1 and beta = 1"},
      {"test_gemm_default_scalar_bias", "invalid graph: node writing \"y\" (Gemm), opset 13: a bias of shape []"},
      {"test_add_uint8", "invalid graph: input \"x\" has element type uint8"},
      {"test_layer_normalization_2d_axis0",
       "invalid graph: node writing \"Y\" (LayerNormalization), opset 17: only "
       "a normalisation over the last axis"},
      {"test_softmax_axis_0_expanded", "invalid graph: node writing"},
      {"test_reshape_extended_dims", "invalid graph: node writing \"reshaped\" (Reshape), opset 14: reshaping"},
      {"test_flatten_axis2",
       "invalid graph: node writing \"b\" (Flatten), opset 13: reshaping [2, 3, 4, 5] to "
       "[6, 20]"},
      {"test_relu",
       "invalid graph: node writing \"y\" (Relu): operator Relu (domain ai.onnx, opset 14) is not "
       "supported; zarn supports Add,"},
      {"test_erf",
       "invalid graph: node writing \"y\" (Erf): operator Erf (domain ai.onnx, opset 13) is not "
       "supported"},
  };
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.name);
    const Loaded c = load_case(r.name);
    std::vector<std::size_t> kept;
    const auto result = import_onnx(frozen(c, kept).SerializeAsString(), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), ::testing::StartsWith(r.message));
    EXPECT_EQ(result.error().message().find('\n'), std::string::npos) << "one line";
  }
}

}  // namespace
}  // namespace zarn
