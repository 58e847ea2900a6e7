// The blocked GEMM planner: validation and geometry, block placement by the
// storage-tile rule, then waves of inner batches, evacuation and copy.
#include "zarn/gemm/blocked_gemm.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zarn/exchange/constants.h"
#include "zarn/memory/allocation.h"
#include "zarn/schedule/kernel_names.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

constexpr std::uint32_t kSlotAlignment = 32;
constexpr std::uint32_t kGemmAlignment = 32;
constexpr std::uint32_t kExpansionAlignment = 4;
constexpr std::uint32_t kCopyAlignment = 8;
/// An output block is at most 32,768 bytes (it must fit the interleaved
/// region) and one evacuation transfer carries up to 16,592, so two chunks suffice.
constexpr std::size_t kEvacuationChunksPerBlock = 2;

constexpr const char* kShapeMessage = "blocked GEMM requires a supported column block and inner blocks divisible by {}";
constexpr const char* kTovekMessage = "GEMM operands do not fit their required TOVEK memory elements";

/// The depth of the kernels' inner loop: an inner block must be a multiple of it.
constexpr std::uint32_t inner_micro_dimension(GemmDataType type) noexcept {
  switch (type.variant()) {
    case GemmDataType::Variant::F16:
    case GemmDataType::Variant::F16F8Weights:
      return 16;
    case GemmDataType::Variant::F8F143:
      return 32;
    case GemmDataType::Variant::F32:
      break;
  }
  return 8;
}

constexpr bool supported_column_block(GemmDataType type, std::uint16_t block) noexcept {
  if (type.variant() == GemmDataType::Variant::F32) return block == 64;
  return block == 32 || block == 64 || block == 128;
}

/// True when `value` is a multiple of `of`; only 0 is a multiple of 0.
constexpr bool is_multiple(std::size_t value, std::size_t of) noexcept {
  return of == 0 ? value == 0 : value % of == 0;
}

/// a × b × c as u32, or the fixed `Memory` message when it does not fit.
Result<std::uint32_t> product_u32(std::uint64_t a, std::uint64_t b, std::uint64_t c, const char* message) {
  const auto ab = checked::mul(a, b);
  const auto abc = ab ? checked::mul(*ab, c) : std::nullopt;
  const auto narrow = abc ? checked::narrow<std::uint32_t>(*abc) : std::nullopt;
  if (!narrow) return memory_error(message);
  return *narrow;
}

Result<std::uint32_t> sum_u32(std::uint32_t a, std::uint32_t b, const char* message) {
  const auto sum = checked::add(a, b);
  if (!sum) return memory_error(message);
  return *sum;
}

/// Every quantity of the plan that is fixed before the first block is placed.
struct Geometry {
  GemmDataType type;
  std::uint16_t tile_count = 0;
  std::size_t column_grid = 0;
  std::size_t inner_grid = 0;
  std::size_t row_grid = 0;
  std::size_t base_rows = 0;
  std::size_t larger_shards = 0;
  std::size_t output_count = 0;
  std::uint32_t inner_block = 0;
  std::uint32_t column_block = 0;
  std::uint32_t right_bytes = 0;
  std::uint32_t expanded_right_bytes = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t slot_bytes = 0;
  std::size_t inner_batch_size = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t left_exchange_address = EXCHANGE_WINDOW_BASE;
  std::uint32_t right_exchange_address = 0;
  std::size_t left_count = 0;
  std::size_t right_count = 0;
  std::size_t output_tensor_base = 0;
  std::size_t scratch_tensor_base = 0;
  std::size_t expanded_tensor_base = 0;
  std::size_t evacuation_tensor_base = 0;

