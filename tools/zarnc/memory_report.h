// What zarnc shows about tile memory: the explanation of an allocation that did
// not fit, the peak tile of a schedule that did (--explain-memory), and the
// self-contained HTML memory report (--memory-report FILE.html).
//
// A planning subcommand adopts them in three calls:
//
//   add_memory_options(*cmd, args->memory);                 // when registering options
//   declare_memory_outputs(args.memory, outputs);           // before any work
//   write_memory_outputs(schedule, map, names, args.memory, context, outputs);  // once planned
//
// and, where planning can run out of tile memory, prints the explanation after
// the error line with `print_memory_shortfall` on a schedule planned with the
// limit lifted (see `fail_compile` for the whole-graph compiler).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output_files.h"
#include "zarn/gemm/gemm_types.h"
#include "zarn/graph/compile.h"
#include "zarn/graph/graph.h"
#include "zarn/lowering/memory_view.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/schedule/schedule.h"

namespace zarnc {

/// The memory options every planning subcommand shares.
struct MemoryArgs {
  std::string report;    ///< --memory-report: write the HTML report here when set
  bool explain = false;  ///< --explain-memory: print the peak tile's live set
};

/// Registers --memory-report FILE and --explain-memory on a subcommand.
void add_memory_options(CLI::App& cmd, MemoryArgs& args);

/// Declares the --memory-report output.
void declare_memory_outputs(const MemoryArgs& args, OutputFiles& outputs);

/// What the report says about the run besides the schedule.
struct MemoryReportContext {
  std::string title;  ///< the command's heading, for example "zarn encoder: sequence 128, ..."
  std::optional<zarn::ExchangeTotals> exchange;
};

/// Prints --explain-memory and stages --memory-report, as asked; fails the
/// command (status 1) when the schedule cannot be measured.
void write_memory_outputs(const zarn::Schedule& schedule, const zarn::TileMemoryMap& map,
                          std::span<const std::string> tensor_names, const MemoryArgs& args,
                          const MemoryReportContext& context, OutputFiles& outputs);

/// How a planning command ends: `write_memory_outputs`, the schedule as JSON to
/// `json` unless it is empty, then every staged file written at once.
void finish_outputs(const zarn::Schedule& schedule, const zarn::TileMemoryMap& map,
                    std::span<const std::string> tensor_names, const MemoryArgs& args,
                    const MemoryReportContext& context, const std::string& json, OutputFiles& outputs);

/// The map of the whole-graph compiler's options.
[[nodiscard]] zarn::TileMemoryMap compiler_memory_map(const zarn::CompilerOptions& options);

/// The graph's tensor names, indexed by tensor number.
[[nodiscard]] std::vector<std::string> tensor_names(const zarn::Graph& graph);

/// The first allocation of `schedule` in list order that lies outside every
/// allocatable region of `map`; with `lowest_tile`, the first of the lowest tile
/// that has one. Nothing when every allocation fits.
[[nodiscard]] std::optional<std::size_t> first_overflow(const zarn::Schedule& schedule, const zarn::TileMemoryMap& map,
                                                        bool lowest_tile);

/// Explains, on standard error, why the allocation at `overflow` of `relaxed`
/// (a schedule planned with the memory limit lifted) did not fit: its tile and
/// the phase of its lifetime where the tile is fullest, the bytes that did not
/// fit against the bytes free in each region, and the largest allocations live
/// there, summed. With `placed_before`, only allocations earlier in the list
/// count as placed (a planner that places in list order and stops at the first
/// failure); otherwise every allocation that fits does.
void print_memory_shortfall(const zarn::Schedule& relaxed, std::size_t overflow, const zarn::TileMemoryMap& map,
                            std::span<const std::string> tensor_names, bool placed_before);

/// Prints the one-line error, then, when the graph ran out of tile memory, the
/// explanation from a compile with an extra arena above the real ones; ends
/// the command with status 1.
[[noreturn]] void fail_compile(const zarn::Graph& graph, const zarn::CompilerOptions& options,
                               const zarn::CompileError& error);

/// The map of a planner that keeps its data in one per-tile window
/// [`base`, `limit`), named `name`, with the exchange window and the
/// interleaved region beside it.
[[nodiscard]] zarn::TileMemoryMap window_memory_map(std::uint32_t base, std::uint32_t limit, const char* name);

/// The map a blocked GEMM is planned against: the exchange window, the
/// interleaved region (its accumulators) and its operand window.
[[nodiscard]] zarn::TileMemoryMap gemm_memory_map(const zarn::BlockedGemmConfig& config);

/// Names of the GEMM's operand and output blocks ("left[r,k]", "right[k,q]",
/// "output[r,q]"), indexed by tensor number.
[[nodiscard]] std::vector<std::string> gemm_tensor_names(const zarn::BlockedGemmPlan& plan);

/// As `fail_compile`, for a blocked GEMM whose blocks overflow the operand
/// window: the explanation comes from a plan with the window's limit lifted.
[[noreturn]] void fail_gemm(const zarn::BlockedGemmConfig& config, const zarn::CompileError& error);

}  // namespace zarnc
