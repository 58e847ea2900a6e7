// zarnc gemm: plans one blocked GEMM, validates its memory plan, lowers it on
// the 1472-tile card, verifies the exchange programs and the kernels' memory
// constraints, and reports waves, phases, memory use and exchange costs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "output_files.h"
#include "report.h"
#include "zarn/exchange/topology.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/gemm/row_block.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/placement/gemm_relocation.h"
#include "zarn/placement/resident_placement.h"
#include "zarn/support/exchange_limits.h"
#include "zarn/support/format.h"

namespace zarnc {
namespace {

// The parsed command line. The *_given flags are filled in by the callback from option counts,
// because a scale's default of 0 cannot be told apart from an explicit 0. An append of 0 means one
// GEMM without a memory policy.
struct GemmArgs {
  int rows = 0;
  int inner = 0;
  int columns = 0;
  int block = 64;
  int inner_block = 64;
  std::string row_block = "auto";
  int tiles = 1472;
  std::string dtype = "f32";
  int input_scale = 0;
  int weight_scale = 0;
  bool input_scale_given = false;
  bool weight_scale_given = false;
  std::string window = "0xa0000:0xe8000";
  bool metadata = false;
  int append = 0;
  bool repeat = false;
  std::string policy = "contiguous";
  MemoryArgs memory;
  LoweringArgs lowering;
  std::string json;
};

/// "BASE:LIMIT", each a decimal or 0x-prefixed hexadecimal 32-bit number.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_window(const std::string& text) {
  // Splits at the first colon. Any later colon stays in LIMIT and makes it fail to parse.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto number = [](const std::string& s) -> std::optional<std::uint32_t> {
    if (s.empty()) return std::nullopt;
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
      // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" reads as 8.
      value = std::stoull(s, &used, 0);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Rejects trailing characters such as "12k". It also rejects a leading minus, which stoull
    // would otherwise accept by negating, and values above 32 bits.
    if (used != s.size() || s.front() == '-' || value > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  };
  const auto base = number(text.substr(0, colon));
  const auto limit = number(text.substr(colon + 1));
  if (!base || !limit) return std::nullopt;
  return std::make_pair(*base, *limit);
}

// Usage errors exit with their own status, kExitUsage, and point to --help. This differs from
// fail, which reports planning errors.
[[noreturn]] void usage_error(std::string_view message) {
  // Option values are echoed: escape what could act on the terminal, as every message does.
  fmt::print(stderr, "zarnc: usage error: {}\nRun 'zarnc gemm --help' for the options.\n",
             zarn::printable_text(message));
  exit_with(kExitUsage);
}

// Any dtype not matched above falls back to f32. The options allow only the four known names.
zarn::GemmDataType data_type(const GemmArgs& args) {
  // The scale options are limited to -128..127, so the cast to 8 bits is exact.
  const auto i8 = [](int v) { return static_cast<std::int8_t>(v); };  // range-checked by the options
  if (args.dtype == "f16") return zarn::GemmDataType::f16();
  if (args.dtype == "f16-f8w") return zarn::GemmDataType::f16_f8_weights(i8(args.weight_scale));
  if (args.dtype == "f8") return zarn::GemmDataType::f8_f143(i8(args.input_scale), i8(args.weight_scale));
  return zarn::GemmDataType::f32();
}

// A scale given for a dtype that ignores it is reported as an error rather than silently dropped.
void check_scales(const GemmArgs& args) {
  if (args.input_scale_given && args.dtype != "f8") usage_error("--input-scale applies only to --dtype f8");
  if (args.weight_scale_given && args.dtype != "f8" && args.dtype != "f16-f8w") {
    usage_error("--weight-scale applies only to --dtype f8 and f16-f8w");
  }
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// std::map iterates in name order, so {gemm: 3, gelu: 2} prints as "gelu 2, gemm 3".
std::string counts(const std::map<std::string, std::size_t>& by_name) {
  std::vector<std::string> parts;
  parts.reserve(by_name.size());
  for (const auto& [name, count] : by_name) parts.push_back(fmt::format("{} {}", name, count));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The operand-window and interleaved-region figures that print_totals reports.
struct MemoryUse {
  std::uint32_t operand_max = 0;
  std::uint16_t operand_max_tile = 0;
  double operand_mean = 0;
  std::size_t tiles_with_data = 0;
  std::uint32_t interleaved_max = 0;
};

/// Per tile: bytes of resident blocks in the operand window, and the highest
/// interleaved byte any allocation reaches above the region's base.
MemoryUse memory_use(const zarn::Schedule& s, std::uint32_t base, std::uint32_t limit) {
  // Byte totals per tile are 64-bit so that summing many allocations cannot overflow.
  std::vector<std::uint64_t> operand(s.tile_count, 0);
  MemoryUse use;
  for (const zarn::Allocation& a : s.allocations) {
    // Only resident home allocations lying wholly inside [base, limit) count toward the operand
    // window.
    if (a.kind.is_home() && a.is_resident() && a.address >= base && a.end() <= limit) operand[a.tile] += a.size;
    // Measures how far an allocation reaches into the interleaved region. For example, one at
    // BASE+0x100 of 0x200 bytes reaches 0x300.
    if (a.address >= zarn::TOVEK_INTERLEAVED_MEMORY_BASE && a.end() <= zarn::TOVEK_INTERLEAVED_MEMORY_LIMIT) {
      use.interleaved_max = std::max(use.interleaved_max, a.end() - zarn::TOVEK_INTERLEAVED_MEMORY_BASE);
    }
  }
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < operand.size(); ++t) {
    total += operand[t];
    if (operand[t] > 0) ++use.tiles_with_data;
    // The comparison is strict, so ties keep the lowest tile, and tile 0 is reported when no tile
    // holds data.
    if (operand[t] > use.operand_max) {
      use.operand_max = static_cast<std::uint32_t>(operand[t]);
      use.operand_max_tile = static_cast<std::uint16_t>(t);
    }
  }
  // The mean is taken over all tiles, including those that hold nothing.
  use.operand_mean = operand.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(operand.size());
  return use;
}

/// Depth multiple of an inner block: the kernels consume the inner dimension in
/// steps of 32 bytes of left elements.
int inner_micro_dimension(const std::string& dtype) {
  // Thirty-two bytes divided by the left element size: 4-byte f32 gives 8, 1-byte f8 gives 32, and
  // the 2-byte left elements of f16 and f16-f8w give 16.
  if (dtype == "f32") return 8;
  if (dtype == "f8") return 32;
  return 16;
}

/// Rejects, as usage errors naming the option and the limit, the shapes no row block
/// can make plannable. Checked before a row block is chosen, so that the chooser's
/// empty answer is never mistaken for a missing --row-block.
void check_shape(const GemmArgs& args, zarn::GemmDataType type, std::uint32_t base, std::uint32_t limit) {
  // Checked before the general block set, so an f32 request with --block 32 gets the f32-specific
  // message.
  if (args.dtype == "f32" && args.block != 64) {
    usage_error(fmt::format("--block {} is not supported for f32: f32 GEMMs use column blocks of 64", args.block));
  }
  if (args.block != 32 && args.block != 64 && args.block != 128) {
    usage_error(fmt::format("--block {} is not supported: column blocks are 32, 64 or 128", args.block));
  }
  const int micro = inner_micro_dimension(args.dtype);
  if (args.inner_block % micro != 0) {
    usage_error(fmt::format("--inner-block {} must be a multiple of {} for {}", args.inner_block, micro, args.dtype));
  }
  if (args.columns % args.block != 0) {
    usage_error(fmt::format("--columns {} must be a multiple of --block {}", args.columns, args.block));
  }
  if (args.inner % args.inner_block != 0) {
    usage_error(fmt::format("--inner {} must be a multiple of --inner-block {}", args.inner, args.inner_block));
  }
  if (base >= limit) {
    usage_error(fmt::format("--window {} is empty: BASE 0x{:x} must be below LIMIT 0x{:x}", args.window, base, limit));
  }
  // BASE must be 32-byte aligned. LIMIT has no alignment rule here.
  if (base % 32 != 0) usage_error(fmt::format("--window BASE 0x{:x} must be a multiple of 32", base));
  // Every operand block travels from its storage tile to a computing tile, and a tile
  // cannot send to itself.
  if (args.tiles < 2) {
    usage_error(fmt::format(
        "--tiles {} is too few: operand blocks move between tiles, so a blocked GEMM needs at least 2", args.tiles));
  }
  if (static_cast<std::size_t>(args.rows) < zarn::kMinimumShardRows) {
    usage_error(fmt::format("--rows {} is too few: every row shard needs at least {} rows", args.rows,
                            zarn::kMinimumShardRows));
  }
  // A right block (inner block x column block) travels whole in one exchange transfer.
  // The row-block chooser's own limit, a left block of the shallowest (12-row) shard
  // within one transfer, then holds as well: 32 or more columns of right elements, at
  // least half as wide as left ones, outweigh 12 rows of left elements.
  const std::uint32_t transfer_bytes = zarn::MAX_TRANSFER_WORDS * 4;
  const auto inner_block = static_cast<std::uint32_t>(args.inner_block);
  const std::uint32_t column_bytes = static_cast<std::uint32_t>(args.block) * type.weight_element_bytes();
  // A right block is inner_block rows of block weight elements.
  if (inner_block * column_bytes > transfer_bytes) {
    // Suggests the largest multiple of the depth step that fits one transfer. For example, with
    // 16592-byte transfers and f32 with --block 64, a row is 256 bytes, 16592/256 = 64, so the
    // suggestion is 64.
    const auto step = static_cast<std::uint32_t>(micro);
    usage_error(fmt::format(
        "--inner-block {} with --block {} makes {}-byte right blocks, more than one exchange transfer ({} bytes); "
        "use --inner-block at most {}",
        args.inner_block, args.block, inner_block * column_bytes, transfer_bytes,
        transfer_bytes / column_bytes / step * step));
  }
}

/// The row block --row-block names, or the cost model's choice for "auto".
std::pair<std::uint16_t, bool> row_block_of(const GemmArgs& args, zarn::GemmDataType type) {
  const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };  // range-checked by the options
  if (args.row_block == "auto") {
    const auto chosen = zarn::choose_gemm_row_block_for_shape({.rows = u16(args.rows),
                                                               .inner_dimension = u16(args.inner),
                                                               .inner_block_dimension = u16(args.inner_block),
                                                               .columns = u16(args.columns),
                                                               .block_dimension = u16(args.block),
                                                               .tile_count = u16(args.tiles),
                                                               .data_type = type});
    if (!chosen) {
      // The shape rules hold, so the rows themselves cannot be cut: every candidate
      // height leaves a shard below the minimum or a left block beyond one transfer.
      const std::uint32_t transfer_bytes = zarn::MAX_TRANSFER_WORDS * 4;
      // The tallest usable shard is the smaller of two limits: a left block within one transfer,
      // and an output block within 32768 bytes. With 4-byte elements, inner block 64 and block 64,
      // these are 16592/256 = 64 and 32768/256 = 128, so 64.
      const std::uint32_t tallest =
          std::min(transfer_bytes / (type.input_element_bytes() * static_cast<std::uint32_t>(args.inner_block)),
                   32768U / (type.output_element_bytes() * static_cast<std::uint32_t>(args.block)));
      fail(fmt::format(
          "{} rows cannot be cut into row shards of {} to {} rows (taller shards overflow one exchange transfer or a "
          "32768-byte output block); change --rows or use a shallower --inner-block",
          args.rows, zarn::kMinimumShardRows, tallest));
    }
    return {*chosen, true};
  }
  // An explicit height is read in decimal only. "0x10" stops after "0" and is rejected because not
  // every character was used.
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(args.row_block, &used, 10);
  } catch (const std::exception&) {
    // Setting used to 0 routes parse exceptions into the same usage error as malformed text.
    used = 0;
  }
  if (used == 0 || used != args.row_block.size() || value == 0 || value > 65535) {
    usage_error(fmt::format("--row-block must be 'auto' or a number from 1 to 65535, not '{}'", args.row_block));
  }
  return {static_cast<std::uint16_t>(value), false};
}

