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
// (0 or 1). Rows are independent: row i says what row i of the distances
// says, except that a row always neighbours itself.
struct EpsCoreMask {
  std::vector<bool> is_core;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> adjacency;

  // Every j (ascending) whose flag in row i is set, i itself included. i must
  // be below n.
  std::vector<size_t> neighbors(size_t i) const;
};

// true where counts[i] >= min_samples (compared in 64 bits: a min_samples
// past the 32-bit counts makes no row core).
std::vector<bool> core_flags_from_counts(std::span<const uint32_t> counts, uint64_t min_samples);

// Largest n the eps step accepts: one invocation walks a whole row, within
// the device's loop budget and 32-bit flat indices.
size_t max_rows();

// Rows per block when the n x n distances and flags of elements of
// `elem_bytes` bytes do not fit one storage binding: the most rows whose
// rows x n values of either table fit (at least 1).
size_t rows_per_block(size_t n, size_t elem_bytes);

// Flags d2[i * n + j] <= eps^2 (eps squared in f64, then rounded to F; +inf
// when the square passes F's range) and the diagonal, counts them per row and
// marks the rows with at least min_samples flags as core points. Takes `d2`
// over: its buffer goes back to the pool, on success and on failure. Errors,
// before anything is launched: ShapeMismatch "d2" (n, n, len) when
// len(d2) != n * n; ShapeMismatch "n" (n, 0, 4294967295) when n does not fit
// in 32 bits; GeometryOverflow "eps_core_count" (n, n) when n passes
// max_rows(); BindingTooLarge "eps_core_count" when the flag table or the
// distances do not fit one device binding. n = 0 gives
// an empty record without touching the device.
template <class F>
PrimResult<EpsCoreMask> eps_core_mask(BufferPool& pool, DeviceArray<F> d2, size_t n, double eps,
                                      uint64_t min_samples);

// The same record straight from the n x d rows of x: the norm-form squared
// distances (max(|x_i|^2 + |x_j|^2 - 2 x_i.x_j, 0)) of blocks of
// rows_per_block rows against all rows, each block flagged and read back into
// its rows of the host table before the next one is computed, so the device
// never holds more than one block (the result does not depend on the
// blocking). Errors: ShapeMismatch "x" (n, d, len) for a wrong length or an
// empty shape, the n checks above, then the distance driver's.
template <class F>
PrimResult<EpsCoreMask> eps_core_mask_from_rows(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                double eps, uint64_t min_samples);

}  // namespace zorv_prims::dbscan
