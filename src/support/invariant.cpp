// The abort path of `ZARN_UNREACHABLE`.
#include "zarn/support/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace zarn::detail {

void internal_invariant_violated(const char* invariant, const char* file, int line) noexcept {
  std::fprintf(stderr, "zarn: internal invariant violated: %s (%s:%d)\n", invariant, file, line);
  std::abort();
}

}  // namespace zarn::detail
