// Maximum-likelihood covariance (divisor n_samples): the location (column
// means, or zeros for data declared centred), the covariance and, when asked
// for, the precision as a thresholded pseudo-inverse through the symmetric
// eigen-decomposition. Results stay on the device; each accessor reads its
// array back once and keeps the host copy.
#pragma once
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "algos/decomposition/shared.hpp"
#include "algos/typestate.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "prims/covariance.hpp"
#include "prims/eig.hpp"
#include "prims/reduce.hpp"

namespace zorv_algos::covariance {

using namespace zorv_algos::decomposition::shared;
using typestate::Fitted;
using typestate::Unfit;
using zorv_core::error::PrimResult;

// A host copy of a fitted device array, read back on first use. The callers
// hold the global pool lock, which serialises the fills.
template <class F>
class HostCache {
 public:
  const std::vector<F>& get(BufferPool& pool, const DeviceArray<F>& a) const {
    if (!v_) v_ = a.to_host(pool);
    return *v_;
  }
  bool filled() const { return v_.has_value(); }

 private:
  mutable std::optional<std::vector<F>> v_;
};

// The location step shared with Ledoit–Wolf: p zeros uploaded, or the column
// means on the device.
template <class F>
AlgoResult<DeviceArray<F>> location(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t p,
                                    bool assume_centered) {
  if (assume_centered) return upload<F>(pool, std::vector<double>(p, 0.0));
  auto m = zorv_prims::reduce::column_reduce<F>(pool, x, n, p, zorv_prims::reduce::kOpMean, 1);
  if (!m) return std::unexpected(AlgoError(m.error()));
  if (!*m) return std::unexpected(AlgoError(PrimError::UnexpectedNone("column_reduce", "ReducePath::Shared")));
  return std::move(**m);
}

// The shape check shared with Ledoit–Wolf.
inline AlgoResult<void> check_shape(size_t len, size_t n, size_t p) {
  if (n == 0 || p == 0 || !shape_is(n, p, len)) return std::unexpected(shape_error("x", n, p, len));
  return {};
}

// The pseudo-inverse Eᵀ·diag(w)·E of a symmetric p × p matrix from its
// eigenpairs (values λ, vectors as the rows of E, both f64): w_l = 1/λ_l where
// |λ_l| is above p·eps·max|λ| (NaN skipped; eps the machine epsilon of the
// decomposition's element type), floored at `tiny`, else 0.
std::vector<double> pseudo_inverse(const std::vector<double>& lambda, const std::vector<double>& e, size_t p,
                                   double eps, double tiny);

// What both covariance estimators keep: the covariance (p × p) and the
// location (p), with their host copies. The accessors are for fitted values,
// whose arrays are always present.
template <class F>
struct CovarianceResults {
  std::optional<DeviceArray<F>> covariance_;
  std::optional<DeviceArray<F>> location_;
  HostCache<F> covariance_cache, location_cache;

  const std::vector<F>& covariance(BufferPool& pool) const { return covariance_cache.get(pool, *covariance_); }
  const std::vector<F>& location(BufferPool& pool) const { return location_cache.get(pool, *location_); }
};

inline constexpr std::string_view kEmpiricalName = "empirical_covariance";

template <class F, class S = Unfit>
struct EmpiricalCovariance : CovarianceResults<F> {
  std::optional<DeviceArray<F>> precision_;  // p × p, when stored
  HostCache<F> precision_cache;
  bool assume_centered = false;
  bool store_precision = true;

  AlgoResult<std::vector<F>> precision(BufferPool& pool) const
    requires std::same_as<S, Fitted>
  {
    if (!precision_) return std::unexpected(AlgoError::NotFitted(kEmpiricalName, "precision_"));
    return precision_cache.get(pool, *precision_);
  }
};

struct EmpiricalCovarianceBuilder {
  bool assume_centered = false;
  bool store_precision = true;

