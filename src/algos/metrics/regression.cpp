/*
 * Scores real-valued predictions against true values, with optional per-sample weights. Every
 * scorer first runs the shared input check, then accumulates sums through detail::in_steps, and
 * returns an error instead of a number if either fails. The two mean errors share one loop and
 * differ only in the per-sample loss, while R^2 needs a second pass because its total sum of
 * squares depends on the mean from the first.
 */
#include "algos/metrics/regression.hpp"

#include <cmath>

namespace zorv_algos::metrics::regression {

namespace {

// Equal lengths, the weight rule, then a non-empty input (an empty one is
// named as such, with or without weights).
template <typename T>
Result<void> check(std::span<const T> y_true, std::span<const T> y_pred,
                   const std::optional<std::span<const T>>& w) {
  if (y_true.size() != y_pred.size()) return std::unexpected(MetricError::LengthMismatch);
  if (auto ok = detail::validate_weight<T>(y_true.size(), w); !ok) return ok;
  if (y_true.empty()) return std::unexpected(MetricError::EmptyInput);
  return {};
}

enum class Loss { Squared, Absolute };

// Returns sum(w * e) / sum(w), or the plain average without weights. Squared errors 1 and 9 with
// weights 3 and 1 give (3 + 9) / 4 = 3.
Result<double> mean_error(Loss loss, Values y_true, Values y_pred, Weights w) {
  if (auto ok = check<double>(y_true, y_pred, w); !ok) return std::unexpected(ok.error());
  double num = 0.0, den = 0.0;
  // Each step sums into locals (kept in registers across the step), in
  // sample order.
  const auto summed = detail::in_steps(y_true.size(), [&](std::size_t b, std::size_t end) {
    // Resumes from the totals of the earlier steps; the write-back at the end of the step hands
    // them to the next one.
    double sn = num, sd = den;
    for (std::size_t i = b; i < end; ++i) {
      const double d = y_true[i] - y_pred[i];
      const double e = loss == Loss::Squared ? d * d : std::fabs(d);
      if (w) {
        sn += (*w)[i] * e;
        sd += (*w)[i];
      } else {
        sn += e;
      }
    }
    num = sn;
    den = sd;
  });
  if (!summed) return std::unexpected(summed.error());
  // The unweighted loop leaves den at 0, so the count is filled in here; check has refused empty
  // input, so it is at least 1.
  if (!w) den = static_cast<double>(y_true.size());
  if (den == 0.0) return std::unexpected(MetricError::ZeroWeightSum);
  return num / den;
}

}  // namespace

// Sums are kept in T, so the float version accumulates in float, unlike mean_error, which works in
// double.
template <std::floating_point T>
Result<T> r2_score(std::span<const T> y_true, std::span<const T> y_pred,
                   std::optional<std::span<const T>> w) {
  if (auto ok = check<T>(y_true, y_pred, w); !ok) return std::unexpected(ok.error());
  const std::size_t n = y_true.size();

  T sum = 0, weight_sum = 0;
  // Each step sums into locals (kept in registers across the step), in
  // sample order.
  const auto summed = detail::in_steps(n, [&](std::size_t b, std::size_t e) {
    T s = sum, ws = weight_sum;
    if (w) {
      for (std::size_t i = b; i < e; ++i) {
        s += (*w)[i] * y_true[i];
        ws += (*w)[i];
      }
    } else {
      for (std::size_t i = b; i < e; ++i) s += y_true[i];
    }
    sum = s;
    weight_sum = ws;
  });
  if (!summed) return std::unexpected(summed.error());
  if (!w) weight_sum = static_cast<T>(n);
  if (weight_sum == T(0)) return std::unexpected(MetricError::ZeroWeightSum);
  const T mean = sum / weight_sum;

  T ss_res = 0, ss_tot = 0;
  const auto squared = detail::in_steps(n, [&](std::size_t b, std::size_t e) {
    T res = ss_res, tot = ss_tot;
    for (std::size_t i = b; i < e; ++i) {
      const T dr = y_true[i] - y_pred[i];
      const T dt = y_true[i] - mean;
      if (w) {
        // The grouping fixes the rounding: w * (dr * dr) could differ in the last bits.
        res += ((*w)[i] * dr) * dr;
        tot += ((*w)[i] * dt) * dt;
      } else {
        res += dr * dr;
        tot += dt * dt;
      }
    }
    ss_res = res;
    ss_tot = tot;
  });
  if (!squared) return std::unexpected(squared.error());
  // IEEE equality tests: a NaN residual falls through to the last case.
  if (ss_res == T(0)) return T(1);
  // Constant targets with a nonzero residual score 0 instead of dividing by zero. Exact
  // predictions of constant targets have already returned 1.
  if (ss_tot == T(0)) return T(0);
  // Targets 1, 2, 3 predicted as 1, 2, 4 give 1 - 1/2 = 0.5; the score turns negative once ss_res
  // exceeds ss_tot.
  return T(1) - ss_res / ss_tot;
}

// The template body is visible only in this source file, so callers elsewhere link against these
// two instantiations.
template Result<float> r2_score<float>(std::span<const float>, std::span<const float>,
                                       std::optional<std::span<const float>>);
template Result<double> r2_score<double>(std::span<const double>, std::span<const double>,
                                         std::optional<std::span<const double>>);

Result<double> mean_squared_error(Values y_true, Values y_pred, Weights w) {
  return mean_error(Loss::Squared, y_true, y_pred, w);
}

Result<double> mean_absolute_error(Values y_true, Values y_pred, Weights w) {
  return mean_error(Loss::Absolute, y_true, y_pred, w);
}

}  // namespace zorv_algos::metrics::regression
