// The stages zarnc runs after compiling: validation, lowering, verification.
#include "lowering_report.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "report.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/support/format.h"
#include "zarn/support/parallel.h"

namespace zarnc {
namespace {

using nlohmann::ordered_json;

// The programs file, written straight into its text: the complete step
// sequence of 1472 tiles can be far larger than the stored programs, so it is
// produced step by step (implied steps included) instead of as one JSON tree.
// The text is what the compact JSON dump of the same document would be.
void append_step(std::string& out, const zarn::LoweredTileStep& step) {
  // Exchange steps are written by hand because they hold only numbers and fixed text, so nothing
  // needs escaping. Each word becomes an 8-digit hex string; for example, 42 is written as
  // "0x0000002a".
  if (const auto* x = std::get_if<zarn::LoweredExchangeStep>(&step)) {
    fmt::format_to(std::back_inserter(out), R"({{"kind":"exchange","phase":{},"epoch":{},"words":[)", x->phase,
                   x->epoch);
    bool first = true;
    for (const std::uint32_t w : *x->row) {
      // The first flag puts a comma before every word but the first, so two words 1 and 2 come out
      // as ["0x00000001","0x00000002"] with no trailing comma.
      fmt::format_to(std::back_inserter(out), R"({}"0x{:08x}")", first ? "" : ",", w);
      first = false;
    }
    out += "]}";
  } else if (const auto* c = std::get_if<zarn::LoweredComputeCommand>(&step)) {
    // Kernel names and roles are free text, so compute steps go through the JSON writer.
    ordered_json inputs = ordered_json::array();
    // inputs and input_addresses are read with the same index, so this relies on both having the
    // same length.
    for (std::size_t i = 0; i < c->command->inputs.size(); ++i) {
      inputs.push_back({{"tensor", c->command->inputs[i].value}, {"address", hex(c->input_addresses[i])}});
    }
    const ordered_json json = {{"kind", "compute"},
                               {"phase", c->phase},
                               {"op", c->op.value},
                               {"kernel", c->command->specialization->operation},
                               {"role", c->command->specialization->role},
                               {"arguments", c->command->arguments},
                               {"output", {{"tensor", c->command->output.value}, {"address", hex(c->output_address)}}},
                               {"inputs", std::move(inputs)}};
    // dump() without an indent gives compact text, which matches the hand-written exchange and
    // idle parts around it.
    out += json.dump();
  } else {
    // Anything that is neither an exchange nor a compute step is read as an idle step. std::get
    // throws std::bad_variant_access if the step holds some other alternative.
    const auto& idle = std::get<zarn::LoweredIdleStep>(step);
    fmt::format_to(std::back_inserter(out), R"({{"kind":"idle","phase":{},"op":{}}})", idle.phase, idle.op.value);
  }
}

std::string programs_text(const std::vector<zarn::LoweredTileProgram>& programs) {
  // The whole document is built in one string. Running out of memory here throws std::bad_alloc or
  // std::length_error, and stage_programs turns those into a host-memory error.
  std::string out = R"({"tiles":[)";
  for (std::size_t t = 0; t < programs.size(); ++t) {
    const zarn::LoweredTileProgram& program = programs[t];
    // The tile number comes from the program itself, not from its position t in the vector.
    fmt::format_to(std::back_inserter(out), R"({}{{"tile":{},"steps":[)", t == 0 ? "" : ",", program.tile);
    bool first = true;
    // for_each_step also visits the implied steps, so the file lists every step and not only the
    // stored ones.
    program.for_each_step([&](const zarn::LoweredTileStep& step) {
      if (!first) out += ',';
      first = false;
      append_step(out, step);
    });
    out += "]}";
  }
  out += "]}\n";
  return out;
}

void print_pipeline_report(const zarn::PipelineReport& report) {
  const zarn::PipelineStageTimes& times = report.times;
  fmt::print("validation   live allocations are disjoint and every alias is backed ({:.3f} ms)\n", times.validation_ms);
  const zarn::ExchangeTotals& x = report.exchange_totals;
  fmt::print("exchange     {} phases, {} epochs, {} launches, {} estimated cycles, {} payload words\n", x.phases,
             x.epochs, x.launches, x.estimated_cycles, x.payload_words);
  fmt::print("phase cache  {} hits, {} misses\n", report.phase_cache.phase_cache_hits,
             report.phase_cache.phase_cache_misses);
  // Counting walks every tile's implied steps: on every thread.
  std::vector<std::size_t> counts(report.programs.size(), 0);
  // Each index writes only its own slot of counts, so the threads share no writes. The sum is
  // taken only after parallel_for has returned.
  zarn::parallel_for(counts.size(), report.threads,
                     [&](std::size_t t) { counts[t] = report.programs[t].step_count(); });
  // The std::size_t{0} start value makes accumulate add in std::size_t instead of int.
  const std::size_t steps = std::accumulate(counts.begin(), counts.end(), std::size_t{0});
  fmt::print("programs     {} tiles, {} steps\n", report.programs.size(), steps);
  // On failure only FAILED is printed here; report_pipeline then prints each mismatch to stderr.
  fmt::print("verifier     {}\n", report.verification.ok() ? report.verification.summary() : "FAILED");
  fmt::print(
      "stages       index {:.3f} ms, exchange lowering {:.3f} ms, tile lowering {:.3f} ms ({} threads), "
      "verification {:.3f} ms\n",
      times.allocation_index_ms, times.exchange_lowering_ms, times.tile_lowering_ms, report.threads,
      times.verification_ms);
}

}  // namespace

void add_lowering_options(CLI::App& cmd, LoweringArgs& args) {
  // CLI::Range(0, 1024) rejects negative and larger counts. 0 is passed through to the pipeline
  // unchanged.
  cmd.add_option("--threads", args.threads,
                 "Threads for every parallel stage: planning, validation, lowering and verification (0: all cores); "
                 "output is identical")
      ->check(CLI::Range(0, 1024))
      ->capture_default_str();
  cmd.add_option("--programs", args.programs,
                 "Write every tile's lowered program as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
}

void declare_lowering_outputs(const LoweringArgs& args, OutputFiles& outputs) {
  outputs.declare("--programs", args.programs);
}

void stage_programs(const std::vector<zarn::LoweredTileProgram>& programs, const LoweringArgs& args,
                    OutputFiles& outputs) {
  // An empty path means --programs was not given, so the programs text is never built.
  if (args.programs.empty()) return;
  try {
    outputs.stage(args.programs, programs_text(programs));
  } catch (const std::bad_alloc&) {
    fail(zarn::CompileError::host_memory("tile programs file").message());
  } catch (const std::length_error&) {
    fail(zarn::CompileError::host_memory("tile programs file").message());
  }
}

void report_pipeline(const zarn::PipelineReport& report, const LoweringArgs& args, OutputFiles& outputs) {
  print_pipeline_report(report);
  // fail exits by throwing, so when verification fails stage_programs is never reached and no
  // programs file is staged.
  if (!report.verification.ok()) {
    for (const auto& m : report.verification.mismatches) {
      fmt::print(stderr, "zarnc: verifier: {}\n", zarn::printable_text(m));
    }
    fail(fmt::format("exchange verification found {} mismatches", report.verification.mismatches.size()));
  }
  stage_programs(report.programs, args, outputs);
}

zarn::ExchangeTotals validate_lower_and_verify(const zarn::Schedule& schedule, const LoweringArgs& args,
                                               OutputFiles& outputs) {
  const zarn::exchange::Topology topology = zarn::exchange::Topology::pelm();
  auto lowered = zarn::lower_and_verify(schedule, topology, {.threads = args.threads});
  // fail throws, so *lowered below always holds a report.
  if (!lowered) fail(lowered.error().message());
  report_pipeline(*lowered, args, outputs);
  // Only the programs member is moved out, so exchange_totals can still be read on the next line.
  // The programs are then freed only at process exit.
  keep_until_exit(std::move(lowered->programs));
  return lowered->exchange_totals;
}

void keep_until_exit(std::shared_ptr<void> value) {
  // The vector is reached through a reference to a heap object that is never deleted, so no static
  // destructor frees the kept values at exit. A function-local static is initialised once, even
  // when called from several threads.
  static auto& kept = *new std::vector<std::shared_ptr<void>>();  // never destroyed, on purpose
  kept.push_back(std::move(value));
}

}  // namespace zarnc
