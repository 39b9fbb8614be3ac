#include "algos/cluster/kmeans.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "algos/decomposition/shared.hpp"
#include "device/abflag.hpp"
#include "prims/kmeans.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"

namespace zorv_algos::cluster::kmeans {

namespace pk = zorv_prims::kmeans;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
using zorv_device::device_array::ScopedArray;

namespace {

template <class F>
constexpr const char* dtype_name() {
  return sizeof(F) == 4 ? "float32" : "float64";
}

AlgoResult<void> check_shape(size_t x_len, size_t rows, size_t cols) {
  uint64_t nd = 0;
  if (cols == 0 || __builtin_mul_overflow(uint64_t(rows), uint64_t(cols), &nd) || nd != x_len)
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, x_len)));
  return {};
}

// Wall-clock time accumulated into one of the profiling figures.
class Clock {
 public:
  explicit Clock(bool on) : on_(on) {}
  void start() {
    if (on_) t0_ = std::chrono::steady_clock::now();
  }
  void add_to(double& total) const {
    if (on_) total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point t0_{};
};

// The squared row norms of x, which only the matrix-product assignment
// (KM_GEMM) reads: computed when that switch is present at the start of the
// fit or prediction, else none (the direct paths are then taken throughout).
template <class F>
AlgoResult<std::optional<ScopedArray<F>>> row_norms_for_assignment(BufferPool& pool, const DeviceArray<F>& x, size_t n,
                                                                   size_t d) {
  std::optional<ScopedArray<F>> out;
  if (!pk::use_gemm_assign()) return out;
  ZORV_TRY(auto norms, pk::row_sqnorms<F>(pool, x, n, d));
  out.emplace(pool, std::move(norms));
  return out;
}
template <class F>
const DeviceArray<F>* norms_of(const std::optional<ScopedArray<F>>& norms) {
  return norms ? &norms->get() : nullptr;
}

// The checks every fit makes first, in this order.
template <class F>
AlgoResult<void> check_fit_args(const KMeans<F, Unfit>& est, size_t x_len, size_t rows, size_t cols) {
  const size_t k = est.n_clusters;
  // No rows leave no range of k to name.
  if (rows == 0) return std::unexpected(AlgoError::Refused(kName, "x has no rows"));
  if (k == 0 || k > rows) return std::unexpected(AlgoError::KOutOfRange(kName, "n_clusters", k, rows));
  ZORV_CHECK(check_shape(x_len, rows, cols));
  if (est.init && est.init->size() != k * cols)
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("init", k, cols, est.init->size())));
  return {};
}

// InputContainsNonFinite for host values holding NaN (named first) or an
// infinity, in one pass on the host threads.
template <class F>
AlgoResult<void> check_finite(std::span<const F> x) {
  const auto bad = zorv_device::host_parallel::find_non_finite<F>(x);
  if (!bad.any()) return {};
  return std::unexpected(AlgoError::InputContainsNonFinite(bad.has_nan(), dtype_name<F>()));
}

// The mean over the columns of their variances (population), the centred
// squares summed in long double.
// Both passes look for a request to stop as they go.
template <class F>
PrimResult<long double> wide_mean_var(const std::vector<F>& x, size_t n, size_t d) {
  std::vector<long double> mean(d, 0.0L);
  zorv_device::host_parallel::StopTicker stop(d);
  for (size_t i = 0; i < n; ++i) {
    if (stop.tick()) break;
    for (size_t j = 0; j < d; ++j) mean[j] += (long double)(x[i * d + j]);
  }
  ZORV_CHECK(zorv_device::interrupt::check("kmeans.tolerance"));
  for (long double& m : mean) m /= (long double)(n);
  long double total = 0.0L;
  for (size_t i = 0; i < n; ++i) {
    if (stop.tick()) break;
    for (size_t j = 0; j < d; ++j) {
      const long double t = (long double)(x[i * d + j]) - mean[j];
      total += t * t;
    }
  }
  ZORV_CHECK(zorv_device::interrupt::check("kmeans.tolerance"));
  return total / (long double)(n) / (long double)(d);
}

