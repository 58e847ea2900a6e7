// Matchers for exchange rows and errors that explain failures in the
// exchange's own terms: rows disassembled, errors in their debug form.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "zarn/exchange/disassembler.h"
#include "zarn/exchange/error.h"

namespace zarn::exchange::testing {

/// Matches a row or word list equal to `expected`, printing both disassembled
/// on a mismatch.
MATCHER_P(RowIs, expected, "equals the expected words") {
  if (std::equal(arg.begin(), arg.end(), expected.begin(), expected.end())) return true;
  *result_listener << "\nactual:\n"
                   << disassemble(std::span<const std::uint32_t>(arg.data(), arg.size())) << "expected:\n"
                   << disassemble(std::span<const std::uint32_t>(expected.data(), expected.size()));
  return false;
}

/// Matches a result that holds a value (printing the error otherwise).
MATCHER(IsOk, "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().debug();
  return false;
}

/// Matches a result holding a value that matches `inner` (printing the error
/// in its debug form otherwise).
MATCHER_P(Holds, inner, "holds a value that matches") {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().debug();
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

/// Matches a failed result whose error equals `expected`.
MATCHER_P(FailsWithError, expected, "fails with " + ExchangeError(expected).debug()) {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "error: " << arg.error().debug();
  return arg.error() == expected;
}

/// The error of a `Schedule` failure with `text`.
inline ExchangeError schedule_error(const char* text) { return ExchangeError::schedule(text); }

}  // namespace zarn::exchange::testing

/// Unwraps a result in a test, failing the test with the error's debug form.
#define EXCHANGE_ASSERT_OK_AND_ASSIGN(lhs, expr)                 \
  auto lhs##_or = (expr);                                        \
  ASSERT_TRUE(lhs##_or.has_value()) << lhs##_or.error().debug(); \
  auto lhs = std::move(*lhs##_or)
