// k-means: Lloyd's algorithm on a row-major n × d device matrix, seeded by
// k-means++ (or by given centres), with empty clusters refilled from the rows
// farthest from their centres; new rows are assigned to the nearest fitted
// centre.
//
// Use from other estimators (spectral clustering fits one on its embedding):
//
//   KMeansBuilder b;                 // n_clusters 8, seed 0, max_iter 300, tol 1e-4
//   b.n_clusters = c;
//   b.seed = s;
//   auto unfit = std::move(b).build<F>();             // fails only for a bad tol
//   auto fitted = kmeans::fit<F>(std::move(*unfit), pool, x, nullptr, n, d);
//   std::vector<int32_t> labels = fitted->labels(pool);
//   std::move(*fitted).release_into(pool);           // buffers back to the pool
//
// Every computation on rows runs in the k-means drivers (prims/kmeans); the
// host keeps the convergence test, the new centres (in f64) and the
// relocation of empty clusters.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::cluster::kmeans {

using error::AlgoError;
using error::AlgoResult;
using error::BuildResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr std::string_view kName = "kmeans";

template <class F, class S = Unfit>
struct KMeans {
  // Fitted members: the k × d centres (row-major), the label of every fitted
  // row, the sum over the fitted rows of the squared distance to their centre.
  std::optional<DeviceArray<F>> cluster_centers_;
  std::optional<DeviceArray<int32_t>> labels_;
  std::optional<std::vector<F>> init;
  std::optional<F> inertia_;
  size_t n_clusters = 8;
  size_t max_iter = 300;
  double tol = 1e-4;
  uint64_t seed = 0;
  size_t n_features = 0;

  // Labels of the nearest fitted centre (ties to the lowest index) of every
  // row of x (rows × cols): a new device array of `rows` labels. Checks:
  // rows = 0, cols = 0 or len(x) ≠ rows·cols → shape error "x"; cols ≠
  // n_features → dimension error "n_features". x is not scanned for NaN or
  // infinity: callers pass checked values.
  AlgoResult<DeviceArray<int32_t>> predict_labels(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                  size_t cols) const
    requires std::same_as<S, Fitted>;

  // labels_ read back.
  std::vector<int32_t> labels(const BufferPool& pool) const
    requires std::same_as<S, Fitted>;

  // cluster_centers_ read back (k × d, row-major).
  std::vector<F> centers(const BufferPool& pool) const
    requires std::same_as<S, Fitted>;

  // Gives cluster_centers_ and labels_ back to the pool and drops the value.
  void release_into(BufferPool& pool) &&
    requires std::same_as<S, Fitted>;
};

struct KMeansBuilder {
  std::optional<std::vector<double>> init;  // k × d initial centres, row-major
  size_t n_clusters = 8;
  uint64_t seed = 0;
  size_t max_iter = 300;
  double tol = 1e-4;

  // The one setting checked before a fit: tol finite and >= 0 (a NaN or
  // infinite tol ends every fit after one iteration or never by the shift).
  BuildResult<void> check_settings() const {
    if (!(std::isfinite(tol) && tol >= 0.0))
      return std::unexpected(error::BuildError::InvalidSetting(kName, "tol", tol, "finite and >= 0"));
    return {};
  }

  // Copies the hyperparameters (init rounded to F) after check_settings;
  // every other check happens in fit.
  template <class F>
  BuildResult<KMeans<F>> build() && {
    if (auto ok = check_settings(); !ok) return std::unexpected(ok.error());
    KMeans<F> est;
    if (init) {
      std::vector<F> v(init->size());
      for (size_t i = 0; i < v.size(); ++i) v[i] = F((*init)[i]);
      est.init = std::move(v);
    }
    est.n_clusters = n_clusters;
    est.max_iter = max_iter;
    est.tol = tol;
    est.seed = seed;
    return est;
  }
};

// Fits x (rows × cols, row-major) into n_clusters clusters; y is ignored.
// Checks, in order, before any device work: rows ≥ 1 (Refused),
// 1 ≤ n_clusters ≤ rows (KOutOfRange "n_clusters"), cols ≠ 0 and len(x) =
// rows·cols (shape error "x"), len(init) = k·cols (shape error "init"). Callers pass finite values; device data holding NaN or an
// infinity (an embedding gone wrong) is still refused with
// InputContainsNonFinite, found from the column sums of the tolerance step
// and confirmed on a host copy, before any iteration.
// The fit stops when no label changes, when the squared centre shift is at
// most tol × the mean feature variance, or after max_iter iterations (0: the
// initial centres and their assignment). With the switch KM_PROFILE present
// it prints one timing line to standard error.
template <class F>
AlgoResult<KMeans<F, Fitted>> fit(KMeans<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                  const DeviceArray<F>* y, size_t rows, size_t cols);

}  // namespace zorv_algos::cluster::kmeans
