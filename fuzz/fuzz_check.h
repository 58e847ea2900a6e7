// The one way a fuzz target reports a finding: print what broke and abort, so
// that libFuzzer saves the input that shows it.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zarn::fuzz {

[[noreturn]] inline void finding(std::string_view what) {
  fmt::print(stderr, "fuzz finding: {}\n", what);
  std::fflush(stderr);
  std::abort();
}

/// Prints why an input was refused when ZARN_FUZZ_VERBOSE is set: a way to
/// see whether a target's inputs get past the first checks.
inline void note_refusal(std::string_view stage, std::string_view why) {
  static const bool verbose = std::getenv("ZARN_FUZZ_VERBOSE") != nullptr;
  if (verbose) fmt::print(stderr, "refused by {}: {}\n", stage, why);
}

/// Aborts with `what` unless `holds`.
inline void check(bool holds, std::string_view what) {
  if (!holds) finding(what);
}

}  // namespace zarn::fuzz