  [[nodiscard]] std::size_t shard_rows(std::size_t r) const noexcept {
    return r < larger_shards ? base_rows + 1 : base_rows;
  }
  [[nodiscard]] std::size_t shard_start(std::size_t r) const noexcept {
    return base_rows * r + std::min(r, larger_shards);
  }
  [[nodiscard]] std::size_t inner_batches() const noexcept { return *checked::div_ceil(inner_grid, inner_batch_size); }
  // The byte sizes below are at most the validated maxima, which fit 32 bits.
  [[nodiscard]] std::uint32_t left_bytes(std::size_t rows) const noexcept {
    return static_cast<std::uint32_t>(inner_block * rows * type.input_element_bytes());
  }
  [[nodiscard]] std::uint32_t output_bytes(std::size_t rows) const noexcept {
    return static_cast<std::uint32_t>(column_block * rows * type.output_element_bytes());
  }
  /// The right operand the GEMM kernel reads: expanded for FP8 weights.
  [[nodiscard]] std::uint32_t gemm_right_bytes() const noexcept {
    return type.expands_weights() ? expanded_right_bytes : right_bytes;
  }
};

/// Validation in a fixed order (the first failure is reported) and the geometry.
Result<Geometry> measure(const BlockedGemmConfig& c) {
  const GemmDataType type = c.data_type;
  const std::uint32_t micro = inner_micro_dimension(type);
  if (c.rows == 0 || c.inner_dimension == 0 || c.columns == 0) return graph_error(fmt::format(kShapeMessage, micro));
  if (!supported_column_block(type, c.block_dimension) || !is_multiple(c.inner_block_dimension, micro) ||
      !is_multiple(c.columns, c.block_dimension) || !is_multiple(c.inner_dimension, c.inner_block_dimension) ||
      c.data_base >= c.data_limit) {
    return graph_error(fmt::format(kShapeMessage, micro));
  }
  if (const auto scale = type.product_scale(); scale && (*scale < -32 || *scale > 31)) {
    return graph_error("native FP8 GEMM product scale is outside the hardware's signed six-bit range");
  }
  // Callers never pass these; they are rejected rather than divided by.
  if (c.row_block_dimension == 0 || c.tile_count == 0) {
    return graph_error("blocked GEMM requires a non-zero row block and tile count");
  }

  Geometry g;
  g.type = type;
  g.tile_count = c.tile_count;
  g.inner_block = c.inner_block_dimension;
  g.column_block = c.block_dimension;
  g.column_grid = c.columns / c.block_dimension;
  g.inner_grid = c.inner_dimension / c.inner_block_dimension;
  g.row_grid = *checked::div_ceil<std::size_t>(c.rows, c.row_block_dimension);
  g.base_rows = c.rows / g.row_grid;
  g.larger_shards = c.rows % g.row_grid;
  g.output_count = g.column_grid * g.row_grid;
  if (g.base_rows < kMinimumShardRows) {
    return graph_error(
        fmt::format("blocked GEMM requires at least {} rows in every balanced row shard", kMinimumShardRows));
  }

  ZARN_ASSIGN_OR_RETURN(g.right_bytes, product_u32(c.inner_block_dimension, c.block_dimension,
                                                   type.weight_element_bytes(), "GEMM block size overflow"));
  ZARN_ASSIGN_OR_RETURN(g.expanded_right_bytes,
                        product_u32(c.inner_block_dimension, c.block_dimension, type.output_element_bytes(),
                                    "expanded GEMM block size overflow"));
  if (g.right_bytes > kMaxTransferBytes) {
    return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_bytes));
  }

  const std::size_t max_rows = g.larger_shards > 0 ? g.base_rows + 1 : g.base_rows;
  ZARN_ASSIGN_OR_RETURN(g.max_left_bytes, product_u32(max_rows, c.inner_block_dimension, type.input_element_bytes(),
                                                      "GEMM left block size overflow"));
  ZARN_ASSIGN_OR_RETURN(g.max_output_bytes, product_u32(max_rows, c.block_dimension, type.output_element_bytes(),
                                                        "GEMM output block size overflow"));
  const auto pair = checked::add(g.max_left_bytes, g.right_bytes);
  const auto slot = pair ? align_u32(*pair, kSlotAlignment) : std::nullopt;
  if (!slot) return memory_error("GEMM exchange slot overflow");
  g.slot_bytes = *slot;
  g.inner_batch_size = std::min<std::size_t>(EXCHANGE_WINDOW_BYTES / g.slot_bytes, g.inner_grid);
  if (!checked::narrow<std::uint16_t>(g.inner_batch_size)) return graph_error("GEMM inner batch size overflow");
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t left_end,
                        sum_u32(c.data_base, g.max_left_bytes, "GEMM per-tile data address overflow"));
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t tile_data_end,
                        sum_u32(left_end, g.right_bytes, "GEMM per-tile data address overflow"));
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t output_end,
                        sum_u32(TOVEK_INTERLEAVED_MEMORY_BASE, g.max_output_bytes, "GEMM output address overflow"));
  const auto expanded_address = align_u32(output_end, kSlotAlignment);
  if (!expanded_address) return memory_error("GEMM output address overflow");
  g.expanded_right_address = *expanded_address;

  if (g.inner_batch_size == 0) return memory_error("one GEMM operand pair and its scratch do not fit on a tile");

  g.interleaved_scratch_end = output_end;
  if (type.expands_weights()) {
    ZARN_ASSIGN_OR_RETURN(g.interleaved_scratch_end,
                          sum_u32(g.expanded_right_address, g.expanded_right_bytes, "expanded GEMM scratch overflow"));
  }
  if (c.data_base % kSlotAlignment != 0 || c.data_limit < tile_data_end ||
      g.interleaved_scratch_end > TOVEK_INTERLEAVED_MEMORY_LIMIT ||
      (c.data_base < output_end && tile_data_end > TOVEK_INTERLEAVED_MEMORY_BASE)) {
    return memory_error(kTovekMessage);
  }

  // A slot holds one left and one right block, so both fit the window from here on.
  g.right_exchange_address = g.left_exchange_address + g.max_left_bytes;
  g.left_count = g.inner_grid * g.row_grid;
  g.right_count = g.inner_grid * g.column_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_count;
  g.expanded_tensor_base = g.scratch_tensor_base + g.output_count;
  g.evacuation_tensor_base = g.expanded_tensor_base + g.output_count;
  return g;
}

