/*
 * Fits multinomial logistic regression by L-BFGS and predicts class probabilities and labels. fit
 * turns labels into class positions, uploads them, and minimises LogisticObjective, which runs a
 * softmax loss and gradient kernel on the device for each evaluation and reads the result back.
 * Device errors bypass the minimiser through a slot that fit reads after the run. Parameters are
 * laid out as k·d weights, class by class, followed by k intercepts, and the objective, the scales
 * and the fitted arrays all depend on that order. predict_labels takes its answer from
 * predict_proba.
 */
#include "algos/linear/logistic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algos/labels.hpp"
#include "algos/linear/lbfgs_fit.hpp"
#include "core/float_cast.hpp"
#include "core/format.hpp"
#include "device/abflag.hpp"
#include "device/host_parallel.hpp"
#include "prims/gemm.hpp"
#include "prims/lbfgs.hpp"

namespace zorv_algos::linear {

namespace {

namespace lb = zorv_prims::lbfgs;
using zorv_core::format::fill;
using zorv_core::format::real;

// The value returned in place of a loss once a device step has failed. It is finite, so the
// failure is recognised by the error slot and not by the number.
constexpr double kSentinel = std::numeric_limits<double>::max();

}  // namespace

template <class F>
std::pair<double, std::vector<double>> LogisticObjective<F>::operator()(std::span<const double> theta) const {
  // The first kd entries of theta are the weights, with class c and feature j at c·d + j. With k =
  // 3 and d = 2, entries 0 to 5 are weights and 6 to 8 intercepts.
  const size_t kd = k * d;
  auto sentinel = [&] { return std::pair{kSentinel, std::vector<double>(theta.size(), 0.0)}; };
  auto fail = [&](PrimError e) {
    if (!*error_slot) *error_slot = std::move(e);
    return sentinel();
  };
  if (*error_slot) return sentinel();
  BufferPool& p = *pool;

  // The weights and the intercepts (zeros without an intercept) in one upload.
  std::vector<double> params(theta.begin(), theta.begin() + kd);
  // The kernels take an intercept binding in either case, so the buffer has k such slots even for
  // a fit without intercepts, where they stay zero.
  params.resize(kd + k, 0.0);
  if (fit_intercept) std::copy(theta.begin() + kd, theta.begin() + kd + k, params.begin() + kd);
  auto pd = upload_rounded<F>(p, params);
  if (!pd) return fail(pd.error());
  ScopedArray<F> wb(p, std::move(*pd));
  if (auto g = lb::validate_softmax_geometry(x->len, y_index->len, kd, k, n, d, k); !g) return fail(g.error());

  // The loss, the weight gradient and the intercept gradient share one
  // pooled buffer, so an evaluation reads back once. The rows run in
  // parallel where one row's class passes fit an invocation; otherwise the
  // serial kernel runs, whose walk (for rows too long for one launch) also
  // leaves its state there: a walk that did not reach its end is an
  // internal fault, never a loss.
  namespace serial = lb::softmax_loss_grad;
  namespace rows_at_once = lb::softmax_row_parallel;
  // The switch forces the serial kernel even where the parallel one applies. The walk flag matters
  // only on the serial path, for a row that does not fit one launch.
  const bool parallel = !zorv_device::abflag::is_on(kSerialLossSwitch) && rows_at_once::applies(k);
  const bool walk = !parallel && !serial::row_fits(d, k);
  const size_t state_f = parallel ? 0 : serial::kStateElemsF;
  // One loss, kd weight gradients, k intercept gradients, then the serial kernel's state. With k =
  // 3 and d = 2, the loss is at 0, the weights at 1 to 6, the intercepts at 7 to 9, and any state
  // starts at 10. The bindings and the reads below must use these same offsets.
  auto out = ScopedArray<F>::empty(p, 1 + kd + k + state_f);
  if (!out) return fail(out.error());
  PrimResult<void> launched;
  if (parallel) {
    auto scratch = ScopedArray<F>::empty(p, rows_at_once::scratch_len(n, k, sizeof(F)));
    if (!scratch) return fail(scratch.error());
    launched = rows_at_once::run<F>(p.client(), x->bind(), wb.bind(0, kd), wb.bind(kd, k), y_index->bind(),
                                    out->bind(0, 1), out->bind(1, kd), out->bind(1 + kd, k), scratch->bind(),
                                    uint32_t(n), uint32_t(d), uint32_t(k), F(l2));
  } else {
    auto state = ScopedArray<uint32_t>::empty(p, serial::kStateElemsU);
    if (!state) return fail(state.error());
    const zorv_device::runtime::Dim3 one{1, 1, 1};
    launched = serial::run<F>(p.client(), one, one, x->bind(), wb.bind(0, kd), wb.bind(kd, k), y_index->bind(),
                              out->bind(0, 1), out->bind(1, kd), out->bind(1 + kd, k),
                              out->bind(1 + kd + k, serial::kStateElemsF), state->bind(), uint32_t(n), uint32_t(d),
                              uint32_t(k), F(l2));
  }
  if (!launched) return fail(launched.error());
  p.readbacks += 1;
  auto read = out->read("logistic");
  if (!read) return fail(read.error());
  const std::vector<F>& host = *read;
  // The index is the start of the state area plus the position of the phase. An unfinished walk
  // would leave a partial loss in host[0] that looks like any other number, so it stops the
  // program instead of going to the minimiser. Launches that are not a walk are not tested.
  if (walk && host[kd + k + 1 + serial::kWalkPhaseAt] != F(serial::kWalkDone))
    zorv_core::error::panic("softmax loss-gradient walk ended before its last step");
  std::vector<double> grad(kd + k, 0.0);
  for (size_t i = 0; i < kd; ++i) grad[i] = double(host[1 + i]);
  // Without an intercept these gradient entries stay zero, so nothing pulls the intercept
  // parameters away from their zero start.
  if (fit_intercept)
    for (size_t c = 0; c < k; ++c) grad[kd + c] = double(host[1 + kd + c]);
  return {double(host[0]), std::move(grad)};
}

template <class F>
BuildResult<LogisticRegression<F>> LogisticRegressionBuilder::build() const {
  if (!(c > 0.0)) return std::unexpected(BuildError::InvalidC(kLogisticName, c));
  LogisticRegression<F> e;
  e.c = F(c);
  e.fit_intercept = fit_intercept;
  e.max_iter = max_iter;
  e.tol = F(tol);
  return e;
}

template <class F>
AlgoResult<LogisticRegression<F, Fitted>> fit(LogisticRegression<F, Unfit> est, BufferPool& pool,
                                              const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                              size_t cols) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  // Must precede the read of y, which goes through the pointer checked here.
  ZORV_CHECK(check_target(kLogisticName, y, rows));
  ZORV_TRY(const std::vector<F> y_read, y->read(pool, kLogisticName));
  const std::vector<double> yh = zorv_core::float_cast::to_f64_vec<F>(y_read);
  ZORV_TRY(auto lab, labels::classes_of<double>(kLogisticName, yh, labels::Rule::NonNegativeInteger));
  if (lab.classes.size() < 2)
    return std::unexpected(AlgoError::InvalidLabels(
        kLogisticName, fill("binary/multiclass fit needs at least 2 distinct classes, found {}",
                            {zorv_core::format::count(lab.classes.size())})));
  // Predicted labels are i32: refuse a class that would not come back whole.
  ZORV_CHECK(labels::check_i32(kLogisticName, lab.classes));
  std::vector<int64_t> classes = labels::as_integers<int64_t>(lab.classes);
  // Each row's class position, as F.
  std::vector<F> index(rows);
  // The kernel gets positions and not labels: with classes {2, 5, 9}, a row labelled 5 is stored
  // as 1.
  for (size_t i = 0; i < rows; ++i) index[i] = F(double(lab.class_of_row[i]));
  ZORV_TRY(auto yi, ScopedArray<F>::from_host(pool, std::span<const F>(index)));
  const size_t k = classes.size(), d = cols;
  // Dividing ½‖w‖² + C·Σ loss by C·rows gives the mean loss plus ½·l2·‖w‖², with the same
  // minimiser. With C = 1 and 100 rows, l2 is 0.01.
  const double l2 = 1.0 / (double(est.c) * double(rows));
  std::optional<PrimError> slot;
  // Keeps the addresses of slot, x and the uploaded class positions, so none of them may be
  // released or moved while the minimiser runs.
  const LogisticObjective<F> objective{&slot, &pool, &x, &yi.get(), rows, d, k, l2, est.fit_intercept};
  // The Hessian's diagonal is at most ¼·mean(x_j²) + λ for every weight of
  // feature j and ¼ for an intercept: each weight is scaled by the square
  // root of the ratio, so that a column of unit root-mean-square leaves its
  // weights as they are, and the intercepts by 1. The loss has no units, so
  // on these parameters the tests stay absolute.
  std::vector<double> scale(k * (d + 1), 1.0);
  {
    const std::vector<double> sq = column_sums_of_squares<F>(x.to_host(pool), rows, d);
    const double inv_rows = 1.0 / double(rows);
    for (size_t j = 0; j < d; ++j) {
      // The ratio of ¼·mean + l2 to ¼ is mean + 4·l2. With 100 rows, C = 1 and a column sum of
      // squares of 1596, that is 15.96 + 0.04 = 16, whose root is 4.
      const double s = lb::power_of_two_sqrt(sq[j] * inv_rows + 4.0 * l2);
      // A feature has the same scale in every class, written at the weight's own position c·d + j.
      // The last k entries, the intercepts, keep their 1.
      for (size_t c = 0; c < k; ++c) scale[c * d + j] = s;
    }
  }
  size_t non_finite = 0;
  std::vector<double> first;
  const lb::Objective counted = keeping_first_gradient(counting_non_finite(objective, &non_finite), &first);
  // The vector has room for k intercepts even when none is fitted, so that its length and layout
  // are the same in both cases.
  auto run = lb::lbfgs_minimize(std::vector<double>(k * (d + 1), 0.0), counted,
                                lbfgs_fit_options(est.max_iter, double(est.tol), std::move(scale), false));
  if (!run) return std::unexpected(AlgoError(run.error()));
  // A failed evaluation still returned a number, so a run that ended normally proves nothing until
  // the slot is seen to be empty.
  if (slot) return std::unexpected(AlgoError(*slot));
  if (auto refusal = lbfgs_fit_refusal<F>(*run, est.max_iter, non_finite, kLogisticName, "the loss of this data"))
    return std::unexpected(std::move(*refusal));
  // The k·d weights are penalised, the intercepts not.
  if (auto refusal = stuck_at_zero_refusal<F>(run->x, first, k * d, kLogisticName))
    return std::unexpected(std::move(*refusal));

