/*
 * Builds, fits and applies a two-class linear model. The builder yields an unfitted estimator; fit
 * reads the target back to the host, turns its two labels into signed targets, uploads those and
 * hands them with x to the shared SGD solver. Both predictors start from decision_margin, which
 * multiplies on the device and finishes on the host, so shape checks and the refusal of NaN
 * margins live there alone. They also share the ascending order of classes_, which decides what a
 * margin's sign and a probability's column mean.
 */
#include "algos/linear/mbsgd_classifier.hpp"

#include <cmath>

#include "core/float_cast.hpp"
#include "device/host_parallel.hpp"
#include "prims/gemm.hpp"

namespace zorv_algos::linear {

template <class F>
BuildResult<MBSGDClassifier<F>> MBSGDClassifierBuilder::build() const {
  ZORV_CHECK(sgd_config::check_sgd_config(kMbsgdClassifierName, config));
  if (!sgd_config::is_classification_loss(config.loss))
    return std::unexpected(
        BuildError::InvalidLossForEstimator(kMbsgdClassifierName, sgd_config::loss_name(config.loss)));
  MBSGDClassifier<F> e;
  e.config = config;
  // Whatever epsilon the caller set passes the shared checks above and is then dropped, so the
  // estimator, and the fitted model that copies its config, hold 0.
  e.config.epsilon = 0.0;
  return e;
}

template <class F>
AlgoResult<MBSGDClassifier<F, Fitted>> fit(MBSGDClassifier<F, Unfit> est, BufferPool& pool,
                                           const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                           size_t cols) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  // Must come before the read below, which dereferences y: the target is a pointer and may be
  // absent.
  ZORV_CHECK(check_target(kMbsgdClassifierName, y, rows));
  ZORV_TRY(const std::vector<F> y_read, y->read(pool, kMbsgdClassifierName));
  const std::vector<double> yh = zorv_core::float_cast::to_f64_vec<F>(y_read);
  ZORV_TRY(auto labels, binary_labels(kMbsgdClassifierName, yh));
  // Labels 3 and 7, for example, become −1 and +1. This needs labels.classes intact, so it has to
  // run before the classes are moved into the result.
  const std::vector<F> targets = two_class_map<F>(labels.labels, labels.classes);
  ZORV_TRY(auto td, ScopedArray<F>::from_host(pool, std::span<const F>(targets)));
  // x goes to the solver as the caller's device array, while the target is the signed copy held by
  // td, which lives until fit returns.
  auto solved = zorv_prims::sgd::sgd_solve<F>(pool, x, td.get(), rows, cols, sgd_config::lower_config(est.config));
  if (!solved) return std::unexpected(sgd_config::sgd_fit_error<F>(solved.error(), kMbsgdClassifierName));
  auto wb = std::move(*solved);
  MBSGDClassifier<F, Fitted> out;
  out.coef_ = std::move(wb.first);
  out.intercept_ = std::move(wb.second);
  out.config = est.config;
  // The ascending order is kept because predict_labels takes index 1 for margins from 0 up, the
  // side the +1 targets were fitted to.
  out.classes_ = std::move(labels.classes);
  out.n_features = cols;
  return out;
}

template <class F, class S>
AlgoResult<std::vector<double>> MBSGDClassifier<F, S>::decision_margin(BufferPool& pool, const DeviceArray<F>& x,
                                                                       size_t rows, size_t cols) const
  requires std::same_as<S, Fitted>
{
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  // The shape check only ties rows and cols to the length of x; a consistent matrix of another
  // width than the fitted one is caught here, before coef_ is multiplied as cols × 1.
  if (cols != n_features)
    return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", cols, n_features)));
  const F b = read_first(pool, this->intercept_, "intercept_", "MBSGDClassifier<F, Fitted>");
  if (!this->coef_) zorv_core::error::panic("coef_ is Some by construction on MBSGDClassifier<F, Fitted>");
  // A rows × cols by cols × 1 product, giving one value of type F per row; the intercept is not
  // part of it and joins on the host in f64.
  ZORV_TRY(auto prod, zorv_prims::gemm::gemm<F>(pool, x, rows, cols, *this->coef_, cols, 1, false, false));
  ScopedArray<F> p(pool, std::move(prod));
  ZORV_TRY(const std::vector<F> ph, p.read(kMbsgdClassifierName));
  std::vector<double> m = decision_margins<F>(ph, double(b));
  // Finite input and a finite model: a NaN margin is a sum whose terms
  // overflowed with opposite signs, and no label or probability follows.
  for (double v : m)
    if (std::isnan(v)) return std::unexpected(error::overflow_error<F>(kMbsgdClassifierName));
  // Infinite margins can still be returned: their sign is definite, so they give a label and a
  // probability of exactly 0 or 1.
  return m;
}