// The tolerance's scale: the mean over the columns of their variances.
// Its column sums also reveal NaN and infinities, which the host copy then
// confirms (a finite sum past the range of F only looks like one).
template <class F>
AlgoResult<double> tolerance_scale(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d) {
  ZORV_TRY(double var, pk::feature_mean_var<F>(pool, x, n, d));
  if (!std::isfinite(var)) {
    // Finite rows whose squares overflow F: the scale again on the host, two
    // passes in long double (+inf only where it leaves f64 too).
    ZORV_TRY(const std::vector<F> host, x.read(pool, "kmeans.tolerance"));
    ZORV_CHECK(check_finite<F>(host));
    ZORV_TRY(const long double wide, wide_mean_var<F>(host, n, d));
    var = double(wide);
  }
  return var;
}

// The centres of the iteration: the unrounded host copy and the device
// array.
template <class F>
struct Centres {
  std::vector<double> old;
  std::optional<ScopedArray<F>> centres;
};

// The initial centres: the given ones, or k-means++ picks of x's rows.
template <class F>
AlgoResult<Centres<F>> initial_centres(const KMeans<F, Unfit>& est, BufferPool& pool, const DeviceArray<F>& x,
                                       size_t n, size_t d) {
  const size_t k = est.n_clusters;
  Centres<F> out{std::vector<double>(k * d), std::nullopt};
  if (est.init) {
    for (size_t i = 0; i < k * d; ++i) out.old[i] = double((*est.init)[i]);
    ZORV_TRY(auto c, ScopedArray<F>::from_host(pool, *est.init));
    out.centres.emplace(std::move(c));
  } else {
    ZORV_TRY(auto picks, pk::kmeanspp_sample<F>(pool, x, n, d, k, est.seed));
    std::vector<uint32_t> idx(picks.begin(), picks.end());
    ZORV_TRY(auto c, pk::gather_rows_device<F>(pool, x, idx, n, d));
    ScopedArray<F> sc(pool, std::move(c));
    ZORV_TRY(const auto host, sc.read("kmeans seeding"));
    for (size_t i = 0; i < k * d; ++i) out.old[i] = double(host[i]);
    out.centres.emplace(std::move(sc));
  }
  return out;
}

// The rows' assignment: each row's label (this iteration's and the
// previous one's), its squared distance to its centre, and x's row norms
// where the matrix-product assignment reads them.
template <class F>
struct Assignment {
  ScopedArray<uint32_t> labels, prev;
  ScopedArray<F> dist;
  std::optional<ScopedArray<F>> xnorm;
};

template <class F>
AlgoResult<Assignment<F>> assignment_buffers(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d) {
  ZORV_TRY(auto labels, ScopedArray<uint32_t>::empty(pool, n));
  ZORV_TRY(auto prev, ScopedArray<uint32_t>::empty(pool, n));
  ZORV_TRY(auto dist, ScopedArray<F>::empty(pool, n));
  ZORV_TRY(auto xnorm, row_norms_for_assignment<F>(pool, x, n, d));
  return Assignment<F>{std::move(labels), std::move(prev), std::move(dist), std::move(xnorm)};
}

// The next centres into `next`, the clusters' means (an empty cluster's at
// 0), and the squared shift from `old`.
double next_centres(const pk::CentroidSums& cs, const std::vector<double>& old, std::vector<double>& next, size_t k,
                    size_t d) {
  for (size_t c = 0; c < k; ++c) {
    if (cs.counts[c] > 0) {
      const double inv = 1.0 / double(cs.counts[c]);
      for (size_t j = 0; j < d; ++j) next[c * d + j] = cs.sums[c * d + j] * inv;
    } else {
      for (size_t j = 0; j < d; ++j) next[c * d + j] = 0.0;
    }
  }
  double shift = 0.0;
  for (size_t i = 0; i < k * d; ++i) {
    const double t = next[i] - old[i];
    shift += t * t;
  }
  return shift;
}