/// The planner's configuration from the options; prints the heading line.
zarn::BlockedGemmConfig gemm_config(const GemmArgs& args) {
  // The order matters. Scales and window are checked first, then the shape rules, and only then is
  // a row block chosen, so a failing chooser always means the rows cannot be cut.
  check_scales(args);
  const auto window = parse_window(args.window);
  if (!window)
    usage_error(fmt::format("--window must be BASE:LIMIT, for example 0xa0000:0xe8000, not '{}'", args.window));
  const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };  // range-checked by the options
  const zarn::GemmDataType type = data_type(args);
  check_shape(args, type, window->first, window->second);
  const auto [row_block, automatic] = row_block_of(args, type);
  const zarn::BlockedGemmConfig config{.rows = u16(args.rows),
                                       .inner_dimension = u16(args.inner),
                                       .columns = u16(args.columns),
                                       .block_dimension = u16(args.block),
                                       .inner_block_dimension = u16(args.inner_block),
                                       .row_block_dimension = row_block,
                                       .tile_count = u16(args.tiles),
                                       .data_base = window->first,
                                       .data_limit = window->second,
                                       .data_type = type,
                                       .retain_profile_metadata = args.metadata};
  // The heading is printed before planning, so it appears even when planning fails.
  fmt::print("zarn gemm: {} x {} x {} {}, block {}, inner block {}, row block {}{}, {} tiles, window 0x{:x}..0x{:x}\n",
             config.rows, config.inner_dimension, config.columns, type, config.block_dimension,
             config.inner_block_dimension, row_block, automatic ? " (auto)" : "", config.tile_count, config.data_base,
             config.data_limit);
  return config;
}

