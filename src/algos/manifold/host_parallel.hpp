// Host loops of the manifold estimators spread over the host worker threads
// (device/host_parallel): items [0, n) are cut into consecutive blocks, one
// per worker (at most capability::cpu_launch_units(), never more than there
// are items), and each item is computed by the same code whatever the worker
// count, so results do not depend on it.
#pragma once
#include <cstddef>

#include "device/host_parallel.hpp"

namespace zorv_algos::manifold {

// Calls fn(i) once for every i in [0, n), at least `min_items_per_thread`
// items a worker. Items of one block run in order on one thread, the first
// block on the calling thread (whose checks for a request to stop ask for
// it: device/interrupt.hpp); fn must write only the outputs of its own item.
template <class Fn>
void parallel_for(size_t n, Fn&& fn, size_t min_items_per_thread = 1) {
  zorv_device::host_parallel::for_ranges(n, min_items_per_thread, [&fn](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) fn(i);
  });
}

}  // namespace zorv_algos::manifold
