// zarnc: the command-line front end of the zarn compiler.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "zarn/support/format.h"

namespace zarnc {
namespace {

// Carries a subcommand's exit status out of its callback.
struct ExitStatus {
  int status;
};

// Every message reaches the terminal through these two functions, and many carry text
// from the user (tensor names, paths, option values): control characters and malformed
// UTF-8 in them are escaped so they cannot move the cursor, clear the screen or hide the
// rest of the line.
void print_usage_error(std::string_view message) {
  fmt::print(stderr, "zarnc: usage error: {}\nRun 'zarnc --help' for the subcommands and their options.\n",
             zarn::printable_text(message));
}

/// A first argument that is neither an option nor a subcommand: CLI11 alone would only
/// say that the argument was not expected.
std::optional<std::string> unknown_subcommand(CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return std::nullopt;
  const std::string_view first = argv[1];
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->check_name(std::string(first))) return std::nullopt;
    names.push_back(sub->get_name());
  }
  return fmt::format("unknown subcommand '{}'; the subcommands are {}", first, fmt::join(names, ", "));
}

}  // namespace

void exit_with(int status) { throw ExitStatus{status}; }

void fail(std::string_view message) {
  fmt::print(stderr, "zarnc: error: {}\n", zarn::printable_text(message));
  exit_with(kExitError);
}

void usage_error(std::string_view message) {
  print_usage_error(message);
  exit_with(kExitUsage);
}

namespace {

int run(int argc, char** argv) {
  CLI::App app{
      "zarnc: ahead-of-time compiler for the 1472-tile processor.\n"
      "Places transformer-encoder work on tiles, plans every SRAM byte and lowers\n"
      "the schedule to timed per-tile programs.",
      "zarnc"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "zarnc 0.1.0");
  add_encoder_command(app);
  add_compile_command(app);
  add_verify_command(app);
  add_exchange_command(app);
  add_gemm_command(app);
  add_mlp_command(app);
  add_attention_command(app);
  add_layernorm_command(app);
  add_ffn_command(app);
  add_run_command(app);
  add_bert_command(app);

  if (const auto unknown = unknown_subcommand(app, argc, argv)) {
    print_usage_error(*unknown);
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    print_usage_error(e.what());
    return kExitUsage;
  } catch (const ExitStatus& s) {
    return s.status;
  } catch (const std::exception& e) {
    fmt::print(stderr, "zarnc: internal error: {}\n", zarn::printable_text(e.what()));
    return kExitError;
  }
  return kExitOk;
}

}  // namespace
}  // namespace zarnc

int main(int argc, char** argv) {
  // Everything, the command table's construction and the error reports included, runs
  // inside the handler: an exception that escapes main would abort without a message.
  try {
    return zarnc::run(argc, argv);
  } catch (...) {
    std::fputs("zarnc: internal error\n", stderr);
    return zarnc::kExitError;
  }
}
