// Matchers for `Result<T>` that print the error text on mismatch.
//
// tests/support/matchers.h does not compile as soon as it is included (the
// description of its `HasValue` refers to `arg`); until it is repaired, the
// memory, schedule and lowering tests use these, under distinct names so that
// both headers can be included together afterwards.
#pragma once

#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::testing {

/// Matches a `Result<T>` holding a value that matches `inner`.
MATCHER_P(IsOkAndHolds, inner, "holds a value that matches") {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

/// Matches a `Result<T>` (any T, including void) that holds a value.
MATCHER(Succeeds, "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().message();
  return false;
}

/// Matches a failed `Result<T>` whose display text equals `text`.
MATCHER_P(FailsWithText, text, "fails with the given text") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  const std::string message = arg.error().message();
  *result_listener << "message: " << message;
  return message == std::string(text);
}

}  // namespace zarn::testing

/// Unwraps a `Result<T>` in a test, failing the test with the error text.
#define ZARN_TEST_ASSIGN_OR_FAIL(lhs, expr)                          \
  auto lhs##_result = (expr);                                        \
  ASSERT_TRUE(lhs##_result.has_value()) << lhs##_result.error().message(); \
  auto lhs = std::move(*lhs##_result)