/// Home placement of every block: per-tile cursors packing upward from
/// `data_base`, and the storage-tile rule for operand blocks.
class Placer {
 public:
  Placer(const BlockedGemmConfig& config, const Geometry& geometry, BlockedGemmPlan& plan)
      : config_(config),
        g_(geometry),
        plan_(plan),
        cursor_(config.tile_count, config.data_base),
        consumer_mark_(config.tile_count, 0) {}

  Result<void> place() {
    plan_.left.reserve(g_.left_count);
    plan_.right.reserve(g_.right_count);
    plan_.output.reserve(g_.output_count);
    plan_.schedule.allocations.reserve(g_.left_count + g_.right_count + g_.output_count);

    for (std::size_t r = 0; r < g_.row_grid; ++r) {
      const std::size_t rows = g_.shard_rows(r);
      for (std::size_t k = 0; k < g_.inner_grid; ++k) {
        begin_consumers();
        for (std::size_t q = 0; q < g_.column_grid; ++q) mark_consumer((r * g_.column_grid + q) % g_.tile_count);
        const std::size_t index = r * g_.inner_grid + k;
        ZARN_ASSIGN_OR_RETURN(const std::uint16_t tile, storage_tile(index));
        ZARN_ASSIGN_OR_RETURN(const BlockPlacement placed,
                              place_block(index, tile, g_.left_bytes(rows), r, k, g_.shard_start(r), rows,
                                          k * g_.inner_block, g_.inner_block));
        plan_.left.push_back(placed);
      }
    }
    for (std::size_t k = 0; k < g_.inner_grid; ++k) {
      for (std::size_t q = 0; q < g_.column_grid; ++q) {
        begin_consumers();
        for (std::size_t r = 0; r < g_.row_grid; ++r) mark_consumer((g_.column_grid * r + q) % g_.tile_count);
        const std::size_t index = g_.left_count + k * g_.column_grid + q;
        ZARN_ASSIGN_OR_RETURN(const std::uint16_t tile, storage_tile(index));
        ZARN_ASSIGN_OR_RETURN(const BlockPlacement placed,
                              place_block(index, tile, g_.right_bytes, k, q, k * g_.inner_block, g_.inner_block,
                                          q * g_.column_block, g_.column_block));
        plan_.right.push_back(placed);
      }
    }
    for (std::size_t r = 0; r < g_.row_grid; ++r) {
      const std::size_t rows = g_.shard_rows(r);
      for (std::size_t q = 0; q < g_.column_grid; ++q) {
        const std::size_t i = r * g_.column_grid + q;
        // The block's home is the tile after the one that computes it.
        const auto home = checked::narrow<std::uint16_t>((i + 1) % g_.tile_count);
        if (!home) return graph_error("GEMM tile index overflow");
        ZARN_ASSIGN_OR_RETURN(const BlockPlacement placed,
                              place_block(g_.output_tensor_base + i, *home, g_.output_bytes(rows), r, q,
                                          g_.shard_start(r), rows, q * g_.column_block, g_.column_block));
        plan_.output.push_back(placed);
      }
    }

    for (std::size_t t = 0; t < cursor_.size(); ++t) {
      if (cursor_[t] > config_.data_limit) {
        return memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", t, cursor_[t],
                                        config_.data_limit));
      }
    }
    // The check before placement looks at one operand pair only; a tile that
    // stores many blocks may reach further, and its homes must not share bytes
    // with the accumulators and expanded weights or be overwritten by staging.
    for (const std::uint32_t end : cursor_) {
      if (end == config_.data_base) continue;
      const bool hits_interleaved =
          config_.data_base < g_.interleaved_scratch_end && end > TOVEK_INTERLEAVED_MEMORY_BASE;
      const bool hits_exchange_window = config_.data_base < kExchangeWindowEnd && end > EXCHANGE_WINDOW_BASE;
      if (hits_interleaved || hits_exchange_window) return memory_error(kTovekMessage);
    }
    return {};
  }

 private:
  void begin_consumers() {
    ++stamp_;
    consumer_count_ = 0;
  }
  void mark_consumer(std::size_t tile) {
    if (consumer_mark_[tile] == stamp_) return;
    consumer_mark_[tile] = stamp_;
    ++consumer_count_;
  }

  /// The least-filled tile that does not compute with the block, ties going to
  /// the tile nearest after the preferred one; when every tile computes with
  /// it, the least-filled tile overall, ties going to the lowest number.
  Result<std::uint16_t> storage_tile(std::size_t index) const {
    const std::size_t tiles = cursor_.size();
    std::optional<std::size_t> best;
    if (consumer_count_ < tiles) {
      const std::size_t preferred = index % tiles;
      for (std::size_t offset = 0; offset < tiles; ++offset) {
        const std::size_t tile = (preferred + offset) % tiles;
        if (consumer_mark_[tile] == stamp_) continue;
        if (!best || cursor_[tile] < cursor_[*best]) best = tile;
      }
    } else {
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        if (!best || cursor_[tile] < cursor_[*best]) best = tile;
      }
    }
    const auto narrow = best ? checked::narrow<std::uint16_t>(*best) : std::nullopt;
    if (!narrow) return graph_error("GEMM has no operand storage tile");
    return *narrow;
  }

  /// Records a block at the tile's cursor with a resident `Home` allocation.
  // All coordinates are below a 16-bit configuration dimension, so they fit.
  Result<BlockPlacement> place_block(std::size_t tensor, std::uint16_t tile, std::uint32_t bytes, std::size_t block_row,
                                     std::size_t block_column, std::size_t row_start, std::size_t rows,
                                     std::size_t column_start, std::size_t columns) {
    const std::uint32_t address = cursor_[tile];
    const auto next = checked::add(address, bytes);
    if (!next) return memory_error("GEMM data address overflow");
    cursor_[tile] = *next;
    plan_.schedule.allocations.push(
        Allocation{TensorId(tensor), tile, address, bytes, 0, kLiveForever, AllocationKind::home()});
    return BlockPlacement{TensorId(tensor),
                          tile,
                          address,
                          static_cast<std::uint16_t>(block_row),
                          static_cast<std::uint16_t>(block_column),
                          static_cast<std::uint16_t>(row_start),
                          static_cast<std::uint16_t>(rows),
                          static_cast<std::uint16_t>(column_start),
                          static_cast<std::uint16_t>(columns)};
  }

  const BlockedGemmConfig& config_;
  const Geometry& g_;
  BlockedGemmPlan& plan_;
  std::vector<std::uint32_t> cursor_;
  std::vector<std::uint32_t> consumer_mark_;
  std::uint32_t stamp_ = 0;
  std::size_t consumer_count_ = 0;
};

