// Attention over row-sharded Q/K/V: the pack stages, source lifetimes,
// renumbering and the composition that ties them to balancing and relocation.
#include "zarn/attention/attention_composition.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/attention/tile_balancing.h"
#include "zarn/exchange/constants.h"
#include "zarn/schedule/command_rewrite.h"
#include "zarn/schedule/composition.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::attention {
namespace {

using rowwise::RowShardPlacement;

// Each head's columns are read in panels of this many columns; one panel of a shard takes rows ×
// 32 bytes, 2 bytes per column.
constexpr std::uint32_t kPanelColumns = 16;
// Every remote piece advances its destination tile's staging cursor by its byte count, rounded up
// to this many bytes, so each staged piece starts on a 32-byte boundary.
constexpr std::uint32_t kStagingAlignment = 32;
/// Row offsets travel in 10-bit fields of the pack kernels' arguments.
constexpr std::uint32_t kMaxBlockLocalRow = 1023;
constexpr std::uint8_t kWorkerCount = 6;

// Picks the kernel name that goes into the specialization key of every command of a stage. The
// return after the switch is reached only for a value outside the enum's named members.
const char* pack_kernel(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return "attention_pack_query_f16";
    case AttentionPackKind::Key:
      return "attention_pack_key_f16";
    case AttentionPackKind::Value:
      return "attention_pack_value_f16";
  }
  return "attention_pack_value_f16";
}

/// One destination block of a pack stage.
struct PackBlock {
  // Rows of all batches are numbered in one run: batch × longest sequence extent + row within the
  // batch. For example, with an extent of 128, batch 2 row 32 is row 288.
  std::uint16_t row_start = 0;  ///< flattened over the batch
  std::uint16_t rows = 0;
  std::uint16_t head = 0;
  // Tile that runs the pack command and holds `output`; a shard on another tile must be sent here
  // first.
  std::uint16_t tile = 0;
  TensorId output{};
};

/// Builds the passes of one pack stage; nothing reaches the schedule until
/// every piece is known.
class PackStage {
 public:
  // `base_` fixes the phase indices before anything is appended: pass i will own phases base_ + 2i
  // (exchange) and base_ + 2i + 1 (compute). So the schedule's phase list must not grow between
  // construction and `finish`. One pass exists from the start, so local pieces always have pass 0.
  PackStage(Schedule& schedule, std::size_t& next_tensor, const FlashAttentionPlan& plan, AttentionPackKind kind)
      : schedule_(schedule), next_tensor_(next_tensor), plan_(plan), kind_(kind), base_(schedule.phases.size()) {
    passes_.push_back(fresh_pass());
  }

  // Cuts the block's rows [row_start, row_start + rows) against each shard's rows and adds one
  // piece per overlap. For example, block 10..30 over shards 0..16 and 16..32 gives piece (source
  // 10, destination 0, 6 rows) and piece (source 0, destination 6, 14 rows). Together they cover
  // 20 rows.
  Result<void> pack(std::span<const RowShardPlacement> shards, const PackBlock& block) {
    const std::uint32_t end = std::uint32_t{block.row_start} + block.rows;
    std::uint32_t covered = 0;
    for (const RowShardPlacement& shard : shards) {
      const std::uint32_t lo = std::max<std::uint32_t>(block.row_start, shard.row_start);
      const std::uint32_t hi = std::min<std::uint32_t>(end, std::uint32_t{shard.row_start} + shard.rows);
      if (lo >= hi) continue;
      ZARN_TRY(add_piece(shard, block, lo - shard.row_start, lo - block.row_start, hi - lo));
      covered += hi - lo;
      if (covered > std::numeric_limits<std::uint16_t>::max()) {
        return graph_error("attention packed row coverage overflow");
      }
    }
    // A gap between shards leaves `covered` below `rows`, and overlapping shards push it above.
    // Either way the block fails without reaching the schedule, because pieces stay in `passes_`
    // until `finish`.
    if (covered != block.rows) {
      return graph_error(fmt::format("attention rows {}..{} have only {} source rows", block.row_start, end, covered));
    }
    return {};
  }

