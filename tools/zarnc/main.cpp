// zarnc: the command-line front end of the zarn compiler.
#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "commands.h"

namespace zarnc {
namespace {

// Carries a subcommand's exit status out of its callback.
struct ExitStatus {
  int status;
};

void print_usage_error(std::string_view message) {
  fmt::print(stderr, "zarnc: usage error: {}\nRun 'zarnc --help' for the subcommands and their options.\n", message);
}

}  // namespace

void exit_with(int status) { throw ExitStatus{status}; }

void fail(std::string_view message) {
  fmt::print(stderr, "zarnc: error: {}\n", message);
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
    fmt::print(stderr, "zarnc: internal error: {}\n", e.what());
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
