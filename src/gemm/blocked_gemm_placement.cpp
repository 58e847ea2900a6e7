// Blocked GEMM block placement: per-tile cursors packing homes upward from
// `data_base`, and the storage-tile rule that keeps an operand block off the
// tiles that compute with it.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "blocked_gemm_internal.h"
#include "zarn/exchange/constants.h"
#include "zarn/memory/allocation.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::detail {
namespace {

/// The value of a tile left out of the search; above every cursor.
constexpr std::uint64_t kExcluded = std::numeric_limits<std::uint64_t>::max();

/// A tournament tree over per-tile values: the least value of a run of tiles
/// and the lowest tile holding it, in logarithmic time. Choosing a storage
/// tile for every operand block then costs a few steps per tile that
/// computes with the block instead of a walk over every tile. A node holds
/// value and tile in one word, value above tile, so that the smaller word is
/// the smaller value and, between equal values, the lower tile.
class LeastTiles {
 public:
  explicit LeastTiles(const std::vector<std::uint32_t>& values) {
    while (leaves_ < values.size()) leaves_ *= 2;
    nodes_.assign(2 * leaves_, kExcluded);
    for (std::size_t t = 0; t < values.size(); ++t) nodes_[leaves_ + t] = entry(values[t], t);
    for (std::size_t n = leaves_; n-- > 1;) nodes_[n] = std::min(nodes_[2 * n], nodes_[2 * n + 1]);
  }

  /// Sets a tile's value; `kExcluded` leaves the tile out of every search.
  void set(std::size_t tile, std::uint64_t value) {
    std::size_t n = leaves_ + tile;
    nodes_[n] = value == kExcluded ? kExcluded : entry(value, tile);
    for (n /= 2; n >= 1; n /= 2) nodes_[n] = std::min(nodes_[2 * n], nodes_[2 * n + 1]);
  }

  /// (least value, lowest tile with it) over tiles [from, to); (kExcluded, -) when empty.
  [[nodiscard]] std::pair<std::uint64_t, std::size_t> least(std::size_t from, std::size_t to) const {
    std::uint64_t best = kExcluded;
    for (std::size_t l = from + leaves_, r = to + leaves_; l < r; l /= 2, r /= 2) {
      if ((l & 1U) != 0) best = std::min(best, nodes_[l++]);
      if ((r & 1U) != 0) best = std::min(best, nodes_[--r]);
    }
    if (best == kExcluded) return {kExcluded, 0};
    return {best >> kTileBits, static_cast<std::size_t>(best & ((std::uint64_t{1} << kTileBits) - 1))};
  }

 private:
  // Tile numbers are 16-bit and cursors 32-bit, so an entry never reaches kExcluded.
  static constexpr unsigned kTileBits = 16;
  static std::uint64_t entry(std::uint64_t value, std::size_t tile) { return (value << kTileBits) | tile; }

  std::size_t leaves_ = 1;
  std::vector<std::uint64_t> nodes_;
};

/// Home placement of every block: per-tile cursors packing upward from
/// `data_base`, and the storage-tile rule for operand blocks.
class Placer {
 public:
  Placer(const BlockedGemmConfig& config, const Geometry& geometry, BlockedGemmPlan& plan)
      : config_(config),
        g_(geometry),
        plan_(plan),
        cursor_(config.tile_count, config.data_base),
        consumer_mark_(config.tile_count, 0),
        fill_(cursor_) {}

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
        if (!home) return configuration_error("GEMM tile index overflow");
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
    for (const std::size_t tile : consumers_) fill_.set(tile, cursor_[tile]);
    consumers_.clear();
    ++stamp_;
    consumer_count_ = 0;
  }
  void mark_consumer(std::size_t tile) {
    if (consumer_mark_[tile] == stamp_) return;
    consumer_mark_[tile] = stamp_;
    ++consumer_count_;
    // Tiles that compute with the block are out of the search until the next block.
    fill_.set(tile, kExcluded);
    consumers_.push_back(tile);
  }

  /// The least-filled tile that does not compute with the block, ties going to
  /// the tile nearest after the preferred one; when every tile computes with
  /// it, the least-filled tile overall, ties going to the lowest number.
  Result<std::uint16_t> storage_tile(std::size_t index) const {
    const std::size_t tiles = cursor_.size();
    std::optional<std::size_t> best;
    if (consumer_count_ < tiles) {
      // The first least-filled tile walking from the preferred one round to
      // it: the least of the run from it to the end, unless the run from tile
      // 0 up to it holds a strictly smaller one.
      const std::size_t preferred = index % tiles;
      const auto after = fill_.least(preferred, tiles);
      const auto before = fill_.least(0, preferred);
      const auto chosen = before.first < after.first ? before : after;
      if (chosen.first != kExcluded) best = chosen.second;
    } else {
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        if (!best || cursor_[tile] < cursor_[*best]) best = tile;
      }
    }
    const auto narrow = best ? checked::narrow<std::uint16_t>(*best) : std::nullopt;
    if (!narrow) return configuration_error("GEMM has no operand storage tile");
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
    // An excluded tile takes its new fill when the next block lets it back in.
    if (consumer_mark_[tile] != stamp_) fill_.set(tile, *next);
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
  /// The tiles marked for the current block.
  std::vector<std::size_t> consumers_;
  /// Every tile's cursor, with the current block's consumers excluded.
  LeastTiles fill_;
};

}  // namespace

Result<void> place_blocked_gemm_blocks(const BlockedGemmConfig& config, const Geometry& geometry,
                                       BlockedGemmPlan& plan) {
  return Placer(config, geometry, plan).place();
}

}  // namespace zarn::detail
