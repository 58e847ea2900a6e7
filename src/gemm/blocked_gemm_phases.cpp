// Blocked GEMM phases: per wave, the staging exchange and GEMM compute phase
// of every inner batch, then the evacuation of the accumulators and the copy
// into the output blocks' homes, with their kernel commands and keys.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blocked_gemm_internal.h"
#include "zarn/exchange/constants.h"
#include "zarn/memory/allocation.h"
#include "zarn/schedule/kernel_names.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::detail {
namespace {

// Alignment recorded in every GEMM specialization key; the weight expansion and 64-bit copy keys
// carry the two values below instead.
constexpr std::uint32_t kGemmAlignment = 32;
constexpr std::uint32_t kExpansionAlignment = 4;
constexpr std::uint32_t kCopyAlignment = 8;
/// An output block is at most 32,768 bytes (it must fit the interleaved
/// region) and one evacuation transfer carries up to 16,592, so two chunks suffice.
constexpr std::size_t kEvacuationChunksPerBlock = 2;

/// One output block of a wave: the tile that computes it and its number.
struct WaveBlock {
  // The tile that computes the block, which is also the block's position in its wave: block i of
  // wave w runs on tile i − w × tile_count.
  std::uint16_t tile = 0;
  // The global output block number; it indexes plan.output and offsets the block's accumulator,
  // expanded-weights and evacuation tensor ids.
  std::size_t index = 0;
};

/// Emits the waves: staging exchanges and GEMM phases per inner batch, then the
/// evacuation of the accumulators and the copy into the home blocks.
class PhaseEmitter {
 public:
  // Keeps references to the geometry and the plan, so the emitter must not outlive either, and it
  // reads plan.left, plan.right and plan.output, which placement must already have filled.
  PhaseEmitter(const BlockedGemmConfig& config, const Geometry& geometry, BlockedGemmPlan& plan)
      : g_(geometry), plan_(plan), metadata_(config.retain_profile_metadata) {}

