// Formatting helpers for the debug forms that messages print.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarn {

/// `text` made safe to echo to a terminal or a log line: `\` doubles; tab, newline and carriage
/// return print as `\t`, `\n`, `\r`; other control characters (C0, DEL and C1) print as `\x1b` or
/// `\u{85}`; bytes that are not well-formed UTF-8 print as `\xff`. Well-formed text passes
/// unchanged, so ordinary names read as written. Names from a user's graph go through this before
/// they reach a message.
[[nodiscard]] std::string printable_text(std::string_view text);

/// `text` in double quotes, escaped as `printable_text` does and with `"` escaped too: the debug
/// form of a string.
[[nodiscard]] std::string debug_string(std::string_view text);

/// A bracketed, comma-separated list, for example `[2, 3]`.
template <typename T>
[[nodiscard]] std::string bracketed(const std::vector<T>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

}  // namespace zarn