  template <class F>
  EmpiricalCovariance<F> build() const {
    EmpiricalCovariance<F> e;
    e.assume_centered = assume_centered;
    e.store_precision = store_precision;
    return e;
  }
};

// XᵀX / n of the raw rows, on the host in f64 (the assume_centered path).
template <class F>
PrimResult<std::vector<double>> raw_scatter(const std::vector<F>& x, size_t n, size_t p) {
  std::vector<double> c(p * p, 0.0);
  const double r = 1.0 / double(n);
  zorv_device::host_parallel::StopTicker stop(n);
  bool stopped = false;
  for (size_t i = 0; i < p && !stopped; ++i)
    for (size_t j = 0; j < p; ++j) {
      if (stop.tick()) {
        stopped = true;
        break;
      }
      double s = 0.0;
      for (size_t k = 0; k < n; ++k) s += double(x[k * p + i]) * double(x[k * p + j]);
      c[i * p + j] = s * r;
    }
  ZORV_CHECK(zorv_device::interrupt::check(kEmpiricalName));
  return c;
}

template <class F>
AlgoResult<EmpiricalCovariance<F, Fitted>> fit(EmpiricalCovariance<F, Unfit> est, BufferPool& pool,
                                               const DeviceArray<F>& x, const DeviceArray<F>* /*y*/, size_t n,
                                               size_t p) {
  ZORV_CHECK(check_shape(x.len, n, p));
  // The precision's eigen-decomposition takes at most kMaxOrder columns.
  if (est.store_precision && p > zorv_prims::eig::kMaxOrder)
    return std::unexpected(AlgoError::Refused(
        kEmpiricalName,
        zorv_core::format::fill("the precision takes at most {} columns, got {} (store_precision=False fits without it)",
                                {zorv_core::format::count(zorv_prims::eig::kMaxOrder), zorv_core::format::count(p)})));
  ZORV_TRY(auto loc, location<F>(pool, x, n, p, est.assume_centered));
  DeviceArray<F> cov;
  if (est.assume_centered) {
    auto xh = x.read(pool, kEmpiricalName);
    if (!xh) {
      loc.release(pool);
      return std::unexpected(AlgoError(xh.error()));
    }
    auto scatter = raw_scatter(*xh, n, p);
    if (!scatter) {
      loc.release(pool);
      return std::unexpected(AlgoError(scatter.error()));
    }
    ZORV_TRY(cov, upload<F>(pool, *scatter));
  } else {
    // The location's means serve the centring too: one reduction, not two.
    auto c = zorv_prims::covariance::covariance_with_means<F>(pool, x, n, p, 0, loc, std::nullopt);
    if (!c) return std::unexpected(AlgoError(c.error()));
    cov = std::move(*c);
  }
  std::optional<DeviceArray<F>> prec;
  if (est.store_precision) {
    auto ev = zorv_prims::eig::eig<F>(pool, cov, p);
    if (!ev) return std::unexpected(decomposition_error<F>(kEmpiricalName, ev.error()));
    auto values = ev->values.read(pool, kEmpiricalName);
    const auto vecs = widen(ev->vectors.to_host(pool));
    ev->values.release(pool);
    ev->vectors.release(pool);
    if (!values) return std::unexpected(AlgoError(values.error()));
    const auto lambda = widen(*values);
    const double eps = double(std::numeric_limits<F>::epsilon());
    const double tiny = double(std::numeric_limits<F>::min());
    ZORV_TRY(auto pr, upload<F>(pool, pseudo_inverse(lambda, vecs, p, eps, tiny)));
    prec = std::move(pr);
  }
  EmpiricalCovariance<F, Fitted> out;
  if (!est.store_precision) {
    // No decomposition to meet an overflowed entry: the covariance is read
    // back (into the accessor's cache) and checked here.
    const auto& host = out.covariance_cache.get(pool, cov);
    for (F v : host)
      if (!std::isfinite(v)) {
        cov.release(pool);
        loc.release(pool);
        return std::unexpected(overflow_error<F>(kEmpiricalName));
      }
  }
  out.covariance_ = std::move(cov);
  out.location_ = std::move(loc);
  out.precision_ = std::move(prec);
  out.assume_centered = est.assume_centered;
  out.store_precision = est.store_precision;
  return out;
}

}  // namespace zorv_algos::covariance
