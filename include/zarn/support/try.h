// Propagating a failed `Result` to the caller: `ZARN_TRY` and `ZARN_ASSIGN_OR_RETURN`.
//
// Both work in any function returning a `tl::expected` whose error type can be
// built from the callee's error (an `ExchangeError` becomes a `CompileError`
// unchanged).
//
//   ZARN_TRY(validate_allocations(schedule));
//   ZARN_ASSIGN_OR_RETURN(const Schedule schedule, compile(graph, options));
#pragma once

#include <tl/expected.hpp>
#include <utility>

// NOLINTBEGIN(bugprone-macro-parentheses): `lhs` may be a declaration, which parentheses would break.
#define ZARN_INTERNAL_CONCAT_IMPL(a, b) a##b
#define ZARN_INTERNAL_CONCAT(a, b) ZARN_INTERNAL_CONCAT_IMPL(a, b)

/// Evaluates `expr` (a `Result<T>`); on failure returns its error from the enclosing function.
#define ZARN_TRY(expr)                                                                   \
  do {                                                                                   \
    auto&& zarn_try_result_ = (expr);                                                    \
    if (!zarn_try_result_) return ::tl::unexpected(std::move(zarn_try_result_).error()); \
  } while (false)

/// Evaluates `expr` (a `Result<T>`); on failure returns its error from the
/// enclosing function, otherwise moves the value into the declaration or
/// lvalue `lhs`.
#define ZARN_ASSIGN_OR_RETURN(lhs, expr) \
  ZARN_INTERNAL_ASSIGN_OR_RETURN(ZARN_INTERNAL_CONCAT(zarn_result_, __LINE__), lhs, expr)

#define ZARN_INTERNAL_ASSIGN_OR_RETURN(tmp, lhs, expr)       \
  auto tmp = (expr);                                         \
  if (!tmp) return ::tl::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
