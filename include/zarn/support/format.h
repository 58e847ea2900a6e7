// Formatting helpers for the debug forms that messages print.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarn {

/// `text` in double quotes with `"` and `\` escaped: the debug form of a string.
[[nodiscard]] std::string debug_string(std::string_view text);

/// A bracketed, comma-separated list, for example `[2, 3]`.
template <typename T>
[[nodiscard]] std::string bracketed(const std::vector<T>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

}  // namespace zarn
