#include "algos/density/kernel_density.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/checked.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "prims/distance.hpp"
#include "prims/kernel_sums.hpp"

namespace zorv_algos::density::kernel_density {

using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
using zorv_device::device_array::ScopedArray;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLnPi = 1.1447298858494002;
constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kHalfLn2Pi = 0.9189385332046727;

// The unbounded profiles, summed relative to their row's least distance.
bool shifted(uint8_t kernel) { return kernel == kGaussian || kernel == kExponential; }

// ln of the unit ball's volume in d dimensions, a = d / 2.
double log_ball(double a) { return a * kLnPi - lgamma(a + 1.0); }
// ln of the unit sphere's surface in d dimensions, c = (d - 2) / 2.
double log_sphere(double c) { return (c * kLnPi - lgamma(c + 1.0)) + kLn2Pi; }

// The radial integral of the cosine profile in d dimensions,
// I_d = int_0^1 r^(d-1) cos(pi r / 2) dr, summed from the power series of the
// cosine: I_d = sum_j (-1)^j (pi/2)^(2j) / ((2j)! (2j + d)). The terms shrink
// like (pi/2)^(2j) / (2j)! and never exceed cosh(pi/2) / d, so the sum keeps
// its precision in every dimension (I_d falls off like 1 / d^2). The
// closed-form alternative, the integration-by-parts recurrence
// I_d = 2/pi - (d - 1)(d - 2) (2/pi)^2 I_(d-2), cancels catastrophically
// as d grows, and summed over the odd steps alone it also drops the base
// term I_2 = 2/pi - (2/pi)^2 of even dimensions (negative sums from d = 4).
double cosine_radial_integral(double d) {
  const double a2 = (kPi / 2.0) * (kPi / 2.0);
  double sum = 0.0, power = 1.0;  // (pi/2)^(2j) / (2j)!
  for (int j = 0; j < 64; ++j) {
    const double t = power / (2.0 * j + d);
    sum += (j % 2 == 0) ? t : -t;
    if (t <= 1e-17 * std::fabs(sum)) break;
    power *= a2 / ((2.0 * j + 1.0) * (2.0 * j + 2.0));
  }
  return sum;
}

// The log of a kernel's profile at squared distance r2 (long double, so
// that no square of a finite pair overflows), h the bandwidth the device
// uses: -inf where the profile is 0.
long double log_profile(uint8_t kernel, long double r2, long double h) {
  constexpr long double kNegInf = -std::numeric_limits<long double>::infinity();
  const long double r = std::sqrt(r2);
  switch (kernel) {
    case kGaussian: return (-0.5L * r2) / (h * h);
    case kExponential: return -r / h;
    case kTophat: return r < h ? 0.0L : kNegInf;
    case kEpanechnikov: return r2 < h * h ? std::log1p(-r2 / (h * h)) : kNegInf;
    case kLinear: return r < h ? std::log1p(-r / h) : kNegInf;
    default: {
      if (!(r < h)) return kNegInf;
      const long double c = std::cos((1.5707963267948966192L * r) / h);
      return c > 0.0L ? std::log(c) : kNegInf;
    }
  }
}

// The log of one query row's profile sum over the n training rows (n x d,
// row-major), from each pair's coordinate differences in long double: a
// log-sum-exp of the finite log-profiles, -inf when every one is -inf.
template <class F>
long double host_log_sum(uint8_t kernel, const F* q, const std::vector<F>& train, size_t n, size_t d,
                         long double h) {
  std::vector<long double> lk(n);
  long double top = -std::numeric_limits<long double>::infinity();
  for (size_t j = 0; j < n; ++j) {
    long double r2 = 0.0L;
    for (size_t c = 0; c < d; ++c) {
      const long double diff = (long double)(q[c]) - (long double)(train[j * d + c]);
      r2 += diff * diff;
    }
    lk[j] = log_profile(kernel, r2, h);
    top = std::max(top, lk[j]);
  }
  if (!std::isfinite(top)) return top;
  long double sum = 0.0L;
  for (size_t j = 0; j < n; ++j)
    if (std::isfinite(lk[j])) sum += std::exp(lk[j] - top);
  return top + std::log(sum);
}


}  // namespace

