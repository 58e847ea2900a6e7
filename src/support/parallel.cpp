// Parallel map over an index range with results collected in index order.
#include "zarn/support/parallel.h"

#include <omp.h>

namespace zarn {
namespace {
constexpr std::size_t kMinParallelElements = 128;
// Below this many steps in all, waking a team costs more than splitting the
// work saves. A step is what callers count: a region placed, an allocation
// swept, a transfer or program word checked, each at most a few hundred
// instructions.
constexpr std::size_t kMinParallelWork = 4096;
}  // namespace

int resolved_thread_count(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

void parallel_for(std::size_t n, int threads, const std::function<void(std::size_t)>& body, std::size_t work) {
  const auto count = static_cast<long long>(n);
  // Dynamic scheduling: tiles differ widely in how many steps they own. Short
  // ranges run on the calling thread: waking a team costs more than they do.
  // A few elements with much work each are dealt out one at a time.
  const bool worth = work == 0 ? n >= kMinParallelElements : n > 1 && work >= kMinParallelWork;
  const bool parallel = worth && resolved_thread_count(threads) > 1;
  const int chunk = n >= kMinParallelElements ? 4 : 1;
#pragma omp parallel for schedule(dynamic, chunk) num_threads(resolved_thread_count(threads)) if (parallel)
  for (long long i = 0; i < count; ++i) body(static_cast<std::size_t>(i));
}

}  // namespace zarn