/// One output block of a wave: the tile that computes it and its number.
struct WaveBlock {
  std::uint16_t tile = 0;
  std::size_t index = 0;
};

/// Emits the waves: staging exchanges and GEMM phases per inner batch, then the
/// evacuation of the accumulators and the copy into the home blocks.
class PhaseEmitter {
 public:
  PhaseEmitter(const BlockedGemmConfig& config, const Geometry& geometry, BlockedGemmPlan& plan)
      : g_(geometry), plan_(plan), metadata_(config.retain_profile_metadata) {}

  Result<void> emit() {
    const std::size_t waves = *checked::div_ceil<std::size_t>(g_.output_count, g_.tile_count);
    const std::size_t batches = g_.inner_batches();
    const std::size_t phase_count = (2 * batches + 2) * waves;
    plan_.schedule.phases.reserve(phase_count);
    auto& store = plan_.schedule.allocations;
    store.reserve(store.size() + g_.output_count * (type().expands_weights() ? 1 + batches : 1) +
                  g_.output_count * 2 * kEvacuationChunksPerBlock);

    const auto evacuation_rows =
        g_.column_block * type().output_element_bytes() == 0
            ? std::nullopt
            : checked::narrow<std::uint16_t>(kMaxTransferBytes / (g_.column_block * type().output_element_bytes()));
    if (!evacuation_rows || *evacuation_rows == 0) return graph_error("GEMM evacuation row limit overflow");
    evacuation_rows_ = *evacuation_rows;

    std::vector<WaveBlock> wave;
    wave.reserve(std::min<std::size_t>(g_.tile_count, g_.output_count));
    for (std::size_t w = 0; w < waves; ++w) {
      wave.clear();
      const std::size_t first = w * g_.tile_count;
      const std::size_t last = std::min(first + g_.tile_count, g_.output_count);
      for (std::size_t i = first; i < last; ++i) {
        const auto tile = checked::narrow<std::uint16_t>(i - first);
        if (!tile) return graph_error("GEMM wave tile overflow");
        wave.push_back(WaveBlock{*tile, i});
      }
      ZARN_TRY(emit_wave(w, wave));
    }
    return {};
  }

