// zarnc bert: a whole stack of pre-norm transformer encoder layers planned
// from the fused planners (the first layer recorded, every layer replayed),
// validated, lowered and verified, with a summary of what every layer costs.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "output_files.h"
#include "report.h"
#include "zarn/exchange/constants.h"
#include "zarn/exchange/topology.h"
#include "zarn/lowering/memory_view.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/memory/allocation.h"
#include "zarn/model/encoder_stack.h"
#include "zarn/support/format.h"
#include "zarn/support/parallel.h"

namespace zarnc {
namespace {

using zarn::model::EncoderStack;
using zarn::model::EncoderStackConfig;

struct BertArgs {
  std::string model;
  std::size_t layers = 0;
  int batch = 1;
  int sequence = 0;
  int hidden = 0;
  int heads = 0;
  int feed_forward = 0;
  std::string dtype;  ///< empty: the preset's choice (f16-f8w for bert-large, f16 otherwise)
  int tiles = 1472;
  std::string json;
  bool no_optimise = false;
  bool quiet = false;
  LoweringArgs lowering;
  MemoryArgs memory;
};

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

/// The dimensions: a preset's, with every option given on the command line
/// winning over it; without a preset every dimension must be given.
EncoderStackConfig stack_config(const BertArgs& args, const CLI::App& cmd) {
  const auto given = [&cmd](const char* name) { return cmd.get_option(name)->count() > 0; };
  EncoderStackConfig config;
  if (!args.model.empty()) {
    auto preset = zarn::model::encoder_stack_preset(args.model);
    if (!preset) fail(preset.error().message());
    config = *preset;
  } else {
    std::vector<std::string> missing;
    for (const char* name : {"--layers", "--sequence", "--hidden", "--heads", "--feed-forward"}) {
      if (!given(name)) missing.emplace_back(name);
    }
    if (!missing.empty()) {
      usage_error(fmt::format("{} {} required without --model (or give --model bert-base or bert-large)",
                              fmt::join(missing, ", "), missing.size() == 1 ? "is" : "are"));
    }
  }
  const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };  // range-checked by the options
  if (given("--layers")) config.layers = args.layers;
  if (given("--batch")) config.batch = u16(args.batch);
  if (given("--sequence")) config.sequence = u16(args.sequence);
  if (given("--hidden")) config.hidden = u16(args.hidden);
  if (given("--heads")) config.heads = u16(args.heads);
  if (given("--feed-forward")) config.feed_forward = u16(args.feed_forward);
  config.tile_count = u16(args.tiles);
  // BERT-large's 24 layers of F16 weights (about 604 MB) do not fit the card's SRAM next to
  // a layer's working set; with 8-bit weights they do, so that preset defaults to them.
  const std::string dtype = !args.dtype.empty() ? args.dtype : args.model == "bert-large" ? "f16-f8w" : "f16";
  config.element_type =
      dtype == "f16-f8w" ? zarn::model::EncoderElementType::F16F8Weights : zarn::model::EncoderElementType::F16;
  config.optimise = !args.no_optimise;
  return config;
}

const char* dtype_name(zarn::model::EncoderElementType type) {
  return type == zarn::model::EncoderElementType::F16F8Weights ? "f16 with fp8 weights" : "f16";
}

/// One line on standard error, redrawn in place with the layer and the stage
/// the planner is at. Drawn only on a terminal: a log or a pipe gets nothing,
/// not a trail of carriage returns.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar() { clear(); }

  [[nodiscard]] bool enabled() const { return enabled_; }

