// GoogleTest matchers for zarn's result types.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "zarn/support/error.h"

namespace tl {

/// Prints a result as its value or its error text in test failure messages.
template <typename T>
void PrintTo(const expected<T, zarn::CompileError>& result, std::ostream* os) {
  if (result.has_value()) {
    *os << "a value";
  } else {
    *os << "error \"" << result.error().message() << "\"";
  }
}

}  // namespace tl

namespace zarn::testing {

/// Matches a `Result<T>` that holds a value (printing the error otherwise).
MATCHER(IsOk, "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().message();
  return false;
}

/// Matches a `Result<T>` holding a value that matches `inner`.
MATCHER_P(HasValue, inner, "holds a matching value") {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().message();
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

/// Matches a failed `Result<T>` whose display text equals `text`.
MATCHER_P(FailsWith, text, std::string("fails with \"") + std::string(text) + "\"") {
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
#define ZARN_ASSERT_OK_AND_ASSIGN(lhs, expr)                       \
  auto lhs##_or = (expr);                                          \
  ASSERT_TRUE(lhs##_or.has_value()) << lhs##_or.error().message(); \
  auto lhs = std::move(*lhs##_or)
