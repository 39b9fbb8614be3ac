#include "algos/cluster/hdbscan/hdbscan.hpp"

#include "core/format.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "algos/cluster/host.hpp"
#include "algos/cluster/hdbscan/mst.hpp"
#include "algos/cluster/hdbscan/outlier.hpp"
#include "core/checked.hpp"
#include "core/float_cast.hpp"
#include "device/host_parallel.hpp"
#include "prims/mutual_reachability.hpp"

namespace zorv_algos::cluster::hdbscan {

using zorv_device::device_array::ScopedArray;
using error::AlgoError;
using error::BuildError;
using zorv_core::error::PrimError;

BuildResult<void> HdbscanBuilder::check_settings() const {
  if (std::isinf(alpha) && alpha > 0)
    return std::unexpected(BuildError::InvalidSetting(kName, "alpha", alpha, "finite and > 0"));
  if (!(std::isfinite(cluster_selection_epsilon) && cluster_selection_epsilon >= 0.0))
    return std::unexpected(BuildError::InvalidSetting(kName, "cluster_selection_epsilon", cluster_selection_epsilon,
                                                      "finite and >= 0"));
  return {};
}

template <class F>
BuildResult<Hdbscan<F>> HdbscanBuilder::build() const {
  if (auto ok = check_settings(); !ok) return std::unexpected(ok.error());
  if (min_cluster_size <= 1) return std::unexpected(BuildError::InvalidMinClusterSize(kName, min_cluster_size));
  if (min_samples && *min_samples == 0) return std::unexpected(BuildError::InvalidMinSamples(kName, 0));
  if (max_cluster_size != 0 && max_cluster_size < min_cluster_size)
    return std::unexpected(BuildError::InvalidMaxClusterSize(kName, max_cluster_size, min_cluster_size));
  if (!(alpha > 0)) return std::unexpected(BuildError::InvalidAlphaHdbscan(kName, alpha));
  if (metric == Metric::Minkowski && !(p >= 1)) return std::unexpected(BuildError::InvalidMinkowskiP(kName, p));
  Hdbscan<F> est;
  est.min_cluster_size = min_cluster_size;
  est.min_samples = min_samples ? *min_samples : min_cluster_size;
  est.metric = metric;
  est.p = p;
  est.alpha = alpha;
  est.cluster_selection_epsilon = cluster_selection_epsilon;
  est.max_cluster_size = max_cluster_size;
  est.cluster_selection_method = cluster_selection_method;
  est.single_cluster_allowed = single_cluster_allowed;
  est.store_centers = store_centers;
  return est;
}

namespace {

constexpr const char* kStep = "hdbscan spanning tree";

// S(i, j) = pair(i, j) / alpha for every ordered pair, rows on the host
// worker threads; asked to stop, they give up (Interrupted).
template <class Pair>
AlgoResult<host::Table> scaled_matrix(size_t n, double alpha, Pair&& pair) {
  host::Table s(n * n);
  auto rows = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t j = 0; j < n; ++j) s[i * n + j] = pair(i, j) / alpha;
  };
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(kStep, n, 16, n, rows));
  return s;
}

// The cosine path's mutual reachability on the device: D and the core
// distances uploaded in F, M read back and widened.
template <class F>
AlgoResult<std::vector<double>> device_mutual_reachability(BufferPool& pool, const std::vector<double>& dist,
                                                           const std::vector<double>& core, size_t n, double alpha) {
  const auto dn = zorv_core::float_cast::f64_to_host<F>(dist);
  const auto cn = zorv_core::float_cast::f64_to_host<F>(core);
  ZORV_TRY(auto dd, ScopedArray<F>::from_host(pool, dn));
  ZORV_TRY(auto dc, ScopedArray<F>::from_host(pool, cn));
  ZORV_TRY(auto m, zorv_prims::mutual_reachability::mutual_reachability_device<F>(pool, dd.get(), dc.get(), n, n,
                                                                                   F(alpha)));
  ScopedArray<F> ms(pool, std::move(m));
  ZORV_TRY(const std::vector<F> host, ms.read(kStep));
  return zorv_core::float_cast::to_f64_vec<F>(host);
}

// The checks of a fit, in order: the shape of x, what a precomputed
// matrix allows, and the n x n tables within the host's bound.
template <class F>
AlgoResult<void> check_fit(const Hdbscan<F, Unfit>& est, const DeviceArray<F>& x, size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || !zorv_core::checked::product_is(rows, cols, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, x.len)));
  const bool precomputed = est.metric == Metric::Precomputed;
  if (est.store_centers && precomputed)
    return std::unexpected(
        AlgoError::UnsupportedOperation(kName, "store_centers with Metric::Precomputed (feature-array only)"));
  if (precomputed && rows != cols)
    return std::unexpected(AlgoError::Refused(
        kName, zorv_core::format::fill("a precomputed distance matrix must be square, got {} rows and {} columns",
                                       {zorv_core::format::count(rows), zorv_core::format::count(cols)})));
  const size_t n = rows;
  // The n x n tables held at once: S, plus D and M on the cosine path.
  const uint64_t tables = est.metric == Metric::Cosine ? 3 : 1;
  ZORV_CHECK(host::check_table(kName, "the n x n distance tables", tables * n * n, sizeof(double)));
  return {};
}

