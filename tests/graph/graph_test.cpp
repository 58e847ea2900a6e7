// Graph builders and validation.
#include "zarn/graph/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;
using testing::FailsWith;

// Multiplying [2, 3] by [3, 4] gives [2, 4], the left operand's rows by the right's columns. As
// the graph's first op, it becomes the output's producer as OpId(0), and the op records its inputs
// in call order.
TEST(Graph, MatmulBuildsAnOutputNamedLikeTheOperation) {
  Graph g;
  const TensorId a = g.input("a", {2, 3});
  const TensorId b = g.weight("b", {3, 4});
  ZARN_ASSERT_OK_AND_ASSIGN(c, g.matmul("product", a, b));
  const Tensor& t = g.tensors[c.value];
  EXPECT_EQ(t.name, "product");
  EXPECT_THAT(t.shape, ElementsAre(2, 4));
  EXPECT_EQ(t.kind, TensorKind::Intermediate);
  EXPECT_EQ(t.producer, OpId(0));
  ASSERT_EQ(g.ops.size(), 1U);
  EXPECT_THAT(g.ops[0].inputs, ElementsAre(a, b));
  EXPECT_EQ(g.ops[0].output, c);
  EXPECT_TRUE(g.ops[0].kind.is<OpKind::MatMul>());
}

