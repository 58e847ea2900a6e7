// The flash attention planner: blocking choices, per-tile placement, passes of
// key/value staging and the kernel commands of every task.
#include "zarn/attention/flash_attention.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/exchange/constants.h"
#include "zarn/memory/allocation.h"
#include "zarn/schedule/kernel_names.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::attention {
namespace {

// Plans FP16 flash attention over tiles: one task per (batch, head, query block), each on its own
// tile, with key/value blocks placed on tiles and streamed through the exchange window.
// plan_flash_attention validates the config, derives a Geometry of block sizes, packs task buffers
// and then key/value blocks onto per-tile bump cursors starting at data_base, and checks those
// cursors against data_limit. It records allocations spanning every phase. CommandEmitter then
// appends, per pass of key blocks, an exchange phase staging remote key/value pairs and a compute
// phase of QK, softmax, PV and merge per task and block, then a final FP16 conversion phase.
constexpr std::uint32_t kDataAlignment = 8;
// Alignment stamped into every kernel specialization key.
constexpr std::uint32_t kCommandAlignment = 8;
/// The matrix kernels read up to 16 bytes past their left operand.
constexpr std::uint32_t kLeftAccessTail = 16;
/// Key rows and head columns are padded to multiples of this.
constexpr std::uint32_t kPanel = 16;
// Largest single transfer in bytes. The geometry keeps one key/value block within it.
constexpr std::uint32_t kMaxTransferBytes = MAX_TRANSFER_WORDS * 4;
// A non-zero query_sequence_length shorter than this fails validation.
constexpr std::uint16_t kMinimumQueryLength = 6;

/// `value` rounded up to a multiple of 16, in 32 bits (65535 rounds to 65536).
constexpr std::uint32_t round_to_panel(std::uint32_t value) { return (value + kPanel - 1) / kPanel * kPanel; }

std::uint32_t u32_of(std::uint64_t value) {
  // Callers pass values bounded by the exchange limits checked before.
  return static_cast<std::uint32_t>(value);
}

/// Advances a tile's cursor past a `size`-byte region aligned to `alignment`.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment) {
  // Aligns the cursor up before reserving. Cursor 0x1003 with alignment 8 and size 20 returns
  // 0x1008 and leaves the cursor at 0x101C. On any overflow the function fails without moving the
  // cursor.
  const auto start = align_u32(cursor, alignment);
  if (!start) return memory_error("attention allocation overflow");
  const auto end = checked::add(*start, size);
  if (!end) return memory_error("attention allocation overflow");
  cursor = *end;
  return *start;
}

/// The blocking and sizes every step after the validation shares.
struct Geometry {
  std::uint16_t query_length = 0;  // L
  std::uint16_t head_dimension = 0;
  // Head dimension rounded up to 16 (e.g. 40 becomes 48): the stored width of query and key/value
  // rows.
  std::uint16_t padded_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;  // Q, per head
  std::uint16_t key_block_rows = 0;
  // Key rows rounded up to 16: the stored row count of each key/value block and the score block
  // width.
  std::uint16_t key_block_columns = 0;
  std::uint16_t key_blocks = 0;  // K, per head
  // Bytes of one stored key or value block: key_block_columns × padded_dimension × 2.
  std::uint32_t matrix_size = 0;
};

enum class MergeVariant : std::uint8_t { Single, Initial, Middle, Final };
constexpr std::size_t kMergeVariants = 4;

// Picks the merge for key block `block` of `blocks`. With three blocks they run initial, middle,
// final; a lone block uses single.
MergeVariant merge_variant(std::size_t block, std::size_t blocks) {
  if (block == 0) return blocks == 1 ? MergeVariant::Single : MergeVariant::Initial;
  return block + 1 == blocks ? MergeVariant::Final : MergeVariant::Middle;
}

const char* merge_variant_name(MergeVariant v) {
  switch (v) {
    case MergeVariant::Single:
      return "single";
    case MergeVariant::Initial:
      return "initial";
    case MergeVariant::Middle:
      return "middle";
    // Final and any value outside the enumerators both reach the final return below.
    case MergeVariant::Final:
      break;
  }
  return "final";
}

SpecializationRef make_key(SpecializationKey key) { return std::make_shared<const SpecializationKey>(std::move(key)); }

// The large variant serves rows equal to the plan's largest query or key block; smaller blocks use
// the small variants.
const char* size_class(bool large) { return large ? "large" : "small"; }

