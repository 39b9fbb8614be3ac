// Pieces shared by the four discrete naive-Bayes models: the device product
// that scores rows against a per-class matrix, and the per-class constants
// added to those scores.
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
// read back and widened to f64 (rows x n_classes). The device forms the
// product as its transpose, w . x^T (n_classes x rows: the same dot products
// over the features), which keeps the wide dimension along the product's
// columns where the kernels tile it well; the read-back is transposed on the
// host while it is widened.
template <class F>
AlgoResult<std::vector<double>> device_scores(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols,
                                              const DeviceArray<F>& w, size_t n_classes) {
  // x (rows x cols) is read transposed in place.
  ZORV_TRY(auto p, zorv_prims::gemm::gemm<F>(pool, w, n_classes, cols, x, cols, rows, false, true));
  auto host = p.to_host(pool);
  p.release(pool);
  std::vector<double> out(host.size());
  zorv_device::host_parallel::for_ranges(rows, min_items_per_worker(n_classes), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t c = 0; c < n_classes; ++c) out[i * n_classes + c] = double(host[c * rows + i]);
  });
  return out;
}

// The same for host values, uploaded for the product.
template <class F>
AlgoResult<std::vector<double>> host_scores(BufferPool& pool, std::span<const F> x, size_t rows, size_t cols,
                                            const DeviceArray<F>& w, size_t n_classes) {
  ZORV_TRY(auto dx, DeviceArray<F>::from_host(pool, x));
  auto p = device_scores<F>(pool, dx, rows, cols, w, n_classes);
  dx.release(pool);
  return p;
}

// Adds per-class constants to every row of the scores: p[i][c] = add[c] + p[i][c].
inline void add_per_class(std::vector<double>& p, std::span<const double> add) {
  const size_t nc = add.size();
  const size_t rows = nc == 0 ? 0 : p.size() / nc;
  zorv_device::host_parallel::for_ranges(rows, min_items_per_worker(nc), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t c = 0; c < nc; ++c) p[i * nc + c] = add[c] + p[i * nc + c];
  });
}

}  // namespace zorv_algos::naive_bayes::discrete