  Result<void> emit() {
    // Each wave gives every tile at most one output block; e.g. 10 blocks on 4 tiles make 3 waves
    // holding blocks 0–3, 4–7 and 8–9, on tiles 0–3, 0–3 and 0–1.
    const std::size_t waves = *checked::div_ceil<std::size_t>(g_.output_count, g_.tile_count);
    const std::size_t batches = g_.inner_batches();
    // Per wave there is one staging exchange and one compute phase per inner batch, then the
    // evacuation exchange and the copy phase.
    const std::size_t phase_count = (2 * batches + 2) * waves;
    plan_.schedule.phases.reserve(phase_count);
    auto& store = plan_.schedule.allocations;
    // One accumulator per output block, one expanded-weights buffer per block and batch when
    // weights expand, and up to two evacuation chunks per block with a source and a destination
    // allocation each.
    store.reserve(store.size() + g_.output_count * (type().expands_weights() ? 1 + batches : 1) +
                  g_.output_count * 2 * kEvacuationChunksPerBlock);

    // The number of output rows whose bytes fit one exchange transfer; a zero row size, or a
    // result that is zero or does not fit 16 bits, is rejected, so the chunk count below never
    // divides by zero.
    const auto evacuation_rows =
        g_.column_block * type().output_element_bytes() == 0
            ? std::nullopt
            : checked::narrow<std::uint16_t>(kMaxTransferBytes / (g_.column_block * type().output_element_bytes()));
    if (!evacuation_rows || *evacuation_rows == 0) return configuration_error("GEMM evacuation row limit overflow");
    evacuation_rows_ = *evacuation_rows;

    std::vector<WaveBlock> wave;
    wave.reserve(std::min<std::size_t>(g_.tile_count, g_.output_count));
    for (std::size_t w = 0; w < waves; ++w) {
      wave.clear();
      const std::size_t first = w * g_.tile_count;
      const std::size_t last = std::min(first + g_.tile_count, g_.output_count);
      for (std::size_t i = first; i < last; ++i) {
        // Tile numbers restart at 0 in every wave, so a block's tile is its offset from the wave's
        // first block.
        const auto tile = checked::narrow<std::uint16_t>(i - first);
        if (!tile) return configuration_error("GEMM wave tile overflow");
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
    // The wave's phases start at the current end of the schedule, and every phase number of this
    // wave is an offset from this index.
    const std::size_t wave_start = phase_count();
    const std::size_t batches = g_.inner_batches();
    for (const WaveBlock& b : wave) {
      const BlockPlacement& out = output_block(b.index);
      // The accumulator sits at the interleaved base from the wave's first staging exchange
      // through the evacuation exchange at wave_start + 2 × batches; the copy phase after it no
      // longer reads it.
      plan_.schedule.allocations.push(Allocation{TensorId(g_.scratch_tensor_base + b.index), b.tile,
                                                 TOVEK_INTERLEAVED_MEMORY_BASE, g_.output_bytes(out.rows), wave_start,
                                                 wave_start + 2 * batches + 1, AllocationKind::home()});
    }
    for (std::size_t batch = 0; batch < batches; ++batch) {
      // Inner blocks go in batches of inner_batch_size, the last one shorter; e.g. an inner grid
      // of 10 with batches of 4 gives [0,4), [4,8) and [8,10).
      const std::size_t first = batch * g_.inner_batch_size;
      const std::size_t last = std::min(first + g_.inner_batch_size, g_.inner_grid);
      // Each batch appends its exchange phase before its compute phase, so the GEMMs run after
      // their operand pairs are staged.
      emit_staging(wave, first, last);
      emit_gemms(w, wave, first, last);
    }
    return emit_evacuation(w, wave);
  }

  /// Stages the operand pair of every (inner block, output block) of the batch
  /// in the computing tile's exchange window; blocks already there are read in place.
  void emit_staging(const std::vector<WaveBlock>& wave, std::size_t first, std::size_t last) {
    ExchangePhase exchange;
    // At most one left and one right transfer per pair of inner block and output block.
    exchange.transfers.reserve((last - first) * wave.size() * 2);
    for (std::size_t k = first; k < last; ++k) {
      // (k − first) < inner batch size, and the batch's slots fit the window.
      const auto slot_offset = static_cast<std::uint32_t>((k - first) * g_.slot_bytes);
      // Slot offsets restart at 0 in every batch, so each batch reuses the same window bytes.
      for (const WaveBlock& b : wave) {
        const BlockPlacement& out = output_block(b.index);
        // Left blocks are numbered by block row then inner block, right blocks by inner block then
        // block column, so these pick left (block_row, k) and right (k, block_column).
        const BlockPlacement& left = plan_.left[out.block_row * g_.inner_grid + k];
        const BlockPlacement& right = plan_.right[k * g_.column_grid + out.block_column];
        // A block whose home is already the computing tile is not sent.
        if (left.tile != b.tile) {
          exchange.transfers.push_back(Transfer{left.tile, b.tile, left.tensor, g_.left_bytes(left.rows),
                                                g_.left_exchange_address + slot_offset});
        }
        if (right.tile != b.tile) {
          // The right block lands just after the largest possible left block within the same slot.
          exchange.transfers.push_back(
              Transfer{right.tile, b.tile, right.tensor, g_.right_bytes, g_.right_exchange_address + slot_offset});
        }
      }
    }
    plan_.schedule.phases.emplace_back(std::move(exchange));
  }

  void emit_gemms(std::size_t w, const std::vector<WaveBlock>& wave, std::size_t first, std::size_t last) {
    // The compute phase is pushed last, so its index is the current phase count; the expanded
    // buffers below live only during that phase.
    const std::size_t phase = phase_count();
    const bool expands = type().expands_weights();
    if (expands) {
      for (const WaveBlock& b : wave) {
        // Each tile has one expanded-weights buffer at a fixed address, holding one right block's
        // expansion at a time.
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
          // The expansion is pushed just before the GEMM that reads its output, so each inner
          // block's expansion precedes the GEMM that uses the shared buffer.
          compute.commands.push_back(expansion_command(w, k, b, right.tensor, right_operand));
        }
        // The GEMM writes into the block's accumulator tensor, reading either the expanded buffer
        // or the right block's own tensor.
        compute.commands.push_back(gemm_command(w, k, b, out, left.tensor, right_operand));
      }
    }
    plan_.schedule.phases.emplace_back(std::move(compute));
  }

  Result<void> emit_evacuation(std::size_t w, const std::vector<WaveBlock>& wave) {
    // The evacuation exchange gets this index and the copy phase the next one.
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
      // E.g. a 100-row block with 64 evacuation rows needs 2 chunks, rows 0..64 and 64..100; a
      // block needing three or more is rejected.
      const std::size_t count = *checked::div_ceil<std::size_t>(out.rows, evacuation_rows_);
      if (count > kEvacuationChunksPerBlock) {
        return configuration_error(
            fmt::format("GEMM output block of {} rows needs {} evacuation transfers", out.rows, count));
      }
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t offset_rows = j * evacuation_rows_;
        const std::size_t rows = std::min<std::size_t>(evacuation_rows_, out.rows - offset_rows);
        const std::uint32_t offset = g_.output_bytes(offset_rows);
        const std::uint32_t bytes = g_.output_bytes(rows);
        // Two ids are set aside per output block, so chunk j of block i gets
        // evacuation_tensor_base + 2i + j and no two chunks share an id.
        const TensorId chunk(g_.evacuation_tensor_base + kEvacuationChunksPerBlock * b.index + j);
        // The source side aliases the accumulator during the evacuation, the
        // destination side the home block during the copy.
        plan_.schedule.allocations.push(
            Allocation{chunk, b.tile, TOVEK_INTERLEAVED_MEMORY_BASE + offset, bytes, evacuation, evacuation + 1,
                       AllocationKind::home_alias(TensorId(g_.scratch_tensor_base + b.index))});
        plan_.schedule.allocations.push(Allocation{chunk, out.tile, out.address + offset, bytes, evacuation + 1,
                                                   evacuation + 2, AllocationKind::home_alias(out.tensor)});
        // Every chunk crosses the exchange to the window base plus its byte offset within the
        // block, also when the home tile is the computing tile.
        exchange.transfers.push_back(Transfer{b.tile, out.tile, chunk, bytes, EXCHANGE_WINDOW_BASE + offset});
        chunks.push_back(Chunk{out.tile, chunk, b.index, offset_rows, rows, bytes});
      }
    }
    plan_.schedule.phases.emplace_back(std::move(exchange));

