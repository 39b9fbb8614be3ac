// The bound on the host tables one call may allocate at once, shared by the
// calls whose host tables grow with a product of their counts (the
// clustering classes' n x n tables, the categorical model's category tables,
// the confusion matrix of the metric functions, the results of the estimator
// queries).
#pragma once
#include <cstdint>
#include <string_view>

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

}  // namespace zorv_algos::host_memory