// Lloyd's iterations from the first assignment: the clusters' sums on the
// device, empty clusters relocated on the host, the new centres uploaded and
// the rows assigned again, until no label changes, the centres move by at
// most tol_eff, or max_iter. The count of changed labels is read back with
// the next iteration's sums, queued behind it, so that each iteration waits
// for the device once (the sums of an iteration that does not come are
// dropped). With KM_PROFILE present, the time of each part goes to standard
// error: the wait for the sums, the host's part with the upload, and the
// assignment with the wait for the changes (and, from the second iteration
// on, for the sums queued behind them).
template <class F>
AlgoResult<void> lloyd(const KMeans<F, Unfit>& est, BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                       double tol_eff, Centres<F>& cen, Assignment<F>& as) {
  const size_t k = est.n_clusters;
  std::vector<double>& old = cen.old;
  std::optional<ScopedArray<F>>& centres = cen.centres;
  ScopedArray<uint32_t>& labels = as.labels;
  ScopedArray<uint32_t>& prev = as.prev;
  ScopedArray<F>& dist = as.dist;
  const bool profile = zorv_device::abflag::env("KM_PROFILE").has_value();
  double t_sums = 0, t_host = 0, t_assign = 0;
  size_t iters = 0;
  Clock clock(profile);

  ZORV_CHECK(pk::assign_min<F>(pool, x, centres->get(), labels.get(), dist.get(), norms_of(as.xnorm), n, d, k));

  std::optional<pk::QueuedSums<F>> queued;
  if (est.max_iter > 0) {
    ZORV_TRY(auto q, pk::queue_centroid_sums<F>(pool, x, labels.get(), n, d, k));
    queued.emplace(std::move(q));
  }
  std::optional<std::vector<F>> host_x;
  std::vector<double> next(k * d);
  std::vector<F> next_f(k * d);
  for (size_t it = 0; it < est.max_iter; ++it) {
    ++iters;
    clock.start();
    ZORV_TRY(auto cs, queued->read());
    queued.reset();
    clock.add_to(t_sums);
    clock.start();
    bool any_empty = false;
    for (int64_t c : cs.counts) any_empty |= c == 0;
    if (any_empty) {
      if (!host_x) {
        ZORV_TRY(auto hx, x.read(pool, "kmeans relocation"));
        host_x.emplace(std::move(hx));
      }
      ZORV_TRY(const auto hl, labels.read("kmeans relocation"));
      ZORV_TRY(const auto hd, dist.read("kmeans relocation"));
      const std::vector<double> hd64(hd.begin(), hd.end());
      ZORV_CHECK(pk::relocate_empty_clusters<F>(cs.sums, cs.counts, *host_x, hl, hd64, n, d, k));
    }
    const double shift = next_centres(cs, old, next, k, d);
    for (size_t i = 0; i < k * d; ++i) next_f[i] = F(next[i]);
    centres.reset();  // back to the pool first, so that the upload reuses it
    ZORV_TRY(auto c, ScopedArray<F>::from_host(pool, next_f));
    centres.emplace(std::move(c));
    std::swap(old, next);
    clock.add_to(t_host);
    clock.start();
    std::swap(labels, prev);
    ZORV_CHECK(pk::assign_min<F>(pool, x, centres->get(), labels.get(), dist.get(), norms_of(as.xnorm), n, d, k));
    if (shift <= tol_eff) {
      clock.add_to(t_assign);
      break;
    }
    ZORV_TRY(const auto changes, pk::queue_labels_changed(pool, labels.get(), prev.get(), n));
    if (it + 1 < est.max_iter) {
      ZORV_TRY(auto q, pk::queue_centroid_sums<F>(pool, x, labels.get(), n, d, k));
      queued.emplace(std::move(q));
    }
    ZORV_TRY(const size_t changed, changes.read());
    clock.add_to(t_assign);
    if (changed == 0) break;
  }
  if (profile)
    std::fprintf(stderr, "KM_PROFILE n=%zu d=%zu k=%zu: iters=%zu sums+readback=%.4fs host+upload=%.4fs assign+changed=%.4fs\n",
                 n, d, k, iters, t_sums, t_host, t_assign);
  return {};
}