TEST(Graph, FailingBuildersReportTheirTextAndAppendNothing) {
  Graph g;
  const TensorId x = g.input("x", {2, 3});
  const TensorId y = g.input("y", {4, 3});
  const TensorId v = g.input("v", {5});
  const Graph before = g;
  struct Case {
    const char* what;
    Result<TensorId> result;
    const char* message;
  };
  // Every builder runs while this array is built, after `before` was copied, so the comparison
  // below checks that all nine failing calls left tensors and ops as they were. TensorId(3) is one
  // past the three inputs x, y and v.
  const Case cases[] = {
      {"incompatible matmul", g.matmul("scores", x, y), "invalid graph: scores: incompatible matmul [2, 3] x [4, 3]"},
      {"rank-1 matmul", g.matmul("m", v, y), "invalid graph: m: incompatible matmul [5] x [4, 3]"},
      {"binary shapes", g.add("sum", x, y), "invalid graph: sum: binary shapes differ"},
      {"repeated axis", g.transpose("t", x, {1, 1}), "invalid graph: t: invalid transpose permutation"},
      {"short permutation", g.transpose("t", x, {0}), "invalid graph: t: invalid transpose permutation"},
      {"axis out of range", g.transpose("t", x, {2, 0}), "invalid graph: t: invalid transpose permutation"},
      {"softmax axis", g.softmax("s", x, 2), "invalid graph: s: softmax axis out of range"},
      {"op unknown input", g.op("o", OpKind::Gelu{}, {TensorId(3)}, {1}), "invalid graph: o: unknown input"},
      {"typed unknown input", g.gelu("gg", TensorId(99)), "invalid graph: gg: unknown input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.result, FailsWith(c.message));
  }
  EXPECT_EQ(g, before);
  // With only tensors 0 to 2, id 3 names nothing, and the rejected mark leaves the outputs list,
  // like the rest of the graph, unchanged.
  EXPECT_THAT(g.mark_output(TensorId(3)), FailsWith("invalid graph: output 3 names no tensor"));
  EXPECT_EQ(g, before);
}

// Transposing [2, 3] with {1, 0} swaps the two axes to give [3, 2], while softmax, layer norm and
// gelu keep [2, 3].
TEST(Graph, ShapePreservingBuildersAndTranspose) {
  Graph g;
  const TensorId x = g.input("x", {2, 3});
  ZARN_ASSERT_OK_AND_ASSIGN(t, g.transpose("t", x, {1, 0}));
  EXPECT_THAT(g.tensors[t.value].shape, ElementsAre(3, 2));
  ZARN_ASSERT_OK_AND_ASSIGN(s, g.softmax("s", x, 1));  // axis rank - 1 is the last valid one
  ZARN_ASSERT_OK_AND_ASSIGN(n, g.layer_norm("n", x, 1e-5F));
  ZARN_ASSERT_OK_AND_ASSIGN(e, g.gelu("e", x));
  for (const TensorId id : {s, n, e}) EXPECT_THAT(g.tensors[id.value].shape, ElementsAre(2, 3));
  // The transpose is op 0, so the softmax and layer norm built next sit at ops 1 and 2, and each
  // carries its axis or epsilon in its kind.
  EXPECT_EQ(g.ops[1].kind, OpKind(OpKind::Softmax{1}));
  EXPECT_EQ(g.ops[2].kind, OpKind(OpKind::LayerNorm{1e-5F}));
}

// Marking is not deduplicated: both calls append, the tensor's kind becomes Output, and validate
// accepts the repeated entry.
TEST(Graph, MarkOutputTwiceListsTheTensorTwice) {
  Graph g;
  const TensorId x = g.input("x", {1});
  ASSERT_TRUE(g.mark_output(x));
  ASSERT_TRUE(g.mark_output(x));
  EXPECT_THAT(g.outputs, ElementsAre(x, x));
  EXPECT_EQ(g.tensors[0].kind, TensorKind::Output);
  EXPECT_TRUE(validate(g));
}

TEST(Graph, ValidateReportsTheFirstBrokenRecordInOrder) {
  Graph no_outputs;
  no_outputs.input("x", {2});
  EXPECT_THAT(validate(no_outputs), FailsWith("invalid graph: graph has no outputs"));

  Graph zero_dim;  // an unused tensor with a zero dimension still fails
  const TensorId x = zero_dim.input("x", {2});
  zero_dim.input("empty", {3, 0});
  ASSERT_TRUE(zero_dim.mark_output(x));
  EXPECT_THAT(validate(zero_dim), FailsWith("invalid graph: invalid tensor 1 (\"empty\")"));

  // This graph also has no outputs, yet the tensor fault is what gets reported, so tensor checks
  // run before the outputs check. A shape with no dimensions fails just like one with a zero.
  Graph scalar;
  scalar.tensor("s", {}, TensorKind::Input, std::nullopt);
  EXPECT_THAT(validate(scalar), FailsWith("invalid graph: invalid tensor 0 (\"s\")"));

  Graph bad_op;
  const TensorId a = bad_op.input("a", {2});
  ZARN_ASSERT_OK_AND_ASSIGN(b, bad_op.gelu("b", a));
  ASSERT_TRUE(bad_op.mark_output(b));
  bad_op.tensors[b.value].producer.reset();  // field-by-field graphs can break the producer link
  EXPECT_THAT(validate(bad_op), FailsWith("invalid graph: invalid op 0 (\"b\")"));

  // Outputs are still checked after a valid first entry: the appended id 7 is past the only
  // tensor.
  Graph dangling;
  const TensorId d = dangling.input("d", {2});
  ASSERT_TRUE(dangling.mark_output(d));
  dangling.outputs.push_back(TensorId(7));
  EXPECT_THAT(validate(dangling), FailsWith("invalid graph: output 7 names no tensor"));
}

TEST(Graph, NamesInMessagesAreEscaped) {
  // A name with a newline, a quote and a byte that is not UTF-8 must not break
  // the one-line message or the quoting around it.
  const std::string name = "ffn\n\"up\"\xff";
  // The newline, the quote and the byte 0xff appear as backslash escapes in the expected text.
  const char* const escaped = R"(ffn\n\"up\"\xff)";

  Graph broken;  // validation names the record by its position and quoted name
  const TensorId x = broken.input("x", {2});
  broken.input(name, {0});
  ASSERT_TRUE(broken.mark_output(x));
  EXPECT_THAT(validate(broken), FailsWith(fmt::format("invalid graph: invalid tensor 1 (\"{}\")", escaped)));

  Graph g;  // builders put the bare name in front of their text, escaped alike
  const TensorId y = g.input("y", {2, 3});
  // In builder text the name is bare, not quoted, so its quote stays as is, while the newline and
  // the non-UTF-8 byte are still escaped.
  EXPECT_THAT(g.softmax(name, y, 2), FailsWith(R"(invalid graph: ffn\n"up"\xff: softmax axis out of range)"));

  ZARN_ASSERT_OK_AND_ASSIGN(out, g.gelu(name, y));
  // describe yields the same kind, position and quoted, escaped name that validation messages use.
  EXPECT_EQ(describe(g.tensors[out.value]), fmt::format("tensor 1 (\"{}\")", escaped));
  EXPECT_EQ(describe(g.ops[0]), fmt::format("op 0 (\"{}\")", escaped));
  EXPECT_EQ(describe(g.tensors[y.value]), R"(tensor 0 ("y"))");
}

}  // namespace
}  // namespace zarn
