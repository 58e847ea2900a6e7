// Per-column operands in the graph IR: bias adds, scales and layer norm's
// affine part, through the builders, validation, compile and the JSON format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/exchange_schedule.h"
#include "tests/support/matchers.h"
#include "tests/support/pipeline.h"
#include "zarn/frontend/graph_json.h"
#include "zarn/graph/compile.h"

namespace zarn {
namespace {

using testing::FailsWith;
using testing::HasValue;
using testing::IsOk;

// The builders pick the per-column form from the shapes: a [3] row against a [4, 3] tensor gives
// Add{true} or Mul{true} and keeps the tensor's shape, while equal shapes give Add{false}. Layer
// norm puts its scale and bias after x as extra inputs and sets one flag for each operand given.
TEST(AffineOperands, BuildersAcceptOnlyRowsOfTheLastDimension) {
  Graph g;
  const TensorId x = g.input("x", {4, 3});
  const TensorId row = g.weight("row", {3});
  const TensorId wrong = g.weight("wrong", {4});
  const TensorId column = g.weight("column", {4, 1});
  const TensorId same = g.weight("same", {4, 3});

  ZARN_ASSERT_OK_AND_ASSIGN(bias, g.add("bias", x, row));
  EXPECT_EQ(g.ops.back().kind, OpKind(OpKind::Add{true}));
  EXPECT_EQ(g.tensors[bias.value].shape, (std::vector<std::size_t>{4, 3}));
  ZARN_ASSERT_OK_AND_ASSIGN(scaled, g.mul("scaled", x, row));
  EXPECT_EQ(g.ops.back().kind, OpKind(OpKind::Mul{true}));
  ZARN_ASSERT_OK_AND_ASSIGN(sum, g.add("sum", x, same));
  EXPECT_EQ(g.ops.back().kind, OpKind(OpKind::Add{false}));
  ZARN_ASSERT_OK_AND_ASSIGN(norm, g.layer_norm("norm", x, 1e-5F, row, row));
  EXPECT_EQ(g.ops.back().kind, OpKind(OpKind::LayerNorm{1e-5F, true, true}));
  EXPECT_EQ(g.ops.back().inputs, (std::vector<TensorId>{x, row, row}));
  (void)bias, (void)scaled, (void)sum, (void)norm;

  // The count taken here checks at the end that no failing call below adds an op. Shapes [4] and
  // [4, 1] hold one value per row, not per column, so they fail, as does a bias with no scale.
  const std::size_t ops = g.ops.size();
  EXPECT_THAT(g.add("a", x, wrong), FailsWith("invalid graph: a: binary shapes differ"));
  EXPECT_THAT(g.add("b", x, column), FailsWith("invalid graph: b: binary shapes differ"));
  // The row goes on the right: a bias is what is added, not what it is added to.
  EXPECT_THAT(g.add("c", row, x), FailsWith("invalid graph: c: binary shapes differ"));
  EXPECT_THAT(g.layer_norm("d", x, 1e-5F, wrong),
              FailsWith("invalid graph: d: layer norm scale [4] is not one value per column of [4, 3]"));
  EXPECT_THAT(g.layer_norm("e", x, 1e-5F, row, column),
              FailsWith("invalid graph: e: layer norm bias [4, 1] is not one value per column of [4, 3]"));
  EXPECT_THAT(g.layer_norm("f", x, 1e-5F, std::nullopt, row),
              FailsWith("invalid graph: f: layer norm bias without a scale"));
  EXPECT_EQ(g.ops.size(), ops) << "a failed builder leaves the graph unchanged";
}

// g.op builds an op from a raw kind, operands and shape, and accepts every case here; validate is
// what rejects a mismatch between the kind's flags and the operands. Layer norm takes one extra
// operand per flag, and a per-column flag demands a row of the last dimension.
TEST(AffineOperands, ValidationChecksOperandCountsAndRows) {
  struct Case {
    const char* name;
    OpKind kind;
    std::vector<std::size_t> second;  // shape of the second operand, when there is one
    std::size_t operands;
    bool valid;
  };
  const Case cases[] = {
      {"bias add", OpKind::Add{true}, {3}, 2, true},
      {"bias add of a full tensor", OpKind::Add{true}, {4, 3}, 2, false},
      {"plain add of a row", OpKind::Add{false}, {3}, 2, false},
      {"scale", OpKind::Mul{true}, {3}, 2, true},
      {"add with one operand", OpKind::Add{}, {}, 1, false},
      {"affine layer norm missing its bias", OpKind::LayerNorm{1e-5F, true, true}, {3}, 2, false},
      {"scaled layer norm", OpKind::LayerNorm{1e-5F, true, false}, {3}, 2, true},
      {"bias without scale", OpKind::LayerNorm{1e-5F, false, true}, {3}, 2, false},
      {"gelu with two operands", OpKind::Gelu{}, {3}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    const TensorId x = g.input("x", {4, 3});
    std::vector<TensorId> inputs = {x};
    if (c.operands == 2) inputs.push_back(g.weight("w", c.second));
    ZARN_ASSERT_OK_AND_ASSIGN(out, g.op("op", c.kind, inputs, {4, 3}));
    ASSERT_TRUE(g.mark_output(out).has_value());
    if (c.valid) {
      EXPECT_THAT(validate(g), IsOk());
    } else {
      // The message names the op only by index and name, so every mismatch produces the same text.
      EXPECT_THAT(validate(g), FailsWith("invalid graph: invalid op 0 (\"op\")"));
    }
  }
}

// A bias add and an affine layer norm read their rows in a kernel of their
// own: sharing the plain kernel's specialisation would run the wrong code.
TEST(AffineOperands, CompileGivesPerColumnOperationsTheirOwnKernels) {
  // Each flag combination maps to its own kernel name; with no flags, layer norm keeps the plain
  // name.
  EXPECT_STREQ(operation_name(OpKind::Add{true}), "add_columns");
  EXPECT_STREQ(operation_name(OpKind::Add{false}), "add");
  EXPECT_STREQ(operation_name(OpKind::Mul{true}), "mul_columns");
  EXPECT_STREQ(operation_name(OpKind::LayerNorm{1e-5F}), "layer_norm");
  EXPECT_STREQ(operation_name(OpKind::LayerNorm{1e-5F, true, false}), "layer_norm_scale");
  EXPECT_STREQ(operation_name(OpKind::LayerNorm{1e-5F, true, true}), "layer_norm_affine");

  // A feed-forward block with biases and an affine norm compiles, lowers and verifies.
  Graph g;
  const TensorId x = g.input("x", {32, 64});
  const TensorId gamma = g.weight("gamma", {64});
  const TensorId beta = g.weight("beta", {64});
  const TensorId w = g.weight("w", {64, 256});
  const TensorId b = g.weight("b", {256});
  ZARN_ASSERT_OK_AND_ASSIGN(norm, g.layer_norm("norm", x, 1e-5F, gamma, beta));
  ZARN_ASSERT_OK_AND_ASSIGN(up, g.matmul("up", norm, w));
  ZARN_ASSERT_OK_AND_ASSIGN(biased, g.add("biased", up, b));
  ASSERT_TRUE(g.mark_output(biased).has_value());
  CompilerOptions options;
  options.tile_count = 16;
  ZARN_ASSERT_OK_AND_ASSIGN(schedule, compile(g, options));
  std::vector<std::string> kernels;
  // Only compute phases are kept, each named by its first command's kernel, so the expected list
  // also fixes that there are three of them, in graph order.
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      kernels.push_back(compute->commands.front()->specialization->operation);
    }
  }
  EXPECT_EQ(kernels, (std::vector<std::string>{"layer_norm_affine", "matmul", "add_columns"}));
  // run_pipeline takes the compiled schedule on through lowering and verification with
  // testing::pelm().
  EXPECT_THAT(testing::run_pipeline(schedule, testing::pelm()), IsOk());
}

TEST(AffineOperands, JsonGraphsWriteRowsAsOperands) {
  // The JSON gives only plain kind names; the per-column flags follow from the inputs given, and
  // with no eps in the text, layer norm takes 1e-5.
  const char* text = R"({
    "tensors": [{"name": "x", "shape": [2, 3], "kind": "input"},
                {"name": "gamma", "shape": [3], "kind": "weight"},
                {"name": "beta", "shape": [3], "kind": "weight"}],
    "operations": [{"name": "n", "kind": "layer_norm", "inputs": ["x", "gamma", "beta"]},
                   {"name": "s", "kind": "mul", "inputs": ["n", "gamma"]},
                   {"name": "y", "kind": "add", "inputs": ["s", "beta"]}],
    "outputs": ["y"]})";
  ZARN_ASSERT_OK_AND_ASSIGN(g, parse_graph_json(text));
  EXPECT_EQ(g.ops[0].kind, OpKind(OpKind::LayerNorm{1e-5F, true, true}));
  EXPECT_EQ(g.ops[1].kind, OpKind(OpKind::Mul{true}));
  EXPECT_EQ(g.ops[2].kind, OpKind(OpKind::Add{true}));

  // Four inputs exceed layer norm's arity and fail before any shape is checked, since the
  // full-tensor x as scale would otherwise be reported.
  const std::string too_many = R"({"tensors": [{"name": "x", "shape": [2, 3], "kind": "input"}],
    "operations": [{"name": "n", "kind": "layer_norm", "inputs": ["x", "x", "x", "x"]}], "outputs": ["n"]})";
  EXPECT_THAT(parse_graph_json(too_many),
              FailsWith("invalid graph: operations[0].inputs: \"layer_norm\" takes 1 to 3 inputs (the tensor, then a "
                        "per-column scale and bias), found 4"));
  // A full [2, 3] tensor as the scale passes the arity check and fails in the builder. Its message
  // is nested behind the operation's location, so "invalid graph:" appears twice.
  const std::string not_a_row = R"({"tensors": [{"name": "x", "shape": [2, 3], "kind": "input"}],
    "operations": [{"name": "n", "kind": "layer_norm", "inputs": ["x", "x"]}], "outputs": ["n"]})";
  EXPECT_THAT(
      parse_graph_json(not_a_row),
      FailsWith(
          "invalid graph: operations[0]: invalid graph: n: layer norm scale [2, 3] is not one value per column of [2, "
          "3]"));
}

}  // namespace
}  // namespace zarn
