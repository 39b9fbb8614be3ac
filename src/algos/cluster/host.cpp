#include "algos/cluster/host.hpp"

#include <unistd.h>

#include "device/abflag.hpp"
#include "device/capability.hpp"

namespace zorv_algos::cluster::host {

uint64_t table_limit() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  const uint64_t phys = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : (uint64_t(8) << 30);
  return zorv_device::abflag::limit_override(kOverrideHostBytes, phys / 2);
}

AlgoResult<void> check_table(std::string_view est, std::string_view what, uint64_t count, uint64_t elem_bytes) {
  const uint64_t limit = table_limit();
  const auto bytes = zorv_core::checked::mul(count, elem_bytes);
  if (!bytes || *bytes > limit)
    return std::unexpected(AlgoError::HostMemoryExceeded(est, what, bytes ? *bytes : UINT64_MAX, limit));
  return {};
}

size_t workers(size_t items, size_t min_items) {
  const size_t units = std::max<size_t>(1, zorv_device::capability::cpu_launch_units());
  return std::clamp<size_t>(items / std::max<size_t>(1, min_items), 1, units);
}

}  // namespace zorv_algos::cluster::host
