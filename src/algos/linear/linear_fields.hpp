// The fitted state every linear regressor carries (`LinearFields`: coef_ and
// intercept_ on the device, with the host values a fit uploaded into them)
// and its prediction x·coef_ + intercept_ from device input
// (`predict_linear`).
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/linear/linear_common.hpp"

namespace zorv_algos::linear {

// The fitted state every linear regressor carries: `coef_` (one value per
// feature) and `intercept_` (one value), both present after a fit. A fit that
// computes them on the host keeps the values it uploaded (`coef_host_`,
// `intercept_host_`; empty where they come from the device), so that they
// can be judged without reading the device back.
template <class F>
struct LinearFields {
  std::optional<DeviceArray<F>> coef_;
  std::optional<DeviceArray<F>> intercept_;
  std::vector<F> coef_host_;
  std::vector<F> intercept_host_;

  // The fields of weights computed on the host and uploaded: `coef` holds
  // `coef_host`, `intercept` the one value `intercept_host`.
  static LinearFields uploaded(DeviceArray<F> coef, DeviceArray<F> intercept, std::vector<F> coef_host,
                               F intercept_host) {
    LinearFields f;
    f.coef_ = std::move(coef);
    f.intercept_ = std::move(intercept);
    f.coef_host_ = std::move(coef_host);
    f.intercept_host_ = {intercept_host};
    return f;
  }
  // These fields of a fitted estimator derived from them.
  LinearFields& fields() { return *this; }

  // Each fitted device array (null where absent) with the host values
  // uploaded into it.
  std::array<std::pair<const DeviceArray<F>*, std::span<const F>>, 2> host_copies() const {
    return {{{coef_ ? &*coef_ : nullptr, coef_host_}, {intercept_ ? &*intercept_ : nullptr, intercept_host_}}};
  }
};

// Checks, in order: coef_ and intercept_ present (else NotFitted(estimator,
// "predict")); rows, cols non-zero and rows·cols = len(x) (else the wrapped
// ShapeMismatch "x"); len(coef_) = cols (else the wrapped DimensionMismatch
// "n_features" (len(coef_), cols)). Then x·coef_ + intercept_[0] on the
// device: a new pooled array of rows values.
template <class F>
AlgoResult<DeviceArray<F>> predict_linear(const LinearFields<F>& m, std::string_view estimator, BufferPool& pool,
                                          const DeviceArray<F>& x, size_t rows, size_t cols);

}  // namespace zorv_algos::linear