template <class F, class S>
AlgoResult<DeviceArray<int32_t>> MBSGDClassifier<F, S>::predict_labels(BufferPool& pool, const DeviceArray<F>& x,
                                                                       size_t rows, size_t cols) const
  requires std::same_as<S, Fitted>
{
  ZORV_TRY(auto m, decision_margin(pool, x, rows, cols));
  std::vector<int32_t> labels(rows);
  // A margin of exactly 0 takes the larger label, where predict_proba gives 0.5 to both. The
  // comparison would send NaN to classes_[0], which is why decision_margin refuses it first.
  for (size_t i = 0; i < rows; ++i) labels[i] = int32_t(m[i] >= 0.0 ? classes_[1] : classes_[0]);
  ZORV_TRY(auto out, DeviceArray<int32_t>::from_host(pool, std::span<const int32_t>(labels)));
  return out;
}

template <class F, class S>
AlgoResult<DeviceArray<F>> MBSGDClassifier<F, S>::predict_proba(BufferPool& pool, const DeviceArray<F>& x,
                                                                size_t rows, size_t cols) const
  requires std::same_as<S, Fitted>
{
  ZORV_TRY(auto m, decision_margin(pool, x, rows, cols));
  std::vector<F> proba(rows * 2);
  // Rows over the host workers, looking for a request to stop as they go.
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
      "mbsgd.predict_proba", rows, zorv_device::host_parallel::items_between_checks(16), 16,
      [&](size_t begin, size_t end) {
        // Each range writes only the two slots of its own rows, so the workers share no element of
        // proba and need no lock.
        for (size_t i = begin; i < end; ++i) {
          const double mi = m[i];
          double p;
          // Splitting on the sign keeps the argument of exp at or below 0, so its result stays
          // within 0 and 1. At a margin of 1000 the lower form would compute infinity over
          // infinity, a NaN; the upper one gives 1 / (1 + 0) = 1.
          if (mi >= 0.0) {
            p = 1.0 / (1.0 + std::exp(-mi));
          } else {
            const double e = std::exp(mi);
            p = e / (1.0 + e);
          }
          // Subtracting in f64 before rounding keeps small values: with p = 1 − 1e-9 and F =
          // float, p rounds to 1 but this column still holds about 1e-9.
          proba[2 * i] = F(1.0 - p);
          proba[2 * i + 1] = F(p);
        }
      }));
  ZORV_TRY(auto out, DeviceArray<F>::from_host(pool, std::span<const F>(proba)));
  return out;
}

// The template bodies are visible only in this source file, so other files link against these
// instantiations. A new method defined here needs its own entry, with the signature repeated
// exactly.
#define ZORV_MBSGD_CLASSIFIER(F)                                                                                  \
  template BuildResult<MBSGDClassifier<F>> MBSGDClassifierBuilder::build<F>() const;                              \
  template AlgoResult<MBSGDClassifier<F, Fitted>> fit<F>(MBSGDClassifier<F, Unfit>, BufferPool&,                  \
                                                         const DeviceArray<F>&, const DeviceArray<F>*, size_t,    \
                                                         size_t);                                                 \
  template AlgoResult<std::vector<double>> MBSGDClassifier<F, Fitted>::decision_margin(                           \
      BufferPool&, const DeviceArray<F>&, size_t, size_t) const;                                                  \
  template AlgoResult<DeviceArray<int32_t>> MBSGDClassifier<F, Fitted>::predict_labels(                           \
      BufferPool&, const DeviceArray<F>&, size_t, size_t) const;                                                  \
  template AlgoResult<DeviceArray<F>> MBSGDClassifier<F, Fitted>::predict_proba(BufferPool&, const DeviceArray<F>&, \
                                                                                size_t, size_t) const;
ZORV_MBSGD_CLASSIFIER(float)
ZORV_MBSGD_CLASSIFIER(double)
#undef ZORV_MBSGD_CLASSIFIER

}  // namespace zorv_algos::linear
