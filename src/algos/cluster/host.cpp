/*
 * Derives a worker count: one per min_items items, rounded down, kept between 1 and the CPU launch
 * units.
 */
#include "algos/cluster/host.hpp"

#include "device/capability.hpp"

namespace zorv_algos::cluster::host {

size_t workers(size_t items, size_t min_items) {
  const size_t units = std::max<size_t>(1, zorv_device::capability::cpu_launch_units());
  return std::clamp<size_t>(items / std::max<size_t>(1, min_items), 1, units);
}

}  // namespace zorv_algos::cluster::host