/// Blocks, waves and inner batches of the plan.
void print_plan_shape(const zarn::BlockedGemmConfig& config, const zarn::BlockedGemmPlan& plan) {
  const std::size_t column_grid = config.columns / config.block_dimension;
  const std::size_t inner_grid = config.inner_dimension / config.inner_block_dimension;
  // The output grid is row shards by column blocks, so dividing by the column count gives the
  // number of shards.
  const std::size_t row_grid = plan.output.size() / column_grid;
  std::uint16_t shortest = UINT16_MAX;
  std::uint16_t tallest = 0;
  for (const auto& b : plan.output) {
    shortest = std::min(shortest, b.rows);
    tallest = std::max(tallest, b.rows);
  }
  fmt::print(
      "blocks       {} left, {} right, {} output: {} row shards of {}..{} rows x {} column blocks, {} inner "
      "blocks\n",
      plan.left.size(), plan.right.size(), plan.output.size(), row_grid, shortest, tallest, column_grid, inner_grid);
  fmt::print("waves        {} of up to {} output blocks\n", plan.waves, config.tile_count);
  fmt::print("inner batches {} per wave, up to {} inner blocks each\n", plan.inner_batches, plan.inner_batch_size);
}

/// Every phase with its exchange cost or its kernels.
void print_phases(const zarn::Schedule& s, const std::vector<zarn::LoweredExchangePhase>& exchanges) {
  // Counts exchange phases so the remaining phases can be reported as compute.
  std::size_t exchange_phases = 0;
  for (const auto& p : s.phases) exchange_phases += zarn::is_exchange(p) ? 1U : 0U;
  fmt::print("phases       {} ({} exchange, {} compute)\n", s.phases.size(), exchange_phases,
             s.phases.size() - exchange_phases);
  std::size_t lowered_index = 0;
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* x = std::get_if<zarn::ExchangePhase>(&s.phases[p])) {
      // Takes lowered exchanges in order, one per exchange phase met. This relies on
      // report.exchanges matching the exchange phases' order, and .at throws if the report lists
      // fewer.
      const zarn::ExchangeCost& cost = exchanges.at(lowered_index++).cost;
      std::uint64_t bytes = 0;
      for (const auto& t : x->transfers) bytes += t.bytes;
      fmt::print("  {:>4}  exchange  {:>6} transfers {:>10} bytes {:>8} cycles {:>9} payload words\n", p,
                 x->transfers.size(), bytes, cost.estimated_cycles, cost.payload_words);
      continue;
    }
    const auto& compute = std::get<zarn::ComputePhase>(s.phases[p]);
    std::map<std::string, std::size_t> names;
    // Groups commands by the operation name of their specialization.
    for (const auto& c : compute.commands) ++names[c->specialization->operation];
    fmt::print("  {:>4}  compute   {:>6} commands  {}\n", p, compute.commands.size(), counts(names));
  }
}

