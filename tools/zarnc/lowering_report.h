// The stages zarnc runs after compiling: validation, lowering, verification,
// and what it prints and writes about them.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "output_files.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/schedule/schedule.h"

namespace zarnc {

/// Options every compiling subcommand shares.
struct LoweringArgs {
  int threads = 0;       ///< threads for every parallel stage; 0 uses every core
  std::string programs;  ///< write every tile's program as JSON here when set
};

/// Registers --threads and --programs on a subcommand.
void add_lowering_options(CLI::App& cmd, LoweringArgs& args);

/// Runs the library pipeline (allocation validation, lowering to tile
/// programs, the exchange verifier) and prints its report; fails the command
/// (status 1) on an error or a verification mismatch. Stages --programs in `outputs`
/// when asked (declared there by `declare_lowering_outputs`). Returns the exchange totals.
zarn::ExchangeTotals validate_lower_and_verify(const zarn::Schedule& schedule, const LoweringArgs& args,
                                               OutputFiles& outputs);

/// Prints the report of a pipeline the caller ran itself (with options of its
/// own, such as resolving kernel memory constraints), fails the command on a
/// verification mismatch and stages --programs, as `validate_lower_and_verify`.
void report_pipeline(const zarn::PipelineReport& report, const LoweringArgs& args, OutputFiles& outputs);

/// Holds `value` until the process ends and never frees it. A deep model's
/// schedule and programs are millions of commands and steps: freeing them one
/// by one just before exit costs as long as a pipeline stage, while the kernel
/// takes the whole heap back at once. It stays reachable, so leak checkers
/// stay quiet. For the end of a subcommand's run only.
void keep_until_exit(std::shared_ptr<void> value);
template <typename T>
void keep_until_exit(T&& value) {
  keep_until_exit(std::shared_ptr<void>(std::make_shared<std::remove_cvref_t<T>>(std::forward<T>(value))));
}

/// Declares the outputs the lowering options ask for.
void declare_lowering_outputs(const LoweringArgs& args, OutputFiles& outputs);

/// Stages --programs in `outputs` when asked: for subcommands that run the
/// pipeline themselves (with options of their own) instead of through
/// `validate_lower_and_verify`.
void stage_programs(const std::vector<zarn::LoweredTileProgram>& programs, const LoweringArgs& args,
                    OutputFiles& outputs);

}  // namespace zarnc
