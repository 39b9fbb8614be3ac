// The nearest-neighbour query and the unsupervised neighbour index.
//
// tiled_distance_topk(pool, x_train, n_train, d, xq, n_query, k, on) ->
// NeighborResult: for every query row the k training rows at the smallest
// Euclidean distance, as n_query × k row-major arrays of true (square-rooted)
// distances and u32 row numbers, ascending by (distance, row). It takes the
// fused search (prims/knn.hpp) when fused_path_taken says so, else the tiled
// search: query rows in tiles whose distance matrix stays near 2^27 bytes
// (never past one storage binding), each tile's squared distances by the
// direct form (or, with ZORV_KNN_GEMM_DISTANCE, the norm form through a
// matrix product) and its k smallest per row selected straight into the
// result buffers. The distances are then read back, once, and the rows that
// the device may have answered wrongly are mended on the host. After the norm
// form, a query row whose k-th squared distance d_k^2 lies within 16 times the
// form's rounding at the scale of the norms (4 (d + 2) eps (|q|^2 + (|q| +
// d_k)^2): rows far from the origin next to their neighbours, or columns in
// units far below the others') is searched again by the direct form, tiled. A
// query row with a distance that is not finite (its squares or norms
// overflowed F, though finite rows have a finite distance unless it is past
// F) has its distances to all training rows recomputed on the host from the
// coordinate differences in long double and its k nearest chosen again by
// (distance, row); the other rows keep the device's results. The distances
// come back on the host, and the row numbers too (IndicesOn::Host), each read
// back once; or the row numbers stay on the device for a kernel that gathers
// by them (IndicesOn::Device: never read back, and written to only in the
// rows a mend replaced). It checks no arguments of its own; what is wrong is
// refused by the primitives it calls.
//
// A query's k is checked once, by check_fitted_k (not fitted, then the k
// range, in the words of the caller that holds the count), before any result
// is sized from it; neighbor_indices(pool, x_train, fit_shape, xq, n_query,
// d, k, on) takes that checked count, checks the rest of its arguments (not
// fitted, query shape, column count, in this order) and runs the search. The
// classifier's and the regressor's predictions take their checked
// n_neighbors the same way (their checked_n_neighbors).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::neighbors::nearest {

using error::AlgoError;
using error::AlgoResult;
using error::BuildError;
using error::BuildResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr uint64_t kMinFusedQueries = 4096;
inline constexpr uint64_t kTileBudgetBytes = 134217728;  // 2^27

struct FitShape {
  size_t n_samples = 0;
  size_t n_features = 0;
};

// Where a search leaves the row numbers of the neighbours it found.
enum class IndicesOn { Host, Device };

// A search's results, n_query × k row-major: the distances on the host, and
// the row numbers on the host (`indices`, IndicesOn::Host) or on the device
// (`device_indices`, IndicesOn::Device: the caller releases them; `indices`
// is then empty).
template <class F>
struct NeighborResult {
  std::vector<F> distances;
  std::vector<uint32_t> indices;
  DeviceArray<uint32_t> device_indices;
};

bool gemm_distance_forced();  // ZORV_KNN_GEMM_DISTANCE is "1"

// Whether tiled_distance_topk takes the fused search for these sizes (and the
// device and switches as they are now).
template <class F>
bool fused_path_taken(size_t n_query, size_t n_train, size_t d, size_t k);

// Query rows per tile of the tiled search: about 2^27 bytes of distances, a
// multiple of 64 and at least 64, at most n_query, and never more rows than
// fit one storage binding (0 when not even one row does).
template <class F>
size_t tile_rows(size_t n_query, size_t n_train);

template <class F>
AlgoResult<NeighborResult<F>> tiled_distance_topk(BufferPool& pool, const DeviceArray<F>& x_train, size_t n_train,
                                                  size_t d, const DeviceArray<F>& xq, size_t n_query, size_t k,
                                                  IndicesOn on = IndicesOn::Host);

