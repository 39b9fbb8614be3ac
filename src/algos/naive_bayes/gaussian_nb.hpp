// Gaussian naive Bayes: per-class feature means and variances (smoothed by a
// fraction of the largest feature variance) and class log-priors; rows are
// scored on the host by the sum of per-feature Gaussian log-densities.
#pragma once
#include <cfloat>
#include <cmath>
#include <optional>
#include <vector>

#include "algos/naive_bayes/nb_common.hpp"
#include "core/format.hpp"
#include "algos/typestate.hpp"

namespace zorv_algos::naive_bayes::gaussian_nb {

using namespace nb_common;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "gaussian_nb";
// ln(2 pi), one unit in the last place above the nearest double.
inline constexpr double kLn2Pi = 1.8378770664093456;
inline constexpr double kMinNormalF64 = 2.2250738585072014e-308;

template <class F, class S = Unfit>
struct GaussianNB {
  double var_smoothing = 1e-9;
  std::optional<std::vector<double>> priors;
  size_t n_features = 0;
  std::vector<int64_t> classes_;
  std::optional<std::vector<double>> class_count;
  std::optional<std::vector<double>> class_log_prior;
  std::optional<double> epsilon;
  std::optional<DeviceArray<F>> means;
  std::optional<DeviceArray<F>> variances;

  AlgoResult<std::vector<double>> joint_log_likelihood(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                       size_t cols) const
    requires std::same_as<S, Fitted>
  {
    if (!means || !variances || !class_log_prior)
      return std::unexpected(AlgoError::NotFitted(kName, "predict (call fit first)"));
    if (!geometry_ok(x, rows, cols, n_features))
      return std::unexpected(AlgoError::InvalidLabels(kName, geometry_message(rows, cols, n_features)));
    const size_t nc = classes_.size();
    auto mu = zorv_core::float_cast::to_f64_vec<F>(means->to_host(pool));
    auto var = zorv_core::float_cast::to_f64_vec<F>(variances->to_host(pool));
    auto xs = zorv_core::float_cast::to_f64_vec<F>(x.to_host(pool));
    std::vector<double> jll(rows * nc, 0.0);
    for (size_t i = 0; i < rows; ++i) {
      const double* xi = xs.data() + i * cols;
      for (size_t c = 0; c < nc; ++c) {
        const double* m = mu.data() + c * cols;
        const double* v = var.data() + c * cols;
        double s = 0.0;
        for (size_t j = 0; j < cols; ++j) {
          const double d = xi[j] - m[j];
          const double q = (d * d) / v[j];
          const double l = std::log(v[j]) + kLn2Pi;
          s = s + (q + l);
        }
        jll[i * nc + c] = (*class_log_prior)[c] + (-0.5 * s);
      }
    }
    return jll;
  }

  AlgoResult<DeviceArray<int32_t>> predict_labels(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c) const
    requires std::same_as<S, Fitted>
  {
    return predict_labels_of(*this, p, x, r, c);
  }
  AlgoResult<DeviceArray<F>> predict_proba(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c) const
    requires std::same_as<S, Fitted>
  {
    return predict_proba_of(*this, p, x, r, c, false);
  }
  AlgoResult<DeviceArray<F>> predict_log_proba(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c) const
    requires std::same_as<S, Fitted>
  {
    return predict_proba_of(*this, p, x, r, c, true);
  }
};

struct GaussianNBBuilder {
  std::optional<double> var_smoothing;
  std::optional<std::vector<double>> priors_;

  GaussianNBBuilder& priors(std::optional<std::vector<double>> p) {
    priors_ = std::move(p);
    return *this;
  }

