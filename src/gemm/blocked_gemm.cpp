// The blocked GEMM planner: measure the geometry, place every block, then
// emit the waves' phases (blocked_gemm_geometry.cpp, blocked_gemm_placement.cpp
// and blocked_gemm_phases.cpp).
#include "zarn/gemm/blocked_gemm.h"

#include <cstddef>

#include "blocked_gemm_internal.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  ZARN_ASSIGN_OR_RETURN(const detail::Geometry geometry, detail::measure_blocked_gemm(config));
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.waves = *checked::div_ceil<std::size_t>(geometry.output_count, geometry.tile_count);
  plan.inner_batches = geometry.inner_batches();
  plan.inner_batch_size = geometry.inner_batch_size;
  ZARN_TRY(detail::place_blocked_gemm_blocks(config, geometry, plan));
  ZARN_TRY(detail::emit_blocked_gemm_phases(config, geometry, plan));
  return plan;
}

}  // namespace zarn