  /// `done` of `total` units finished, then the text.
  void show(std::size_t done, std::size_t total, std::string_view text) {
    if (!enabled_) return;
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = total == 0 ? kWidth : std::min(kWidth, done * kWidth / total);
    // "\x1b[K" erases what a longer stage name left at the end of the line.
    const std::string line =
        fmt::format("\r[{:#<{}}{:.<{}}] {}\x1b[K", "", filled, "", kWidth - filled, zarn::printable_text(text));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

  /// Erases the line, so that what follows starts on a clean one. Never
  /// throws: the destructor calls it while an error unwinds.
  void clear() noexcept {
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
};

/// What the planner reports, as the bar's text: the layer and its stage, or
/// the stack-wide step (recording the first layer on the probe, optimising its
/// placement, finishing), which fills the bar as far as the layers done.
void show_progress(ProgressBar& bar, const zarn::model::EncoderStackProgress& p) {
  if (p.stage == "probe") {
    bar.show(0, p.layers, "recording layer 1 on a probe copy");
  } else if (p.stage == "optimise") {
    bar.show(0, p.layers, "optimising the recorded placement");
  } else if (p.stage == "finish") {
    bar.show(p.layers, p.layers, "finishing");
  } else {
    bar.show(p.layer, p.layers, fmt::format("layer {}/{}  {}", p.layer + 1, p.layers, p.stage));
  }
}

/// The largest, the sum and the count of the non-zero entries of `bytes`.
struct Spread {
  std::uint64_t max = 0;
  std::uint64_t sum = 0;
  std::size_t tiles = 0;

  [[nodiscard]] double mean() const { return tiles == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(tiles); }
  friend bool operator==(const Spread&, const Spread&) = default;
};

Spread spread(const std::vector<std::uint64_t>& bytes) {
  Spread s;
  for (const std::uint64_t b : bytes) {
    if (b == 0) continue;
    s.max = std::max(s.max, b);
    s.sum += b;
    ++s.tiles;
  }
  return s;
}

std::string spread_text(const Spread& s) {
  return fmt::format("max {} B, mean {:.0f} B over {} tiles", s.max, s.mean(), s.tiles);
}

/// The layer each phase belongs to; `layers` for a phase outside every layer.
std::vector<std::size_t> layer_of_phase(const EncoderStack& stack) {
  std::vector<std::size_t> layer_of(stack.schedule.phases.size(), stack.layers.size());
  for (std::size_t l = 0; l < stack.layers.size(); ++l) {
    const zarn::PhaseRange r = stack.layers[l].phases;
    for (std::size_t p = r.start; p < r.end && p < layer_of.size(); ++p) layer_of[p] = l;
  }
  return layer_of;
}

/// Per layer and tile, the most bytes of transient storage (everything but
/// resident storage and aliases, which share their source's bytes) live at
/// once during the layer's phases. Storage handed from one layer to the next
/// counts in both.
std::vector<std::vector<std::uint64_t>> layer_transient_peaks(const EncoderStack& stack, int threads) {
  const zarn::Schedule& s = stack.schedule;
  const std::size_t layers = stack.layers.size();
  const std::vector<std::size_t> layer_of = layer_of_phase(stack);
  const AllocationsByTile by_tile(s);
  std::vector<std::vector<std::uint64_t>> peaks(layers, std::vector<std::uint64_t>(s.tile_count, 0));
  zarn::parallel_for(
      s.tile_count, threads,
      [&](std::size_t t) {
        // (phase, change of live bytes). A zero change at each layer's first
        // phase records what is live when the layer starts.
        std::vector<std::pair<std::size_t, std::int64_t>> list;
        for (const auto& layer : stack.layers) list.emplace_back(layer.phases.start, 0);
        for (const std::size_t p : by_tile.of(t)) {
          const zarn::Allocation& a = s.allocations[p];
          if (a.is_resident() || a.kind.is_home_alias() || a.size == 0 || a.live_from >= a.live_until) continue;
          list.emplace_back(a.live_from, static_cast<std::int64_t>(a.size));
          list.emplace_back(a.live_until, -static_cast<std::int64_t>(a.size));
        }
        std::sort(list.begin(), list.end());  // ends before starts at one phase
        std::int64_t live = 0;
        for (const auto& [phase, delta] : list) {
          live += delta;
          if (phase >= layer_of.size() || layer_of[phase] == layers) continue;
          std::uint64_t& peak = peaks[layer_of[phase]][t];
          peak = std::max(peak, static_cast<std::uint64_t>(live));
        }
      },
      s.allocations.size());
  return peaks;
}

/// Per layer and tile, the bytes of resident storage the layer reads first
/// (its weights and parameters). Every resident allocation is live from the
/// first phase, so it is attributed by the first phase that reads its tensor;
/// the stack's input is left out, as no layer owns it.
std::vector<std::vector<std::uint64_t>> layer_resident_bytes(const EncoderStack& stack, int threads) {
  const zarn::Schedule& s = stack.schedule;
  const std::size_t layers = stack.layers.size();
  // Only resident tensors are attributed, so only they are looked for.
  std::vector<bool> resident;  // by tensor number
  for (const zarn::Allocation& a : s.allocations) {
    if (!a.is_resident() || a.kind.is_home_alias() || a.tile >= s.tile_count) continue;
    if (a.tensor.value >= resident.size()) resident.resize(a.tensor.value + 1, false);
    resident[a.tensor.value] = true;
  }
  const auto is_resident = [&](zarn::TensorId t) { return t.value < resident.size() && resident[t.value]; };
  // The first layer to read each resident tensor, with the layers scanned in
  // parallel: each read lowers the tensor's entry to its layer, so the result
  // is the least reading layer whatever the order. Phases outside every layer
  // belong to none.
  std::vector<std::atomic<std::size_t>> first_layer(resident.size());  // by tensor number
  for (auto& f : first_layer) f.store(layers, std::memory_order_relaxed);
  zarn::parallel_for(layers, threads, [&](std::size_t l) {
    const auto note = [&](zarn::TensorId t) {
      if (!is_resident(t)) return;
      std::atomic<std::size_t>& f = first_layer[t.value];
      std::size_t seen = f.load(std::memory_order_relaxed);
      while (l < seen) {
        if (f.compare_exchange_weak(seen, l, std::memory_order_relaxed)) break;
      }
    };
    const zarn::PhaseRange r = stack.layers[l].phases;
    for (std::size_t p = r.start; p < r.end && p < s.phases.size(); ++p) {
      if (const auto* x = std::get_if<zarn::ExchangePhase>(&s.phases[p])) {
        for (const zarn::Transfer& t : x->transfers) note(t.tensor);
      } else {
        for (const auto& command : std::get<zarn::ComputePhase>(s.phases[p]).commands) {
          for (const zarn::TensorId t : command->inputs) note(t);
        }
      }
    }
  });
  for (const auto& shard : stack.input) {
    if (shard.tensor.value < first_layer.size()) first_layer[shard.tensor.value].store(layers);
  }
  std::vector<std::vector<std::uint64_t>> bytes(layers, std::vector<std::uint64_t>(s.tile_count, 0));
  for (const zarn::Allocation& a : s.allocations) {
    if (!a.is_resident() || a.kind.is_home_alias() || a.tile >= s.tile_count) continue;
    if (a.tensor.value >= first_layer.size()) continue;
    const std::size_t layer = first_layer[a.tensor.value].load(std::memory_order_relaxed);
    if (layer >= layers) continue;
    bytes[layer][a.tile] += a.size;
  }
  return bytes;
}

/// Per-tile figures of every layer (largest, sum and tiles, which a rotated
/// layer keeps while it moves them to other tiles), as runs of consecutive
/// layers that agree: one line when every layer does, else one per run.
void print_by_layer(std::string_view heading, std::string_view what,
                    const std::vector<std::vector<std::uint64_t>>& per_layer) {
  std::vector<std::pair<Spread, std::pair<std::size_t, std::size_t>>> runs;  // figures, [first, last]
  for (std::size_t l = 0; l < per_layer.size(); ++l) {
    const Spread one = spread(per_layer[l]);
    if (!runs.empty() && runs.back().first == one) {
      runs.back().second.second = l;
    } else {
      runs.push_back({one, {l, l}});
    }
  }
  if (runs.size() == 1) {
    fmt::print("{:<12} {} per tile, the same for every layer: {}\n", heading, what, spread_text(runs.front().first));
    return;
  }
  fmt::print("{:<12} {} per tile, by layer:\n", heading, what);
  for (const auto& [figures, range] : runs) {
    const auto [first, last] = range;
    const std::string layers =
        first == last ? fmt::format("layer {}", first) : fmt::format("layers {}..{}", first, last);
    fmt::print("             {:<13} {}\n", layers, spread_text(figures));
  }
}

/// Kernel launches, allocations and exchange costs of one layer.
struct LayerCost {
  std::size_t phases = 0;
  std::size_t launches = 0;
  std::size_t exchange_phases = 0;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t payload_words = 0;
};

std::vector<LayerCost> layer_costs(const EncoderStack& stack, const zarn::PipelineReport& report) {
  std::vector<LayerCost> costs;
  costs.reserve(stack.layers.size());
  std::size_t next_exchange = 0;  // exchanges are in phase order, as the layers
  for (const auto& layer : stack.layers) {
    LayerCost cost;
    cost.phases = layer.phases.end - layer.phases.start;
    for (std::size_t p = layer.phases.start; p < layer.phases.end && p < stack.schedule.phases.size(); ++p) {
      if (const auto* c = std::get_if<zarn::ComputePhase>(&stack.schedule.phases[p]))
        cost.launches += c->commands.size();
    }
    while (next_exchange < report.exchanges.size() && report.exchanges[next_exchange].phase < layer.phases.start) {
      ++next_exchange;
    }
    for (; next_exchange < report.exchanges.size() && report.exchanges[next_exchange].phase < layer.phases.end;
         ++next_exchange) {
      const zarn::ExchangeCost& x = report.exchanges[next_exchange].cost;
      ++cost.exchange_phases;
      cost.estimated_cycles += x.estimated_cycles;
      cost.payload_words += x.payload_words;
    }
    costs.push_back(cost);
  }
  return costs;
}

/// The stack's tiles as the planners use them: the exchange window, then data
/// below and above the interleaved region (which holds GEMM accumulators).
zarn::TileMemoryMap stack_memory_map() {
  constexpr std::uint32_t kDataLimit = 0xE8000;
  const std::vector<zarn::MemoryArena> arenas = {
      zarn::MemoryArena::low(zarn::kExchangeWindowEnd, zarn::TOVEK_INTERLEAVED_MEMORY_BASE),
      zarn::MemoryArena::low(zarn::TOVEK_INTERLEAVED_MEMORY_BASE, zarn::TOVEK_INTERLEAVED_MEMORY_LIMIT),
      zarn::MemoryArena::low(zarn::TOVEK_INTERLEAVED_MEMORY_LIMIT, kDataLimit)};
  auto map = zarn::TileMemoryMap::make(zarn::EXCHANGE_WINDOW_BASE, zarn::kExchangeWindowEnd, arenas);
  if (!map) fail(map.error().message());
  const std::vector<const char*> names = {"data below interleaved", "interleaved", "data above interleaved"};
  for (std::size_t i = 0; i < map->arenas.size() && i < names.size(); ++i) map->arenas[i].name = names[i];
  return *map;
}

std::string cost_text(const LayerCost& c) {
  return fmt::format("{} phases ({} exchange), {} kernel launches, {} estimated exchange cycles, {} payload words",
                     c.phases, c.exchange_phases, c.launches, c.estimated_cycles, c.payload_words);
}

void print_plan_summary(const EncoderStack& stack, int threads) {
  const zarn::Schedule& s = stack.schedule;
  std::size_t compute = 0;
  std::size_t launches = 0;
  for (const auto& phase : s.phases) {
    if (const auto* c = std::get_if<zarn::ComputePhase>(&phase)) {
      ++compute;
      launches += c->commands.size();
    }
  }
  std::size_t homes = 0;
  std::size_t aliases = 0;
  std::size_t staging = 0;
  for (const zarn::Allocation& a : s.allocations) {
    homes += a.kind.is_home() ? 1U : 0U;
    aliases += a.kind.is_home_alias() ? 1U : 0U;
    staging += a.kind.is_exchange_staging() ? 1U : 0U;
  }
  std::string per_layer = "identical";
  for (const auto& layer : stack.layers) {
    const auto count = [](const zarn::model::EncoderLayerSummary& l) { return l.phases.end - l.phases.start; };
    if (count(layer) != count(stack.layers.front())) per_layer = "NOT identical";
  }
  const std::size_t layer_phases =
      stack.layers.empty() ? 0 : stack.layers.front().phases.end - stack.layers.front().phases.start;
  fmt::print("layers       {}, {} phases each ({}), output {} row shards\n", stack.layers.size(), layer_phases,
             per_layer, stack.output.size());
  fmt::print("phases       {} ({} compute, {} exchange)\n", s.phases.size(), compute, s.phases.size() - compute);
  fmt::print("commands     {} kernel launches\n", launches);
  fmt::print("allocations  {} (Home {}, HomeAlias {}, ExchangeStaging {})\n", s.allocations.size(), homes, aliases,
             staging);
  fmt::print("resident     per tile {}, {} the recorded projection\n", spread_text(spread(stack.resident_bytes)),
             stack.resident_bytes == stack.projected_resident_bytes ? "equal to" : "DIFFERENT from");
  print_by_layer("weights", "resident storage a layer reads first", layer_resident_bytes(stack, threads));
  print_by_layer("layer peak", "transient storage live at once", layer_transient_peaks(stack, threads));
  print_sram_peak(s, threads);
  // Replayed layers take the recorded rotations; a layer that does not is shown.
  const bool all_recorded = std::all_of(stack.layers.begin(), stack.layers.end(),
                                        [&](const auto& layer) { return layer.rotations == stack.rotation_signature; });
  fmt::print("rotations    signature {} {}\n", fmt::join(stack.rotation_signature, ", "),
             all_recorded ? "(every layer uses it)" : "(layers differ:)");
  for (std::size_t l = 0; l < stack.layers.size() && !all_recorded; ++l) {
    fmt::print("             layer {:<7} {}\n", l, fmt::join(stack.layers[l].rotations, ", "));
  }
}

/// One line when the layers differ only in their exchange costs (replayed
/// layers have the same phases and kernels, but rotated data crosses other
/// distances): the range over the layers. Otherwise one line per layer.
void print_layer_costs(const std::vector<LayerCost>& costs) {
  if (costs.empty()) return;
  const LayerCost& first = costs.front();
  const bool same_shape = std::all_of(costs.begin(), costs.end(), [&](const LayerCost& c) {
    return c.phases == first.phases && c.exchange_phases == first.exchange_phases && c.launches == first.launches;
  });
  if (!same_shape) {
    for (std::size_t l = 0; l < costs.size(); ++l) fmt::print("layer {:<6} {}\n", l, cost_text(costs[l]));
    return;
  }
  const auto range = [&costs](auto field) {
    const auto [low, high] = std::minmax_element(
        costs.begin(), costs.end(), [&](const LayerCost& a, const LayerCost& b) { return field(a) < field(b); });
    return field(*low) == field(*high) ? fmt::format("{}", field(*low))
                                       : fmt::format("{}..{}", field(*low), field(*high));
  };
  fmt::print(
      "per layer    {} phases ({} exchange), {} kernel launches, {} estimated exchange cycles, {} payload words\n",
      first.phases, first.exchange_phases, first.launches, range([](const LayerCost& c) { return c.estimated_cycles; }),
      range([](const LayerCost& c) { return c.payload_words; }));
}

void run(const BertArgs& args, const CLI::App& cmd) {
  EncoderStackConfig config = stack_config(args, cmd);
  OutputFiles outputs({});
  outputs.declare("--json", args.json);
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
  const std::string title =
      fmt::format("zarn bert: {} layer{}, batch {}, sequence {}, hidden {}, heads {}, feed-forward {}, {}, {} tiles",
                  config.layers, config.layers == 1 ? "" : "s", config.batch, config.sequence, config.hidden,
                  config.heads, config.feed_forward, dtype_name(config.element_type), config.tile_count);
  fmt::print("{}{}\n", title, config.optimise ? "" : ", placement not optimised");
  std::fflush(stdout);  // before the progress bar draws below it

  ProgressBar bar(!args.quiet && isatty(STDERR_FILENO) != 0);
  if (bar.enabled()) config.progress = [&bar](const zarn::model::EncoderStackProgress& p) { show_progress(bar, p); };
  const auto plan_start = std::chrono::steady_clock::now();
  auto stack = zarn::model::plan_encoder_stack(config);
  const double plan_ms = elapsed_ms(plan_start);
  if (!stack) {
    bar.clear();
    fail(stack.error().message());
  }
  bar.show(config.layers, config.layers, "validate, lower and verify");
  const auto lower_start = std::chrono::steady_clock::now();
  auto report =
      zarn::lower_and_verify(stack->schedule, zarn::exchange::Topology::pelm(), {.threads = args.lowering.threads});
  const double pipeline_ms = elapsed_ms(lower_start);
  bar.clear();
  if (!report) fail(report.error().message());

  print_plan_summary(*stack, args.lowering.threads);
  report_pipeline(*report, args.lowering, outputs);
  print_layer_costs(layer_costs(*stack, *report));

  write_memory_outputs(stack->schedule, stack_memory_map(), {}, args.memory, {title, report->exchange_totals}, outputs);
  // Times last, on lines of their own: nothing above them depends on the clock.
  const zarn::model::EncoderStackTimes& t = stack->times;
  double replay_ms = 0;
  for (const double ms : t.layer_ms) replay_ms += ms;
  fmt::print(
      "time plan    {:.1f} ms: probe {:.1f} ms, optimise {:.1f} ms, replay {:.1f} ms ({:.1f} ms a layer), "
      "finish {:.1f} ms\n",
      plan_ms, t.probe_ms, t.optimise_ms, replay_ms,
      t.layer_ms.empty() ? 0.0 : replay_ms / static_cast<double>(t.layer_ms.size()), t.finish_ms);
  const zarn::PipelineStageTimes& p = report->times;
  fmt::print("time lower   {:.1f} ms: validate {:.1f} ms, lower {:.1f} ms ({} threads), verify {:.1f} ms\n",
             pipeline_ms, p.validation_ms, p.allocation_index_ms + p.exchange_lowering_ms + p.tile_lowering_ms,
             report->threads, p.verification_ms);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("time total   {:.1f} ms, peak resident set {:.1f} MiB\n", plan_ms + pipeline_ms,
             static_cast<double>(usage.ru_maxrss) / 1024.0);  // reported in KiB
  if (!args.json.empty()) outputs.stage(args.json, json_file_text(schedule_json(stack->schedule)));
  outputs.commit();
  keep_until_exit(std::move(*report));
  keep_until_exit(std::move(*stack));
}

}  // namespace

void add_bert_command(CLI::App& root) {
  auto args = std::make_shared<BertArgs>();
  CLI::App* cmd = root.add_subcommand(
      "bert", "Plan a stack of transformer encoder layers from the fused planners, then lower and verify it.");
  cmd->footer(
      "Each layer: layer norm, Q/K/V projections, attention, output projection, residual add, layer norm,\n"
      "up GEMM, GeLU, down GEMM, residual add. The first layer's resident placement is recorded once\n"
      "and replayed by every layer. Without --model every dimension option is required; with it, the\n"
      "options given win over the preset's values.\n\n"
      "Examples: zarnc bert --model bert-base --layers 2\n"
      "          zarnc bert --model bert-large            (FP8 weights: F16 does not fit 24 layers)\n"
      "          zarnc bert --layers 2 --sequence 64 --hidden 128 --heads 2 --feed-forward 256 --tiles 64");
  const auto dimension = CLI::Range(1, 65535);
  cmd->add_option("--model", args->model,
                  "Dimension preset: bert-base (12 layers, sequence 128, hidden 768, 12 heads, feed-forward 3072) "
                  "or bert-large (24 layers, sequence 384, hidden 1024, 16 heads, feed-forward 4096)")
      ->check(CLI::IsMember({"bert-base", "bert-large"}));
  cmd->add_option("--layers", args->layers, "Encoder layers")->check(CLI::Range(std::size_t{1}, std::size_t{4096}));
  cmd->add_option("--batch", args->batch, "Sequences in the batch (rows are batch x sequence)")
      ->check(dimension)
      ->capture_default_str();
  cmd->add_option("--sequence", args->sequence, "Tokens per sequence")->check(dimension);
  cmd->add_option("--hidden", args->hidden, "Model width (a multiple of 64, divided by --heads)")->check(dimension);
  cmd->add_option("--heads", args->heads, "Attention heads")->check(dimension);
  cmd->add_option("--feed-forward", args->feed_forward, "Feed-forward width (a multiple of 64)")->check(dimension);
  cmd->add_option("--dtype", args->dtype,
                  "f16, or f16-f8w (8-bit float weights expanded on the tile); default f16, and f16-f8w with "
                  "--model bert-large")
      ->check(CLI::IsMember({"f16", "f16-f8w"}));
  cmd->add_option("--tiles", args->tiles, "Tiles of the card to use (1..1472)")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  cmd->add_option("--json", args->json, "Write the whole schedule as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
  cmd->add_flag("--no-optimise", args->no_optimise, "Replay the first layer's placement as recorded, unoptimised");
  cmd->add_flag("--quiet", args->quiet, "No progress bar (it is drawn only when standard error is a terminal)");
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  cmd->callback([args, cmd] { run(*args, *cmd); });
}

}  // namespace zarnc