/// Builds the phases and commands once placement is done.
class CommandEmitter {
 public:
  CommandEmitter(const FlashAttentionConfig& config, const Geometry& g, FlashAttentionPlan& plan)
      : config_(config), g_(g), plan_(plan) {
    // Records the largest query and key block row counts for the size classes, and one empty key
    // cache per task. The plan must already hold its tasks and key blocks.
    for (const AttentionTaskPlacement& t : plan.tasks) largest_query_ = std::max(largest_query_, t.query_rows);
    for (const AttentionKeyValuePlacement& b : plan.key_values) largest_key_ = std::max(largest_key_, b.key_rows);
    task_keys_.resize(plan.tasks.size());
  }

  // Covers key blocks first to last−1 for every task. Block j's pair is staged at window offset
  // pair × (j − first), key first and value right after it. Only blocks living on another tile are
  // transferred. The compute phase gets four commands per task and block.
  void emit_pass(std::size_t first, std::size_t last, std::uint32_t pair) {
    auto& phases = plan_.schedule.phases;
    ExchangePhase exchange;
    const std::size_t compute_index = phases.size() + 1;
    ComputePhase compute{OpId(compute_index), {}};
    compute.commands.reserve((last - first) * plan_.tasks.size() * 4);
    for (std::size_t j = first; j < last; ++j) {
      // (j − first) < blocks per pass, whose pairs fit the exchange window.
      const std::uint32_t staging = EXCHANGE_WINDOW_BASE + pair * static_cast<std::uint32_t>(j - first);
      for (std::size_t i = 0; i < plan_.tasks.size(); ++i) {
        const AttentionTaskPlacement& task = plan_.tasks[i];
        const AttentionKeyValuePlacement& block = plan_.key_values[block_index(task, j)];
        // Every task has its own tile, so all destinations share the same slot offsets without
        // clashing.
        if (block.tile != task.tile) {
          exchange.transfers.push_back(Transfer{block.tile, task.tile, block.key_tensor, block.matrix_size, staging});
          exchange.transfers.push_back(
              Transfer{block.tile, task.tile, block.value_tensor, block.matrix_size, staging + block.matrix_size});
        }
        emit_block_commands(compute, i, block, j);
      }
    }
    phases.emplace_back(std::move(exchange));
    phases.emplace_back(std::move(compute));
  }