// The device search of tiled_distance_topk alone, without the host
// recomputation of overflowed rows.
template <class F>
AlgoResult<std::pair<DeviceArray<F>, DeviceArray<uint32_t>>> device_distance_topk(
    BufferPool& pool, const DeviceArray<F>& x_train, size_t n_train, size_t d, const DeviceArray<F>& xq,
    size_t n_query, size_t k);

// A query's k that has passed check_k against the fit it searches. The
// queries take it in place of a bare count, so that k is checked once, by
// whoever sizes a result from it first: the Python classes, before a query's
// input is checked or uploaded (its rows x k result is judged by its size
// next).
class CheckedK {
 public:
  size_t value() const { return k_; }

 private:
  explicit CheckedK(size_t k) : k_(k) {}
  friend AlgoResult<CheckedK> check_k(const FitShape& fit_shape, size_t k, std::string_view estimator,
                                      std::string_view param);
  size_t k_;
};

// The range of a query's k, 1 to the fitted rows: otherwise KOutOfRange of
// `estimator` naming the count `param`, in the words of whoever holds it
// ("estimator 'nearest_neighbors': k = {k} is out of range (must be 1..={n}
// = n_samples)", or a model's n_neighbors). The only source of a CheckedK,
// and the only text of that refusal.
AlgoResult<CheckedK> check_k(const FitShape& fit_shape, size_t k, std::string_view estimator, std::string_view param);

// The not-fitted text of kQueryName (no training rows or fit shape), then
// check_k.
template <class F>
AlgoResult<CheckedK> check_fitted_k(const DeviceArray<F>* x_train, const std::optional<FitShape>& fit_shape,
                                    size_t k, std::string_view estimator, std::string_view param);

// The checks of a query's rows: not fitted, the query's shape, its column
// count.
template <class F>
AlgoResult<void> check_query(const DeviceArray<F>* x_train, const std::optional<FitShape>& fit_shape,
                             const DeviceArray<F>& xq, size_t n_query, size_t d);

template <class F>
AlgoResult<NeighborResult<F>> neighbor_indices(BufferPool& pool, const DeviceArray<F>* x_train,
                                               const std::optional<FitShape>& fit_shape, const DeviceArray<F>& xq,
                                               size_t n_query, size_t d, CheckedK k,
                                               IndicesOn on = IndicesOn::Host);

// The fit shape check of the three estimators: rows, cols at least 1 and
// rows·cols the length of x.
template <class F>
AlgoResult<void> check_fit_x(const DeviceArray<F>& x, size_t rows, size_t cols);
// The same, then y present (else the not-fitted error of `estimator` with
// "fit (requires y)") and holding one value per row.
template <class F>
AlgoResult<void> check_fit_xy(const char* estimator, const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                              size_t cols);

// The neighbour estimators' names in the estimator texts. kName names the
// index's builder ("estimator 'nearest_neighbors': n_neighbors = 0 is
// invalid ..."); the regressor and the classifier have their own
// (regressor::kName, classifier::kName). kQueryName names the query all three
// share in its not-fitted text. The range of the neighbour count is refused
// in the words its caller gives check_k: the Python classes' own, naming the
// classes by their Specs' kName (python/estimators/neighbors.cpp).
inline constexpr const char* kName = "nearest_neighbors";
inline constexpr const char* kQueryName = "knn";

template <class F, class S = Unfit>
struct NearestNeighbors {
  uint64_t n_neighbors = 5;
  std::optional<FitShape> fit_shape;
  std::optional<DeviceArray<F>> x_train;
};

struct NearestNeighborsBuilder {
  uint64_t n_neighbors = 5;
  template <class F>
  BuildResult<NearestNeighbors<F>> build() const {
    if (n_neighbors == 0) return std::unexpected(BuildError::InvalidNNeighbors(kName, 0));
    NearestNeighbors<F> e;
    e.n_neighbors = n_neighbors;
    return e;
  }
};

// Keeps a device copy of x; y is ignored.
template <class F>
AlgoResult<NearestNeighbors<F, Fitted>> fit(NearestNeighbors<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                            const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::neighbors::nearest