/// Operand-window and interleaved use, exchange totals, launched kernels and the checks.
void print_totals(const zarn::BlockedGemmConfig& config, const zarn::Schedule& s, const zarn::PipelineReport& report) {
  const MemoryUse use = memory_use(s, config.data_base, config.data_limit);
  fmt::print(
      "operand window max {} bytes (tile {}), mean {:.1f} bytes per tile, {} of {} tiles hold blocks; window "
      "{} bytes\n",
      use.operand_max, use.operand_max_tile, use.operand_mean, use.tiles_with_data, config.tile_count,
      config.data_limit - config.data_base);
  fmt::print("interleaved  max {} of {} bytes per tile\n", use.interleaved_max,
             zarn::TOVEK_INTERLEAVED_MEMORY_LIMIT - zarn::TOVEK_INTERLEAVED_MEMORY_BASE);
  fmt::print("exchange     {} cycles in total, {} payload words\n", report.exchange_totals.estimated_cycles,
             report.exchange_totals.payload_words);

  std::map<std::string, std::size_t> launched;
  for (const auto& program : report.programs) {
    for (const auto& step : program.stored_steps()) {
      // Counts kernels from the lowered tile programs, which can differ from the schedule's
      // command counts printed per phase.
      if (const auto* c = std::get_if<zarn::LoweredComputeCommand>(&step)) ++launched[(*c)->specialization->operation];
    }
  }
  fmt::print("kernels      {}\n", counts(launched));
  // Dereferenced without a check. Both callers here obtain the report from
  // lower_resolving_constraints, which requests constraint resolution.
  const zarn::ResolvedKernelMemoryConstraints& constraints = *report.memory_constraints;
  fmt::print(
      "checks       allocations valid; {}; {} kernel operand accesses, {} interleaved constraints, {} separations\n",
      report.verification.summary(), constraints.accesses.size(), constraints.classes.size(),
      constraints.separations.size());
}

