// zarnc attention: plans one flash attention, validates its memory plan, lowers
// it on the 1472-tile card, verifies the exchange programs and that every
// score operand of the matrix kernels lies in interleaved memory, and reports
// the blocking, passes, memory use, exchange cost and kernels. With --compose
// the attention reads Q, K and V from row shards of a parent schedule and is
// gathered back into row shards of the full width.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "lowering_report.h"
#include "memory_report.h"
#include "output_files.h"
#include "report.h"
#include "zarn/attention/attention_composition.h"
#include "zarn/attention/attention_gather.h"
#include "zarn/attention/flash_attention.h"
#include "zarn/exchange/topology.h"
#include "zarn/lowering/pipeline.h"
#include "zarn/support/format.h"

namespace zarnc {
namespace {

// Plain values filled in by CLI11 before the callback runs. The integers are range-checked by the
// options and later narrowed to 16 bits. The block sizes and the window stay strings until
// config_of parses them.
struct AttentionArgs {
  int batch = 0;
  int sequence = 0;
  int query_length = 0;
  int hidden = 0;
  int heads = 0;
  std::string query_block = "auto";
  std::string key_block = "auto";
  int tiles = 1472;
  std::string window = "0xa0000:0xe8000";
  std::string json;
  bool compose = false;
  LoweringArgs lowering;
  MemoryArgs memory;
};

// The message is passed through printable_text because it may quote user input, so control bytes
// are escaped before reaching the terminal.
[[noreturn]] void attention_usage_error(std::string_view message) {
  fmt::print(stderr, "zarnc: usage error: {}\nRun 'zarnc attention --help' for the options.\n",
             zarn::printable_text(message));
  exit_with(kExitUsage);
}

/// A decimal or 0x-prefixed hexadecimal number of at most `maximum`.
std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t maximum) {
  // A sign is rejected up front because stoull accepts a leading minus and negates the value into
  // a huge unsigned number.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    // Base 0 lets stoull pick the radix from the prefix: "0x" means hexadecimal, and a leading 0
    // alone means octal.
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Requiring every character to be consumed rejects trailing text, so "12ab" fails instead of
  // parsing as 12.
  if (used != text.size() || value > maximum) return std::nullopt;
  return value;
}

/// "auto" (0, the planner chooses) or a row count of 1 to 65535.
std::uint16_t block_rows(const std::string& option, const std::string& text) {
  // The planner takes 0 to mean "choose", so an explicit "0" is rejected below rather than
  // silently becoming auto.
  if (text == "auto") return 0;
  const auto value = parse_number(text, 65535);
  if (!value || *value == 0) {
    attention_usage_error(fmt::format("{} must be 'auto' or a number from 1 to 65535, not '{}'", option, text));
  }
  return static_cast<std::uint16_t>(*value);
}

zarn::attention::FlashAttentionConfig config_of(const AttentionArgs& args) {
  const auto colon = args.window.find(':');
  // The window splits at its first colon: "0xa0000:0xe8000" gives base 0xa0000 and limit 0xe8000.
  // With no colon, both halves are absent and the call is a usage error.
  const auto base = colon == std::string::npos ? std::nullopt : parse_number(args.window.substr(0, colon), 0xffffffff);
  const auto limit =
      colon == std::string::npos ? std::nullopt : parse_number(args.window.substr(colon + 1), 0xffffffff);
  if (!base || !limit) {
    attention_usage_error(
        fmt::format("--window must be BASE:LIMIT, for example 0xa0000:0xe8000, not '{}'", args.window));
  }
  const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };  // range-checked by the options
  return {.batch_size = u16(args.batch),
          .query_sequence_length = u16(args.query_length),
          .sequence_length = u16(args.sequence),
          .hidden_size = u16(args.hidden),
          .attention_heads = u16(args.heads),
          .query_block_rows = block_rows("--query-block", args.query_block),
          .key_block_rows = block_rows("--key-block", args.key_block),
          .tile_count = u16(args.tiles),
          .data_base = static_cast<std::uint32_t>(*base),
          .data_limit = static_cast<std::uint32_t>(*limit)};
}

// Milliseconds on the steady clock as a fraction, so short runs still show sub-millisecond time.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

