// Gaussian naive Bayes: per-class feature means and variances (smoothed by a
// fraction of the largest feature variance) and class log-priors; rows are
// scored on the host by the sum of per-feature Gaussian log-densities. The
// input values are finite (checked by the caller), at fit and in prediction.
// Data whose class sums of squares overflow (F on the device, or f64) has
// its moments formed again in long double by two passes; a variance past F
// is scored through its square root, and a query row whose squared
// differences overflow f64 is scored in long double, less its largest class
// score (the probabilities depend on the differences only).
#pragma once
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "algos/naive_bayes/nb_common.hpp"
#include "device/interrupt.hpp"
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
// The var_smoothing of a builder that names none.
inline constexpr double kDefaultVarSmoothing = 1e-9;

// The per-class tables a prediction scores against, widened to f64 from the
// fitted element type, feature-major (entry j * n_classes + c): the means, the
// variances and ln variance + ln(2 pi). Made once per fit.
// A variance past F (one value far beyond the others) is held as +inf in
// `var`, with its square root in `sd` and its log term from the wide value:
// such an entry scores ((x - mean) / sd)^2. `sd` is empty when no entry is.
struct ScoreTables {
  std::vector<double> mean, var, log_term, sd;
};

template <class F>
ScoreTables score_tables(std::span<const F> means, std::span<const F> variances, size_t n_classes,
                         size_t n_features) {
  ScoreTables t;
  t.mean.resize(means.size());
  t.var.resize(means.size());
  t.log_term.resize(means.size());
  for (size_t c = 0; c < n_classes; ++c)
    for (size_t j = 0; j < n_features; ++j) {
      const size_t at = j * n_classes + c;
      t.mean[at] = double(means[c * n_features + j]);
      t.var[at] = double(variances[c * n_features + j]);
      t.log_term[at] = std::log(t.var[at]) + kLn2Pi;
    }
  return t;
}

// Scores rows [begin, end) of x (n_features a row) into jll: entry (i, c) =
// log_prior[c] + -0.5 * the sum over j, in order from 0, of
// ((x[i][j] - mean[c][j])^2 / var[c][j]) + (ln var[c][j] + ln 2 pi).
template <class F>
void gaussian_scores(const ScoreTables& t, std::span<const double> log_prior, const F* x, size_t n_features,
                     size_t begin, size_t end, double* jll) {
  const size_t nc = log_prior.size();
  std::vector<double> acc(nc);
  double* __restrict s = acc.data();
  for (size_t i = begin; i < end; ++i) {
    std::fill(acc.begin(), acc.end(), 0.0);
    const F* xi = x + i * n_features;
    for (size_t j = 0; j < n_features; ++j) {
      const double xv = double(xi[j]);
      const double* __restrict m = t.mean.data() + j * nc;
      const double* __restrict v = t.var.data() + j * nc;
      const double* __restrict l = t.log_term.data() + j * nc;
      if (t.sd.empty()) {
        for (size_t c = 0; c < nc; ++c) {
          const double d = xv - m[c];
          const double q = (d * d) / v[c];
          s[c] = s[c] + (q + l[c]);
        }
      } else {
        const double* __restrict sd = t.sd.data() + j * nc;
        for (size_t c = 0; c < nc; ++c) {
          const double d = xv - m[c];
          const double z = d / sd[c];
          const double q = std::isinf(v[c]) ? z * z : (d * d) / v[c];
          s[c] = s[c] + (q + l[c]);
        }
      }
    }
    for (size_t c = 0; c < nc; ++c) jll[i * nc + c] = log_prior[c] + (-0.5 * s[c]);
  }
}

