// `ZARN_UNREACHABLE`: the one way to stop on a broken internal invariant.
//
// Only for states no caller input can reach; every error a user's input can
// cause goes through `Result`. The message names the invariant that broke.
#pragma once

namespace zarn::detail {

/// Prints "zarn: internal invariant violated: <invariant> (<file>:<line>)" and aborts.
[[noreturn]] void internal_invariant_violated(const char* invariant, const char* file, int line) noexcept;

}  // namespace zarn::detail

/// Stops the program: `invariant` is a string literal naming what should have held.
#define ZARN_UNREACHABLE(invariant) ::zarn::detail::internal_invariant_violated((invariant), __FILE__, __LINE__)