/// Runs the library pipeline with the kernels' memory constraints resolved and
/// fails the command on an error, a verification mismatch or an operand in the
/// wrong memory class.
zarn::PipelineReport lower_resolving_constraints(const zarn::Schedule& schedule, const GemmArgs& args) {
  // Uses the card's full topology and resolves the kernels' memory constraints, which print_totals
  // later reads.
  auto lowered = zarn::lower_and_verify(
      schedule, zarn::exchange::Topology::pelm(),
      {.threads = args.lowering.threads, .memory_constraints = zarn::MemoryConstraintResolution::Resolve});
  if (!lowered) fail(lowered.error().message());
  if (!lowered->verification.ok()) {
    fail(fmt::format("exchange verification failed: {}", lowered->verification.summary()));
  }
  // Only the first memory-class violation is reported.
  if (!lowered->memory_class_violations.empty()) fail(lowered->memory_class_violations.front());
  return std::move(*lowered);
}

/// Wall time of every lowering stage after validation, in milliseconds.
double lowering_ms(const zarn::PipelineReport& report) {
  const zarn::PipelineStageTimes& t = report.times;
  // Planning time is measured separately in run, so it is not included in this sum.
  return t.allocation_index_ms + t.exchange_lowering_ms + t.tile_lowering_ms + t.verification_ms +
         t.constraint_resolution_ms;
}

