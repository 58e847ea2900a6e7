// The `zarn::rowwise` subsystem.
//
// Row shards and tensor lifetimes, row reblocking, layer norm, residual add and GeLU over row-sharded
// tensors.
// Its planners append to a `Schedule` and build on the GEMM and schedule
// layers; they may use the lowering layer's queries.
#pragma once

#include "zarn/rowwise/a16_gemm_input.h"
#include "zarn/rowwise/gelu.h"
#include "zarn/rowwise/layer_norm.h"
#include "zarn/rowwise/residual_add.h"
#include "zarn/rowwise/row_reblock.h"
#include "zarn/rowwise/row_shards.h"
