// Host loops of the manifold estimators spread over worker threads: items
// [0, n) are cut into consecutive blocks, one per thread (at most
// capability::cpu_launch_units() threads, never more than there are items),
// and each item is computed by the same code whatever the thread count, so
// results do not depend on it.
#pragma once
#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include "device/capability.hpp"

namespace zorv_algos::manifold {

// Calls fn(i) once for every i in [0, n). Items of one block run in order on
// one thread, the first block on the calling thread (whose checks for a
// request to stop ask for it: device/interrupt.hpp); fn must write only the
// outputs of its own item.
template <class Fn>
void parallel_for(size_t n, Fn&& fn, size_t min_items_per_thread = 1) {
  const size_t units = std::max<size_t>(1, zorv_device::capability::cpu_launch_units());
  const size_t threads = std::min(units, std::max<size_t>(1, n / std::max<size_t>(1, min_items_per_thread)));
  if (threads <= 1 || n < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  const size_t block = (n + threads - 1) / threads;
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    const size_t b = t * block, e = std::min(n, b + block);
    if (b >= e) break;
    pool.emplace_back([&fn, b, e] {
      for (size_t i = b; i < e; ++i) fn(i);
    });
  }
  for (size_t i = 0; i < std::min(n, block); ++i) fn(i);
  for (auto& th : pool) th.join();
}

}  // namespace zorv_algos::manifold