/// Declares every output file the options ask for, before any work.
void declare_outputs(const GemmArgs& args, OutputFiles& outputs) {
  outputs.declare("--json", args.json);
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
}

/// Stages --json and --programs.
void stage_outputs(const GemmArgs& args, const zarn::Schedule& schedule, const zarn::PipelineReport& report,
                   OutputFiles& outputs) {
  // Outputs are only staged here. Nothing reaches a file until commit.
  if (!args.json.empty()) outputs.stage(args.json, json_file_text(schedule_json(schedule)));
  stage_programs(report.programs, args.lowering, outputs);
}

void run(const GemmArgs& args) {
  OutputFiles outputs({});
  declare_outputs(args, outputs);
  const zarn::BlockedGemmConfig config = gemm_config(args);
  // Times planning alone, covering neither option checks nor lowering.
  const auto start = std::chrono::steady_clock::now();
  auto planned = zarn::plan_blocked_gemm(config);
  // The planning time is taken before the result is checked, but a failed plan ends the command in
  // fail_gemm.
  const double plan_ms = elapsed_ms(start);
  if (!planned) fail_gemm(config, planned.error());
  const zarn::BlockedGemmPlan& plan = *planned;

  // Lowering failures end the command here, before any plan details are printed.
  const zarn::PipelineReport report = lower_resolving_constraints(plan.schedule, args);
  const double lower_ms = lowering_ms(report);

  print_plan_shape(config, plan);
  print_phases(plan.schedule, report.exchanges);
  print_totals(config, plan.schedule, report);
  fmt::print("time         planned in {:.3f} ms, lowered and verified in {:.3f} ms\n", plan_ms, lower_ms);
  write_memory_outputs(plan.schedule, gemm_memory_map(config), gemm_tensor_names(plan), args.memory,
                       {fmt::format("zarn gemm: {} x {} x {}", config.rows, config.inner_dimension, config.columns),
                        report.exchange_totals},
                       outputs);
  stage_outputs(args, plan.schedule, report, outputs);
  // Committed last, so every report and file is written only after all checks have passed.
  outputs.commit();
}

/// The memory policy --policy names: the window as one range, or the Tovek
/// SRAM map from just above the exchange window to the window's limit.
zarn::MemoryPolicy append_policy(const GemmArgs& args, const zarn::BlockedGemmConfig& config) {
  // Any other name is "tovek", since the option accepts only these two.
  if (args.policy == "contiguous") return zarn::MemoryPolicy::contiguous(config.data_base, config.data_limit);
  constexpr std::uint32_t kAboveExchangeWindow = 0x58000;
  // The same region order, OrdinaryHigh before OrdinaryLow, is passed for both region arguments of
  // the policy.
  const zarn::TovekMemoryRegion regions[] = {zarn::TovekMemoryRegion::OrdinaryHigh,
                                             zarn::TovekMemoryRegion::OrdinaryLow};
  auto policy = zarn::MemoryPolicy::tovek(kAboveExchangeWindow, config.data_limit, regions, regions);
  if (!policy) {
    usage_error(fmt::format("--policy tovek needs a --window LIMIT above 0x88000 and at most 0xe8000, not 0x{:x}",
                            config.data_limit));
  }
  return *policy;
}

/// Per tile, the bytes of resident storage (live from phase 0, never ending).
void print_resident_bytes(const zarn::Schedule& s) {
  std::vector<std::uint64_t> bytes(s.tile_count, 0);
  for (const zarn::Allocation& a : s.allocations) {
    // Counts only allocations that start at phase 0 and remain resident. Allocations naming a tile
    // beyond tile_count are skipped.
    if (a.kind.is_home() && a.live_from == 0 && a.is_resident() && a.tile < bytes.size()) bytes[a.tile] += a.size;
  }
  std::uint64_t total = 0;
  std::uint64_t max = 0;
  std::size_t used = 0;
  for (const std::uint64_t b : bytes) {
    total += b;
    max = std::max(max, b);
    used += b > 0 ? 1U : 0U;
  }
  const double mean = bytes.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(bytes.size());
  fmt::print("resident     max {} bytes, mean {:.1f} bytes per tile, {} of {} tiles used\n", max, mean, used,
             bytes.size());
}

