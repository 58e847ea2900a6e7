// What a GEMM appended to a running schedule returns, the lifetime edits that
// make its blocks live only while it runs, and the argument encodings of the
// kernels that copy A16 activations into its left blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn {

/// Where an appended GEMM's weights and results live. The left blocks are not
/// returned: they end their life with the GEMM.
struct AppendedBlockedGemm {
  /// The weight blocks, in the plan's order, with final tiles and addresses.
  std::vector<BlockPlacement> right;
  /// The result blocks, likewise.
  std::vector<BlockPlacement> output;

  friend bool operator==(const AppendedBlockedGemm&, const AppendedBlockedGemm&) = default;
};

/// Gives the plan's left blocks the GEMM's phases as their lifetime and starts
/// its output blocks at phase 1 (when they start at 0), so that composition
/// shifts both; weight blocks stay resident.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

/// Sets `live_from` of every allocation with a home address of `left_tensors`
/// at list position `allocation_start` or later: the left blocks come to life
/// with the first placement phase that writes them.
///
/// Errors: those of `AllocationStore::set_live_from`.
[[nodiscard]] Result<void> set_appended_gemm_left_start(AllocationStore& allocations, std::size_t allocation_start,
                                                        const std::unordered_set<TensorId>& left_tensors,
                                                        std::size_t live_from);

/// `second` × 1024 + `first`, the pair encoding of the reblocking kernels.
///
/// Error (`Graph`): "row reblocking supports per-shard dimensions and offsets
/// below 1024" when either is above 1023.
[[nodiscard]] Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second);

/// The count argument of the A16 reblocking kernels: bits 0..9 the copied rows,
/// bits 10..15 the low six bits of the input scale (0 without one), bits 16..31
/// the number of column groups (32 columns with a scale, 16 without).
///
///   pack_a16_reblock_count(17, 128, std::nullopt);  // 0x80011
///   pack_a16_reblock_count(17, 128, -4);            // 0x4f011
///
/// Errors (`Graph`): "row reblocking supports copy counts below 1024"; "A16
/// reblocking requires columns divisible by {}" (the column group) when
/// `columns` is 0 or not a multiple of it.
[[nodiscard]] Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                                           std::optional<std::int8_t> input_scale);

}  // namespace zarn
