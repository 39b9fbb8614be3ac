// Host scorers for real-valued single-output predictions: R^2, mean squared
// error and mean absolute error.
#pragma once
#include <concepts>
#include <optional>
#include <span>

#include "algos/metrics/bookkeeping.hpp"
#include "algos/metrics/error.hpp"

namespace zorv_algos::metrics::regression {

// Coefficient of determination. Defined for float and double.
template <std::floating_point T>
Result<T> r2_score(std::span<const T> y_true, std::span<const T> y_pred,
                   std::optional<std::span<const T>> sample_weight);

inline Result<double> r2_score(Values y_true, Values y_pred, Weights sample_weight) {
  return r2_score<double>(y_true, y_pred, sample_weight);
}

Result<double> mean_squared_error(Values y_true, Values y_pred, Weights sample_weight);
Result<double> mean_absolute_error(Values y_true, Values y_pred, Weights sample_weight);

}  // namespace zorv_algos::metrics::regression