// One row's scores again in long double, where a squared difference
// overflowed f64 (a query value far beyond the fitted spread): every class's
// score less the row's largest, so that the probabilities, which only the
// differences set, stay numbers (a class far behind scores -inf).
template <class F>
void wide_scores(const ScoreTables& t, std::span<const double> log_prior, const F* xi, size_t n_features,
                 double* jll) {
  const size_t nc = log_prior.size();
  std::vector<long double> s(nc);
  long double top = -std::numeric_limits<long double>::infinity();
  for (size_t c = 0; c < nc; ++c) {
    long double acc = 0.0L;
    for (size_t j = 0; j < n_features; ++j) {
      const size_t at = j * nc + c;
      const long double d = (long double)(xi[j]) - (long double)(t.mean[at]);
      const long double v = std::isinf(t.var[at]) ? (long double)(t.sd[at]) * (long double)(t.sd[at])
                                                  : (long double)(t.var[at]);
      acc += (d * d) / v + (long double)(t.log_term[at]);
    }
    s[c] = (long double)(log_prior[c]) - 0.5L * acc;
    if (s[c] > top) top = s[c];
  }
  for (size_t c = 0; c < nc; ++c) jll[c] = double(s[c] - top);
}

template <class F, class S = Unfit>
struct GaussianNB {
  double var_smoothing = kDefaultVarSmoothing;
  std::optional<std::vector<double>> priors;
  size_t n_features = 0;
  std::vector<int64_t> classes_;
  std::optional<std::vector<double>> class_count;
  std::optional<std::vector<double>> class_log_prior;
  std::optional<double> epsilon;
  std::optional<DeviceArray<F>> means;
  std::optional<DeviceArray<F>> variances;
  // Host copy of what `means` and `variances` hold, in the form the scores use.
  std::optional<ScoreTables> tables;

  // The fitted state and the geometry of a prediction input of `len` values.
  AlgoResult<void> check_input(size_t len, size_t rows, size_t cols) const {
    return check_prediction_input(kName, means && variances && class_log_prior, len, rows, cols, n_features);
  }

  AlgoResult<std::vector<double>> joint_log_likelihood_host(BufferPool& pool, std::span<const F> x, size_t rows,
                                                            size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_CHECK(check_input(x.size(), rows, cols));
    const size_t nc = classes_.size();
    std::optional<ScoreTables> read;
    if (!tables) {
      ZORV_TRY(auto m, means->read(pool, "gaussian_nb.scores"));
      ZORV_TRY(auto v, variances->read(pool, "gaussian_nb.scores"));
      read = score_tables<F>(std::move(m), std::move(v), nc, cols);
    }
    const ScoreTables& t = tables ? *tables : *read;
    std::vector<double> jll(rows * nc);
    ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
        "gaussian_nb.scores", rows, min_items_per_worker(nc * cols), nc * cols, [&](size_t begin, size_t end) {
          gaussian_scores<F>(t, *class_log_prior, x.data(), cols, begin, end, jll.data());
          for (size_t i = begin; i < end; ++i)
            for (size_t c = 0; c < nc; ++c)
              if (!std::isfinite(jll[i * nc + c]) && std::isfinite((*class_log_prior)[c])) {
                wide_scores(t, *class_log_prior, x.data() + i * cols, cols, jll.data() + i * nc);
                break;
              }
        }));
    return jll;
  }

  ZORV_NB_PREDICTIONS(F, S)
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
    const double vs = var_smoothing.value_or(kDefaultVarSmoothing);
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

namespace detail {
// The sums of x^2 and of x of W adjacent features down `rows` rows (`stride`
// values apart), each feature's in row order; a free function of fixed width,
// so that the sums stay in registers across the rows.
template <class F, size_t W>
void feature_sums(const F* x, size_t rows, size_t stride, double* out_sx, double* out_sxx) {
  double sx[W] = {}, sxx[W] = {};
  for (size_t i = 0; i < rows; ++i, x += stride) {
#pragma GCC unroll 8
    for (size_t j = 0; j < W; ++j) {
      const double a = double(x[j]);
      sxx[j] += a * a;
      sx[j] += a;
    }
  }
  for (size_t j = 0; j < W; ++j) {
    out_sx[j] = sx[j];
    out_sxx[j] = sxx[j];
  }
}
}  // namespace detail