 private:
  [[nodiscard]] GemmDataType type() const noexcept { return g_.type; }
  [[nodiscard]] std::size_t phase_count() const noexcept { return plan_.schedule.phases.size(); }
  [[nodiscard]] const BlockPlacement& output_block(std::size_t i) const { return plan_.output[i]; }
  [[nodiscard]] bool small_rows(std::size_t rows) const noexcept { return rows == g_.base_rows; }

  Result<void> emit_wave(std::size_t w, const std::vector<WaveBlock>& wave) {
    const std::size_t wave_start = phase_count();
    const std::size_t batches = g_.inner_batches();
    for (const WaveBlock& b : wave) {
      const BlockPlacement& out = output_block(b.index);
      plan_.schedule.allocations.push(Allocation{TensorId(g_.scratch_tensor_base + b.index), b.tile,
                                                 TOVEK_INTERLEAVED_MEMORY_BASE, g_.output_bytes(out.rows), wave_start,
                                                 wave_start + 2 * batches + 1, AllocationKind::home()});
    }
    for (std::size_t batch = 0; batch < batches; ++batch) {
      const std::size_t first = batch * g_.inner_batch_size;
      const std::size_t last = std::min(first + g_.inner_batch_size, g_.inner_grid);
      emit_staging(wave, first, last);
      emit_gemms(w, wave, first, last);
    }
    return emit_evacuation(w, wave);
  }

