// The host interpreter's kernels on small exact cases, and the .npy files it reads and writes.
#include "zarn/frontend/interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "zarn/frontend/npy.h"

namespace zarn {
namespace {

using testing::FailsWith;
using testing::HasValue;
using testing::IsOk;

using ::testing::ElementsAre;

// Values whose results are exact in f32, so a wrong index or axis shows as a
// wrong number rather than a rounding difference.
TEST(Interpreter, KernelsOnExactValues) {
  Graph g;
  const TensorId x = g.input("x", {2, 3});
  const TensorId row = g.weight("row", {3});
  const TensorId cube = g.input("cube", {2, 3, 4});
  ZARN_ASSERT_OK_AND_ASSIGN(bias, g.add("bias", x, row));
  ZARN_ASSERT_OK_AND_ASSIGN(scale, g.mul("scale", x, row));
  ZARN_ASSERT_OK_AND_ASSIGN(swapped, g.transpose("swapped", cube, {2, 0, 1}));
  ZARN_ASSERT_OK_AND_ASSIGN(down, g.softmax("down", x, 0));
  ZARN_ASSERT_OK_AND_ASSIGN(norm, g.layer_norm("norm", x, 0.0F, row, row));
  for (const TensorId out : {bias, scale, swapped, down, norm}) ASSERT_TRUE(g.mark_output(out).has_value());

  std::vector<float> cube_values(24);
  for (std::size_t i = 0; i < cube_values.size(); ++i) cube_values[i] = static_cast<float>(i);
  const TensorValues values = {{x, {1, 2, 3, 4, 5, 6}}, {row, {10, 20, 30}}, {cube, cube_values}};
  ZARN_ASSERT_OK_AND_ASSIGN(out, interpret(g, values));
  EXPECT_THAT(out[0], ElementsAre(11, 22, 33, 14, 25, 36));
  EXPECT_THAT(out[1], ElementsAre(10, 40, 90, 40, 100, 180));
  // out[k][i][j] = cube[i][j][k]: shape [4, 2, 3].
  EXPECT_THAT(std::vector<float>(out[2].begin(), out[2].begin() + 7), ElementsAre(0, 4, 8, 12, 16, 20, 1));
  // Softmax down the columns: each column's two values sum to one, the larger row wins.
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(out[3][c] + out[3][3 + c], 1.0F);
    EXPECT_GT(out[3][3 + c], out[3][c]);
  }
  // Each row of x normalised is (-1.2247, 0, 1.2247); scaled by row, then row added.
  EXPECT_NEAR(out[4][0], 10 - 12.247449F, 1e-4);
  EXPECT_FLOAT_EQ(out[4][1], 20);
  EXPECT_NEAR(out[4][5], 30 + 36.742346F, 1e-4);
}

TEST(Interpreter, MissingAndMisshapenValuesAreErrors) {
  Graph g;
  const TensorId x = g.input("x", {2, 2});
  const TensorId w = g.weight("w", {2, 2});
  ZARN_ASSERT_OK_AND_ASSIGN(y, g.matmul("y", x, w));
  ASSERT_TRUE(g.mark_output(y).has_value());
  EXPECT_THAT(interpret(g, {{x, {1, 2, 3, 4}}}), FailsWith("invalid graph: no value for tensor 1 (\"w\")"));
  EXPECT_THAT(interpret(g, {{x, {1, 2, 3}}, {w, {1, 0, 0, 1}}}),
              FailsWith("invalid graph: tensor 0 (\"x\") has shape [2, 2] but 3 values"));
  ZARN_ASSERT_OK_AND_ASSIGN(out, interpret(g, {{x, {1, 2, 3, 4}}, {w, {0, 1, 1, 0}}}));
  EXPECT_THAT(out[0], ElementsAre(2, 1, 4, 3));
}

TEST(Npy, RoundTripAndRefusals) {
  const NpyArray array{{2, 3}, {1, 2, 3, 4, 5, 6}};
  const std::string bytes = write_npy(array);
  EXPECT_EQ(bytes.size() % 64, 24U) << "header padded to 64 bytes, then 24 bytes of data";
  EXPECT_THAT(parse_npy(bytes), HasValue(array));
  EXPECT_THAT(parse_npy(write_npy(NpyArray{{5}, {1, 2, 3, 4, 5}})), HasValue(NpyArray{{5}, {1, 2, 3, 4, 5}}));

  std::string f8 = bytes;
  f8.replace(f8.find("<f4"), 3, "<i4");
  std::string fortran = bytes;
  fortran.replace(fortran.find("False"), 5, "True ");
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "no .npy magic"},
      {"truncated data", bytes.substr(0, bytes.size() - 1), "23 bytes of data for shape (2, 3), expected 24"},
      {"truncated header", bytes.substr(0, 20), "truncated header"},
      {"integers", f8, "element type '<i4' (expected '<f4')"},
      {"Fortran order", fortran, "Fortran order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parse_npy(c.bytes), FailsWith(std::string("invalid graph: not a float32 .npy array: ") + c.message));
  }
}

}  // namespace
}  // namespace zarn