  void emit_finalization() {
    auto& phases = plan_.schedule.phases;
    // No exchange phase precedes finalization, so its op index is the position it is pushed at.
    ComputePhase compute{OpId(phases.size()), {}};
    compute.commands.reserve(plan_.tasks.size());
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      const std::uint32_t q = task.query_rows;
      const std::uint32_t d = g_.head_dimension;
      // q × d is at most 65535 × 512 here.
      const std::uint32_t units = (q * d + 1) / 2;
      KernelCommand command{task.tile,
                            task.output,
                            {task.accumulator, task.query},
                            {units},
                            make_key({"attention_f32_to_f16",
                                      {q, d},
                                      kPlannerWorkerCount,
                                      fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head,
                                                  task.query_row_start, q + task.query_row_start),
                                      kCommandAlignment,
                                      KernelAbi::generic()}),
                            {{"label", "Attention FP16 output"},
                             {"batch", std::to_string(task.batch)},
                             {"head", std::to_string(task.head)},
                             {"query_row_start", std::to_string(task.query_row_start)},
                             {"query_rows", std::to_string(task.query_rows)}}};
      compute.commands.push_back(std::make_shared<const KernelCommand>(std::move(command)));
    }
    phases.emplace_back(std::move(compute));
  }

 private:
  /// Key blocks are listed per (batch, head) in block order.
  [[nodiscard]] std::size_t block_index(const AttentionTaskPlacement& task, std::size_t j) const {
    // Matches place_key_blocks' nesting of batch, head and block. With 8 heads and 4 key blocks,
    // batch 1, head 2, block 3 is entry (8 + 2) × 4 + 3 = 43.
    return (std::size_t{task.batch} * config_.attention_heads + task.head) * g_.key_blocks + j;
  }

  [[nodiscard]] CommandMetadata task_metadata(const AttentionTaskPlacement& task,
                                              const AttentionKeyValuePlacement& block, const char* label) const {
    // Listed in name order, the order the labels are kept in: building them
    // then moves no strings, for the several commands of every key block.
    return {{"batch", std::to_string(task.batch)},
            {"causal", "false"},
            {"head", std::to_string(task.head)},
            {"head_dimension", std::to_string(g_.head_dimension)},
            {"key_row_start", std::to_string(block.key_row_start)},
            {"key_rows", std::to_string(block.key_rows)},
            {"label", label},
            {"query_row_start", std::to_string(task.query_row_start)},
            {"query_rows", std::to_string(task.query_rows)},
            {"sequence_length", std::to_string(config_.sequence_length)}};
  }

  void emit_block_commands(ComputePhase& compute, std::size_t task_index, const AttentionKeyValuePlacement& block,
                           std::size_t j) {
    // Emits the four steps for one task and key block, in an order each step relies on. QK writes
    // the scores, softmax reads them into weights, PV then overwrites scores with weights ×
    // values, and merge folds scores and weights into the FP32 accumulator. Swapping softmax and
    // PV would overwrite scores before softmax reads them.
    const AttentionTaskPlacement& task = plan_.tasks[task_index];
    TaskKeys& keys = task_keys_[task_index];
    const std::uint32_t q = task.query_rows;
    const std::uint32_t p = g_.padded_dimension;
    const std::uint32_t kc = g_.key_block_columns;
    // The large class applies only when this task or block has the largest row count in the plan.
    const char* query_class = size_class(task.query_rows == largest_query_);
    const char* key_class = size_class(block.key_rows == largest_key_);
    const std::uint32_t query_end = q + task.query_row_start;
    const std::uint32_t key_end = std::uint32_t{block.key_rows} + block.key_row_start;
    const auto push = [&](KernelCommand command) {
      compute.commands.push_back(std::make_shared<const KernelCommand>(std::move(command)));
    };

    // The QK and softmax roles carry the block's query and key ranges, so one key is built per
    // task and block.
    push(KernelCommand{task.tile,
                       task.scores,
                       {task.query, block.key_tensor},
                       {},
                       make_key({fmt::format("attention_qk_init_{}_rows", query_class),
                                 {q, p, kc},
                                 kPlannerWorkerCount,
                                 fmt::format("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch,
                                             task.head, task.query_row_start, query_end, block.key_row_start, key_end),
                                 kCommandAlignment,
                                 KernelAbi::pace_with_left_access_tail(kc * q * 2, p * q * 2, block.matrix_size,
                                                                       kLeftAccessTail, false)}),
                       {{"label", "FlashAttention QK AMP"},
                        {"batch", std::to_string(task.batch)},
                        {"head", std::to_string(task.head)},
                        {"query_rows", std::to_string(task.query_rows)},
                        {"key_rows", std::to_string(block.key_rows)}}});
    push(KernelCommand{task.tile,
                       task.weights,
                       {task.scores, task.scores},
                       {},
                       make_key({fmt::format("attention_softmax_{}_query_{}_key_f16", query_class, key_class),
                                 {q, block.key_rows},
                                 kPlannerWorkerCount,
                                 fmt::format("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch,
                                             task.head, task.query_row_start, query_end, block.key_row_start, key_end),
                                 kCommandAlignment,
                                 KernelAbi::generic()}),
                       task_metadata(task, block, "FlashAttention block softmax")});
    // The PV and merge keys name only the task's batch and head: one per task
    // (and merge variant), shared by all of its blocks.
    if (!keys.pv) {
      // Built on the task's first block. Every block takes matrix_size from the geometry, so the
      // pacing sizes hold for later blocks too.
      keys.pv = make_key(
          {fmt::format("attention_pv_init_{}_rows", query_class),
           {q, kc, p},
           kPlannerWorkerCount,
           fmt::format("attention-pv-batch-{}-head-{}", task.batch, task.head),
           kCommandAlignment,
           KernelAbi::pace_with_left_access_tail(p * q * 2, kc * q * 2, block.matrix_size, kLeftAccessTail, false)});
    }
    push(KernelCommand{task.tile,
                       task.scores,
                       {task.weights, block.value_tensor},
                       {},
                       keys.pv,
                       task_metadata(task, block, "FlashAttention PV AMP")});
    const MergeVariant variant = merge_variant(j, g_.key_blocks);
    // One merge key per variant the task meets, cached in that variant's slot.
    SpecializationRef& merge = keys.merge[static_cast<std::size_t>(variant)];
    if (!merge) {
      merge = make_key({fmt::format("attention_merge_{}_query_{}_block_f16", query_class, merge_variant_name(variant)),
                        {q, g_.head_dimension},
                        kPlannerWorkerCount,
                        fmt::format("attention-merge-batch-{}-head-{}", task.batch, task.head),
                        kCommandAlignment,
                        KernelAbi::generic()});
    }
    push(KernelCommand{task.tile,
                       task.accumulator,
                       {task.scores, task.weights},
                       {},
                       merge,
                       task_metadata(task, block, "FlashAttention FP32 block merge")});
  }

  /// The keys a task reuses across its blocks.
  struct TaskKeys {
    // Null until the task's first block builds it.
    SpecializationRef pv;
    // Indexed by MergeVariant.
    std::array<SpecializationRef, kMergeVariants> merge;
  };

  const FlashAttentionConfig& config_;
  const Geometry& g_;
  FlashAttentionPlan& plan_;
  // Largest query_rows among tasks and largest key_rows among blocks, used for the size classes.
  std::uint16_t largest_query_ = 0;
  std::uint16_t largest_key_ = 0;
  std::vector<TaskKeys> task_keys_;
};

