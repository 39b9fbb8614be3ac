// The bound on the host tables one call may allocate at once, shared by the
// calls whose host tables grow with a product of their counts (the
// clustering classes' n x n tables, the categorical model's category tables,
// the confusion matrix of the metric functions, the results of the estimator
// queries), and the allocator of the host tables whose every entry is written
// before it is read.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "algos/error.hpp"

namespace zorv_algos::host_memory {

using error::AlgoResult;

// Per-thread override (never the environment) lowering the bound, for tests
// of the refusal.
inline constexpr const char* kOverrideHostBytes = "ZORV_CLUSTER_HOST_BYTES";

// Bytes of host tables one call may hold at once: half the machine's
// physical memory (or the override when lower).
uint64_t table_limit();

// Refuses, before anything is allocated, host tables of `count` elements of
// `elem_bytes` bytes each (`what` names them in the message) that would pass
// table_limit(): the HostMemoryExceeded error of `est`.
AlgoResult<void> check_table(std::string_view est, std::string_view what, uint64_t count, uint64_t elem_bytes);

// An allocator whose value-less construction leaves the element
// uninitialised, so that resizing a vector does not first fill it with zeros
// (a pass of its own, at memory speed but with no look for a stop, over what
// may be gigabytes): the clustering tables, the metric scorers' work tables
// sized by the samples.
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

}  // namespace zorv_algos::host_memory