  // Call only after every `pack` succeeded. It appends the passes in order as exchange/compute
  // pairs, each compute phase's OpId being its own phase index. It then adds the source aliases
  // and only now advances the caller's tensor counter. On an earlier error the schedule and
  // counter therefore stay untouched.
  void finish() {
    for (std::size_t i = 0; i < passes_.size(); ++i) {
      schedule_.phases.emplace_back(ExchangePhase{std::move(passes_[i].transfers)});
      schedule_.phases.emplace_back(ComputePhase{OpId(base_ + 2 * i + 1), std::move(passes_[i].commands)});
    }
    for (Allocation& a : aliases_) schedule_.allocations.push(a);
    next_tensor_ = next_local_;
  }

 private:
  // Every tile's staging cursor starts at EXCHANGE_WINDOW_BASE; the vector is indexed by
  // destination tile, so it has `tile_count` entries.
  PackPass fresh_pass() const {
    return PackPass{{}, {}, std::vector<std::uint32_t>(schedule_.tile_count, EXCHANGE_WINDOW_BASE)};
  }

  Result<void> add_piece(const RowShardPlacement& shard, const PackBlock& block, std::uint32_t source_row_start,
                         std::uint32_t destination_row_start, std::uint32_t copy_rows) {
    // The command packs both offsets into one argument as source + destination × 1024. Each must
    // fit 10 bits, or the destination would spill into bits the kernel reads otherwise.
    if (source_row_start > kMaxBlockLocalRow || destination_row_start > kMaxBlockLocalRow) {
      return graph_error("attention pack block-local row offset exceeds 10-bit ABI");
    }
    // The head's columns c0 .. c0 + d − 1 sit in whole 16-column panels of
    // rows × 32 bytes each; a width that is not a multiple of 16 ends in a
    // narrower last panel, so the span stops at the shard's last column
    // instead of reading past the shard.
    const std::uint32_t d = plan_.head_dimension;
    // `c0` is the head's first column in the hidden dimension.
    const std::uint32_t c0 = std::uint32_t{block.head} * d;
    const std::uint32_t first_column = c0 / kPanelColumns * kPanelColumns;
    // Rounds the head's columns out to whole panels. For example, d = 40 and head 1: c0 = 40,
    // first_column = 32, span = (8 + 40 + 15) / 16 × 16 = 48, so columns 32..80 are read to cover
    // 40..79.
    const std::uint32_t span = (c0 % kPanelColumns + d + kPanelColumns - 1) / kPanelColumns * kPanelColumns;
    const std::uint32_t span_end = std::min<std::uint32_t>(first_column + span, shard.columns);
    if (span_end <= first_column)
      return graph_error("row-sharded query layout does not match the attention configuration");
    // The piece carries the chosen panels for every row of the shard, not only `copy_rows`; the
    // kernel picks its rows by the offsets in its arguments.
    const std::uint64_t bytes64 = std::uint64_t{span_end - first_column} * shard.rows * 2;
    if (bytes64 > kMaxTransferBytes) {
      return graph_error(fmt::format("attention source shard is {} bytes, larger than one exchange transfer", bytes64));
    }
    const auto bytes = static_cast<std::uint32_t>(bytes64);

    // A shard already on the destination tile needs no transfer; the command reads the alias in
    // place, and the piece joins pass 0.
    const bool local = shard.tile == block.tile;
    // The destination tile indexes `staging_cursors`, so it is checked before any pass is
    // searched.
    if (!local && block.tile >= schedule_.tile_count) {
      return graph_error(fmt::format("attention pack destination tile {} is outside the schedule", block.tile));
    }
    // First fit: the earliest pass whose staging cursor on the destination tile, plus this piece
    // rounded up to 32 bytes, still ends within kExchangeWindowEnd. When none fits, a new pass
    // opens with fresh cursors, and the piece goes there.
    std::size_t pass = 0;
    if (!local) {
      pass = passes_.size();
      for (std::size_t i = 0; i < passes_.size(); ++i) {
        const std::uint64_t end = std::uint64_t{passes_[i].staging_cursors[block.tile]} + bytes;
        if ((end + kStagingAlignment - 1) / kStagingAlignment * kStagingAlignment <= kExchangeWindowEnd) {
          pass = i;
          break;
        }
      }
      if (pass == passes_.size()) passes_.push_back(fresh_pass());
    }
    // Index that this pass's exchange phase will take once `finish` appends it.
    const std::size_t exchange_phase = base_ + 2 * pass;

    // Each piece gets its own alias id, counted locally from the caller's counter; ids are
    // published only by `finish`.
    const std::size_t alias = next_local_;
    if (alias == std::numeric_limits<std::size_t>::max()) return graph_error("attention tensor ID overflow");
    ++next_local_;

    // Byte offset of the first panel inside the shard: panel index × rows × 32. For example,
    // first_column 32 and 16 rows give 2 × 16 × 32 = 1024.
    const auto offset = checked::mul<std::uint64_t>(first_column / kPanelColumns, std::uint64_t{shard.rows} * 32);
    const std::uint64_t source = std::uint64_t{shard.address} + offset.value_or(0);
    if (source > std::numeric_limits<std::uint32_t>::max()) return memory_error("attention source address overflow");
    // The alias names the shard's own bytes (`home_alias` of the shard tensor) at the panel
    // address. It is live from the pass's exchange phase until two phases later, past the compute
    // phase at exchange_phase + 1 that reads it.
    aliases_.push_back(Allocation{.tensor = TensorId(alias),
                                  .tile = shard.tile,
                                  .address = static_cast<std::uint32_t>(source),
                                  .size = bytes,
                                  .live_from = exchange_phase,
                                  .live_until = exchange_phase + 2,
                                  .kind = AllocationKind::home_alias(shard.tensor)});

    PackPass& p = passes_[pass];
    if (!local) {
      // The transfer lands at the cursor's current value. The cursor then moves past the piece and
      // is rounded to 32 bytes, so the next piece sent to the same tile in this pass starts after
      // it.
      const std::uint32_t staging = p.staging_cursors[block.tile];
      const auto next = checked::add(staging, bytes);
      const auto aligned = next ? align_u32(*next, kStagingAlignment) : std::nullopt;
      if (!aligned) return memory_error("attention staging address overflow");
      p.staging_cursors[block.tile] = *aligned;
      p.transfers.push_back(Transfer{shard.tile, block.tile, TensorId(alias), bytes, staging});
    }

    // Row in the flattened source numbering, used in the role and metadata so that pieces of one
    // head get distinct specializations.
    const std::uint32_t global_row = std::uint32_t{shard.row_start} + source_row_start;
    auto key = std::make_shared<const SpecializationKey>(
        SpecializationKey{.operation = pack_kernel(kind_),
                          .shape = {shard.rows, source_row_start, copy_rows, block.rows, d},
                          .worker_count = kWorkerCount,
                          .role = fmt::format("head-{}-rows-{}..{}", block.head, global_row, global_row + copy_rows),
                          .alignment = 8,
                          .abi = KernelAbi::generic()});
    auto command = std::make_shared<KernelCommand>();
    command->tile = block.tile;
    command->output = block.output;
    command->inputs = {TensorId(alias), TensorId(alias)};
    // Arguments are the shard rows, the head's column offset inside its first panel, the packed
    // 10-bit row offsets, the rows copied and the block's rows. For example, source 0 and
    // destination 6 pack as 6144.
    command->arguments = {shard.rows, c0 % kPanelColumns, source_row_start + destination_row_start * 1024, copy_rows,
                          block.rows};
    command->specialization = std::move(key);
    command->metadata = {{"head", std::to_string(block.head)},
                         {"row_start", std::to_string(global_row)},
                         {"rows", std::to_string(copy_rows)},
                         {"destination_row_start", std::to_string(destination_row_start)}};
    p.commands.push_back(std::move(command));
    return {};
  }

