// DBSCAN's eps-neighbourhood step on the device: flags and counts of every
// row of a dense n x n squared-distance matrix, read back into a host record.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::dbscan {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

// Core flags, neighbour counts and the dense row-major n x n eps-adjacency
// (0 or 1). Rows are independent: row i says what row i of the distances says.
struct EpsCoreMask {
  std::vector<bool> is_core;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> adjacency;

  // Every j (ascending) whose flag in row i is set, i itself included when
  // flagged. i must be below n.
  std::vector<size_t> neighbors(size_t i) const;
};

// true where counts[i] >= min_samples.
std::vector<bool> core_flags_from_counts(std::span<const uint32_t> counts, uint32_t min_samples);

// Flags d2[i * n + j] <= eps^2 (eps squared in f64, then rounded to F; +inf
// when the square passes F's range), counts them per row and marks the rows
// with at least min_samples flags as core points. Takes `d2` over: its buffer
// goes back to the pool, on success and on failure. Errors, before anything
// is launched: ShapeMismatch "d2" (n, n, len) when len(d2) != n * n;
// ShapeMismatch "n" (n, 0, 4294967295) when n does not fit in 32 bits;
// GeometryOverflow "eps_core_count" (n, n) when the n x n flag table does not
// fit one device binding or a row is longer than one invocation may loop over.
// n = 0 gives an empty record without touching the device.
template <class F>
PrimResult<EpsCoreMask> eps_core_mask(BufferPool& pool, DeviceArray<F> d2, size_t n, double eps,
                                      uint32_t min_samples);

}  // namespace zorv_prims::dbscan