std::string counts(const std::map<std::string, std::size_t>& by_name) {
  std::string out;
  // Names come out in std::map order, comma-separated: {"a": 2, "b": 3} becomes "a 2, b 3".
  for (const auto& [name, count] : by_name) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, count);
  return out;
}

/// Tasks and blocking, as planned.
void print_blocking(const zarn::attention::FlashAttentionConfig& config,
                    const zarn::attention::FlashAttentionPlan& plan) {
  // Starting at the 16-bit maximum and zero lets the first task set both bounds.
  std::uint16_t shortest = UINT16_MAX;
  std::uint16_t tallest = 0;
  for (const auto& t : plan.tasks) {
    shortest = std::min(shortest, t.query_rows);
    tallest = std::max(tallest, t.query_rows);
  }
  // The per-head counts below divide by this product. It is never zero because --batch and --heads
  // are both at least 1.
  const std::size_t pairs = std::size_t{config.batch_size} * config.attention_heads;
  fmt::print("tasks        {} on {} tiles ({} batch/head pairs)\n", plan.tasks.size(), config.tile_count, pairs);
  fmt::print("query blocks {} per head of {} rows{} ({}..{} rows per task)\n", plan.tasks.size() / pairs,
             plan.query_block_rows, config.query_block_rows == 0 ? " (auto)" : "", shortest, tallest);
  fmt::print("key blocks   {} per head of {} rows{}, padded to {} rows: {} bytes each for key and value\n",
             plan.key_values.size() / pairs, plan.key_block_rows, config.key_block_rows == 0 ? " (auto)" : "",
             plan.key_block_columns, plan.key_values.empty() ? 0 : plan.key_values.front().matrix_size);
}

/// Passes and phases, from the schedule.
void print_phases(const zarn::Schedule& s) {
  std::size_t exchange_phases = 0;
  std::size_t transfers = 0;
  for (const auto& p : s.phases) {
    if (const auto* x = std::get_if<zarn::ExchangePhase>(&p)) {
      ++exchange_phases;
      transfers += x->transfers.size();
    }
  }
  // Each exchange phase is counted as one pass, and its transfers are summed across all passes.
  fmt::print("passes       {} ({} key/value transfers)\n", exchange_phases, transfers);
  fmt::print("phases       {} ({} exchange, {} compute)\n", s.phases.size(), exchange_phases,
             s.phases.size() - exchange_phases);
}

/// Per tile, the data-window bytes and the interleaved score bytes.
void print_memory(const zarn::attention::FlashAttentionConfig& config,
                  const zarn::attention::FlashAttentionPlan& plan) {
  const zarn::Schedule& s = plan.schedule;
  std::set<std::size_t> score_tensors;
  for (const auto& t : plan.tasks) score_tensors.insert(t.scores.value);
  std::vector<std::uint64_t> data(s.tile_count, 0);
  std::vector<std::uint64_t> scores(s.tile_count, 0);
  // Each allocation's bytes go to its tile in one of two tallies: score if its tensor is some
  // task's score tensor, otherwise data.
  for (const zarn::Allocation& a : s.allocations) {
    (score_tensors.contains(a.tensor.value) ? scores : data)[a.tile] += a.size;
  }
  const auto summary = [](const std::vector<std::uint64_t>& bytes) {
    std::uint64_t max = 0;
    std::size_t max_tile = 0;
    std::uint64_t total = 0;
    std::size_t used = 0;
    // The mean covers only tiles with nonzero bytes, and the maximum keeps the first tile that
    // reaches it. For bytes {0, 4, 4}, this gives max 4 on tile 1 and mean 4.0 over 2 tiles.
    for (std::size_t t = 0; t < bytes.size(); ++t) {
      total += bytes[t];
      used += bytes[t] > 0 ? std::size_t{1} : std::size_t{0};
      if (bytes[t] > max) {
        max = bytes[t];
        max_tile = t;
      }
    }
    const double mean = used == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(used);
    return fmt::format("max {} bytes (tile {}), mean {:.1f} bytes over {} tiles", max, max_tile, mean, used);
  };
  fmt::print("data         {}; window {} bytes\n", summary(data), config.data_limit - config.data_base);
  fmt::print("scores       {}; interleaved region {} bytes\n", summary(scores),
             zarn::TOVEK_INTERLEAVED_MEMORY_LIMIT - zarn::TOVEK_INTERLEAVED_MEMORY_BASE);
}

