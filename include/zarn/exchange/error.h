// The exchange library's error type and result alias.
#pragma once

#include "zarn/support/error.h"  // IWYU pragma: export