  /// Stages the operand pair of every (inner block, output block) of the batch
  /// in the computing tile's exchange window; blocks already there are read in place.
  void emit_staging(const std::vector<WaveBlock>& wave, std::size_t first, std::size_t last) {
    ExchangePhase exchange;
    exchange.transfers.reserve((last - first) * wave.size() * 2);
    for (std::size_t k = first; k < last; ++k) {
      // (k − first) < inner batch size, and the batch's slots fit the window.
      const auto slot_offset = static_cast<std::uint32_t>((k - first) * g_.slot_bytes);
      for (const WaveBlock& b : wave) {
        const BlockPlacement& out = output_block(b.index);
        const BlockPlacement& left = plan_.left[out.block_row * g_.inner_grid + k];
        const BlockPlacement& right = plan_.right[k * g_.column_grid + out.block_column];
        if (left.tile != b.tile) {
          exchange.transfers.push_back(Transfer{left.tile, b.tile, left.tensor, g_.left_bytes(left.rows),
                                                g_.left_exchange_address + slot_offset});
        }
        if (right.tile != b.tile) {
          exchange.transfers.push_back(
              Transfer{right.tile, b.tile, right.tensor, g_.right_bytes, g_.right_exchange_address + slot_offset});
        }
      }
    }
    plan_.schedule.phases.emplace_back(std::move(exchange));
  }

  void emit_gemms(std::size_t w, const std::vector<WaveBlock>& wave, std::size_t first, std::size_t last) {
    const std::size_t phase = phase_count();
    const bool expands = type().expands_weights();
    if (expands) {
      for (const WaveBlock& b : wave) {
        plan_.schedule.allocations.push(Allocation{TensorId(g_.expanded_tensor_base + b.index), b.tile,
                                                   g_.expanded_right_address, g_.expanded_right_bytes, phase, phase + 1,
                                                   AllocationKind::home()});
      }
    }
    ComputePhase compute{OpId(phase), {}};
    compute.commands.reserve((last - first) * wave.size() * (expands ? 2 : 1));
    for (std::size_t k = first; k < last; ++k) {
      for (const WaveBlock& b : wave) {
        const BlockPlacement& out = output_block(b.index);
        const BlockPlacement& left = plan_.left[out.block_row * g_.inner_grid + k];
        const BlockPlacement& right = plan_.right[k * g_.column_grid + out.block_column];
        TensorId right_operand = right.tensor;
        if (expands) {
          right_operand = TensorId(g_.expanded_tensor_base + b.index);
          compute.commands.push_back(expansion_command(w, k, b, right.tensor, right_operand));
        }
        compute.commands.push_back(gemm_command(w, k, b, out, left.tensor, right_operand));
      }
    }
    plan_.schedule.phases.emplace_back(std::move(compute));
  }