/// Rows per source shard: at most 32, and few enough that a shard fits the
/// 64 KiB below 0xa0000 where the source matrices are kept.
constexpr std::uint32_t kSourceAddress = 0x90000;
// 0x90000 plus 0x10000 ends exactly at 0xa0000, the default window base.
constexpr std::uint32_t kSourceBytes = 0x10000;

/// Q, K and V as three row-sharded matrices on distinct tiles, each shard a
/// never-ending `Home` allocation at 0x90000: the inputs a projection GEMM
/// would leave behind.
void run_compose(const AttentionArgs& args, const zarn::attention::FlashAttentionConfig& config, OutputFiles& outputs) {
  using zarn::rowwise::RowShardPlacement;
  const std::uint32_t query_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  // Each row has hidden columns of two bytes each. With hidden 1024, a row is 2048 bytes, and
  // 65536 / 2048 gives 32 rows. With hidden 4096 the cap is 8 rows. Past 32768 columns not even
  // one row fits, so the result is 0.
  const std::uint32_t shard_rows = std::min<std::uint32_t>(32, kSourceBytes / (std::uint32_t{config.hidden_size} * 2));
  if (shard_rows == 0)
    fail(fmt::format("--compose: one row of {} columns does not fit a source shard", config.hidden_size));
  zarn::Schedule parent;
  parent.tile_count = config.tile_count;
  std::vector<RowShardPlacement> matrices[3];
  // Q has batch times query-length rows, while K and V each have batch times sequence rows. Each
  // matrix is flattened over the batch.
  const std::uint32_t totals[3] = {config.batch_size * query_length,
                                   std::uint32_t{config.batch_size} * config.sequence_length,
                                   std::uint32_t{config.batch_size} * config.sequence_length};
  std::uint32_t tile = 0;
  for (int m = 0; m < 3; ++m) {
    // Row starts and counts are stored in 16 bits, so a matrix taller than 65535 flattened rows
    // cannot be placed.
    if (totals[m] > UINT16_MAX) fail("--compose: the flattened rows exceed 65535");
    // One tile counter runs across all three matrices, so every shard of Q, K and V lands on its
    // own tile. With batch 8 and sequence 256, there are 64 shards of 32 rows per matrix, using
    // tiles 0 to 191.
    for (std::uint32_t start = 0; start < totals[m]; start += shard_rows) {
      if (tile >= config.tile_count) fail("--compose: more source shards than tiles");
      const auto rows = static_cast<std::uint16_t>(std::min(shard_rows, totals[m] - start));
      // The tensor id equals the tile index, which keeps the id of each source shard distinct.
      const zarn::TensorId tensor(tile);
      matrices[m].push_back({static_cast<std::uint16_t>(tile), static_cast<std::uint16_t>(start), rows,
                             config.hidden_size, tensor, kSourceAddress});
      // The shard is live from phase 0 to kLiveForever as a Home allocation. Its size matches the
      // shard: rows times columns times two bytes.
      parent.allocations.push(zarn::Allocation{tensor, static_cast<std::uint16_t>(tile), kSourceAddress,
                                               std::uint32_t{rows} * config.hidden_size * 2, 0, zarn::kLiveForever,
                                               zarn::AllocationKind::home()});
      ++tile;
    }
  }
  fmt::print("sources      Q, K and V in {} row shards of up to {} rows on tiles 0..{} at 0x{:x}\n", tile, shard_rows,
             tile - 1, kSourceAddress);

  const auto start = std::chrono::steady_clock::now();
  auto plan =
      zarn::attention::append_flash_attention_from_a16_qkv(parent, matrices[0], matrices[1], matrices[2], config);
  if (!plan) fail(plan.error().message());
  // The phase count is taken between the two appends, so the report can split the phases into
  // attention and gather.
  const std::size_t attention_end = parent.phases.size();
  // The gather appends to the same parent schedule and places its output row shards within the
  // data window.
  auto gathered =
      zarn::attention::append_flash_attention_to_a16_row_shards(parent, *plan, config.data_base, config.data_limit);
  if (!gathered) fail(gathered.error().message());
  const double compose_ms = elapsed_ms(start);
  fmt::print("head         dimension {}, padded to {}\n", plan->head_dimension, plan->padded_head_dimension);
  print_blocking(config, *plan);
  fmt::print("composed     {} phases: {} of packing and attention, {} of gather\n", parent.phases.size(), attention_end,
             parent.phases.size() - attention_end);
  std::set<std::uint16_t> tiles;
  for (const RowShardPlacement& s : *gathered) tiles.insert(s.tile);
  fmt::print("outputs      {} row shards of {} columns on {} distinct tiles, rows {}..{}\n", gathered->size(),
             gathered->empty() ? 0 : gathered->front().columns, tiles.size(),
             gathered->empty() ? 0 : gathered->front().row_start,
             gathered->empty() ? 0 : gathered->back().row_start + gathered->back().rows);
  // The composed parent goes through the shared validation, lowering and verification path. Its
  // exchange totals feed the final outputs.
  const zarn::ExchangeTotals exchange = validate_lower_and_verify(parent, args.lowering, outputs);
  fmt::print("time         composed and gathered in {:.3f} ms\n", compose_ms);
  finish_outputs(parent, window_memory_map(config.data_base, config.data_limit, "data window"), {}, args.memory,
                 {"zarn attention --compose", exchange}, args.json, outputs);
}