  Schedule& schedule_;
  std::size_t& next_tensor_;
  // Declared after `next_tensor_`, so the reference it copies is already bound when this
  // initializer runs; moving it above would read an unbound reference.
  std::size_t next_local_ = next_tensor_;
  const FlashAttentionPlan& plan_;
  AttentionPackKind kind_;
  std::size_t base_;
  std::vector<PackPass> passes_;
  std::vector<Allocation> aliases_;
};

// Adds `base` to a tensor number, failing with a graph error instead of wrapping.
Result<std::size_t> shifted(std::size_t value, std::size_t base) {
  const auto sum = checked::add(value, base);
  if (!sum) return graph_error("attention tensor ID overflow");
  return *sum;
}

Result<void> shift(TensorId& id, std::size_t base) {
  ZARN_ASSIGN_OR_RETURN(id.value, shifted(id.value, base));
  return {};
}

/// The tile mapping that balances `plan` onto the parent, as
/// `balance_attention_tiles_for_parent` finds it; empty for the identity.
Result<std::vector<std::uint16_t>> balanced_mapping(const Schedule& parent, const FlashAttentionPlan& plan,
                                                    std::span<const MemoryArena> arenas, std::size_t live_from) {
  // Balancing may return the identity. It is reported as an empty mapping so that renaming leaves
  // tiles as they are.
  ZARN_ASSIGN_OR_RETURN(const AttentionTileCandidates candidates,
                        attention_tile_candidates(parent, plan, arenas, live_from));
  ZARN_ASSIGN_OR_RETURN(std::vector<std::uint16_t> mapping, match_attention_tiles(candidates));
  bool identity = true;
  for (std::size_t t = 0; t < mapping.size(); ++t) identity = identity && mapping[t] == t;
  if (identity) return std::vector<std::uint16_t>{};
  std::vector<bool> seen(mapping.size(), false);
  // Any other mapping must have exactly `tile_count` entries with each tile used once. For
  // example, [1, 0] passes for two tiles, while [1, 1] fails at the repeated 1 and [0] fails on
  // size.
  bool permutation = mapping.size() == plan.schedule.tile_count;
  for (const std::uint16_t t : mapping) {
    if (t >= mapping.size() || seen[t]) {
      permutation = false;
      break;
    }
    seen[t] = true;
  }
  if (!permutation) {
    return configuration_error(fmt::format("attention tile mapping of {} entries does not permute {} tiles",
                                           mapping.size(), plan.schedule.tile_count));
  }
  return mapping;
}

