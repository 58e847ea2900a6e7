// GoogleTest matchers for both result types, `zarn::Result` (`CompileError`)
// and `zarn::exchange::Result` (`ExchangeError`), and for exchange rows.
// Compile errors explain themselves by their display text, exchange errors by
// their debug form (the variant and its payload), which is what tells two
// exchange failures apart.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "zarn/exchange/disassembler.h"
#include "zarn/exchange/error.h"
#include "zarn/support/error.h"

namespace zarn::testing {

/// How a failure explains an error: its display text, or an exchange error's debug form.
inline std::string describe(const CompileError& error) { return error.message(); }
inline std::string describe(const exchange::ExchangeError& error) { return error.debug(); }

}  // namespace zarn::testing

namespace tl {

/// Prints a result as its value or its error in test failure messages.
template <typename T>
void PrintTo(const expected<T, zarn::CompileError>& result, std::ostream* os) {
  if (result.has_value()) {
    *os << "a value";
  } else {
    *os << "error \"" << zarn::testing::describe(result.error()) << "\"";
  }
}

template <typename T>
void PrintTo(const expected<T, zarn::exchange::ExchangeError>& result, std::ostream* os) {
  if (result.has_value()) {
    *os << "a value";
  } else {
    *os << "error " << zarn::testing::describe(result.error());
  }
}

}  // namespace tl

namespace zarn::testing {

/// Matches a result that holds a value (printing the error otherwise).
MATCHER(IsOk, "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << describe(arg.error());
  return false;
}

/// Matches a result holding a value that matches `inner`.
MATCHER_P(HasValue, inner, "holds a matching value") {
  if (!arg.has_value()) {
    *result_listener << "error: " << describe(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

/// Matches a failed result whose display text equals `text`.
MATCHER_P(FailsWith, text, std::string("fails with \"") + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  const std::string message = arg.error().message();
  *result_listener << "message: " << message;
  return message == std::string(text);
}

/// Matches a failed result whose error equals `expected` exactly (kind and payload).
MATCHER_P(FailsWithError, expected, "fails with " + describe(expected)) {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "error: " << describe(arg.error());
  return arg.error() == expected;
}

/// Matches a row or word list equal to `expected`, printing both disassembled
/// on a mismatch.
MATCHER_P(RowIs, expected, "equals the expected words") {
  if (std::equal(arg.begin(), arg.end(), expected.begin(), expected.end())) return true;
  *result_listener << "\nactual:\n"
                   << exchange::disassemble(std::span<const std::uint32_t>(arg.data(), arg.size())) << "expected:\n"
                   << exchange::disassemble(std::span<const std::uint32_t>(expected.data(), expected.size()));
  return false;
}

/// The exchange error of a `Schedule` failure with `text`.
inline exchange::ExchangeError schedule_error(const char* text) { return exchange::ExchangeError::schedule(text); }

}  // namespace zarn::testing

/// Unwraps a result in a test, failing the test with the error.
#define ZARN_ASSERT_OK_AND_ASSIGN(lhs, expr)                                        \
  auto lhs##_or = (expr);                                                           \
  ASSERT_TRUE(lhs##_or.has_value()) << ::zarn::testing::describe(lhs##_or.error()); \
  auto lhs = std::move(*lhs##_or)