  const std::span<const double> theta(run->x);
  // Tests the whole of theta, intercepts included, before anything is narrowed to F.
  if (!finite_in<F>(theta)) return std::unexpected(error::overflow_error<F>(kLogisticName, "the coefficients"));
  ZORV_TRY(auto coef, upload_rounded<F>(pool, theta.subspan(0, k * d)));
  // Without an intercept this uploads k zeros, so predict_proba can add intercepts without asking
  // whether they were fitted.
  std::vector<double> b(k, 0.0);
  if (est.fit_intercept) std::copy(theta.begin() + k * d, theta.end(), b.begin());
  ZORV_TRY(auto intercept, upload_rounded<F>(pool, b));
  // The objective still points at this array, so it can be given back only because no evaluation
  // follows.
  yi.take().release(pool);

  LogisticRegression<F, Fitted> out;
  out.coef_ = std::move(coef);
  out.intercept_ = std::move(intercept);
  out.coef_host_.assign(theta.begin(), theta.begin() + k * d);
  out.intercept_host_.assign(b.begin(), b.end());
  out.classes_ = std::move(classes);
  out.c = est.c;
  out.max_iter = est.max_iter;
  out.tol = est.tol;
  out.n_classes = k;
  out.n_features = d;
  out.fit_intercept = est.fit_intercept;
  return out;
}