/// Appends --append copies of the GEMM to one schedule under the memory
/// policy; with --repeat they are instances of one repeated layer, the first
/// recorded and the rest replayed. Each GEMM's outputs end with it.
void run_append(const GemmArgs& args) {
  OutputFiles outputs({});
  declare_outputs(args, outputs);
  const zarn::BlockedGemmConfig config = gemm_config(args);
  const zarn::MemoryPolicy policy = append_policy(args, config);
  const auto start = std::chrono::steady_clock::now();
  zarn::Schedule schedule;
  schedule.tile_count = config.tile_count;
  const auto count = static_cast<std::size_t>(args.append);
  zarn::ResidentPlacementTemplate layer;
  std::vector<std::uint16_t> rotations;
  for (std::size_t instance = 0; instance < count; ++instance) {
    // Without --repeat, every copy starts a session from the same policy.
    zarn::Result<zarn::MemoryPolicy> session = policy;
    if (args.repeat) {
      // The first copy records its placement into layer. Each later copy replays it with its own
      // instance index out of count.
      session = instance == 0 ? zarn::placement::record_resident_placement(policy, layer, schedule, count)
                              : policy.replay_resident_placement_instance(layer, instance, count);
    }
    if (!session) fail(session.error().message());
    auto appended = zarn::placement::append_blocked_gemm_with_memory_policy(schedule, config, *session);
    if (!appended) fail(fmt::format("GEMM {}: {}", instance, appended.error().message()));
    // The placement session is finished after each copy, before the next one starts.
    if (auto finished = session->finish_resident_placement(); !finished) fail(finished.error().message());
    std::vector<zarn::TensorId> gemm_outputs;
    for (const zarn::BlockPlacement& b : appended->output) gemm_outputs.push_back(b.tensor);
    // Ends this GEMM's outputs at the current phase count, so their storage is free for the copies
    // appended after it.
    const auto positions = schedule.allocations.home_indices_for_tensors_since(gemm_outputs, 0);
    if (auto ended = schedule.allocations.set_live_until(positions, schedule.phases.size()); !ended) {
      fail(ended.error().message());
    }
    // Collects each copy's rotation, which is printed in order.
    rotations.push_back(appended->rotation);
  }
  const double plan_ms = elapsed_ms(start);

  const zarn::PipelineReport report = lower_resolving_constraints(schedule, args);
  const double lower_ms = lowering_ms(report);

  fmt::print("appended     {} GEMMs{} under the {} policy\n", count, args.repeat ? " as repeated layers" : "",
             args.policy);
  fmt::print("rotations    {}\n", fmt::join(rotations, " "));
  if (args.repeat) fmt::print("template     {}\n", fmt::join(layer.rotation_signature(), " "));
  print_resident_bytes(schedule);
  print_phases(schedule, report.exchanges);
  print_totals(config, schedule, report);
  fmt::print("time         appended in {:.3f} ms, lowered and verified in {:.3f} ms\n", plan_ms, lower_ms);
  write_memory_outputs(
      schedule, gemm_memory_map(config), {}, args.memory,
      {fmt::format("zarn gemm: {} x {} x {}, {} appended", config.rows, config.inner_dimension, config.columns, count),
       report.exchange_totals},
      outputs);
  stage_outputs(args, schedule, report, outputs);
  outputs.commit();
}

void run_command(const GemmArgs& args, bool policy_given) {
  // Option counts are used because --policy has a default. A policy given without --append is
  // rejected even when it names the default.
  if (args.append == 0 && (args.repeat || policy_given)) usage_error("--repeat and --policy apply only with --append");
  if (args.append > 0) {
    run_append(args);
  } else {
    run(args);
  }
}

}  // namespace

