// The k-nearest-neighbour graph of a point set under five metrics, for the
// UMAP and HDBSCAN fits.
//
// knn_graph(pool, x, n, d, k, p, effective_p, metric, include_self) ->
// (indices, distances): for every row r of x (n × d, row-major, F = f32 or
// f64) the k rows of x nearest to it, as two new device arrays of n × k
// entries (i32 row numbers of x, and F distances), row-major, each row in
// ascending (distance, row) order: equal distances by the lower row, NaN
// after every number. With include_self the row itself is a candidate (an
// exact duplicate with a lower row comes before it); without it the row's
// own entry is removed from its k + 1 nearest (or, when it is not among
// them, the last of those is dropped). The caller owns both arrays and
// releases them to the pool (n·k·4 and n·k·sizeof(F) bytes).
//
// Metric codes and the distance reported:
//   0 Euclidean  sqrt(max(|x|^2 + |y|^2 - 2 x.y, 0))  (true distances)
//   1 Manhattan  sum |x - y|
//   2 Cosine     1 - cos(x, y), as half the squared Euclidean distance of the
//                L2-normalised rows (an all-zero row stays zero)
//   3 Chebyshev  max |x - y|
//   4 Minkowski  (sum |x - y|^p)^(1/p), p >= 1
// p and effective_p: callers pass effective_p = p for Minkowski and 2 for the
// others; only the Minkowski check reads them.
//
// Errors (PrimError, before any device work), in this order:
//   n·d overflowing or != len(x)              ShapeMismatch "x" (n, d, len)
//   k = 0, or k > n (include_self) / n - 1    Refused "knn_graph" naming the largest k
//   metric 4 with p or effective_p below 1
//     or NaN, then with p != effective_p      Refused "knn_graph"
//   metric above 4 (precomputed distances
//     are not a point set)                    Refused "knn_graph" "has no metric m"
//   n not below 2^32                          Refused "knn_graph" naming the row limit
//   d, then k + 1, not below 2^32             PastIndexLimit "x" / "k"
// and afterwards the errors of the distance and selection primitives.
//
// The point set is read back once; query rows run in chunks (a multiple of 8
// rows whose distance matrix stays near 2^27 bytes and within one binding);
// each chunk's distances and selection run on the device and its neighbours
// are read back and assembled on the host; the graph is uploaded once. The
// norm-form metrics (Euclidean, cosine) select straight from the chunk's
// product x.y, forming the clamped squared distances as the selection reads
// them (topk::top_k_norm); the others select from their distance matrix.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <utility>

#include "device/device_array.hpp"

namespace zorv_prims::knn_graph {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

enum Metric : uint32_t { Euclidean = 0, Manhattan = 1, Cosine = 2, Chebyshev = 3, Minkowski = 4, Precomputed = 5 };

PrimResult<void> validate_geometry(size_t x_len, size_t n, size_t d, size_t k, uint32_t metric, double p,
                                   double effective_p, bool include_self);

// (max(rows, 1), 1, 1) single-invocation workgroups.
LaunchDims launch_dims_rows(uint32_t rows);

// Query rows per chunk for n reference rows of `elem_bytes` floats.
size_t chunk_rows(size_t n, size_t elem_bytes);

// The rows x n distances under a pair metric (Manhattan, Chebyshev, or
// Minkowski with exponent p: any other code is Minkowski) between the rows
// of xq (rows x d) and of y (n x d), into out (rows x n): the pair kernels of
// kernels/distance_metrics.hpp over blocks of rows within the kernel's launch
// budget (a row's work its entries' columns), each over the columns in ranges
// within the loop budget (metric_column_range), the same bits as one walk of
// one launch. GeometryOverflow "distance_metrics" for a matrix past 32-bit
// indices, before anything is launched; queued, not awaited.
template <class F>
PrimResult<void> metric_distances(runtime::Client& c, const DeviceArray<F>& xq, size_t rows, const DeviceArray<F>& y,
                                  size_t n, size_t d, uint32_t metric, F p, const DeviceArray<F>& out);

template <class F>
PrimResult<std::pair<DeviceArray<int32_t>, DeviceArray<F>>> knn_graph(BufferPool& pool, const DeviceArray<F>& x,
                                                                       size_t n, size_t d, size_t k, double p,
                                                                       double effective_p, uint32_t metric,
                                                                       bool include_self);

}  // namespace zorv_prims::knn_graph