/// Steps 2 to 5: head dimension, query blocking, the key row limit and key blocking.
Result<Geometry> choose_geometry(const FlashAttentionConfig& config) {
  Geometry g;
  // A zero query_sequence_length means the queries span the whole sequence.
  g.query_length = config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  // validate has already required hidden_size to be a multiple of the head count.
  g.head_dimension = static_cast<std::uint16_t>(config.hidden_size / config.attention_heads);
  if (g.head_dimension % 2 != 0) {
    return configuration_error("FP16 attention finalization requires an even head dimension");
  }

  // With no configured query block rows, one is selected so that pairs × blocks fits the tiles.
  // There is no choice when even one block per pair needs more tiles than exist.
  const std::size_t pairs = std::size_t{config.batch_size} * config.attention_heads;
  std::uint16_t query_rows = config.query_block_rows;
  if (query_rows == 0) {
    const auto chosen = select_query_block_rows(g.query_length, pairs, config.tile_count, kAttentionWorkerCount);
    if (!chosen)
      return configuration_error(fmt::format("attention needs at least {} tiles, one for each batch/head", pairs));
    query_rows = *chosen;
  }
  // Rows are capped at the query length and the block count is rounded up: length 100 with 30 rows
  // gives 4 blocks. Every task needs its own tile.
  g.query_block_rows = std::min(query_rows, g.query_length);
  g.query_blocks = *checked::div_ceil(g.query_length, g.query_block_rows);
  const std::size_t tasks = pairs * g.query_blocks;
  if (tasks > config.tile_count) {
    return configuration_error(
        fmt::format("attention needs {} query tasks but only {} tiles are available; increase query_block_rows", tasks,
                    config.tile_count));
  }

  // A head dimension near 65535 rounds past 16 bits; such a row is far beyond
  // one transfer, which is what the user is told.
  const std::uint32_t padded = round_to_panel(g.head_dimension);
  const auto one_row = padded > std::numeric_limits<std::uint16_t>::max()
                           ? std::nullopt
                           : key_value_block_bytes(1, static_cast<std::uint16_t>(padded));
  // key_value_block_bytes pads one row to a full 16-row panel. Passing this check therefore also
  // guarantees that panel_rows below is at least 16.
  if (!one_row || *one_row > kMaxTransferBytes) {
    return configuration_error("one attention key row exceeds the exchange limit");
  }
  g.padded_dimension = static_cast<std::uint16_t>(padded);
  // Block bytes grow with the rows, so the largest fitting block has
  // floor(limit / row bytes) rows rounded down to whole panels.
  const std::uint32_t panel_rows = kMaxTransferBytes / (std::uint32_t{g.padded_dimension} * 2) / kPanel * kPanel;
  // maximum_rows is also capped at the sequence length, which is non-zero after validation.
  const auto maximum_rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(panel_rows, config.sequence_length));

  std::uint16_t key_rows = config.key_block_rows;
  if (key_rows == 0) {
    // Rows = 1 always fits the window (a pair is at most 2 × 16592 bytes
    // rounded to whole panels, 32768), so a choice exists.
    key_rows = select_key_block_rows(config.sequence_length, maximum_rows, g.padded_dimension).value_or(0);
  }
  // A configured row count beyond the sequence is clamped to it before the limit check.
  key_rows = std::min(key_rows, config.sequence_length);
  if (key_rows == 0 || key_rows > maximum_rows) {
    return configuration_error(fmt::format("attention key blocks may contain at most {} rows for head dimension {}",
                                           maximum_rows, g.head_dimension));
  }
  g.key_block_rows = key_rows;
  // Sequence 100 with 40 rows gives 3 blocks, each stored as 48 columns.
  g.key_blocks = *checked::div_ceil(config.sequence_length, key_rows);
  g.key_block_columns = static_cast<std::uint16_t>(round_to_panel(key_rows));
  // kc × p × 2 is at most 16592 by the row limit.
  g.matrix_size = *matrix_storage_bytes(g.key_block_columns, g.padded_dimension);
  return g;
}