void run(const AttentionArgs& args) {
  const zarn::attention::FlashAttentionConfig config = config_of(args);
  // All output files are declared before any planning, on both the plain and the composed path.
  OutputFiles outputs({});
  outputs.declare("--json", args.json);
  declare_lowering_outputs(args.lowering, outputs);
  declare_memory_outputs(args.memory, outputs);
  fmt::print(
      "zarn attention: batch {}, query length {}, sequence {}, hidden {}, {} heads, {} tiles, window 0x{:x}..0x{:x}\n",
      config.batch_size, config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length,
      config.sequence_length, config.hidden_size, config.attention_heads, config.tile_count, config.data_base,
      config.data_limit);
  // The composed path plans through the parent schedule instead, so it returns before the
  // standalone plan below.
  if (args.compose) {
    run_compose(args, config, outputs);
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  auto planned = zarn::attention::plan_flash_attention(config);
  const double plan_ms = elapsed_ms(start);
  if (!planned) fail(planned.error().message());
  const zarn::attention::FlashAttentionPlan& plan = *planned;
  fmt::print("head         dimension {}, padded to {}\n", plan.head_dimension, plan.padded_head_dimension);
  print_blocking(config, plan);
  print_phases(plan.schedule);
  print_memory(config, plan);

  // One pass of the pipeline with the kernels' memory constraints resolved: its
  // report is the shared one, and the constraint check then proves every
  // score operand interleaved.
  auto lowered = zarn::lower_and_verify(
      plan.schedule, zarn::exchange::Topology::pelm(),
      {.threads = args.lowering.threads, .memory_constraints = zarn::MemoryConstraintResolution::Resolve});
  // A failed lowering ends the command with the pipeline's error message, after which nothing is
  // reported.
  if (!lowered) fail(lowered.error().message());
  const zarn::PipelineReport& report = *lowered;
  report_pipeline(report, args.lowering, outputs);
  // Only the first memory-class violation is reported, but any violation at all fails the command.
  if (!report.memory_class_violations.empty()) fail(report.memory_class_violations.front());
  std::set<std::size_t> score_tensors;
  for (const auto& t : plan.tasks) score_tensors.insert(t.scores.value);
  std::set<std::size_t> score_blocks;  // allocation positions
  // Every operand that the kernels constrain to interleaved memory must resolve to an allocation
  // whose tensor is a task's score tensor. An operand with no allocation also fails.
  for (const auto& c : report.memory_constraints->classes) {
    if (!c.operand.allocation ||
        !score_tensors.contains(plan.schedule.allocations[*c.operand.allocation].tensor.value)) {
      fail(fmt::format("kernel operand on tile {} at 0x{:x} is constrained to interleaved memory but is no score block",
                       c.operand.tile, c.operand.address));
    }
    // Allocation positions are collected in a set, so several accesses to one score block count it
    // once.
    score_blocks.insert(*c.operand.allocation);
  }

  std::map<std::string, std::size_t> launched;
  for (const auto& program : report.programs) {
    for (const auto& step : program.stored_steps()) {
      // Each lowered compute step stored in every tile program counts once under its operation
      // name. The map keeps the names sorted for the printout.
      if (const auto* c = std::get_if<zarn::LoweredComputeCommand>(&step)) ++launched[(*c)->specialization->operation];
    }
  }
  fmt::print("kernels      {}\n", counts(launched));
  fmt::print("checks       {} interleaved operand accesses of the matrix kernels, all on the {} score blocks\n",
             report.memory_constraints->classes.size(), score_blocks.size());
  fmt::print("time         planned in {:.3f} ms\n", plan_ms);
  finish_outputs(plan.schedule, window_memory_map(config.data_base, config.data_limit, "data window"), {}, args.memory,
                 {"zarn attention", report.exchange_totals}, args.json, outputs);
}

}  // namespace

