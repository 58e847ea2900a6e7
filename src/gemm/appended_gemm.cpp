// Lifetime edits and argument encodings shared by every appended GEMM.
#include "zarn/gemm/appended_gemm.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/support/try.h"

namespace zarn {

namespace {

// Packed fields are base-1024 digits, so each must stay below 1024 to avoid spilling into its
// neighbour.
constexpr std::uint32_t kReblockFieldLimit = 1024;

}  // namespace

// Only home allocations change: left-operand ones are kept alive up to the phase count, past every
// existing phase, and output ones starting at phase 0 are pushed to start at 1; the store is
// rebuilt from the edited copy.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::size_t completion = plan.schedule.phases.size();
  std::unordered_set<TensorId> left;
  std::unordered_set<TensorId> output;
  for (const BlockPlacement& b : plan.left) left.insert(b.tensor);
  for (const BlockPlacement& b : plan.output) output.insert(b.tensor);
  std::vector<Allocation> allocations = plan.schedule.allocations.values();
  for (Allocation& a : allocations) {
    if (!a.kind.is_home()) continue;
    if (left.contains(a.tensor)) a.live_until = completion;
    if (output.contains(a.tensor) && a.live_from == 0) a.live_from = 1;
  }
  plan.schedule.allocations = AllocationStore(std::move(allocations));
}

Result<void> set_appended_gemm_left_start(AllocationStore& allocations, std::size_t allocation_start,
                                          const std::unordered_set<TensorId>& left_tensors, std::size_t live_from) {
  // The set's iteration order is unspecified, so the order of positions is too; set_live_from
  // gives them all the same value.
  std::vector<TensorId> tensors(left_tensors.begin(), left_tensors.end());
  const std::vector<std::size_t> positions = allocations.home_indices_for_tensors_since(tensors, allocation_start);
  return allocations.set_live_from(positions, live_from);
}

Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second) {
  if (first >= kReblockFieldLimit || second >= kReblockFieldLimit) {
    return graph_error(
        fmt::format("row reblocking supports per-shard dimensions and offsets below {}", kReblockFieldLimit));
  }
  // First goes in the low digit and second in the next one: first 5, second 3 give 3 * 1024 + 5 =
  // 3077.
  return static_cast<std::uint32_t>(second) * kReblockFieldLimit + first;
}

Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale) {
  if (copy_rows >= kReblockFieldLimit) {
    return graph_error(fmt::format("row reblocking supports copy counts below {}", kReblockFieldLimit));
  }
  const std::uint16_t group = input_scale ? 32 : 16;
  if (columns == 0 || columns % group != 0) {
    return graph_error(fmt::format("A16 reblocking requires columns divisible by {}", group));
  }
  const std::uint32_t scale_bits =
      input_scale ? (static_cast<std::uint32_t>(static_cast<std::uint8_t>(*input_scale)) & 0x3fU) : 0U;
  // copy_rows sits in bits 0-9, the scale in bits 10-15 and the column-group count from bit 16;
  // copy_rows 4, 64 columns and no scale give 4 + 4 * 65536 = 262148.
  return copy_rows + scale_bits * kReblockFieldLimit + static_cast<std::uint32_t>(columns / group) * 65536U;
}

}  // namespace zarn
