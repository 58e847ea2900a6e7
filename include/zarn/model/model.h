// The `zarn::model` subsystem.
//
// Whole models built from the fused planners: the encoder stack.
#pragma once

#include "zarn/model/encoder_stack.h"