void add_attention_command(CLI::App& root) {
  // The arguments live in a shared_ptr that the callback captures by value. This keeps them alive
  // after this function returns, until CLI11 runs the command.
  auto args = std::make_shared<AttentionArgs>();
  CLI::App* cmd = root.add_subcommand(
      "attention", "Plan, lower and verify one non-causal multi-head flash attention over FP16 operands.");
  cmd->footer(
      "Every (batch, head, query block) is a task on its own tile; key and value blocks stream to the\n"
      "tasks through the exchange window, as many per pass as the window holds. The score block of\n"
      "each task lives at 0x80000 in the interleaved region; --window is the per-tile SRAM for\n"
      "everything else, BASE:LIMIT in decimal or 0x-hexadecimal, BASE a multiple of 8. It may reach\n"
      "into the interleaved region as long as nothing placed there meets a score block.\n"
      "\n"
      "With --compose, Q, K and V start as three row-sharded matrices of a parent schedule (shards of up\n"
      "to 32 rows at 0x90000, one per tile); pack stages cut each head's columns out of them, the\n"
      "attention runs on the tiles with the most room, and gather passes put the heads back side by\n"
      "side into one row shard per query block inside --window.\n"
      "\n"
      "Example: zarnc attention --batch 8 --sequence 256 --hidden 1024 --heads 16");
  // These limits match the 16-bit fields that config_of narrows the values into.
  const auto dimension = CLI::Range(1, 65535);
  cmd->add_option("--batch", args->batch, "Sequences")->required()->check(dimension);
  cmd->add_option("--sequence", args->sequence, "Key and value rows per sequence")->required()->check(dimension);
  // 0 is allowed here, unlike the other dimensions, because it stands for the sequence length.
  cmd->add_option("--query-length", args->query_length, "Query rows per sequence (0: the sequence length)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  cmd->add_option("--hidden", args->hidden, "Model width; the head dimension is hidden / heads")
      ->required()
      ->check(dimension);
  cmd->add_option("--heads", args->heads, "Attention heads")->required()->check(dimension);
  cmd->add_option("--query-block", args->query_block, "Query rows per task, or 'auto'")->capture_default_str();
  cmd->add_option("--key-block", args->key_block, "Key rows per key block, or 'auto'")->capture_default_str();
  // The upper bound is the card's 1472 tiles.
  cmd->add_option("--tiles", args->tiles, "Tiles of the card to use")
      ->check(CLI::Range(1, 1472))
      ->capture_default_str();
  cmd->add_option("--window", args->window, "Per-tile SRAM window, BASE:LIMIT")->capture_default_str();
  cmd->add_option("--json", args->json, "Write the whole schedule as JSON to FILE ('-': standard output)")
      ->type_name("FILE")
      ->check(kNonEmptyPath);
  cmd->add_flag("--compose", args->compose,
                "Read Q, K and V from row shards of a parent schedule and gather the output back into row shards");
  add_lowering_options(*cmd, args->lowering);
  add_memory_options(*cmd, args->memory);
  cmd->callback([args] { run(*args); });
}

}  // namespace zarnc
