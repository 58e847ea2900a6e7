// Parallel map over an index range with results collected in index order.
#include "zarn/support/parallel.h"

#include <omp.h>

namespace zarn {
namespace {
constexpr std::size_t kMinParallelElements = 128;
}  // namespace

int resolved_thread_count(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

void parallel_for(std::size_t n, int threads, const std::function<void(std::size_t)>& body) {
  const auto count = static_cast<long long>(n);
  // Dynamic scheduling: tiles differ widely in how many steps they own. Short
  // ranges run on the calling thread: waking a team costs more than they do.
  const bool parallel = n >= kMinParallelElements && resolved_thread_count(threads) > 1;
#pragma omp parallel for schedule(dynamic, 4) num_threads(resolved_thread_count(threads)) if (parallel)
  for (long long i = 0; i < count; ++i) body(static_cast<std::size_t>(i));
}

}  // namespace zarn
