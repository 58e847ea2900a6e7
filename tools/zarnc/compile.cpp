// zarnc compile: placeholder until the subcommand lands.
#include "commands.h"

namespace zarnc {

void add_compile_command(CLI::App& root) { root.add_subcommand("compile", "compile"); }

}  // namespace zarnc
