// Host-side helpers of the clustering estimators: the bound on the dense
// n x n host tables a fit may allocate (algos/host_memory) and the tables
// themselves. Their row loops run on the host worker threads through
// device/host_parallel (for_ranges_or_stop), which also looks for a stop.
#pragma once
#include <cstddef>
#include <new>
#include <vector>

#include "algos/error.hpp"
#include "algos/host_memory.hpp"

namespace zorv_algos::cluster::host {

using error::AlgoError;
using error::AlgoResult;

using host_memory::check_table;
using host_memory::kOverrideHostBytes;
using host_memory::table_limit;
using host_memory::UninitAllocator;

// A dense host table whose every entry the fit writes, row blocks on the
// worker threads: resize leaves the entries unset, so each worker is the
// first to touch the pages of its own rows and no serial zero fill precedes
// the computation.
using Table = std::vector<double, UninitAllocator<double>>;

}  // namespace zorv_algos::cluster::host