  Result<void> emit_evacuation(std::size_t w, const std::vector<WaveBlock>& wave) {
    const std::size_t evacuation = phase_count();
    struct Chunk {
      std::uint16_t tile = 0;
      TensorId tensor{};
      std::size_t block = 0;
      std::size_t offset_rows = 0;
      std::size_t rows = 0;
      std::uint32_t bytes = 0;
    };
    std::vector<Chunk> chunks;
    chunks.reserve(wave.size() * kEvacuationChunksPerBlock);
    ExchangePhase exchange;
    exchange.transfers.reserve(wave.size() * kEvacuationChunksPerBlock);
    for (const WaveBlock& b : wave) {
      const BlockPlacement& out = output_block(b.index);
      const std::size_t count = *checked::div_ceil<std::size_t>(out.rows, evacuation_rows_);
      if (count > kEvacuationChunksPerBlock) {
        return graph_error(fmt::format("GEMM output block of {} rows needs {} evacuation transfers", out.rows, count));
      }
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t offset_rows = j * evacuation_rows_;
        const std::size_t rows = std::min<std::size_t>(evacuation_rows_, out.rows - offset_rows);
        const std::uint32_t offset = g_.output_bytes(offset_rows);
        const std::uint32_t bytes = g_.output_bytes(rows);
        const TensorId chunk(g_.evacuation_tensor_base + kEvacuationChunksPerBlock * b.index + j);
        // The source side aliases the accumulator during the evacuation, the
        // destination side the home block during the copy.
        plan_.schedule.allocations.push(
            Allocation{chunk, b.tile, TOVEK_INTERLEAVED_MEMORY_BASE + offset, bytes, evacuation, evacuation + 1,
                       AllocationKind::home_alias(TensorId(g_.scratch_tensor_base + b.index))});
        plan_.schedule.allocations.push(Allocation{chunk, out.tile, out.address + offset, bytes, evacuation + 1,
                                                   evacuation + 2, AllocationKind::home_alias(out.tensor)});
        exchange.transfers.push_back(Transfer{b.tile, out.tile, chunk, bytes, EXCHANGE_WINDOW_BASE + offset});
        chunks.push_back(Chunk{out.tile, chunk, b.index, offset_rows, rows, bytes});
      }
    }
    plan_.schedule.phases.emplace_back(std::move(exchange));