/// Step 7: every task on its own tile, its buffers packed on the tile's cursor.
Result<void> place_tasks(const FlashAttentionConfig& config, const Geometry& g, std::vector<std::uint32_t>& cursors,
                         std::size_t& next_tensor, FlashAttentionPlan& plan) {
  // Task index and tile index coincide, because each task takes tile plan.tasks.size().
  // choose_geometry has already ensured that there are no more tasks than tiles.
  const std::uint32_t p = g.padded_dimension;
  const std::uint32_t d = g.head_dimension;
  const std::uint32_t kc = g.key_block_columns;
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      for (std::uint16_t block = 0; block < g.query_blocks; ++block) {
        const auto [start, q] = balanced_partition(g.query_length, g.query_blocks, block);
        const auto tile = checked::narrow<std::uint16_t>(plan.tasks.size());
        if (!tile) return configuration_error("attention tile index overflow");
        AttentionTaskPlacement task{
            .batch = batch, .head = head, .query_row_start = start, .query_rows = q, .tile = *tile};
        std::uint32_t& cursor = cursors[*tile];
        // With p, d and kc bounded by one exchange transfer, each size fits 32 bits.
        ZARN_ASSIGN_OR_RETURN(task.query_address, allocate(cursor, p * q * 2, kDataAlignment));
        // With q 32, p and d 64 and kc 64, the query takes 4096 bytes and the accumulator 32 × 264
        // = 8448 (an FP32 row plus 8 bytes). The weights take 32 × 136 = 4352 and the output 4096.
        ZARN_ASSIGN_OR_RETURN(task.accumulator_address, allocate(cursor, q * (d * 4 + 8), kDataAlignment));
        const auto scratch = attention_scratch_bytes(q, g.key_block_columns, g.padded_dimension);
        // Scores sit at the fixed start of the interleaved region rather than on the cursor. They
        // are sized for the wider of a score block and the PV product.
        if (!scratch || *scratch > TOVEK_INTERLEAVED_MEMORY_LIMIT - TOVEK_INTERLEAVED_MEMORY_BASE) {
          return memory_error(fmt::format("attention score block for tile {} exceeds interleaved SRAM", *tile));
        }
        task.scores_address = TOVEK_INTERLEAVED_MEMORY_BASE;
        ZARN_ASSIGN_OR_RETURN(task.weights_address, allocate(cursor, q * (kc * 2 + 8), kDataAlignment));
        ZARN_ASSIGN_OR_RETURN(task.output_address, allocate(cursor, q * d * 2, kDataAlignment));
        // Five consecutive tensor ids per task: query, accumulator, scores, weights, output.
        task.query = TensorId(next_tensor++);
        task.accumulator = TensorId(next_tensor++);
        task.scores = TensorId(next_tensor++);
        task.weights = TensorId(next_tensor++);
        task.output = TensorId(next_tensor++);
        plan.tasks.push_back(task);
      }
    }
  }
  return {};
}

/// Step 8: key blocks of heads with several tasks go round their task tiles;
/// those of single-task heads spread over the whole card.
Result<void> place_key_blocks(const FlashAttentionConfig& config, const Geometry& g,
                              std::vector<std::uint32_t>& cursors, std::size_t& next_tensor, FlashAttentionPlan& plan) {
  const std::size_t per_head = g.query_blocks;
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      const std::size_t pair = std::size_t{batch} * config.attention_heads + head;
      const std::size_t first_task = pair * per_head;
      for (std::uint16_t block = 0; block < g.key_blocks; ++block) {
        std::uint16_t tile = 0;
        // A head with one query task spreads its blocks over all tiles by a running index: with 16
        // tiles, pair 3 and 4 blocks, the blocks land on tiles 12 to 15. Otherwise blocks cycle
        // over the head's own task tiles, so block 4 of a three-task head goes to its second
        // task's tile.
        if (per_head == 1) {
          const auto owner = checked::narrow<std::uint16_t>((pair * g.key_blocks + block) % config.tile_count);
          if (!owner) return configuration_error("attention owner tile overflow");
          tile = *owner;
        } else {
          tile = plan.tasks[first_task + block % per_head].tile;
        }
        const auto [start, rows] = balanced_partition(config.sequence_length, g.key_blocks, block);
        AttentionKeyValuePlacement kv{.batch = batch,
                                      .head = head,
                                      .key_row_start = start,
                                      .key_rows = rows,
                                      .tile = tile,
                                      .matrix_size = g.matrix_size};
        // Key and value are packed back to back on the owning tile's cursor, after any task
        // buffers placed there earlier.
        ZARN_ASSIGN_OR_RETURN(kv.key_address, allocate(cursors[tile], g.matrix_size, kDataAlignment));
        ZARN_ASSIGN_OR_RETURN(kv.value_address, allocate(cursors[tile], g.matrix_size, kDataAlignment));
        kv.key_tensor = TensorId(next_tensor++);
        kv.value_tensor = TensorId(next_tensor++);
        plan.key_values.push_back(kv);
      }
    }
  }
  return {};
}

