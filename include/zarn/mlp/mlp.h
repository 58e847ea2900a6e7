// The `zarn::mlp` subsystem.
//
// The blocked MLP planner.
// Its planners append to a `Schedule` and build on the GEMM and schedule
// layers; they may use the lowering layer's queries.
#pragma once

#include "zarn/mlp/blocked_mlp.h"
