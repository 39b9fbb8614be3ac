// Host loops split over the host worker threads (`capability::cpu_launch_units()`,
// `ZORV_CPU_UNITS`). The items of [0, n) are cut into contiguous ranges, one
// per worker; each item is computed by the same code whichever range holds it,
// so a loop whose items are independent gives the same bits for any number of
// workers. Sums over items stay with the caller, in item order.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>

namespace zorv_device::host_parallel {

// Workers for n items when each should get at least `min_per_worker` of them:
// between 1 and cpu_launch_units().
size_t workers_for(size_t n, size_t min_per_worker);

// Runs body(begin, end) over contiguous ranges covering [0, n), in up to
// workers_for(n, min_per_worker) threads (the first range on the calling
// thread), and returns when every range has finished. A panic or other
// exception inside a range is rethrown here once all ranges have finished
// (the one of the lowest range when several fail).
void for_ranges(size_t n, size_t min_per_worker, const std::function<void(size_t, size_t)>& body);

// The smallest i in [0, n) for which bad(i) holds, or n when there is none:
// the answer of a plain scan in index order. Ranges stop early once a smaller
// index has been found elsewhere.
template <class Bad>
size_t find_first(size_t n, size_t min_per_worker, Bad&& bad) {
  std::atomic<size_t> best{n};
  // Items are tested a stride at a time without an early exit (so the test
  // vectorises); only a stride that holds a hit is searched item by item.
  constexpr size_t kStride = 1024;
  for_ranges(n, min_per_worker, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i += kStride) {
      if (i >= best.load(std::memory_order_relaxed)) return;
      const size_t stop = std::min(end, i + kStride);
      unsigned any = 0;
      for (size_t k = i; k < stop; ++k) any |= unsigned(bool(bad(k)));
      if (any == 0) continue;
      size_t k = i;
      while (!bad(k)) ++k;
      size_t cur = best.load(std::memory_order_relaxed);
      while (k < cur && !best.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  return best.load();
}

}  // namespace zorv_device::host_parallel