// Largest feature variance of the whole input: per feature j, the sums of x^2
// and of x over all rows in row order (f64), v_j = sum x^2 / rows -
// (sum x / rows)^2 (0 when not positive); the largest v_j from 0. The features
// are shared out among the workers, each summing its features down the rows.
template <class F>
PrimResult<double> largest_feature_variance(std::span<const F> x, size_t rows, size_t cols) {
  std::vector<double> v(cols, 0.0);
  constexpr size_t kMinFeatures = 4;  // features a worker sums side by side
  const size_t per = std::max(kMinFeatures, min_items_per_worker(rows));
  // Features in chunks of kChunk summed side by side.
  constexpr size_t kChunk = 8;
  auto chunk = [&]<size_t W>(size_t j0, std::integral_constant<size_t, W>) {
    double sx[W], sxx[W];
    detail::feature_sums<F, W>(x.data() + j0, rows, cols, sx, sxx);
    for (size_t j = 0; j < W; ++j) {
      const double a = sxx[j] / double(rows), b = sx[j] / double(rows);
      const double d = a - b * b;
      v[j0 + j] = d > 0.0 ? d : 0.0;
    }
  };
  // A feature costs `rows` steps; counted as at most a chunk's share of a
  // period, so that a slice between two looks holds at least one chunk.
  const size_t steps = std::min(rows, zorv_device::host_parallel::kStepsBetweenChecks / kChunk);
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop("gaussian_nb.variance", cols, per, steps,
                                                            [&](size_t j0, size_t j1) {
    size_t j = j0;
    for (; j + kChunk <= j1; j += kChunk) chunk(j, std::integral_constant<size_t, kChunk>{});
    for (; j + 4 <= j1; j += 4) chunk(j, std::integral_constant<size_t, 4>{});
    for (; j < j1; ++j) chunk(j, std::integral_constant<size_t, 1>{});
  }));
  // A feature whose sums overflowed (no finite variance from them) makes
  // the result +inf.
  double vmax = 0.0;
  for (double d : v) {
    if (!std::isfinite(d)) return HUGE_VAL;
    if (d > vmax) vmax = d;
  }
  return vmax;
}

// The class moments a fit keeps: means and smoothed variances (class-major,
// c * cols + j), and the smoothing added to every variance.
struct ClassMoments {
  std::vector<double> mean, var;
  double eps;
};

// The moments from the class sums and sums of squares (a variance not
// positive taken as 0), smoothed by eps: the largest feature variance vmax
// times var_smoothing, at least the smallest normal f64.
inline ClassMoments moments_from_sums(const std::vector<std::vector<double>>& sums,
                                      const std::vector<std::vector<double>>& squares,
                                      const std::vector<double>& count, size_t nc, size_t cols, double vmax,
                                      double var_smoothing) {
  ClassMoments m{std::vector<double>(nc * cols), std::vector<double>(nc * cols), 0.0};
  for (size_t c = 0; c < nc; ++c)
    for (size_t j = 0; j < cols; ++j) {
      const double mu = sums[c][j] / count[c];
      double v = squares[c][j] / count[c] - mu * mu;
      if (!(v > 0.0)) v = 0.0;
      m.mean[c * cols + j] = mu;
      m.var[c * cols + j] = v;
    }
  m.eps = vmax * var_smoothing;
  if (!(m.eps >= kMinNormalF64)) m.eps = kMinNormalF64;
  for (double& v : m.var) v += m.eps;
  return m;
}

// Whether the moments are formed again in long double: sums that overflowed
// (f32 squares on the device, or f64 ones) or variances past F.
template <class F>
bool needs_wide_moments(const std::vector<std::vector<double>>& sums, const std::vector<std::vector<double>>& squares,
                        const ClassMoments& m, double vmax, size_t nc, size_t cols) {
  bool wide = !std::isfinite(vmax) || !std::isfinite(m.eps);
  for (size_t c = 0; c < nc && !wide; ++c)
    for (size_t j = 0; j < cols; ++j)
      if (!std::isfinite(sums[c][j]) || !std::isfinite(squares[c][j]) ||
          !std::isfinite(double(static_cast<F>(m.var[c * cols + j])))) {
        wide = true;
        break;
      }
  return wide;
}

