// The flash attention planner: non-causal multi-head FP16 attention as one
// self-contained schedule, one task per (batch, head, query block) on its own
// tile, with key and value blocks streamed through the exchange window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn::attention {

/// What to plan. Counts are rows or bytes; every element is FP16.
///
///   FlashAttentionConfig c{.batch_size = 8, .sequence_length = 256, .hidden_size = 1024, .attention_heads = 16,
///                          .tile_count = 1472, .data_base = 0xa0000, .data_limit = 0xe8000};
///   Result<FlashAttentionPlan> plan = plan_flash_attention(c);
struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;
  /// Query rows per sequence; 0 means `sequence_length`.
  std::uint16_t query_sequence_length = 0;
  /// Key and value rows per sequence.
  std::uint16_t sequence_length = 0;
  /// Model width; the head dimension is `hidden_size` / `attention_heads`.
  std::uint16_t hidden_size = 0;
  std::uint16_t attention_heads = 0;
  /// Query rows per task; 0 lets the planner choose.
  std::uint16_t query_block_rows = 0;
  /// Key rows per key block; 0 lets the planner choose.
  std::uint16_t key_block_rows = 0;
  /// Tiles 0 .. `tile_count` − 1 are available.
  std::uint16_t tile_count = 0;
  /// First SRAM address the planner may use on each tile; a multiple of 8.
  std::uint32_t data_base = 0;
  /// End (exclusive) of the usable window on each tile.
  std::uint32_t data_limit = 0;

  friend bool operator==(const FlashAttentionConfig&, const FlashAttentionConfig&) = default;
};

/// One (batch, head, query block) task and the SRAM of its tensors on its tile.
/// The score block always starts at the interleaved region's base in a fresh
/// plan; relocation may move it within that region.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;
  TensorId query{};
  TensorId accumulator{};
  TensorId scores{};
  TensorId weights{};
  TensorId output{};
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;

  friend bool operator==(const AttentionTaskPlacement&, const AttentionTaskPlacement&) = default;
};

/// One key block of one (batch, head) and the tile that homes its key and
/// value, each `matrix_size` bytes (rows padded to the key block columns,
/// columns to the padded head dimension).
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  TensorId key_tensor{};
  TensorId value_tensor{};
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;

  friend bool operator==(const AttentionKeyValuePlacement&, const AttentionKeyValuePlacement&) = default;
};

/// A planned attention: the schedule, where every task and key block lives,
/// and the blocking chosen.
struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;           ///< in task order
  std::vector<AttentionKeyValuePlacement> key_values;  ///< in block order
  std::uint16_t head_dimension = 0;                    ///< d
  std::uint16_t padded_head_dimension = 0;             ///< p: d rounded up to 16
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;  ///< kc: key block rows rounded up to 16

  friend bool operator==(const FlashAttentionPlan&, const FlashAttentionPlan&) = default;
};

/// The cost of a key blocking, compared lexicographically: padded rows moved
/// plus 16 row-equivalents per block and per window, then the block count,
/// then the rows (so that no two candidates tie).
using KeyBlockCost = std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>;

/// Worker threads of every attention kernel; query blocking divides by it.
inline constexpr std::uint16_t kAttentionWorkerCount = 6;

/// Accepts a configuration whose dimensions and tile count are non-zero, whose
/// query length is 0 or at least 6, whose heads divide the hidden size, and
/// whose data window is non-empty with an 8-byte-aligned base.
///
/// Errors: `Configuration` "flash attention requires non-zero dimensions,
/// integral heads, and aligned memory".
[[nodiscard]] Result<void> validate(const FlashAttentionConfig& config);

/// The query rows per task that minimise the rows each worker handles, then
/// prefer an even partition, then fewer blocks, among the blockings whose
/// `head_count` × blocks fit `tile_count`. Nothing when none fits (or the
/// worker count is 0).
[[nodiscard]] std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length,
                                                                   std::size_t head_count, std::uint16_t tile_count,
                                                                   std::uint16_t worker_count);

/// The key block rows in 1 .. `maximum_rows` of least `key_block_schedule_cost`
/// among those whose key/value pair fits the exchange window. Nothing when no
/// candidate fits.
[[nodiscard]] std::optional<std::uint16_t> select_key_block_rows(std::uint16_t sequence_length,
                                                                 std::uint16_t maximum_rows,
                                                                 std::uint16_t padded_dimension);

/// The cost of cutting `sequence_length` key rows into blocks of `rows`, each
/// pass staging as many key/value pairs as the exchange window holds. Nothing
/// when `rows` or the dimension is 0 or one pair exceeds the window.
[[nodiscard]] std::optional<KeyBlockCost> key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t rows,
                                                                  std::uint16_t padded_dimension);

/// Score scratch of one task: q × max(kc, p) × 2 bytes; nothing past 32 bits.
[[nodiscard]] std::optional<std::uint32_t> attention_scratch_bytes(std::uint16_t query_rows,
                                                                   std::uint16_t key_block_columns,
                                                                   std::uint16_t padded_head_dimension);

/// Bytes of a key or value block of `rows` rows: `matrix_storage_bytes` of the
/// rows rounded up to 16; nothing past 32 bits.
[[nodiscard]] std::optional<std::uint32_t> key_value_block_bytes(std::uint16_t rows, std::uint16_t padded_dimension);

/// `storage_rows` × `padded_dimension` × 2 bytes; nothing past 32 bits. Takes
/// 32-bit rows so that 65535 rounded up to 16 is representable.
[[nodiscard]] std::optional<std::uint32_t> matrix_storage_bytes(std::uint32_t storage_rows,
                                                                std::uint16_t padded_dimension);

/// Part `index` of `total` cut into `parts` nearly equal runs, the first
/// `total` mod `parts` one longer: (start, count). `parts` must not be 0.
///
///   balanced_partition(729, 16, 0) == {0, 46}; balanced_partition(729, 16, 15) == {684, 45}
[[nodiscard]] std::pair<std::uint16_t, std::uint16_t> balanced_partition(std::uint16_t total, std::uint16_t parts,
                                                                         std::uint16_t index);

/// Plans the attention as a self-contained schedule on tiles 0 .. `tile_count`
/// − 1, tensors and phases numbered from 0.
///
/// Task i is on tile i and owns tensors 5i .. 5i + 4 (query, accumulator,
/// scores, weights, output); key block j owns 5T + 2j (key) and 5T + 2j + 1
/// (value). Every tile packs its data upward from `data_base`; score blocks
/// sit at the base of the interleaved region, which the data window may share
/// as long as no allocation meets a score block. Each pass is an exchange that
/// stages up to t key/value pairs into the task tiles' exchange windows and a
/// compute phase running QK, softmax, PV and merge per block; a last compute
/// phase converts every accumulator to FP16.
///
/// Errors, the first failing check in this order: the configuration
/// (`validate`), an odd head dimension, query blocking, one key row beyond one
/// exchange transfer, the key block rows, tile numbers, a score block past the
/// interleaved region, 32-bit address overflow, a data window exhausted, the
/// pass arithmetic, and a buffer that meets a score block or the exchange
/// window. No partial plan is returned.
[[nodiscard]] Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

}  // namespace zarn::attention