// Only the product of x and the weights runs on the device. The intercepts are added and the
// softmax is taken on the host in double, and the rounded result is uploaded as a new rows × k
// array.
template <class F, class S>
AlgoResult<DeviceArray<F>> LogisticRegression<F, S>::predict_proba(BufferPool& pool, const DeviceArray<F>& x,
                                                                   size_t rows, size_t cols) const
  requires std::same_as<S, Fitted>
{
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  if (cols != n_features)
    return std::unexpected(AlgoError(PrimError::DimensionMismatch("n_features", cols, n_features)));
  if (!coef_) zorv_core::error::panic("coef_ is Some by construction on LogisticRegression<F, Fitted>");
  if (!intercept_) zorv_core::error::panic("intercept_ is Some by construction on LogisticRegression<F, Fitted>");
  const size_t k = n_classes;
  // coef_ is stored as k rows of d weights, so the second operand is transposed to give one score
  // per row and class.
  ZORV_TRY(auto ld, zorv_prims::gemm::gemm<F>(pool, x, rows, cols, *coef_, cols, k, false, true));
  ScopedArray<F> logits(pool, std::move(ld));
  ZORV_TRY(const std::vector<F> z, logits.read(kLogisticName));
  logits.take().release(pool);
  const std::vector<F> icpt = intercept_->to_host(pool);
  std::vector<F> proba(rows * k);
  // Rows over the host workers, looking for a request to stop as they go.
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
      "logistic.predict_proba", rows, zorv_device::host_parallel::items_between_checks(8 * k), 8 * k,
      [&](size_t begin, size_t end) {
        // Each range has its own scratch vector and writes only its own rows of proba, so the
        // workers share no mutable data.
        std::vector<double> e(k);
        for (size_t i = begin; i < end; ++i) {
          double m = -std::numeric_limits<double>::infinity();
          for (size_t c = 0; c < k; ++c) {
            e[c] = double(z[i * k + c]) + double(icpt[c]);
            if (e[c] > m) m = e[c];  // a NaN never becomes the maximum
          }
          double s = 0.0;
          for (size_t c = 0; c < k; ++c) {
            // Subtracting the maximum makes the largest exponent 0, so finite scores cannot
            // overflow and s is at least 1. Scores of 1000 and 999 become 1 and 0.368, giving
            // 0.731 and 0.269, whereas exp(1000) itself exceeds a double.
            e[c] = std::exp(e[c] - m);
            s += e[c];
          }
          const double inv = 1.0 / s;
          for (size_t c = 0; c < k; ++c) proba[i * k + c] = F(e[c] * inv);
        }
      }));
  ZORV_TRY(auto out, DeviceArray<F>::from_host(pool, std::span<const F>(proba)));
  return out;
}