/// Step 11's allocations; a buffer that shares a byte with its tile's score
/// block or with the exchange window fails (the window may reach into the
/// interleaved region as long as nothing placed there meets a score block).
Result<void> add_allocations(const Geometry& g, std::size_t phase_count, FlashAttentionPlan& plan) {
  AllocationStore& store = plan.schedule.allocations;
  store.reserve(plan.tasks.size() * 5 + plan.key_values.size() * 2);
  // Tiles without a task keep score_end at the region base.
  std::vector<std::uint32_t> score_end(plan.schedule.tile_count, TOVEK_INTERLEAVED_MEMORY_BASE);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    score_end[task.tile] = TOVEK_INTERLEAVED_MEMORY_BASE +
                           *attention_scratch_bytes(task.query_rows, g.key_block_columns, g.padded_dimension);
  }
  const auto place = [&](TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                         std::size_t from, bool score_block = false) -> Result<void> {
    // Each buffer is a home allocation from phase `from` until phase_count.
    const Allocation a{tensor, tile, address, size, from, phase_count, AllocationKind::home()};
    if (!score_block) {
      const std::uint32_t scores = score_end[tile];
      // Half-open overlap tests: a buffer fails if it meets its tile's score block or the exchange
      // window. The score block itself skips both tests.
      if (a.address < scores && a.end() > TOVEK_INTERLEAVED_MEMORY_BASE) {
        return memory_error(
            fmt::format("attention tensor {} on tile {} at 0x{:x}..0x{:x} meets the score block at "
                        "0x{:x}..0x{:x}",
                        tensor.value, tile, a.address, a.end(), TOVEK_INTERLEAVED_MEMORY_BASE, scores));
      }
      if (a.address < kExchangeWindowEnd && a.end() > EXCHANGE_WINDOW_BASE) {
        return memory_error(
            fmt::format("attention tensor {} on tile {} at 0x{:x}..0x{:x} meets the exchange window 0x{:x}..0x{:x}",
                        tensor.value, tile, a.address, a.end(), EXCHANGE_WINDOW_BASE, kExchangeWindowEnd));
      }
    }
    store.push(a);
    return {};
  };
  const std::uint32_t p = g.padded_dimension;
  const std::uint32_t d = g.head_dimension;
  const std::uint32_t kc = g.key_block_columns;
  for (const AttentionTaskPlacement& t : plan.tasks) {
    const std::uint32_t q = t.query_rows;
    ZARN_TRY(place(t.query, t.tile, t.query_address, p * q * 2, 0));
    ZARN_TRY(place(t.accumulator, t.tile, t.accumulator_address, q * (d * 4 + 8), 0));
    ZARN_TRY(place(t.scores, t.tile, t.scores_address, score_end[t.tile] - TOVEK_INTERLEAVED_MEMORY_BASE, 0, true));
    ZARN_TRY(place(t.weights, t.tile, t.weights_address, q * (kc * 2 + 8), 0));
    // The output is live only from phase_count − 1, the finalization phase that writes it.
    ZARN_TRY(place(t.output, t.tile, t.output_address, q * d * 2, phase_count - 1));
  }
  for (const AttentionKeyValuePlacement& b : plan.key_values) {
    ZARN_TRY(place(b.key_tensor, b.tile, b.key_address, b.matrix_size, 0));
    ZARN_TRY(place(b.value_tensor, b.tile, b.value_address, b.matrix_size, 0));
  }
  return {};
}

}  // namespace

