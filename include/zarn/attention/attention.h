// The `zarn::attention` subsystem.
//
// The flash attention planner, attention composition on row-sharded Q/K/V, the output gather and tile
// balancing.
// Its planners append to a `Schedule` and build on the GEMM and schedule
// layers; they may use the lowering layer's queries.
#pragma once

namespace zarn::attention {}  // namespace zarn::attention
