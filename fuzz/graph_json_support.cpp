// What the JSON graph reader needs from the command line around it. The fuzz
// target calls only `parse_graph_json`, which never fails a command; reading a
// file would, and here that ends the process.
#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "commands.h"

namespace zarnc {

void exit_with(int status) { std::exit(status); }

void fail(std::string_view message) {
  fmt::print(stderr, "zarnc: error: {}\n", message);
  exit_with(kExitError);
}

}  // namespace zarnc
