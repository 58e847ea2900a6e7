// The `zarn::attention` subsystem.
//
// The flash attention planner and the fitting of its plans to a parent
// schedule (tile balancing and relocation). Its planners build on the GEMM
// and schedule layers; they may use the lowering layer's queries.
#pragma once

#include "zarn/attention/flash_attention.h"
#include "zarn/attention/tile_balancing.h"