// The fitted model from the last centres and assignment, with the inertia
// of the rows to their centres.
template <class F>
AlgoResult<KMeans<F, Fitted>> fitted_kmeans(KMeans<F, Unfit>& est, BufferPool& pool, const DeviceArray<F>& x,
                                            size_t n, size_t d, Centres<F>& cen, Assignment<F>& as) {
  ZORV_CHECK(pk::inertia_rows_device<F>(pool, x, cen.centres->get(), as.labels.get(), as.dist.get(), n, d));
  ZORV_TRY(const double inertia, pk::sum_device<F>(pool, as.dist.get(), n));
  // Finite rows whose sums or squared distances overflow F leave no usable
  // centres or inertia: refused, not returned as infinities.
  bool finite = std::isfinite(F(inertia));
  for (double c : cen.old) finite = finite && std::isfinite(F(c));
  if (!finite) return std::unexpected(zorv_algos::decomposition::shared::overflow_error<F>(kName));
  ZORV_TRY(const auto hl, as.labels.read("kmeans labels"));
  std::vector<int32_t> li(hl.begin(), hl.end());
  ZORV_TRY(auto labels_i32, DeviceArray<int32_t>::from_host(pool, li));

  KMeans<F, Fitted> out;
  out.cluster_centers_ = cen.centres->take();
  out.labels_ = std::move(labels_i32);
  out.init = std::move(est.init);
  out.inertia_ = F(inertia);
  out.n_clusters = est.n_clusters;
  out.max_iter = est.max_iter;
  out.tol = est.tol;
  out.seed = est.seed;
  out.n_features = d;
  return out;
}

}  // namespace

template <class F>
AlgoResult<KMeans<F, Fitted>> fit(KMeans<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                  const DeviceArray<F>* /*y*/, size_t rows, size_t cols) {
  const size_t n = rows, d = cols;
  ZORV_CHECK(check_fit_args(est, x.len, rows, cols));
  ZORV_TRY(const double var, tolerance_scale(pool, x, n, d));
  const double tol_eff = est.tol * var;
  ZORV_TRY(Centres<F> cen, initial_centres(est, pool, x, n, d));
  ZORV_TRY(Assignment<F> as, assignment_buffers(pool, x, n, d));
  ZORV_CHECK(lloyd(est, pool, x, n, d, tol_eff, cen, as));
  return fitted_kmeans(est, pool, x, n, d, cen, as);
}

template <class F, class S>
AlgoResult<DeviceArray<int32_t>> KMeans<F, S>::predict_labels(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                              size_t cols) const
  requires std::same_as<S, Fitted>
{
  if (rows == 0) return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, x.len)));
  ZORV_CHECK(check_shape(x.len, rows, cols));
  if (cols != n_features) return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", cols, n_features)));
  ZORV_TRY(auto labels, ScopedArray<uint32_t>::empty(pool, rows));
  ZORV_TRY(auto dist, ScopedArray<F>::empty(pool, rows));
  ZORV_TRY(auto xnorm, row_norms_for_assignment<F>(pool, x, rows, cols));
  ZORV_CHECK(pk::assign_min<F>(pool, x, *cluster_centers_, labels.get(), dist.get(), norms_of(xnorm), rows, cols,
                               n_clusters));
  ZORV_TRY(const auto hl, labels.read("kmeans predict"));
  const std::vector<int32_t> li(hl.begin(), hl.end());
  ZORV_TRY(auto out, DeviceArray<int32_t>::from_host(pool, li));
  return out;
}

template <class F, class S>
std::vector<int32_t> KMeans<F, S>::labels(const BufferPool& pool) const
  requires std::same_as<S, Fitted>
{
  if (!labels_) zorv_core::error::panic("labels_ is Some by construction on KMeans<F, Fitted>");
  return labels_->to_host(pool);
}

template <class F, class S>
std::vector<F> KMeans<F, S>::centers(const BufferPool& pool) const
  requires std::same_as<S, Fitted>
{
  if (!cluster_centers_) zorv_core::error::panic("cluster_centers_ is Some by construction on KMeans<F, Fitted>");
  return cluster_centers_->to_host(pool);
}

template <class F, class S>
void KMeans<F, S>::release_into(BufferPool& pool) &&
  requires std::same_as<S, Fitted>
{
  if (cluster_centers_) cluster_centers_->release(pool);
  if (labels_) labels_->release(pool);
  cluster_centers_.reset();
  labels_.reset();
  init.reset();
}

template struct KMeans<float, Fitted>;
template struct KMeans<double, Fitted>;
template AlgoResult<KMeans<float, Fitted>> fit<float>(KMeans<float, Unfit>, BufferPool&, const DeviceArray<float>&,
                                                      const DeviceArray<float>*, size_t, size_t);
template AlgoResult<KMeans<double, Fitted>> fit<double>(KMeans<double, Unfit>, BufferPool&,
                                                        const DeviceArray<double>&, const DeviceArray<double>*, size_t,
                                                        size_t);

}  // namespace zorv_algos::cluster::kmeans