// The class log-priors: of the given priors (one per class, summing to 1
// within 1e-6), else of the class counts.
inline AlgoResult<std::vector<double>> gaussian_log_prior(const std::optional<std::vector<double>>& priors,
                                                          const std::vector<double>& count, size_t nc) {
  std::vector<double> log_prior;
  if (priors) {
    ZORV_CHECK(check_class_prior(kName, "priors", priors, nc));
    for (double p : *priors) log_prior.push_back(std::log(p));
  } else {
    log_prior = empirical_class_log_prior(count);
  }
  return log_prior;
}

// The moments in the element type. A variance too small for f32 would
// become 0 (or subnormal) on narrowing and turn every score of its class into
// NaN: floor it at the smallest normal value of the element type.
template <class F>
void narrow_moments(const ClassMoments& m, std::vector<F>& mean_f, std::vector<F>& var_f) {
  mean_f.resize(m.mean.size());
  var_f.resize(m.var.size());
  for (size_t i = 0; i < m.mean.size(); ++i) {
    mean_f[i] = static_cast<F>(m.mean[i]);
    F v = static_cast<F>(m.var[i]);
    if constexpr (std::is_same_v<F, float>) {
      if (!(v >= FLT_MIN)) v = FLT_MIN;
    }
    var_f[i] = v;
  }
}

// The class means and variances (smoothed, as the fit uses them) from two
// passes over each class's rows in long double, the centred squares summed:
// for data whose squares or sums overflow the element type or f64. The
// largest feature variance is formed the same way over all rows.
struct WideMoments {
  std::vector<long double> mean, var;  // class-major (c * cols + j)
  long double eps = 0.0L;
};

template <class F>
PrimResult<WideMoments> wide_moments(std::span<const F> x, size_t rows, size_t cols,
                                     std::span<const size_t> class_of_row, std::span<const double> count, size_t nc,
                                     double var_smoothing) {
  WideMoments w;
  w.mean.assign(nc * cols, 0.0L);
  w.var.assign(nc * cols, 0.0L);
  std::vector<long double> all_mean(cols, 0.0L), all_var(cols, 0.0L);
  // Two serial passes over the rows, a tick a row.
  zorv_device::host_parallel::StopTicker stop(cols);
  for (size_t i = 0; i < rows && !stop.tick(); ++i) {
    for (size_t j = 0; j < cols; ++j) {
      w.mean[class_of_row[i] * cols + j] += (long double)(x[i * cols + j]);
      all_mean[j] += (long double)(x[i * cols + j]);
    }
  }
  for (size_t c = 0; c < nc; ++c)
    for (size_t j = 0; j < cols; ++j) w.mean[c * cols + j] /= (long double)(count[c]);
  for (size_t j = 0; j < cols; ++j) all_mean[j] /= (long double)(rows);
  ZORV_CHECK(zorv_device::interrupt::check("gaussian_nb.wide_moments"));
  for (size_t i = 0; i < rows && !stop.tick(); ++i) {
    for (size_t j = 0; j < cols; ++j) {
      const long double a = (long double)(x[i * cols + j]);
      const long double dc = a - w.mean[class_of_row[i] * cols + j], da = a - all_mean[j];
      w.var[class_of_row[i] * cols + j] += dc * dc;
      all_var[j] += da * da;
    }
  }
  ZORV_CHECK(zorv_device::interrupt::check("gaussian_nb.wide_moments"));
  long double vmax = 0.0L;
  for (size_t j = 0; j < cols; ++j) vmax = std::max(vmax, all_var[j] / (long double)(rows));
  w.eps = vmax * (long double)(var_smoothing);
  if (!(w.eps >= (long double)(kMinNormalF64))) w.eps = (long double)(kMinNormalF64);
  for (size_t c = 0; c < nc; ++c)
    for (size_t j = 0; j < cols; ++j) w.var[c * cols + j] = w.var[c * cols + j] / (long double)(count[c]) + w.eps;
  return w;
}

