// Row shards as the A16 sources of an appended GEMM.
#include "zarn/rowwise/a16_gemm_input.h"

#include <vector>

#include "zarn/placement/a16_gemm_input.h"

namespace zarn::rowwise {

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(Schedule& schedule,
                                                                   std::span<const RowShardPlacement> input,
                                                                   const BlockedGemmConfig& config) {
  // A single low arena covering data_base..data_limit. The span below points at this local, which
  // lives until the nested call has returned.
  const MemoryArena arena = MemoryArena::low(config.data_base, config.data_limit);
  return append_blocked_gemm_f16_with_a16_input_in_arenas(schedule, input, config, std::span(&arena, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(Schedule& schedule,
                                                                             std::span<const RowShardPlacement> input,
                                                                             const BlockedGemmConfig& config,
                                                                             std::span<const MemoryArena> arenas) {
  // The arena list becomes a memory policy through the placement module's A16 GEMM helper, and the
  // call then continues on the policy path.
  return append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, input, config,
                                                                   placement::a16_gemm_arena_policy(arenas));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  // Forwards with a null standalone plan. The overload below passes the pointer on unchanged.
  return append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, input, config, memory, nullptr);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const BlockedGemmPlan* standalone) {
  // A shard is a source spanning every column from column 0.
  std::vector<BlockPlacement> sources;
  // There is one source per shard, kept in input order, so the sources line up index by index with
  // `input`.
  sources.reserve(input.size());
  for (const RowShardPlacement& s : input) {
    // Tensor, tile, address, row range and column count are copied from the shard unchanged. Only
    // the column start is fixed.
    sources.push_back(BlockPlacement{.tensor = s.tensor,
                                     .tile = s.tile,
                                     .address = s.address,
                                     .row_start = s.row_start,
                                     .rows = s.rows,
                                     .column_start = 0,
                                     .columns = s.columns});
  }
  // The sources are tagged with the RowShards form. The memory policy and the possibly null
  // standalone plan pass straight through to the placement routine, whose result is returned as
  // is.
  return placement::append_blocked_gemm_f16_with_a16_sources_with_memory_policy(
      schedule, sources, placement::A16InputForm::RowShards, config, memory, standalone);
}

}  // namespace zarn::rowwise
