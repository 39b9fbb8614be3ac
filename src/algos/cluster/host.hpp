// Host-side helpers of the clustering estimators: the bound on the dense
// n x n host tables a fit may allocate (algos/host_memory), and row-parallel
// loops over the host worker threads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "algos/error.hpp"
#include "algos/host_memory.hpp"
#include "core/checked.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"

namespace zorv_algos::cluster::host {

using error::AlgoError;
using error::AlgoResult;

using host_memory::check_table;
using host_memory::kOverrideHostBytes;
using host_memory::table_limit;

// Whether the fit was asked to stop (Ctrl-C): the host loops of the fits give
// up their items then, on any thread, and the fit looks again once the step
// is over (`stop_check`), so that what the loop left undone is never used.
inline bool stopped() { return zorv_device::interrupt::requested(); }
inline AlgoResult<void> stop_check(std::string_view step) {
  auto r = zorv_device::interrupt::check(step);
  if (!r) return std::unexpected(AlgoError(r.error()));
  return {};
}

// Host worker threads for `items` independent items: the capability worker
// count, at most one per `min_items` items, at least 1.
size_t workers(size_t items, size_t min_items = 64);

// An allocator whose value-less construction leaves the element
// uninitialised, so that resizing a vector does not first fill it with zeros.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A dense host table whose every entry the fit writes, row blocks on the
// worker threads: resize leaves the entries unset, so each worker is the
// first to touch the pages of its own rows and no serial zero fill precedes
// the computation.
using Table = std::vector<double, UninitAllocator<double>>;

// fn(begin, end) over contiguous ranges covering [0, n), run on `t` host
// workers (device/host_parallel; the worker count taken by the caller, e.g.
// on the thread whose overrides apply). Each item is computed by exactly one
// call.
template <class Fn>
void parallel_ranges_on(size_t t, size_t n, Fn&& fn) {
  zorv_device::host_parallel::for_worker_ranges(n, t, fn);
}

// fn(begin, end) over contiguous ranges covering [0, n), run on workers(n,
// min_items) threads. Each item is computed by exactly one call, so results
// written per item do not depend on the thread count.
template <class Fn>
void parallel_ranges(size_t n, Fn&& fn, size_t min_items = 64) {
  parallel_ranges_on(workers(n, min_items), n, std::forward<Fn>(fn));
}

}  // namespace zorv_algos::cluster::host