Result<void> validate(const FlashAttentionConfig& c) {
  const bool non_zero =
      c.batch_size != 0 && c.sequence_length != 0 && c.hidden_size != 0 && c.attention_heads != 0 && c.tile_count != 0;
  const bool query_length = c.query_sequence_length == 0 || c.query_sequence_length >= kMinimumQueryLength;
  const bool integral_heads = non_zero && c.hidden_size % c.attention_heads == 0;
  // Only data_base's alignment and its order against data_limit are checked here. The cursors are
  // checked against data_limit after placement.
  const bool memory = c.data_base < c.data_limit && c.data_base % kDataAlignment == 0;
  if (!non_zero || !query_length || !integral_heads || !memory) {
    return configuration_error("flash attention requires non-zero dimensions, integral heads, and aligned memory");
  }
  return {};
}

std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length, std::size_t head_count,
                                                     std::uint16_t tile_count, std::uint16_t worker_count) {
  if (worker_count == 0 || sequence_length == 0) return std::nullopt;
  using Key = std::tuple<std::uint32_t, bool, std::uint32_t>;
  std::optional<Key> best;
  const std::uint32_t length = sequence_length;
  // Tries every row count r and judges it by the resulting block count. The cost is rows per
  // worker rounded up, then an uneven split, then more blocks. Length 100, 4 pairs, 16 tiles and 6
  // workers allow 1 to 4 blocks. 4 blocks of 25 score (5, even, 4) and beat 3 blocks of 34 at (6,
  // uneven, 3).
  for (std::uint32_t r = 1; r <= length; ++r) {
    const std::uint32_t blocks = (length + r - 1) / r;
    const auto tasks = checked::mul<std::size_t>(head_count, blocks);
    if (!tasks || *tasks > tile_count) continue;
    const std::uint32_t rows = (length + blocks - 1) / blocks;
    const Key key{(rows + worker_count - 1) / worker_count, length % blocks != 0, blocks};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  // The winner is returned as the balanced row count for its block count, so any r from 25 to 33
  // yields 4 blocks and the answer 25.
  const std::uint32_t blocks = std::get<2>(*best);
  return static_cast<std::uint16_t>((length + blocks - 1) / blocks);
}

std::optional<KeyBlockCost> key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t rows,
                                                    std::uint16_t padded_dimension) {
  if (rows == 0 || padded_dimension == 0) return std::nullopt;
  const auto block = matrix_storage_bytes(round_to_panel(rows), padded_dimension);
  if (!block) return std::nullopt;
  // Rows 40 with padded 64 store 48 rows: a 6144-byte block, a 12288-byte pair and 3 blocks over
  // sequence 100. If the window holds all three pairs, windows is 1 and moved is 48 × 3 + 16 × (3
  // + 1) = 208.
  const std::uint64_t pair = std::uint64_t{*block} * 2;
  const std::uint32_t blocks = (std::uint32_t{sequence_length} + rows - 1) / rows;
  const std::uint64_t per_window = std::min<std::uint64_t>(EXCHANGE_WINDOW_BYTES / pair, blocks);
  // Zero when one pair is larger than the window.
  if (per_window == 0) return std::nullopt;
  const std::uint64_t windows = (blocks + per_window - 1) / per_window;
  // Padded rows × blocks stays below 2 × 65536 + 16 × blocks, far inside 32 bits.
  const std::uint64_t moved = std::uint64_t{round_to_panel(rows)} * blocks + kPanel * (blocks + windows);
  return KeyBlockCost{u32_of(moved), static_cast<std::uint16_t>(blocks), rows};
}

std::optional<std::uint16_t> select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows,
                                                   std::uint16_t padded_dimension) {
  std::optional<KeyBlockCost> best;
  // Scans every row count up to the limit, skipping those whose pair overflows the window. It
  // keeps the least cost by KeyBlockCost's own ordering and returns the rows field of the winner.
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const auto block = matrix_storage_bytes(round_to_panel(rows), padded_dimension);
    if (!block || std::uint64_t{*block} * 2 > EXCHANGE_WINDOW_BYTES) continue;
    const auto cost = key_block_schedule_cost(sequence_length, static_cast<std::uint16_t>(rows), padded_dimension);
    if (cost && (!best || *cost < *best)) best = cost;
  }
  if (!best) return std::nullopt;
  return std::get<2>(*best);
}