void add_gemm_command(CLI::App& root) {
  auto args = std::make_shared<GemmArgs>();
  CLI::App* cmd = root.add_subcommand(
      "gemm", "Plan, lower and verify one blocked GEMM: output (rows x columns) = left (rows x inner) x right.");
  cmd->footer(
      "Shape rules:\n"
      "  --block is 32, 64 or 128 (only 64 for f32); --columns is a multiple of --block.\n"
      "  --inner-block is a multiple of 8 (f32), 16 (f16, f16-f8w) or 32 (f8), and a right block\n"
      "  (--inner-block x --block elements) fits one exchange transfer (16592 bytes);\n"
      "  --inner is a multiple of --inner-block.\n"
      "  Every row shard has at least 12 rows, so --rows is at least 12; --tiles is at least 2.\n"
      "  --window is BASE:LIMIT, each decimal or 0x-hexadecimal, BASE a multiple of 32 and below LIMIT;\n"
      "  the blocks it holds must stay clear of the interleaved region 0x80000..0x88000.\n"
      "  The f8 product scale (--input-scale + --weight-scale) lies in -32..31.\n"
      "\n"
      "Example: zarnc gemm --rows 128 --inner 128 --columns 128 --dtype f32 --block 64 --inner-block 32 "
      "--row-block 64");
  const auto dimension = CLI::Range(1, 65535);
  cmd->add_option("--rows", args->rows, "Rows of the left operand and the output")->required()->check(dimension);
  cmd->add_option("--inner", args->inner, "Inner dimension")->required()->check(dimension);
  cmd->add_option("--columns", args->columns, "Columns of the right operand and the output")
      ->required()
      ->check(dimension);
  cmd->add_option("--block", args->block, "Column block (32, 64 or 128; 64 for f32)")
      ->check(dimension)
      ->capture_default_str();
  cmd->add_option("--inner-block", args->inner_block, "Inner block depth")->check(dimension)->capture_default_str();
  cmd->add_option("--row-block", args->row_block, "Row shard height, or 'auto' to choose it by the cost model")
      ->capture_default_str();
  // Accepts 1 here so that check_shape can reject a single tile with its own message.
  cmd->add_option("--tiles", args->tiles, "Tiles of the card to use (2..1472)")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  cmd->add_option("--dtype", args->dtype, "Element types")
      ->check(CLI::IsMember({"f32", "f16", "f16-f8w", "f8"}))
      ->capture_default_str();
  cmd->add_option("--input-scale", args->input_scale, "FP8 input exponent scale (f8)")->check(CLI::Range(-128, 127));
  cmd->add_option("--weight-scale", args->weight_scale, "FP8 weight exponent scale (f8, f16-f8w)")
      ->check(CLI::Range(-128, 127));
  cmd->add_option("--window", args->window, "Per-tile SRAM window for the blocks, BASE:LIMIT")->capture_default_str();
  cmd->add_flag("--metadata", args->metadata, "Keep descriptive metadata, shapes and roles on kernel commands");
  // The default of 0 means one plain GEMM. Any given count from 1 to 4096 switches to run_append.
  cmd->add_option("--append", args->append,
                  "Append N copies of the GEMM to one schedule under a memory policy, each relocated into the "
                  "memory the earlier ones leave free")
      ->check(CLI::Range(1, 4096));
  cmd->add_flag("--repeat", args->repeat,
                "With --append: the copies are instances of one repeated layer; the first records its tile "
                "rotation and the rest replay it");
  cmd->add_option("--policy", args->policy,
                  "With --append: 'contiguous' (resident and transient storage share --window) or 'tovek' (the "
                  "Tovek SRAM map from 0x58000 to the window's limit, interleaved region excluded)")
      ->check(CLI::IsMember({"contiguous", "tovek"}))
      ->capture_default_str();
  cmd->add_option("--json", args->json, "Write the whole schedule as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  cmd->callback([args, cmd] {
    // The given flags are set after parsing and before the run, which is why they are not bound to
    // options.
    args->input_scale_given = cmd->count("--input-scale") > 0;
    args->weight_scale_given = cmd->count("--weight-scale") > 0;
    run_command(*args, cmd->count("--policy") > 0);
  });
}

}  // namespace zarnc