/// A copy of `plan` with its tiles renamed by `mapping` (none when empty) and
/// its tensors renumbered from `base`: what `remap_attention_tiles` and then
/// `remap_attention_tensors` make of it, with each command built once.
Result<FlashAttentionPlan> renamed_plan(const FlashAttentionPlan& plan, std::span<const std::uint16_t> mapping,
                                        std::size_t base) {
  // The shift is applied without checking each step. Its `overflow` flag is read once at the end,
  // so a wrapped id makes the whole copy fail and `plan` is never modified.
  TensorShift shift{base};
  // Tiles at or beyond the mapping's length, and every tile when it is empty, keep their number.
  const auto map = [&](std::uint16_t t) { return t < mapping.size() ? mapping[t] : t; };
  FlashAttentionPlan out;
  out.head_dimension = plan.head_dimension;
  out.padded_head_dimension = plan.padded_head_dimension;
  out.query_block_rows = plan.query_block_rows;
  out.key_block_rows = plan.key_block_rows;
  out.key_block_columns = plan.key_block_columns;
  out.tasks = plan.tasks;
  for (AttentionTaskPlacement& t : out.tasks) {
    t.tile = map(t.tile);
    for (TensorId* id : {&t.query, &t.accumulator, &t.scores, &t.weights, &t.output}) *id = shift(*id);
  }
  out.key_values = plan.key_values;
  for (AttentionKeyValuePlacement& b : out.key_values) {
    b.tile = map(b.tile);
    b.key_tensor = shift(b.key_tensor);
    b.value_tensor = shift(b.value_tensor);
  }
  Schedule& s = out.schedule;
  s.tile_count = plan.schedule.tile_count;
  s.layouts = plan.schedule.layouts;
  for (Layout& layout : s.layouts) {
    for (std::uint16_t& t : layout.tiles) t = map(t);
  }
  // Peak usage is re-keyed by the renamed tile; values are kept.
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) s.peak_sram.emplace(map(tile), bytes);
  // Allocations are renamed in a copy, including the source of each home alias, and a new store is
  // built from them.
  std::vector<Allocation> allocations = plan.schedule.allocations.values();
  for (Allocation& a : allocations) {
    a.tile = map(a.tile);
    a.tensor = shift(a.tensor);
    if (a.kind.is_home_alias()) a.kind.source = shift(a.kind.source);
  }
  s.allocations = AllocationStore(std::move(allocations));
  // Phases are rebuilt with the same tile map and tensor shift, so commands and transfers agree
  // with the renamed allocations.
  append_remapped_phases(plan.schedule.phases, s.phases, map, shift);
  if (shift.overflow) return graph_error("attention tensor ID overflow");
  return out;
}

}  // namespace

