// Kernel density estimation with six kernels. Fitting resolves the bandwidth
// and keeps a device copy of the training rows; scoring forms the squared
// distances of a slice of query rows to the training rows from their
// coordinate differences on the device and folds each query row's profile
// values over them into one sum there, then finishes on the host in f64 with
// a logarithm and the kernel's closed-form normalising constant. The
// differences keep the distances exact to their own rounding: the norm form
// |q|^2 + |x|^2 - 2 q.x would round them at the scale of the norms, which
// loses the distances of rows far from the origin next to their spread and
// those of columns in units far below the others'.
//
// The gaussian and exponential profiles are evaluated relative to each row's
// least distance (r^2 for the gaussian, r for the exponential), whose term is
// exp(0) = 1, and the shift is added back in the log domain: queries far from
// every training row keep their finite log-density instead of underflowing to
// -inf. The compact kernels score -inf when no training row lies within h.
//
// A query row of a gaussian or exponential kernel whose squared distances to
// every training row pass F (a value far beyond the others) is scored on the
// host instead, from the coordinate differences in long double: a
// log-sum-exp of the pairs' log-profiles, a pair too far for F adding a
// log-profile of -inf (its kernel value is 0), and -inf only for a row whose
// density is 0 in F. So is a compact kernel's row without a training row
// within h when h itself is past the square root of F's largest value. The
// other rows keep the device's result.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::density::kernel_density {

using error::AlgoError;
using error::AlgoResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr std::string_view kName = "kernel_density";

// Kernel codes.
inline constexpr uint8_t kGaussian = 0;
inline constexpr uint8_t kTophat = 1;
inline constexpr uint8_t kEpanechnikov = 2;
inline constexpr uint8_t kExponential = 3;
inline constexpr uint8_t kLinear = 4;
inline constexpr uint8_t kCosine = 5;

// Bandwidth rule codes.
inline constexpr uint8_t kRuleNumeric = 0;
inline constexpr uint8_t kRuleScott = 1;
inline constexpr uint8_t kRuleSilverman = 2;

template <class F, class S = Unfit>
struct KernelDensity {
  uint8_t kernel = kGaussian;
  double bandwidth = 1.0;
  uint8_t bandwidth_rule = kRuleNumeric;

  // Filled by fit.
  double bandwidth_ = 0.0;                 // resolved, finite and > 0
  std::pair<size_t, size_t> fit_shape_{0, 0};
  // Own copy of the training rows (n x d) as given, followed by zero rows up
  // to kernel_sums::row_stride(n) rows (the stride of the sums' distances).
  std::optional<DeviceArray<F>> x_fit_;

  // One log-density per query row (a new pooled array the caller owns).
  // Errors:
  //   rows = 0, cols = 0 or len(q) != rows * cols  ShapeMismatch "q"
  //   cols != the fitted column count              DimensionMismatch "n_features" (cols, d)
  //   one query row of distances (row_stride(n) values) past a storage binding
  //                                                BindingTooLarge "kernel_density"
  // and those of the distance driver and the sums. The query rows are
  // scored in slices whose rows x n kernel values fit one storage binding,
  // each slice with one read-back; the results do not depend on the slicing.
  AlgoResult<DeviceArray<F>> score_samples(BufferPool& pool, const DeviceArray<F>& q, size_t rows,
                                           size_t cols) const
    requires std::same_as<S, Fitted>;
};

struct KernelDensityBuilder {
  uint8_t kernel = kGaussian;
  double bandwidth = 1.0;
  uint8_t bandwidth_rule = kRuleNumeric;

  // Checks nothing: the bandwidth is checked at fit, after its rule.
  template <class F>
  KernelDensity<F> build() const {
    KernelDensity<F> est;
    est.kernel = kernel;
    est.bandwidth = bandwidth;
    est.bandwidth_rule = bandwidth_rule;
    return est;
  }
};

// The bandwidth of a rule for n rows of d features (e = -1 / (d + 4)):
// numeric the given value, scott n^e, silverman (n (d + 2) / 4)^e.
double resolve_bandwidth(uint8_t rule, double bandwidth, size_t n, size_t d);

// Fits on x (rows x cols). Errors: rows = 0, cols = 0 or len(x) != rows * cols
// (ShapeMismatch "x"); a resolved bandwidth that is not finite or not > 0.
template <class F>
AlgoResult<KernelDensity<F, Fitted>> fit(KernelDensity<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                         const DeviceArray<F>* unused_y, size_t rows, size_t cols);

// ln Gamma(x) by the Lanczos approximation (g = 7, nine coefficients); for
// x < 0.5 through the reflection formula.
double lgamma(double x);

// The log of the kernel's normalising factor at bandwidth h in n_features
// dimensions: -ln(integral of the profile at h = 1) - d ln h. The integrals
// are closed forms in lgamma (the unit ball's volume, the unit sphere's
// surface), the cosine's radial part a convergent power series.
double kde_log_norm(uint8_t kernel, size_t n_features, double bandwidth);

}  // namespace zorv_algos::density::kernel_density