// The host tables of a fit and the spanning tree of its mutual
// reachability: S (pair distance / alpha), the outlier scores' core
// distances and their scores where the fit forms them beside the tree, and
// the tree's edges.
struct SpanningWork {
  host::Table s;
  std::optional<std::vector<double>> outlier_core;
  std::vector<double> scores;
  std::vector<MstEdge> edges;
};

// S with the core distances (the distance of each row to its kk-th nearest
// row, itself included, not divided by alpha), both from the pair distances
// of the rows' coordinate differences in f64, and the outlier scores' core
// distances: host work on the worker threads. A device search's norm form
// would round the core distances at the scale of the rows' norms, away from
// the distances in S. Then this thread builds the tree while a worker forms
// the outlier scores (their own spanning tree) from S. Asked to stop, all of
// them give up: Interrupted, S or the tree unfinished (the scores of a tree
// cut short are none).
template <class F>
AlgoResult<void> feature_spanning_tree(const Hdbscan<F, Unfit>& est, const std::vector<double>& xh, size_t n,
                                       size_t d, SpanningWork& w) {
  const double alpha = est.alpha;
  const size_t k = est.min_samples;
  const Metric metric = est.metric;
  const double p = est.p;
  w.s.resize(n * n);
  if (n > 1) w.outlier_core.emplace(n);
  const size_t mcs = est.min_cluster_size;
  const size_t kk = std::max<size_t>(1, std::min(k, n));
  std::vector<double> core(n);
  auto& s = w.s;
  auto& outlier_core = w.outlier_core;
  auto rows = [&](size_t b, size_t e) {
    std::vector<double> sorted(n);
    for (size_t i = b; i < e; ++i) {
      double* row = s.data() + i * n;
      host_pairwise_row(xh, n, d, metric, i, p, row);
      std::copy_n(row, n, sorted.begin());
      core[i] = nth_smallest(sorted, kk - 1);
      for (size_t j = 0; j < n; ++j) row[j] /= alpha;
      // The outlier scores' core distance, taken while the row is warm.
      if (outlier_core) {
        std::copy_n(row, n, sorted.begin());
        (*outlier_core)[i] = nth_smallest(sorted, std::min(n - 1, k));
      }
    }
  };
  // A row's steps: its pairs' features, then its sorts.
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(kStep, n, 16, n * (d + 2), rows));
  // S already holds pair / alpha, exactly what the on-demand Prim forms.
  zorv_device::host_parallel::side_by_side(
      [&] { w.edges = mst_from_data_matrix(core, n, [&](size_t i, size_t j) { return s[i * n + j]; }, 1.0); },
      [&] {
        if (outlier_core) w.scores = hdbscan_outlier_scores_with_core(s, n, *outlier_core, mcs);
      });
  // The tree cut short by a stop is no tree.
  ZORV_CHECK(zorv_device::interrupt::check(kStep));
  return {};
}

// S and the spanning tree of the mutual reachability by the metric: from the
// precomputed matrix, from the cosine distances (the reachability on the
// device), or from the rows (feature_spanning_tree).
template <class F>
AlgoResult<void> spanning_tree(const Hdbscan<F, Unfit>& est, BufferPool& pool, const std::vector<double>& xh,
                               size_t n, size_t d, SpanningWork& w) {
  const size_t k = est.min_samples;
  const double alpha = est.alpha;
  host::Table& s = w.s;
  if (est.metric == Metric::Precomputed) {
    ZORV_TRY(s, scaled_matrix(n, alpha, [&](size_t i, size_t j) { return xh[i * n + j]; }));
    ZORV_TRY(const auto core, core_distances_dense(s, n, k));
    w.edges = mst_from_mutual_reachability(
        [&](size_t i, size_t j) { return mutual_reachability(s[i * n + j], core[i], core[j]); }, n);
  } else if (est.metric == Metric::Cosine) {
    ZORV_TRY(const std::vector<double> dist, cosine_distance_matrix(xh, n, d));
    ZORV_TRY(s, scaled_matrix(n, alpha, [&](size_t i, size_t j) { return dist[i * n + j]; }));
    ZORV_TRY(const auto core, core_distances_dense(s, n, k));
    ZORV_TRY(auto m, device_mutual_reachability<F>(pool, dist, core, n, alpha));
    w.edges = mst_from_mutual_reachability([&](size_t i, size_t j) { return m[i * n + j]; }, n);
  } else {
    ZORV_CHECK(feature_spanning_tree(est, xh, n, d, w));
  }
  // A tree cut short by a stop is no tree.
  ZORV_CHECK(zorv_device::interrupt::check(kStep));
  return {};
}