// The score tables' entries whose variance is past F (held as +inf), scored
// through the wide variance's square root and log.
inline void widen_score_tables(ScoreTables& t, const WideMoments& wm, size_t nc, size_t cols) {
  t.sd.assign(t.var.size(), 1.0);
  for (size_t c = 0; c < nc; ++c)
    for (size_t j = 0; j < cols; ++j) {
      const size_t at = j * nc + c;
      const long double v = wm.var[c * cols + j];
      if (!std::isinf(t.var[at])) continue;
      t.sd[at] = double(std::sqrt(v));
      t.log_term[at] = double(std::log(v)) + kLn2Pi;
    }
}

// `host` holds the values that `x` and `y` were uploaded from where the
// caller has them (HostInput); otherwise the arrays are read back.
template <class F>
AlgoResult<GaussianNB<F, Fitted>> fit(GaussianNB<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                      const DeviceArray<F>* y, size_t rows, size_t cols,
                                      const HostInput<F>& host = {}) {
  ZORV_CHECK(check_fit_inputs(kName, x, y, rows, cols));
  ZORV_TRY(const auto xs, read_host_values(pool, x, host.x, "gaussian_nb.fit"));
  ZORV_TRY(const auto ys, read_host_values(pool, *y, host.y, "gaussian_nb.fit"));
  ZORV_TRY(auto dec, decode_class_labels<F>(kName, ys.span()));
  const size_t nc = dec.n_classes;
  ZORV_CHECK(check_class_prior(kName, "priors", est.priors, nc));
  const uint8_t ops[] = {0, 5};
  // The largest feature variance is a host pass over x: it runs while the
  // device forms the class sums.
  double vmax = 0.0;
  std::optional<PrimError> stopped;
  ZORV_TRY(auto reduced, grouped_reduce_host<F>(pool, xs.span(), rows, cols, dec.class_of_row, nc, ops, [&] {
             auto v = largest_feature_variance<F>(xs.span(), rows, cols);
             if (v) vmax = *v;
             else stopped = v.error();
           }));
  if (stopped) return std::unexpected(AlgoError(*stopped));
  const auto& sums = reduced[0];
  const auto& squares = reduced[1];
  auto count = class_counts(dec.class_of_row, nc);
  ClassMoments m = moments_from_sums(sums, squares, count, nc, cols, vmax, est.var_smoothing);
  // The moments again in long double where the sums overflowed, the
  // variances past F scored through their square roots.
  std::optional<WideMoments> wm;
  if (needs_wide_moments<F>(sums, squares, m, vmax, nc, cols)) {
    ZORV_TRY(auto wide, wide_moments<F>(xs.span(), rows, cols, dec.class_of_row, count, nc, est.var_smoothing));
    wm = std::move(wide);
    for (size_t i = 0; i < m.mean.size(); ++i) {
      m.mean[i] = double(wm->mean[i]);
      m.var[i] = double(wm->var[i]);
    }
    m.eps = double(wm->eps);
  }
  ZORV_TRY(auto log_prior, gaussian_log_prior(est.priors, count, nc));

  std::vector<F> mean_f, var_f;
  narrow_moments<F>(m, mean_f, var_f);
  ZORV_TRY(auto dmean, DeviceArray<F>::from_host(pool, std::span<const F>(mean_f)));
  ZORV_TRY(auto dvar, DeviceArray<F>::from_host(pool, std::span<const F>(var_f)));

  GaussianNB<F, Fitted> out;
  out.var_smoothing = est.var_smoothing;
  out.priors = std::move(est.priors);
  out.n_features = cols;
  out.classes_ = std::move(dec.classes);
  out.class_count = std::move(count);
  out.class_log_prior = std::move(log_prior);
  out.epsilon = m.eps;
  out.means = std::move(dmean);
  out.variances = std::move(dvar);
  out.tables = score_tables<F>(mean_f, var_f, nc, cols);
  if (wm) widen_score_tables(*out.tables, *wm, nc, cols);
  return out;
}

}  // namespace zorv_algos::naive_bayes::gaussian_nb