  template <class F>
  BuildResult<GaussianNB<F>> build() && {
    const double vs = var_smoothing.value_or(1e-9);
    if (!(vs >= 0.0)) return std::unexpected(BuildError::InvalidVarSmoothing(kName, vs));
    if (priors_)
      for (double p : *priors_)
        if (!std::isfinite(p) || p < 0.0) return std::unexpected(BuildError::InvalidClassPrior(kName));
    GaussianNB<F> est;
    est.var_smoothing = vs;
    est.priors = std::move(priors_);
    return est;
  }
};

template <class F>
AlgoResult<GaussianNB<F, Fitted>> fit(GaussianNB<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                      const DeviceArray<F>* y, size_t rows, size_t cols) {
  ZORV_CHECK(check_fit_inputs(kName, x, y, rows, cols));
  auto ylab = zorv_core::float_cast::to_f64_vec<F>(y->to_host(pool));
  ZORV_TRY(auto dec, decode_classes_host(kName, ylab));
  const size_t nc = dec.n_classes;
  ZORV_TRY(auto sums, grouped_reduce<F>(pool, x, rows, cols, dec.class_of_row, nc, 0));
  ZORV_TRY(auto squares, grouped_reduce<F>(pool, x, rows, cols, dec.class_of_row, nc, 5));
  auto count = class_counts(dec.class_of_row, nc);
  std::vector<double> mean(nc * cols), var(nc * cols);
  for (size_t c = 0; c < nc; ++c)
    for (size_t j = 0; j < cols; ++j) {
      const double m = sums[c][j] / count[c];
      double v = squares[c][j] / count[c] - m * m;
      if (!(v > 0.0)) v = 0.0;
      mean[c * cols + j] = m;
      var[c * cols + j] = v;
    }
  // Largest feature variance over the whole input.
  auto xs = zorv_core::float_cast::to_f64_vec<F>(x.to_host(pool));
  std::vector<double> sx(cols, 0.0), sxx(cols, 0.0);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) {
      const double v = xs[i * cols + j];
      sxx[j] += v * v;
      sx[j] += v;
    }
  double vmax = 0.0;
  for (size_t j = 0; j < cols; ++j) {
    const double a = sxx[j] / double(rows), b = sx[j] / double(rows);
    double v = a - b * b;
    if (!(v > 0.0)) v = 0.0;
    if (v > vmax) vmax = v;
  }
  double eps = vmax * est.var_smoothing;
  if (!(eps >= kMinNormalF64)) eps = kMinNormalF64;
  for (double& v : var) v += eps;

  std::vector<double> log_prior;
  if (est.priors) {
    if (est.priors->size() != nc)
      return std::unexpected(AlgoError::InvalidLabels(
          kName, zorv_core::format::fill("priors length {} != number of classes {}",
                                         {zorv_core::format::count(est.priors->size()), zorv_core::format::count(nc)})));
    double s = -0.0;
    for (double p : *est.priors) s += p;
    if (std::fabs(s - 1.0) > 1e-6)
      return std::unexpected(AlgoError::InvalidLabels(
          kName, zorv_core::format::fill("the sum of the priors should be 1 (got {})", {zorv_core::format::real(s)})));
    for (double p : *est.priors) log_prior.push_back(std::log(p));
  } else {
    log_prior = empirical_class_log_prior(count);
  }

  std::vector<F> mean_f(mean.size()), var_f(var.size());
  for (size_t i = 0; i < mean.size(); ++i) {
    mean_f[i] = static_cast<F>(mean[i]);
    F v = static_cast<F>(var[i]);
    // A variance too small for f32 would become 0 (or subnormal) on narrowing
    // and turn every score of its class into NaN: floor it at the smallest
    // normal value of the element type.
    if constexpr (std::is_same_v<F, float>) {
      if (!(v >= FLT_MIN)) v = FLT_MIN;
    }
    var_f[i] = v;
  }
  ZORV_TRY(auto dmean, DeviceArray<F>::from_host(pool, std::span<const F>(mean_f)));
  ZORV_TRY(auto dvar, DeviceArray<F>::from_host(pool, std::span<const F>(var_f)));

  GaussianNB<F, Fitted> out;
  out.var_smoothing = est.var_smoothing;
  out.priors = std::move(est.priors);
  out.n_features = cols;
  out.classes_ = std::move(dec.classes);
  out.class_count = std::move(count);
  out.class_log_prior = std::move(log_prior);
  out.epsilon = eps;
  out.means = std::move(dmean);
  out.variances = std::move(dvar);
  return out;
}

}  // namespace zorv_algos::naive_bayes::gaussian_nb