    ComputePhase copy{OpId(evacuation + 1), {}};
    copy.commands.reserve(chunks.size());
    for (const Chunk& c : chunks) {
      const BlockPlacement& out = output_block(c.block);
      const std::uint32_t units = c.bytes / 8;
      KernelCommand command{c.tile,
                            c.tensor,
                            {c.tensor, c.tensor},
                            {units, units / 6, units % 6},
                            copy_key(w, c.offset_rows, c.offset_rows + c.rows, units),
                            {}};
      if (metadata_) {
        command.metadata = {
            {"label", fmt::format("store GEMM block ({}, {}) rows {}..{}", out.block_row, out.block_column,
                                  c.offset_rows, c.offset_rows + c.rows)},
            {"wave", std::to_string(w)},
            {"output_block_row", std::to_string(out.block_row)},
            {"output_block_column", std::to_string(out.block_column)},
            {"row_start", std::to_string(out.row_start + c.offset_rows)},
            {"rows", std::to_string(c.rows)},
            {"bytes", std::to_string(c.bytes)},
        };
      }
      copy.commands.push_back(std::make_shared<const KernelCommand>(std::move(command)));
    }
    plan_.schedule.phases.emplace_back(std::move(copy));
    return {};
  }

  KernelCommandRef gemm_command(std::size_t w, std::size_t k, const WaveBlock& b, const BlockPlacement& out,
                                TensorId left, TensorId right) {
    KernelCommand command{b.tile, TensorId(g_.scratch_tensor_base + b.index), {left, right},
                          {},     gemm_key(k == 0, small_rows(out.rows)),     {}};
    if (const auto scale = type().product_scale()) {
      // The kernel takes the scale's low six bits, two's complement.
      command.arguments.push_back(static_cast<std::uint32_t>(static_cast<std::uint16_t>(*scale)) & 0x3fU);
    }
    if (metadata_) {
      command.metadata = {
          {"label", fmt::format("GEMM block ({}, {}) inner block {}", out.block_row, out.block_column, k)},
          {"wave", std::to_string(w)},
          {"output_block_row", std::to_string(out.block_row)},
          {"output_block_column", std::to_string(out.block_column)},
          {"inner_block", std::to_string(k)},
          {"row_start", std::to_string(out.row_start)},
          {"rows", std::to_string(out.rows)},
          {"output_bytes", std::to_string(g_.output_bytes(out.rows))},
          {"block_dimension", std::to_string(g_.column_block)},
          {"inner_block_dimension", std::to_string(g_.inner_block)},
      };
    }
    return std::make_shared<const KernelCommand>(std::move(command));
  }

  KernelCommandRef expansion_command(std::size_t w, std::size_t k, const WaveBlock& b, TensorId stored,
                                     TensorId expanded) {
    // The scale travels as its two's-complement byte.
    KernelCommand command{b.tile,
                          expanded,
                          {stored, stored},
                          {g_.inner_block * g_.column_block,
                           static_cast<std::uint32_t>(static_cast<std::uint8_t>(type().weight_scale()))},
                          expansion_key(),
                          {}};
    if (metadata_) {
      command.metadata = {
          {"label", "expand FP8 weights to FP16"},
          {"wave", std::to_string(w)},
          {"inner_block", std::to_string(k)},
          {"bytes", std::to_string(g_.expanded_right_bytes)},
      };
    }
    return std::make_shared<const KernelCommand>(std::move(command));
  }

  /// One shared key per (first inner block, shard height).
  const SpecializationRef& gemm_key(bool initialize, bool small) {
    SpecializationRef& key = gemm_keys_[initialize ? 0 : 1][small ? 0 : 1];
    if (!key) {
      const std::size_t rows = small ? g_.base_rows : g_.base_rows + 1;
      key = std::make_shared<const SpecializationKey>(SpecializationKey{
          std::string(kernel_operation(type(), initialize, small)),
          {rows, g_.inner_block, g_.column_block},
          kPlannerWorkerCount,
          "blocked-gemm",
          kGemmAlignment,
          KernelAbi::pace_with_left_access_tail(g_.output_bytes(rows), g_.left_bytes(rows), g_.gemm_right_bytes(),
                                                type().left_access_tail_bytes(), type().expands_weights())});
    }
    return key;
  }

  const SpecializationRef& expansion_key() {
    if (!expansion_key_) {
      std::vector<std::size_t> shape;
      if (metadata_) shape = {g_.inner_block, g_.column_block};
      expansion_key_ = std::make_shared<const SpecializationKey>(SpecializationKey{
          kExpandF8WeightsKernel, std::move(shape), kPlannerWorkerCount, "weight-expansion", kExpansionAlignment, {}});
    }
    return expansion_key_;
  }

  /// Without metadata every copy shares one key; with it, the role names the
  /// wave and the chunk's rows, and the shape its 64-bit word count.
  SpecializationRef copy_key(std::size_t w, std::size_t start, std::size_t end, std::size_t units) {
    if (!metadata_) {
      if (!plain_copy_key_) {
        plain_copy_key_ = std::make_shared<const SpecializationKey>(
            SpecializationKey{kCopyU64Kernel, {}, kPlannerWorkerCount, "gemm-output", kCopyAlignment, {}});
      }
      return plain_copy_key_;
    }
    SpecializationRef& key = copy_keys_[std::make_tuple(w, start, end, units)];
    if (!key) {
      key = std::make_shared<const SpecializationKey>(
          SpecializationKey{kCopyU64Kernel,
                            {units},
                            kPlannerWorkerCount,
                            fmt::format("output-wave-{}-rows-{}..{}", w, start, end),
                            kCopyAlignment,
                            {}});
    }
    return key;
  }

  const Geometry& g_;
  BlockedGemmPlan& plan_;
  bool metadata_ = false;
  std::size_t evacuation_rows_ = 0;
  std::array<std::array<SpecializationRef, 2>, 2> gemm_keys_{};
  SpecializationRef expansion_key_;
  SpecializationRef plain_copy_key_;
  std::map<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>, SpecializationRef> copy_keys_;
};

}  // namespace

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  ZARN_ASSIGN_OR_RETURN(const Geometry geometry, measure(config));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.waves = *checked::div_ceil<std::size_t>(geometry.output_count, geometry.tile_count);
  plan.inner_batches = geometry.inner_batches();
  plan.inner_batch_size = geometry.inner_batch_size;
  ZARN_TRY(Placer(config, geometry, plan).place());
  ZARN_TRY(PhaseEmitter(config, geometry, plan).emit());
  return plan;
}

}  // namespace zarn