// Appends one pack stage for the plan's query tasks or its key/value blocks. Rows are flattened
// over the batch using the longest extent any entry reaches. Any failure returns before `finish`,
// leaving the schedule and `next_tensor` unchanged.
Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> shards, const FlashAttentionPlan& plan,
                                         AttentionPackKind kind) {
  PackStage stage(schedule, next_tensor, plan, kind);
  if (kind == AttentionPackKind::Query) {
    std::uint32_t length = 0;
    for (const AttentionTaskPlacement& t : plan.tasks) {
      length = std::max(length, std::uint32_t{t.query_row_start} + t.query_rows);
    }
    for (const AttentionTaskPlacement& t : plan.tasks) {
      const std::uint64_t start = std::uint64_t{t.batch} * length + t.query_row_start;
      // Flattened rows travel as 16-bit values in `PackBlock`, so a start past 65535 is rejected
      // rather than truncated.
      if (start > std::numeric_limits<std::uint16_t>::max()) return graph_error("attention query row index overflow");
      ZARN_TRY(stage.pack(shards, {static_cast<std::uint16_t>(start), t.query_rows, t.head, t.tile, t.query}));
    }
  } else {
    std::uint32_t length = 0;
    for (const AttentionKeyValuePlacement& b : plan.key_values) {
      length = std::max(length, std::uint32_t{b.key_row_start} + b.key_rows);
    }
    for (const AttentionKeyValuePlacement& b : plan.key_values) {
      const std::uint64_t start = std::uint64_t{b.batch} * length + b.key_row_start;
      if (start > std::numeric_limits<std::uint16_t>::max()) return graph_error("attention key row index overflow");
      // Key and value stages share these blocks; only the tensor they write differs.
      const TensorId output = kind == AttentionPackKind::Key ? b.key_tensor : b.value_tensor;
      ZARN_TRY(stage.pack(shards, {static_cast<std::uint16_t>(start), b.key_rows, b.head, b.tile, output}));
    }
  }
  stage.finish();
  return {};
}