    ComputePhase copy{OpId(evacuation + 1), {}};
    copy.commands.reserve(chunks.size());
    for (const Chunk& c : chunks) {
      const BlockPlacement& out = output_block(c.block);
      // The copy counts 64-bit words; e.g. a 1,024-byte chunk gives 128 units, passed as 128, 21
      // and 2.
      const std::uint32_t units = c.bytes / 8;
      KernelCommand command{c.tile,
                            c.tensor,
                            {c.tensor, c.tensor},
                            {units, units / 6, units % 6},
                            copy_key(w, c.offset_rows, c.offset_rows + c.rows, units),
                            {}};
      // Metadata is filled only when the config keeps profile metadata; without it each command
      // carries an empty list.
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
    // The first inner block selects the initializing variant and the shard height selects the
    // small or large one, so four keys cover every GEMM command.
    KernelCommand command{b.tile, TensorId(g_.scratch_tensor_base + b.index), {left, right},
                          {},     gemm_key(k == 0, small_rows(out.rows)),     {}};
    // E.g. a scale of −3 becomes 0xFFFD as 16 bits and 61 after masking; validation keeps scales
    // within −32..31, which six bits hold exactly.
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

  // The arguments are the block's element count and the weight scale as a byte; e.g. a 64 × 64
  // block gives 4,096, and a scale of −2 gives 254.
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
    // Keys are built on first use and then reused for every command with the same two flags.
    SpecializationRef& key = gemm_keys_[initialize ? 0 : 1][small ? 0 : 1];
    if (!key) {
      // Shards have base_rows or base_rows + 1 rows, so the small flag fixes the row count the key
      // is built for.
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
      // The shape is filled only when metadata is kept; otherwise the key's shape stays empty.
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
    // Chunks of the same wave with equal row range and word count share a key.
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
  // Taken from config.retain_profile_metadata; it decides the metadata on every command and
  // whether copy keys are split per wave and row range.
  bool metadata_ = false;
  // Set in emit before any wave, so every chunk division in emit_evacuation uses a non-zero
  // divisor.
  std::size_t evacuation_rows_ = 0;
  // Indexed as [first inner block ? 0 : 1][small shard ? 0 : 1].
  std::array<std::array<SpecializationRef, 2>, 2> gemm_keys_{};
  SpecializationRef expansion_key_;
  SpecializationRef plain_copy_key_;
  // Keys of the metadata case, by wave, first row, end row and word count.
  std::map<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>, SpecializationRef> copy_keys_;
};

}  // namespace

Result<void> emit_blocked_gemm_phases(const BlockedGemmConfig& config, const Geometry& geometry,
                                      BlockedGemmPlan& plan) {
  // The emitter is a temporary, so its key caches start empty for each plan and keys are shared
  // only within one plan's commands.
  return PhaseEmitter(config, geometry, plan).emit();
}

}  // namespace zarn::detail
