// Parallel map over an index range with results collected in index order.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "zarn/support/error.h"
#include "zarn/support/try.h"

namespace zarn {

/// Runs `body(i)` for every i in 0 .. n-1 on up to `threads` threads (0: the
/// runtime's default). `body` must not throw. `work` estimates the steps all
/// the calls take together (allocations swept, transfers checked): when
/// given, it decides whether threads are worth waking, so a few heavy
/// elements run in parallel and many light ones do not; when 0, ranges from
/// 128 elements run in parallel.
void parallel_for(std::size_t n, int threads, const std::function<void(std::size_t)>& body, std::size_t work = 0);

/// Number of threads `parallel_for` uses for `threads` (0 resolves to the
/// default).
[[nodiscard]] int resolved_thread_count(int threads);

/// Maps `fn` over 0 .. n-1 in parallel into a pre-sized list, in index order.
/// When several elements fail, the error of the lowest index is returned, so
/// the outcome does not depend on the thread count. `work` as for
/// `parallel_for`.
template <typename T, typename Fn>
[[nodiscard]] Result<std::vector<T>> parallel_map(std::size_t n, int threads, Fn&& fn, std::size_t work = 0) {
  std::vector<std::optional<Result<T>>> slots(n);
  parallel_for(
      n, threads,
      [&](std::size_t i) {
        try {
          slots[i].emplace(fn(i));
        } catch (const std::bad_alloc&) {
          slots[i].emplace(tl::unexpected(CompileError::host_memory(fmt::format("element {} of a parallel map", i))));
        }
      },
      work);
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) {
    ZARN_ASSIGN_OR_RETURN(T value, std::move(*slot));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace zarn
