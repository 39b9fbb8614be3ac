// Column centring of device matrices.
//
// center_columns(pool, a, rows, cols) -> (centred, means): `means` holds the
// cols column means of the row-major rows x cols matrix `a`, and `centred` the
// matrix with every element minus its column's mean, both new pooled arrays
// owned by the caller (release them with rows * cols and cols elements). `a`
// is only read. Nothing waits for the device: the launches are queued, and
// later launches and read-backs see their results.
//
// The means come from the column-sum fold (kernel column_sum_fold: blocks of
// 256 rows summed along a fixed pairwise tree in F, pass after pass, the last
// pass dividing by rows in F) when use_shared_colmean(cols) holds, otherwise
// from reduce::column_reduce with the mean operation (sums in F, divided on
// the host in f64). The two may differ in the last bits. The subtraction is the
// elementwise kernel center_columns, one thread per element.
//
// Errors: rows or cols 0, rows * cols overflowing or differing from the length
// of `a` give ShapeMismatch with prim "a" before any device work; a matrix of
// more than 2^32 - 256 elements gives GeometryOverflow; errors of the column
// reduction pass through. Grids over the device's per-dimension limit are
// folded (blocks over x and z, columns over y in chunks).
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <utility>

#include "device/device_array.hpp"

namespace zorv_prims::center {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

// True when cols <= 4096 and the environment variable CENTER_COLUMN_REDUCE is
// unset (or its value is not valid UTF-8): any value, "" and "0" included,
// selects the column reduction. Read from the process environment at every
// call, not through the switch overrides.
bool use_shared_colmean(size_t cols);

template <class F>
PrimResult<std::pair<DeviceArray<F>, DeviceArray<F>>> center_columns(BufferPool& pool, const DeviceArray<F>& a,
                                                                     size_t rows, size_t cols);

// The subtraction alone: out = a less `means` (cols values) in every row, by
// the elementwise kernel center_columns in launches of whole rows of about
// one launch's budget. The caller has checked the shapes (a and out hold at
// least rows · cols elements, rows · cols ≤ 2^32 − 256).
template <class F>
PrimResult<void> subtract_column_means(runtime::Client& client, const DeviceArray<F>& a, const DeviceArray<F>& means,
                                       DeviceArray<F>& out, size_t rows, size_t cols);

}  // namespace zorv_prims::center
