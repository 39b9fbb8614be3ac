// Ledoit–Wolf shrunk covariance: the maximum-likelihood covariance pulled
// toward μ·I (μ the mean variance) by the closed-form Ledoit–Wolf shrinkage.
// Only the column means use the device; the centring, the sums and the shrunk
// matrix are host work in f64 over one read-back of the input.
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "algos/covariance/empirical_covariance.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"

namespace zorv_algos::covariance {

inline constexpr std::string_view kLedoitWolfName = "ledoit_wolf";

struct Shrunk {
  double shrinkage = 0.0;
  std::vector<double> covariance;  // p × p
};

// The Ledoit–Wolf estimate of the centred n × p rows `xc` (row-major, f64).
// The sums over samples are split by output entry across `threads` host
// threads; each entry is summed in sample order on one thread and the totals
// are added in a fixed order, so the result has the same bits for any thread
// count. Interrupted when the work was asked to stop.
PrimResult<Shrunk> ledoit_wolf_host(const std::vector<double>& xc, size_t n, size_t p, unsigned threads);

// The covariance it keeps is the shrunk one.
template <class F, class S = Unfit>
struct LedoitWolf : CovarianceResults<F> {
  std::optional<double> shrinkage_;
  bool assume_centered = false;

  double shrinkage() const
    requires std::same_as<S, Fitted>
  {
    return *shrinkage_;
  }
};

struct LedoitWolfBuilder {
  bool assume_centered = false;

  template <class F>
  LedoitWolf<F> build() const {
    LedoitWolf<F> e;
    e.assume_centered = assume_centered;
    return e;
  }
};

template <class F>
AlgoResult<LedoitWolf<F, Fitted>> fit(LedoitWolf<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                      const DeviceArray<F>* /*y*/, size_t n, size_t p) {
  ZORV_CHECK(check_shape(x.len, n, p));
  ZORV_TRY(auto loc, location<F>(pool, x, n, p, est.assume_centered));
  std::vector<double> mean(p, 0.0);
  auto xh_read = x.read(pool, kLedoitWolfName);
  if (!xh_read) {
    loc.release(pool);
    return std::unexpected(AlgoError(xh_read.error()));
  }
  const std::vector<F>& xh = *xh_read;
  if (!est.assume_centered) mean = widen(loc.to_host(pool));
  std::vector<double> xc(n * p);
  double top = 0.0;
  zorv_device::host_parallel::StopTicker stop(p);
  for (size_t k = 0; k < n; ++k) {
    if (stop.tick()) break;
    for (size_t j = 0; j < p; ++j) {
      const double v = double(xh[k * p + j]) - mean[j];
      xc[k * p + j] = v;
      top = std::max(top, std::fabs(v));
    }
  }
  if (auto stopped = zorv_device::interrupt::check(kLedoitWolfName); !stopped) {
    loc.release(pool);
    return std::unexpected(AlgoError(stopped.error()));
  }
  // The sums run on centred values whose largest magnitude is in [1, 2): a
  // power-of-two scaling, exact, so that the squares of squares neither
  // overflow nor vanish whatever units the data reach here in (data spanning
  // more than the normalised band come as given). Shrinkage is unit-free;
  // the covariance moves back by the square of the scaling.
  const int k = std::isfinite(top) && top > 0.0 ? -std::ilogb(top) : 0;
  if (k != 0) {
    zorv_device::host_parallel::StopTicker scale_stop(1);
    for (double& v : xc) {
      if (scale_stop.tick()) break;
      v = std::ldexp(v, k);
    }
    if (auto stopped = zorv_device::interrupt::check(kLedoitWolfName); !stopped) {
      loc.release(pool);
      return std::unexpected(AlgoError(stopped.error()));
    }
  }
  auto shrunk = ledoit_wolf_host(xc, n, p, zorv_device::capability::cpu_launch_units());
  if (!shrunk) {
    loc.release(pool);
    return std::unexpected(AlgoError(shrunk.error()));
  }
  Shrunk s = std::move(*shrunk);
  // Finite data whose covariance does not fit F (or whose f64 products
  // overflow) is refused, not returned as infinities; a covariance that
  // falls below F's normal numbers is refused too, not returned as zeros,
  // unless it is noise under the rounding of the largest entry.
  bool finite = std::isfinite(s.shrinkage);
  double largest = 0.0;
  for (double v : s.covariance) largest = std::max(largest, std::fabs(v));
  bool underflow = false;
  for (double& v : s.covariance) {
    const double scaled = std::ldexp(v, -2 * k);
    const F rounded = F(scaled);
    finite = finite && std::isfinite(rounded);
    if (v != 0.0 && !(std::fabs(rounded) >= std::numeric_limits<F>::min()) &&
        std::fabs(v) > largest * double(std::numeric_limits<F>::epsilon()))
      underflow = true;
    v = scaled;
  }
  if (!finite || underflow) {
    loc.release(pool);
    return std::unexpected(!finite ? overflow_error<F>(kLedoitWolfName) : error::underflow_error<F>(kLedoitWolfName));
  }
  ZORV_TRY(auto cov, upload<F>(pool, s.covariance));
  LedoitWolf<F, Fitted> out;
  out.shrinkage_ = s.shrinkage;
  out.covariance_ = std::move(cov);
  out.location_ = std::move(loc);
  out.assume_centered = est.assume_centered;
  return out;
}

}  // namespace zorv_algos::covariance
