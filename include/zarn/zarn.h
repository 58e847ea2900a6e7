// Umbrella header: everything public in the zarn compiler.
#pragma once

#include "zarn/exchange/constants.h"
#include "zarn/exchange/error.h"
#include "zarn/graph/compile.h"
#include "zarn/graph/encoder.h"
#include "zarn/graph/graph.h"
#include "zarn/memory/allocation.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/error.h"
#include "zarn/support/format.h"
#include "zarn/support/ids.h"
