// SRAM allocations with phase lifetimes, memory arenas and the target's SRAM constants.
#include "zarn/memory/allocation.h"

namespace zarn {

static_assert(TOVEK_INTERLEAVED_MEMORY_LIMIT - TOVEK_INTERLEAVED_MEMORY_BASE == 0x8000,
              "the interleaved region is 32 KiB");
static_assert(AllocationKind::home_alias(TensorId(1)).has_home_address());
static_assert(!AllocationKind::exchange_staging(3).has_home_address());

}  // namespace zarn
