// Pieces shared by the four discrete naive-Bayes models: the hyperparameters
// every one of them carries and the prediction operations over a model's
// joint log-likelihood.
#pragma once
#include <optional>
#include <vector>

#include "algos/naive_bayes/nb_common.hpp"
#include "core/format.hpp"
#include "algos/typestate.hpp"
#include "prims/gemm.hpp"

namespace zorv_algos::naive_bayes::discrete {

using namespace nb_common;

// Scores x against a fitted per-class matrix on the device: P = x . w^T,
// read back and widened to f64 (rows x n_classes).
template <class F>
AlgoResult<std::vector<double>> device_scores(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols,
                                              const DeviceArray<F>& w, size_t n_classes) {
  // w is n_classes x cols, read transposed in place.
  ZORV_TRY(auto p, zorv_prims::gemm::gemm<F>(pool, x, rows, cols, w, cols, n_classes, false, true));
  auto host = p.to_host(pool);
  p.release(pool);
  return zorv_core::float_cast::to_f64_vec<F>(host);
}

// Prediction members of a fitted model `Self` (labels by argmax; the
// complement model overrides the labels).
#define ZORV_NB_PREDICTIONS(F, S)                                                                               \
  AlgoResult<DeviceArray<int32_t>> predict_labels(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c) \
      const                                                                                                    \
    requires std::same_as<S, typestate::Fitted>                                                                \
  {                                                                                                            \
    return nb_common::predict_labels_of(*this, p, x, r, c);                                                    \
  }                                                                                                            \
  AlgoResult<DeviceArray<F>> predict_proba(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c) const  \
    requires std::same_as<S, typestate::Fitted>                                                                \
  {                                                                                                            \
    return nb_common::predict_proba_of(*this, p, x, r, c, false);                                              \
  }                                                                                                            \
  AlgoResult<DeviceArray<F>> predict_log_proba(BufferPool& p, const DeviceArray<F>& x, size_t r, size_t c)    \
      const                                                                                                    \
    requires std::same_as<S, typestate::Fitted>                                                                \
  {                                                                                                            \
    return nb_common::predict_proba_of(*this, p, x, r, c, true);                                               \
  }

}  // namespace zorv_algos::naive_bayes::discrete
