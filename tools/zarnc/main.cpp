// zarnc: the command-line front end of the zarn compiler.
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "commands.h"

namespace zarnc {
namespace {

// Carries a subcommand's exit status out of its callback.
struct ExitStatus {
  int status;
};

}  // namespace

void exit_with(int status) { throw ExitStatus{status}; }

void fail(std::string_view message) {
  fmt::print(stderr, "zarnc: error: {}\n", message);
  exit_with(kExitError);
}

std::string write_file_atomically(const std::string& path, std::string_view contents) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  fs::path temporary = target;
  temporary += ".zarnc-tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fmt::format("cannot write {}", path);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return fmt::format("cannot write {}", path);
    }
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fmt::format("cannot write {}: {}", path, ec.message());
  }
  return {};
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
    fmt::print(stderr, "zarnc: usage error: {}\nRun 'zarnc --help' for the subcommands and their options.\n", e.what());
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