// The fitted model: the settings, the labels, probabilities and outlier
// scores uploaded, the centres where asked for, and the linkage.
template <class F>
AlgoResult<Hdbscan<F, Fitted>> fitted_hdbscan(const Hdbscan<F, Unfit>& est, BufferPool& pool,
                                              const std::vector<double>& xh, size_t d,
                                              const std::vector<int32_t>& labels, const std::vector<double>& prob,
                                              const std::vector<double>& scores,
                                              std::vector<SingleLinkageRow>&& linkage) {
  Hdbscan<F, Fitted> out;
  out.min_cluster_size = est.min_cluster_size;
  out.min_samples = est.min_samples;
  out.metric = est.metric;
  out.p = est.p;
  out.alpha = est.alpha;
  out.cluster_selection_epsilon = est.cluster_selection_epsilon;
  out.max_cluster_size = est.max_cluster_size;
  out.cluster_selection_method = est.cluster_selection_method;
  out.single_cluster_allowed = est.single_cluster_allowed;
  out.store_centers = est.store_centers;
  ZORV_TRY(auto dl, DeviceArray<int32_t>::from_host(pool, labels));
  out.labels_ = std::move(dl);
  ZORV_TRY(auto dp, DeviceArray<F>::from_host(pool, zorv_core::float_cast::f64_to_host<F>(prob)));
  out.probabilities_ = std::move(dp);
  ZORV_TRY(auto ds, DeviceArray<F>::from_host(pool, zorv_core::float_cast::f64_to_host<F>(scores)));
  out.outlier_scores_ = std::move(ds);
  if (est.store_centers) {
    auto [c, m] = weighted_cluster_center(xh, labels, prob, est.p, d, est.metric, *est.store_centers);
    if (c) {
      ZORV_TRY(auto dc, DeviceArray<F>::from_host(pool, zorv_core::float_cast::f64_to_host<F>(*c)));
      out.centroids = std::move(dc);
    }
    if (m) {
      ZORV_TRY(auto dm, DeviceArray<F>::from_host(pool, zorv_core::float_cast::f64_to_host<F>(*m)));
      out.medoids = std::move(dm);
    }
  }
  out.linkage_rows = std::move(linkage);
  out.n_features = d;
  return out;
}

}  // namespace

template <class F>
AlgoResult<Hdbscan<F, Fitted>> fit(Hdbscan<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                   const DeviceArray<F>*, size_t rows, size_t cols) {
  ZORV_CHECK(check_fit(est, x, rows, cols));
  const size_t n = rows, d = cols, k = est.min_samples;
  ZORV_TRY(const std::vector<F> xf, x.read(pool, kName));
  const std::vector<double> xh = zorv_core::float_cast::to_f64_vec<F>(xf);
  SpanningWork w;
  ZORV_CHECK(spanning_tree(est, pool, xh, n, d, w));

  const auto sorted = argsort_by_weight(w.edges);
  std::vector<SingleLinkageRow> linkage = make_single_linkage(sorted, n);
  SelectionOptions opt;
  opt.method = est.cluster_selection_method;
  opt.single_cluster_allowed = est.single_cluster_allowed;
  opt.cluster_selection_epsilon = est.cluster_selection_epsilon;
  opt.max_cluster_size = est.max_cluster_size;
  auto [labels, prob] = tree_to_labels(linkage, n, est.min_cluster_size, opt);
  if (!w.outlier_core) w.scores = hdbscan_outlier_scores(w.s, n, k, est.min_cluster_size);
  // Scores whose tree a stop cut short are none: never uploaded.
  ZORV_CHECK(zorv_device::interrupt::check("hdbscan outlier scores"));
  w.s = {};
  return fitted_hdbscan(est, pool, xh, d, labels, prob, w.scores, std::move(linkage));
}

template BuildResult<Hdbscan<float>> HdbscanBuilder::build<float>() const;
template BuildResult<Hdbscan<double>> HdbscanBuilder::build<double>() const;
template AlgoResult<Hdbscan<float, Fitted>> fit<float>(Hdbscan<float, Unfit>, BufferPool&, const DeviceArray<float>&,
                                                       const DeviceArray<float>*, size_t, size_t);
template AlgoResult<Hdbscan<double, Fitted>> fit<double>(Hdbscan<double, Unfit>, BufferPool&,
                                                         const DeviceArray<double>&, const DeviceArray<double>*,
                                                         size_t, size_t);

}  // namespace zorv_algos::cluster::hdbscan