double lgamma(double x) {
  static constexpr double p[9] = {0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
                                  771.3234287776531,      -176.6150291621406,    12.507343278686905,
                                  -0.13857109526572012,   9.984369578019572e-6,  1.5056327351493116e-7};
  if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - lgamma(1.0 - x);
  const double z = x - 1.0;
  double a = p[0];
  for (int i = 1; i < 9; ++i) a += p[i] / (z + double(i));
  const double t = (z + 7.0) + 0.5;
  return (z + 0.5) * std::log(t) + kHalfLn2Pi - t + std::log(a);
}

double kde_log_norm(uint8_t kernel, size_t n_features, double bandwidth) {
  const double d = double(n_features);
  const double a = 0.5 * d;
  const double c = ((d - 1.0) - 1.0) * 0.5;
  double log_c = 0.0;
  switch (kernel) {
    case kGaussian: log_c = a * kLn2Pi; break;
    case kTophat: log_c = log_ball(a); break;
    case kEpanechnikov: log_c = std::log(2.0 / (d + 2.0)) + log_ball(a); break;
    case kExponential: log_c = lgamma(d) + log_sphere(c); break;
    case kLinear: log_c = log_ball(a) - std::log(1.0 + d); break;
    default:
      log_c = log_sphere(c) +
              (n_features == 0 ? -std::numeric_limits<double>::infinity() : std::log(cosine_radial_integral(d)));
  }
  return (-log_c) - std::log(bandwidth) * d;
}

double resolve_bandwidth(uint8_t rule, double bandwidth, size_t n, size_t d) {
  const double nf = double(n), df = double(d);
  const double e = -1.0 / (df + 4.0);
  switch (rule) {
    case kRuleScott: return std::pow(nf, e);
    case kRuleSilverman: return std::pow(((2.0 + df) * nf) * 0.25, e);
    default: return bandwidth;
  }
}

template <class F>
AlgoResult<KernelDensity<F, Fitted>> fit(KernelDensity<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                         const DeviceArray<F>* /*unused_y*/, size_t rows, size_t cols) {
  if (rows == 0 || cols == 0 || !zorv_core::checked::product_is(rows, cols, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, x.len)));
  const double h = resolve_bandwidth(est.bandwidth_rule, est.bandwidth, rows, cols);
  if (!std::isfinite(h) || !(h > 0.0)) return std::unexpected(AlgoError::InvalidBandwidth(kName, h));
  // The training rows as given, padded with zero rows to the row stride of
  // the sums, so that their distance matrix against a query slice has the
  // rows the sums read (the padding's distances are never read).
  const size_t ld = zorv_prims::kernel_sums::row_stride(rows);
  ZORV_TRY(std::vector<F> padded, x.read(pool, "kernel_density fit"));
  padded.resize(ld * cols, F(0));
  ZORV_TRY(auto own, DeviceArray<F>::from_host(pool, std::span<const F>(padded)));
  KernelDensity<F, Fitted> out;
  out.kernel = est.kernel;
  out.bandwidth = est.bandwidth;
  out.bandwidth_rule = est.bandwidth_rule;
  out.bandwidth_ = h;
  out.fit_shape_ = {rows, cols};
  out.x_fit_ = std::move(own);
  return out;
}