// Sets `live_until` of every home allocation of each source shard's tensor. A tensor listed by
// several sources takes the latest end. Tensors are handled in id order. An error stops at that
// tensor, leaving ones already handled changed.
Result<void> end_attention_source_lifetimes(Schedule& schedule, std::span<const AttentionSourceEnd> sources) {
  std::map<TensorId, std::size_t> ends;
  for (const AttentionSourceEnd& source : sources) {
    for (const RowShardPlacement& shard : source.shards) {
      auto [it, inserted] = ends.emplace(shard.tensor, source.end);
      if (!inserted) it->second = std::max(it->second, source.end);
    }
  }
  for (const auto& [tensor, end] : ends) {
    const TensorId one[] = {tensor};
    const std::vector<std::size_t> positions = schedule.allocations.home_indices_for_tensors_since(one, 0);
    // Every source tensor must have a home allocation, or there is nothing to end.
    if (positions.empty()) {
      return graph_error(fmt::format("attention source tensor {} has no home allocation", tensor.value));
    }
    for (const std::size_t p : positions) {
      // An allocation that starts at or after the requested end would be left with no live phase,
      // so it is rejected.
      if (schedule.allocations[p].live_from >= end) {
        return graph_error(fmt::format("attention source tensor {} is not live for its pack phase", tensor.value));
      }
    }
    ZARN_TRY(schedule.allocations.set_live_until(positions, end));
  }
  return {};
}

// Shifts every tensor id of the plan by `base`. All work is on copies and the plan is assigned
// only after every shift succeeds, so an overflow leaves the plan as it was.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  // Work on copies so that an overflow leaves the plan as it was.
  std::vector<AttentionTaskPlacement> tasks = plan.tasks;
  for (AttentionTaskPlacement& t : tasks) {
    for (TensorId* id : {&t.query, &t.accumulator, &t.scores, &t.weights, &t.output}) ZARN_TRY(shift(*id, base));
  }
  std::vector<AttentionKeyValuePlacement> blocks = plan.key_values;
  for (AttentionKeyValuePlacement& b : blocks) {
    ZARN_TRY(shift(b.key_tensor, base));
    ZARN_TRY(shift(b.value_tensor, base));
  }
  std::vector<Allocation> allocations = plan.schedule.allocations.values();
  for (Allocation& a : allocations) {
    ZARN_TRY(shift(a.tensor, base));
    if (a.kind.is_home_alias()) ZARN_TRY(shift(a.kind.source, base));
  }
  std::vector<Phase> phases = plan.schedule.phases;
  for (Phase& phase : phases) {
    if (auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (Transfer& t : exchange->transfers) ZARN_TRY(shift(t.tensor, base));
    } else {
      for (KernelCommandRef& ref : std::get<ComputePhase>(phase).commands) {
        // The command is copied before its ids change, so other holders of the old command keep
        // their ids.
        auto copy = std::make_shared<KernelCommand>(*ref);
        ZARN_TRY(shift(copy->output, base));
        for (TensorId& input : copy->inputs) ZARN_TRY(shift(input, base));
        ref = std::move(copy);
      }
    }
  }
  plan.tasks = std::move(tasks);
  plan.key_values = std::move(blocks);
  AllocationStore store;
  store.extend(allocations);
  plan.schedule.allocations = std::move(store);
  plan.schedule.phases = std::move(phases);
  return {};
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               std::span<const RowShardPlacement> query,
                                                               std::span<const RowShardPlacement> key,
                                                               std::span<const RowShardPlacement> value,
                                                               const FlashAttentionConfig& config) {
  // A single low arena spanning the configuration's data range.
  const MemoryArena arenas[] = {MemoryArena::low(config.data_base, config.data_limit)};
  return append_flash_attention_from_a16_qkv_in_arenas(schedule, query, key, value, config, arenas);
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, FlashAttentionConfig config, std::span<const MemoryArena> arenas) {
  return append_flash_attention_from_a16_qkv_in_arenas(schedule, query, key, value, config, arenas, nullptr);
}