template <class F, class S>
AlgoResult<DeviceArray<int32_t>> LogisticRegression<F, S>::predict_labels(BufferPool& pool, const DeviceArray<F>& x,
                                                                          size_t rows, size_t cols) const
  requires std::same_as<S, Fitted>
{
  // The shape and feature checks are those of predict_proba, whose errors are passed on unchanged.
  ZORV_TRY(auto pd, predict_proba(pool, x, rows, cols));
  ScopedArray<F> p(pool, std::move(pd));
  ZORV_TRY(const std::vector<F> ph, p.read(kLogisticName));
  p.take().release(pool);
  const size_t k = n_classes;
  std::vector<int32_t> labels(rows);
  for (size_t i = 0; i < rows; ++i) {
    // Starts at class 0 and moves only on a strictly larger value, so a tie goes to the lower
    // position: 0.4, 0.4, 0.2 gives class 0. The values compared are already rounded to F, so
    // probabilities that round alike count as tied.
    size_t best = 0;
    for (size_t c = 1; c < k; ++c)
      if (ph[i * k + c] > ph[i * k + best]) best = c;
    labels[i] = int32_t(classes_[best]);
  }
  ZORV_TRY(auto out, DeviceArray<int32_t>::from_host(pool, std::span<const int32_t>(labels)));
  return out;
}

// Lists what is compiled for each element type. A new template member defined in this file needs a
// line here before other files can link to it.
#define ZORV_LOGISTIC(F)                                                                                          \
  template struct LogisticObjective<F>;                                                                           \
  template BuildResult<LogisticRegression<F>> LogisticRegressionBuilder::build<F>() const;                        \
  template AlgoResult<LogisticRegression<F, Fitted>> fit<F>(LogisticRegression<F, Unfit>, BufferPool&,            \
                                                            const DeviceArray<F>&, const DeviceArray<F>*, size_t, \
                                                            size_t);                                              \
  template AlgoResult<DeviceArray<F>> LogisticRegression<F, Fitted>::predict_proba(                               \
      BufferPool&, const DeviceArray<F>&, size_t, size_t) const;                                                  \
  template AlgoResult<DeviceArray<int32_t>> LogisticRegression<F, Fitted>::predict_labels(                        \
      BufferPool&, const DeviceArray<F>&, size_t, size_t) const;
ZORV_LOGISTIC(float)
ZORV_LOGISTIC(double)
#undef ZORV_LOGISTIC

}  // namespace zorv_algos::linear