template <class F, class S>
AlgoResult<DeviceArray<F>> KernelDensity<F, S>::score_samples(BufferPool& pool, const DeviceArray<F>& q, size_t rows,
                                                              size_t cols) const
  requires std::same_as<S, Fitted>
{
  if (!x_fit_) return std::unexpected(AlgoError::NotFitted(kName, "score_samples"));
  const auto [n, d] = fit_shape_;
  const size_t m = rows;
  if (m == 0 || cols == 0 || !zorv_core::checked::product_is(m, cols, q.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("q", m, cols, q.len)));
  if (cols != d) return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", cols, d)));

  // Query rows per slice: the slice's rows x n distances must fit one
  // storage binding.
  namespace ksum = zorv_prims::kernel_sums;
  const size_t ld = ksum::row_stride(n);
  const uint64_t binding = zorv_device::capability::max_binding_bytes();
  const size_t per_slice = size_t(std::min<uint64_t>(m, binding / (uint64_t(ld) * sizeof(F))));
  if (per_slice == 0)
    return std::unexpected(AlgoError(PrimError::BindingTooLarge(kName, uint64_t(ld) * sizeof(F), binding)));

  const F hf = F(bandwidth_);
  const double hw = double(hf);  // the bandwidth the device uses
  const double log_norm = kde_log_norm(kernel, d, bandwidth_);
  const double log_n = std::log(double(n));
  const bool shift = shifted(kernel);
  // A compact kernel's -inf (no training row within h) is its answer unless
  // h is so large that a squared distance past F may still lie within it.
  const bool compact_exact = hw <= std::sqrt(double(std::numeric_limits<F>::max()));
  std::vector<size_t> on_host;

  std::vector<F> out(m);
  for (size_t r0 = 0; r0 < m; r0 += per_slice) {
    const size_t s = std::min(per_slice, m - r0);
    // The slice's squared distances to the training rows, summed from the
    // coordinate differences (no norm form, whose cancellation would round
    // away the distances of rows far from the origin next to their spread,
    // or of columns in units far below the others'), then its sums and
    // shifts: one read-back.
    ZORV_TRY(auto d2_raw, zorv_prims::distance::distance_direct_rows<F>(pool, q, r0, s, d, *x_fit_, ld, d));
    ScopedArray<F> d2(pool, std::move(d2_raw));
    ZORV_TRY(auto acc_raw, ksum::kde_row_sums_direct<F>(pool, d2.get(), s, n, kernel, hf));
    ScopedArray<F> acc(pool, std::move(acc_raw));
    ZORV_TRY(const std::vector<F> host, acc.read("kernel_density sums"));
    for (size_t i = 0; i < s; ++i) {
      double v = std::log(double(host[i]));
      if (shift) {
        const double lo = double(host[s + i]);
        v -= kernel == kGaussian ? (0.5 * lo) * (1.0 / (hw * hw)) : lo / hw;
      }
      out[r0 + i] = F((v + log_norm) - log_n);
      // Every squared distance of a shifted kernel's row past F (its sum is
      // then 0), or a NaN: the row is scored on the host.
      if (std::isnan(v) || (shift && !std::isfinite(v)) || (!shift && !compact_exact && !std::isfinite(v)))
        on_host.push_back(r0 + i);
    }
  }
  if (!on_host.empty()) {
    ZORV_TRY(const std::vector<F> qh, q.read(pool, "kernel_density queries"));
    ZORV_TRY(const std::vector<F> train, x_fit_->read(pool, "kernel_density training rows"));
    // Each row's sum is independent of the others: rows shared out among
    // the host threads, which give up when asked to stop.
    const size_t pair_steps = std::max<size_t>(1, n * d);
    const size_t per = std::max<size_t>(1, (size_t(1) << 16) / pair_steps);
    auto sums = [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        const size_t i = on_host[r];
        const long double v = host_log_sum<F>(kernel, qh.data() + i * d, train, n, d, (long double)(hw));
        out[i] = F(double(v + (long double)(log_norm) - (long double)(log_n)));
      }
    };
    ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop("kernel_density host sums", on_host.size(), per,
                                                              pair_steps, sums));
  }
  ZORV_TRY(auto res, DeviceArray<F>::from_host(pool, std::span<const F>(out)));
  return res;
}

template AlgoResult<KernelDensity<float, Fitted>> fit<float>(KernelDensity<float, Unfit>, BufferPool&,
                                                             const DeviceArray<float>&, const DeviceArray<float>*,
                                                             size_t, size_t);
template AlgoResult<KernelDensity<double, Fitted>> fit<double>(KernelDensity<double, Unfit>, BufferPool&,
                                                               const DeviceArray<double>&, const DeviceArray<double>*,
                                                               size_t, size_t);
template struct KernelDensity<float, Fitted>;
template struct KernelDensity<double, Fitted>;

}  // namespace zorv_algos::density::kernel_density
