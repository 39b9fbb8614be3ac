// Host-side helpers of the clustering estimators: the bound on the dense
// n x n host tables a fit may allocate (algos/host_memory) and the tables
// themselves. Their row loops run on the host worker threads through
// device/host_parallel (for_ranges_or_stop), which also looks for a stop.
#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "algos/error.hpp"
#include "algos/host_memory.hpp"

namespace zorv_algos::cluster::host {

using error::AlgoError;
using error::AlgoResult;

using host_memory::check_table;
using host_memory::kOverrideHostBytes;
using host_memory::table_limit;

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

}  // namespace zorv_algos::cluster::host
