// The stages zarnc runs after compiling: validation, lowering, verification.
#include "lowering_report.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "report.h"
#include "zarn/lowering/tile_program.h"
#include "zarn/lowering/verifier.h"
#include "zarn/schedule/validation.h"
#include "zarn/support/parallel.h"

namespace zarnc {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ordered_json programs_json(const std::vector<zarn::LoweredTileProgram>& programs) {
  ordered_json tiles = ordered_json::array();
  for (const auto& program : programs) {
    ordered_json steps = ordered_json::array();
    for (const auto& step : program.steps) {
      if (const auto* x = std::get_if<zarn::LoweredExchangeStep>(&step)) {
        ordered_json words = ordered_json::array();
        for (const std::uint32_t w : *x->row) words.push_back(fmt::format("0x{:08x}", w));
        steps.push_back({{"kind", "exchange"}, {"phase", x->phase}, {"epoch", x->epoch}, {"words", std::move(words)}});
      } else if (const auto* c = std::get_if<zarn::LoweredComputeCommand>(&step)) {
        ordered_json inputs = ordered_json::array();
        for (std::size_t i = 0; i < c->command->inputs.size(); ++i) {
          inputs.push_back({{"tensor", c->command->inputs[i].value}, {"address", hex(c->input_addresses[i])}});
        }
        steps.push_back({{"kind", "compute"},
                         {"phase", c->phase},
                         {"op", c->op.value},
                         {"kernel", c->command->specialization->operation},
                         {"role", c->command->specialization->role},
                         {"arguments", c->command->arguments},
                         {"output", {{"tensor", c->command->output.value}, {"address", hex(c->output_address)}}},
                         {"inputs", std::move(inputs)}});
      } else {
        const auto& idle = std::get<zarn::LoweredIdleStep>(step);
        steps.push_back({{"kind", "idle"}, {"phase", idle.phase}, {"op", idle.op.value}});
      }
    }
    tiles.push_back({{"tile", program.tile}, {"steps", std::move(steps)}});
  }
  return {{"tiles", std::move(tiles)}};
}

}  // namespace

void add_lowering_options(CLI::App& cmd, LoweringArgs& args) {
  cmd.add_option("--threads", args.threads, "Threads for tile program lowering (0: all cores); output is identical")
      ->check(CLI::Range(0, 1024))
      ->capture_default_str();
  cmd.add_option("--programs", args.programs, "Write every tile's lowered program as JSON to FILE")->type_name("FILE");
}

void validate_lower_and_verify(const zarn::Schedule& schedule, const LoweringArgs& args) {
  auto start = Clock::now();
  if (auto ok = zarn::validate_allocations(schedule); !ok) fail(ok.error().message());
  fmt::print("validation   live allocations are disjoint and every alias is backed ({:.3f} ms)\n", ms_since(start));

  const zarn::exchange::Topology topology = zarn::exchange::Topology::pelm();
  start = Clock::now();
  auto prepared = zarn::prepare_tile_program_lowering(schedule, topology);
  if (!prepared) fail(prepared.error().message());
  const double prepare_ms = ms_since(start);

  start = Clock::now();
  auto programs = zarn::lower_tile_programs_impl(*prepared, true, args.threads);
  if (!programs) fail(programs.error().message());
  const double tile_ms = ms_since(start);

  std::size_t epochs = 0;
  std::uint64_t cycles = 0;
  std::uint64_t payload = 0;
  std::uint64_t launches = 0;
  for (const auto& phase : prepared->exchanges) {
    epochs += phase.epochs.size();
    cycles += phase.cost.estimated_cycles;
    payload += phase.cost.payload_words;
    launches += phase.cost.launches;
  }
  std::size_t steps = 0;
  for (const auto& p : *programs) steps += p.steps.size();

  fmt::print("exchange     {} phases, {} epochs, {} launches, {} estimated cycles, {} payload words\n",
             prepared->exchanges.size(), epochs, launches, cycles, payload);
  fmt::print("phase cache  {} hits, {} misses\n", prepared->exchange_stats.phase_cache_hits,
             prepared->exchange_stats.phase_cache_misses);
  fmt::print("programs     {} tiles, {} steps\n", programs->size(), steps);

  start = Clock::now();
  auto verdict = zarn::verify_exchange_programs(schedule, topology, prepared->exchanges);
  if (!verdict) fail(verdict.error().message());
  const double verify_ms = ms_since(start);
  fmt::print("verifier     {}\n", verdict->ok() ? verdict->summary() : "FAILED");
  fmt::print(
      "stages       index {:.3f} ms, exchange lowering {:.3f} ms, tile lowering {:.3f} ms ({} threads), "
      "verification {:.3f} ms\n",
      prepared->timings.allocation_index_ms, prepared->timings.exchange_ms,
      prepare_ms - prepared->timings.allocation_index_ms - prepared->timings.exchange_ms + tile_ms,
      zarn::resolved_thread_count(args.threads), verify_ms);
  if (!verdict->ok()) {
    for (const auto& m : verdict->mismatches) fmt::print(stderr, "zarnc: verifier: {}\n", m);
    fail(fmt::format("exchange verification found {} mismatches", verdict->mismatches.size()));
  }
  if (!args.programs.empty()) {
    const std::string error = write_file_atomically(args.programs, programs_json(*programs).dump() + "\n");
    if (!error.empty()) fail(error);
    fmt::print("wrote        {}\n", args.programs);
  }
}

}  // namespace zarnc
