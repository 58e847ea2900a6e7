// The `zarn::placement` subsystem.
//
// Resident placement recording, replay and optimisation, and the tile rotation and relocation of
// appended GEMMs: the memory operations that need a whole `Schedule`.
// Its planners append to a `Schedule` and build on the GEMM and schedule
// layers; they may use the lowering layer's queries.
#pragma once

#include "zarn/placement/a16_gemm_input.h"
#include "zarn/placement/gemm_relocation.h"
#include "zarn/placement/gemm_rotation.h"
#include "zarn/placement/repeated_placement.h"
#include "zarn/placement/resident_placement.h"
