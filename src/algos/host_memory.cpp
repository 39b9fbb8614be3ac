/*
 * Sizes a host table in overflow-checked arithmetic and compares it with a bound drawn from
 * physical memory, returning an error value.
 */
#include "algos/host_memory.hpp"

#include <unistd.h>

#include "core/checked.hpp"
#include "device/abflag.hpp"

namespace zorv_algos::host_memory {

using error::AlgoError;

uint64_t table_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // When sysconf reports no positive value, 8 GiB is assumed, so the default limit becomes 4 GiB.
  const uint64_t phys = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : (uint64_t(8) << 30);
  return zorv_device::abflag::limit_override(kOverrideHostBytes, phys / 2);
}

AlgoResult<void> check_table(std::string_view est, std::string_view what, uint64_t count, uint64_t elem_bytes) {
  const uint64_t limit = table_limit();
  const auto bytes = zorv_core::checked::mul(count, elem_bytes);
  // A product past uint64_t is refused too, reported as UINT64_MAX bytes; exactly the limit
  // passes.
  if (!bytes || *bytes > limit)
    return std::unexpected(AlgoError::HostMemoryExceeded(est, what, bytes ? *bytes : UINT64_MAX, limit));
  return {};
}

}  // namespace zorv_algos::host_memory