// Checks shard shapes, plans and balances, then appends three pack stages and the plan's schedule
// to `schedule`. Returns the plan renamed into the schedule's tiles and tensors.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, FlashAttentionConfig config, std::span<const MemoryArena> arenas,
    const FlashAttentionPlan* standalone) {
  // Key and value shards are compared pairwise below, so their counts must match.
  if (query.empty() || key.empty() || key.size() != value.size()) {
    return graph_error("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards");
  }
  // A query length of 0 means the query is as long as the key sequence.
  const std::uint32_t query_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  std::uint64_t query_rows = 0;
  std::uint64_t key_rows = 0;
  bool widths_match = true;
  for (const RowShardPlacement& s : query) {
    query_rows += s.rows;
    widths_match = widths_match && s.columns == config.hidden_size;
  }
  for (const RowShardPlacement& s : key) key_rows += s.rows;
  // Totals must match the configuration. For example, batch 2 with length 128 needs 256 query
  // rows, and every query shard must span the whole hidden width.
  if (!widths_match || query_rows != std::uint64_t{config.batch_size} * query_length ||
      key_rows != std::uint64_t{config.batch_size} * config.sequence_length) {
    return graph_error("row-sharded query layout does not match the attention configuration");
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
        key[i].columns != config.hidden_size || value[i].columns != config.hidden_size) {
      return graph_error("row-sharded K/V layouts do not match the attention configuration");
    }
  }

  // End the sources just before the phase balancing looks from, so that their
  // storage does not count as pressure there; the pack stages end them for real.
  const std::size_t balance_from = kLiveForever - 1;
  {
    // These provisional ends are replaced once the pack stages exist.
    const AttentionSourceEnd provisional[] = {{query, balance_from}, {key, balance_from}, {value, balance_from}};
    ZARN_TRY(end_attention_source_lifetimes(schedule, provisional));
  }

  // The retry must remember that the caller asked for automatic blocking: after
  // the first retry the configuration carries a concrete block size.
  const bool automatic = config.query_block_rows == 0;
  // The caller's standalone plan stands for the first configuration only.
  std::optional<FlashAttentionPlan> planned;
  const FlashAttentionPlan* unbalanced = standalone;
  std::vector<std::uint16_t> mapping;
  // Plan (using the caller's plan the first time), then balance. When balancing fails under
  // automatic blocking, the query is cut into one block fewer. For example, length 100 with 25-row
  // blocks is 4 blocks, and the retry uses (100 + 2) / 3 = 34 rows, 3 blocks. The block count
  // falls each time, so the loop ends at one block.
  for (;;) {
    if (unbalanced == nullptr) {
      ZARN_ASSIGN_OR_RETURN(planned, plan_flash_attention(config));
      unbalanced = &*planned;
    }
    Result<std::vector<std::uint16_t>> balanced = balanced_mapping(schedule, *unbalanced, arenas, balance_from);
    if (balanced) {
      mapping = std::move(*balanced);
      break;
    }
    const std::uint32_t blocks = (query_length + unbalanced->query_block_rows - 1) / unbalanced->query_block_rows;
    // A fixed block size, or a single block, leaves nothing to shrink, so the balancing error is
    // returned.
    if (!automatic || blocks <= 1) return tl::unexpected(balanced.error());
    config.query_block_rows = static_cast<std::uint16_t>((query_length + blocks - 2) / (blocks - 1));
    unbalanced = nullptr;
  }

  // The plan's tensors are renumbered from the schedule's next tensor id, so they cannot collide
  // with the parent's.
  ZARN_ASSIGN_OR_RETURN(FlashAttentionPlan plan,
                        renamed_plan(*unbalanced, mapping, schedule.allocations.next_tensor_id()));
  // The plan's few allocations are scanned: its store's query would build a
  // whole index for this one number.
  std::size_t largest = schedule.allocations.maximum_tensor_id().value_or(0);
  for (const Allocation& a : plan.schedule.allocations) largest = std::max(largest, a.tensor.value);
  // Aliases created by the pack stages are numbered after the largest id in either store. With
  // both stores empty they start at 1. A largest id of SIZE_MAX wraps to 0 and is rejected.
  std::size_t next_tensor = schedule.allocations.empty() && plan.schedule.allocations.empty() ? 1 : largest + 1;
  if (next_tensor == 0) return graph_error("attention tensor ID overflow");

  // Each stage's first phase index is recorded before it is appended, because the stages run back
  // to back at the schedule's end.
  const std::size_t query_stage = schedule.phases.size();
  ZARN_TRY(append_attention_pack_phase(schedule, next_tensor, query, plan, AttentionPackKind::Query));
  const std::size_t key_stage = schedule.phases.size();
  ZARN_TRY(append_attention_pack_phase(schedule, next_tensor, key, plan, AttentionPackKind::Key));
  const std::size_t value_stage = schedule.phases.size();
  ZARN_TRY(append_attention_pack_phase(schedule, next_tensor, value, plan, AttentionPackKind::Value));
  const std::size_t attention_start = schedule.phases.size();
  {
    // Each source now ends where the next stage begins: queries at the key stage, keys at the
    // value stage, values at the attention phases. Each source thus stays live through every pass
    // of its own stage.
    const AttentionSourceEnd ends[] = {{query, key_stage}, {key, value_stage}, {value, attention_start}};
    ZARN_TRY(end_attention_source_lifetimes(schedule, ends));
  }

  // The packed buffers are written from the first pack phase on, while source
  // shards that later passes and stages read are still live: place them
  // against everything live from that phase.
  ZARN_TRY(relocate_appended_attention_from(schedule, plan, arenas, query_stage));

  {
    // One pass over the plan's own allocations: asking its store would build
    // a whole index for this single question.
    std::vector<TensorId> outputs;
    // Task outputs' home allocations are made to live forever in the plan's store before it is
    // merged, so the attention results outlive the child schedule's phases.
    outputs.reserve(plan.tasks.size());
    for (const AttentionTaskPlacement& t : plan.tasks) outputs.push_back(t.output);
    std::sort(outputs.begin(), outputs.end());
    std::vector<std::size_t> homes;
    const AllocationStore& store = plan.schedule.allocations;
    for (std::size_t p = 0; p < store.size(); ++p) {
      if (store[p].kind.is_home() && std::binary_search(outputs.begin(), outputs.end(), store[p].tensor)) {
        homes.push_back(p);
      }
    }
    ZARN_TRY(plan.schedule.allocations.set_live_until(homes, kLiveForever));
  }

  // Allocations the child schedule adds start at this position in the parent's store.
  const std::size_t first_new = schedule.allocations.size();
  // A copy goes to the merge, so the returned plan keeps its own schedule.
  Schedule child = plan.schedule;
  ZARN_TRY(append_child_schedule(schedule, child));

  std::vector<TensorId> queries;
  for (const AttentionTaskPlacement& t : plan.tasks) queries.push_back(t.query);
  std::vector<TensorId> keys;
  std::vector<TensorId> values;
  for (const AttentionKeyValuePlacement& b : plan.key_values) {
    keys.push_back(b.key_tensor);
    values.push_back(b.value_tensor);
  }
  const std::pair<const std::vector<TensorId>*, std::size_t> starts[] = {
      {&queries, query_stage}, {&keys, key_stage}, {&values, value_stage}};
  // The packed buffers are written by the pack stages, so their new home allocations start at the
  // stage that fills them. Searching only from `first_new` leaves older parent allocations of the
  // same ids alone.
  for (const auto& [tensors, from] : starts) {
    const std::vector<std::size_t> positions = schedule.allocations.home_indices_for_tensors_since(*tensors, first_new);
    ZARN_TRY(schedule.allocations.set_live_from(positions, from));
  }
  return plan;
}

}  // namespace zarn::attention
