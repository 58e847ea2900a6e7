// zarnc encoder: placeholder until the subcommand lands.
#include "commands.h"

namespace zarnc {

void add_encoder_command(CLI::App& root) { root.add_subcommand("encoder", "encoder"); }

}  // namespace zarnc
