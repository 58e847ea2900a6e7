// The zarnc subcommands: each file registers one with the root application.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

namespace zarnc {

/// Exit statuses: 0 success, 1 a compile or input error, 2 a command-line usage error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

/// Ends the running subcommand with `status` (thrown through CLI11, caught in main).
[[noreturn]] void exit_with(int status);

/// Prints "zarnc: error: <message>" on stderr and ends the subcommand with status 1.
[[noreturn]] void fail(std::string_view message);

/// Prints "zarnc: usage error: <message>" and the help hint on stderr and ends the
/// subcommand with status 2.
[[noreturn]] void usage_error(std::string_view message);

void add_encoder_command(CLI::App& root);
void add_compile_command(CLI::App& root);
void add_verify_command(CLI::App& root);
void add_exchange_command(CLI::App& root);
void add_gemm_command(CLI::App& root);
void add_mlp_command(CLI::App& root);
void add_attention_command(CLI::App& root);
void add_layernorm_command(CLI::App& root);
void add_ffn_command(CLI::App& root);
void add_run_command(CLI::App& root);
void add_bert_command(CLI::App& root);

}  // namespace zarnc