std::optional<std::uint32_t> attention_scratch_bytes(std::uint16_t query_rows, std::uint16_t key_block_columns,
                                                     std::uint16_t padded_head_dimension) {
  // The same buffer holds the q × kc score block and then the q × p PV product, so it is sized for
  // the wider one: 32 rows × max(48, 64) × 2 = 4096.
  const std::uint64_t bytes = std::uint64_t{query_rows} * std::max(key_block_columns, padded_head_dimension) * 2;
  return checked::narrow<std::uint32_t>(bytes);
}

std::optional<std::uint32_t> key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension) {
  // Rows are padded to a whole panel, so 1 row at padded width 64 costs 16 × 64 × 2 = 2048 bytes.
  return matrix_storage_bytes(round_to_panel(rows), padded_dimension);
}

std::optional<std::uint32_t> matrix_storage_bytes(std::uint32_t storage_rows, std::uint16_t padded_dimension) {
  return checked::narrow<std::uint32_t>(std::uint64_t{storage_rows} * padded_dimension * 2);
}

std::pair<std::uint16_t, std::uint16_t> balanced_partition(std::uint16_t total, std::uint16_t parts,
                                                           std::uint16_t index) {
  if (parts == 0) return {0, 0};
  // The remainder goes to the first parts: total 10 in 3 parts gives (0, 4), (4, 3), (7, 3).
  const std::uint32_t base = total / parts;
  const std::uint32_t extra = total % parts;
  const std::uint32_t start = index * base + std::min<std::uint32_t>(index, extra);
  const std::uint32_t count = index < extra ? base + 1 : base;
  // For index < parts the start is at most total; callers stay in range.
  return {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count)};
}

Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
  ZARN_TRY(validate(config));
  ZARN_ASSIGN_OR_RETURN(const Geometry g, choose_geometry(config));

  FlashAttentionPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.head_dimension = g.head_dimension;
  plan.padded_head_dimension = g.padded_dimension;
  plan.query_block_rows = g.query_block_rows;
  plan.key_block_rows = g.key_block_rows;
  plan.key_block_columns = g.key_block_columns;
  const std::size_t pairs = std::size_t{config.batch_size} * config.attention_heads;
  plan.tasks.reserve(pairs * g.query_blocks);
  plan.key_values.reserve(pairs * g.key_blocks);

  // Every tile's cursor starts at data_base. Tasks are placed before key blocks, so a tile's key
  // blocks follow its task buffers.
  std::vector<std::uint32_t> cursors(config.tile_count, config.data_base);
  std::size_t next_tensor = 0;
  ZARN_TRY(place_tasks(config, g, cursors, next_tensor, plan));
  ZARN_TRY(place_key_blocks(config, g, cursors, next_tensor, plan));

  // Checked only after all placement; the first tile past data_limit is the one reported.
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_limit) {
      return memory_error(fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursors[tile],
                                      config.data_limit));
    }
  }

  // Blocks per pass is the number of key/value pairs the window holds, at most key_blocks. 3
  // blocks with room for 2 pairs give 2 passes.
  const auto pair = checked::mul<std::uint32_t>(g.matrix_size, 2);
  if (!pair) return memory_error("attention K/V pair size overflow");
  const auto per_pass =
      checked::narrow<std::uint16_t>(std::min<std::uint32_t>(EXCHANGE_WINDOW_BYTES / *pair, g.key_blocks));
  if (!per_pass) return configuration_error("attention key batch size overflow");
  if (*per_pass == 0) return memory_error("one attention K/V pair exceeds the exchange window");
  const std::size_t passes = *checked::div_ceil<std::size_t>(g.key_blocks, *per_pass);
  // Two phases per pass plus finalization. The allocation lifetimes need this count before any
  // phase exists.
  const std::size_t phase_count = 2 * passes + 1;

  ZARN_TRY(add_allocations(g, phase_count, plan));

  plan.schedule.phases.reserve(phase_count);
  CommandEmitter emitter(config, g, plan);
  for (std::size_t n = 0; n < passes; ++n) {
    const std::size_t first = n * *per_pass;
    // The last pass may be short, since its end is capped at key_blocks.
    emitter.emit_pass(first, std::min<std::size_t>(first + *per_pass, g.key_blocks), *pair);
  }
  emitter.emit_finalization();

  // Peak SRAM is how far each cursor advanced; tiles whose cursor never moved get no entry.
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_base) {
      plan.schedule.peak_sram[static_cast<std::uint16_t>(tile)] = cursors[tile] - config.data_base;
    }
  }
  return plan;
}

}  // namespace zarn::attention
