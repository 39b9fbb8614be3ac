// Pieces shared by the four discrete naive-Bayes models: the device product
// that scores rows against a per-class matrix, and the per-class constants
// added to those scores.
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "algos/naive_bayes/nb_common.hpp"
#include "core/format.hpp"
#include "algos/typestate.hpp"
#include "device/interrupt.hpp"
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
  auto read = p.read(pool, "nb.scores");
  p.release(pool);
  if (!read) return std::unexpected(read.error());
  const std::vector<F>& host = *read;
  std::vector<double> out(host.size());
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop(
      "nb.scores", rows, min_items_per_worker(n_classes), n_classes, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i)
          for (size_t c = 0; c < n_classes; ++c) out[i * n_classes + c] = double(host[c * rows + i]);
      }));
  return out;
}

// Rows of `p` (scores of host rows `x` against `w`) that are not all finite
// are scored again on the host in long double, the features summed in
// order: counts near the top of the width overflow its product (to an
// infinity, or NaN where infinities of both signs meet) while their wide
// scores are numbers. A row whose wide scores pass f64 keeps them less its
// largest (the probabilities and the labels depend on the differences
// only). A score that is non-finite in long double too (a log-probability of
// -inf against a zero count) stays what it is.
template <class F>
PrimResult<void> rescore_overflowed_rows(BufferPool& pool, std::span<const F> x, size_t rows, size_t cols,
                                         const DeviceArray<F>& w, size_t n_classes, std::vector<double>& p) {
  const double* ps = p.data();
  ZORV_TRY(const size_t first, zorv_device::host_parallel::find_first_or_stop(
                                  "nb.rescore", p.size(), kMinStepsPerWorker,
                                  [ps](size_t k) { return !std::isfinite(ps[k]); }));
  if (first >= p.size()) return {};
  ZORV_TRY(const std::vector<F> wf, w.read(pool, "nb.rescore"));
  const std::vector<double> wd(wf.begin(), wf.end());  // exact
  return zorv_device::host_parallel::for_ranges_or_stop(
      "nb.rescore", rows - first / n_classes, min_items_per_worker(n_classes * cols), n_classes * cols,
      [&](size_t b, size_t e) {
    for (size_t i = first / n_classes + b; i < first / n_classes + e; ++i) {
      double* row = p.data() + i * n_classes;
      bool finite = true;
      for (size_t c = 0; c < n_classes; ++c) finite = finite && std::isfinite(row[c]);
      if (finite) continue;
      const F* xi = x.data() + i * cols;
      std::vector<long double> s(n_classes, 0.0L);
      long double top = -std::numeric_limits<long double>::infinity();
      bool fits = true;
      for (size_t c = 0; c < n_classes; ++c) {
        const double* wc = wd.data() + c * cols;
        for (size_t j = 0; j < cols; ++j) s[c] += (long double)(xi[j]) * (long double)(wc[j]);
        if (s[c] > top) top = s[c];
        fits = fits && !(std::fabs(s[c]) > (long double)(std::numeric_limits<double>::max()));
      }
      for (size_t c = 0; c < n_classes; ++c) row[c] = double(fits || !std::isfinite(top) ? s[c] : s[c] - top);
    }
  });
}

// The same for host values, uploaded for the product; rows whose product
// overflowed F are scored in f64 (rescore_overflowed_rows).
template <class F>
AlgoResult<std::vector<double>> host_scores(BufferPool& pool, std::span<const F> x, size_t rows, size_t cols,
                                            const DeviceArray<F>& w, size_t n_classes) {
  ZORV_TRY(auto dx, DeviceArray<F>::from_host(pool, x));
  auto p = device_scores<F>(pool, dx, rows, cols, w, n_classes);
  dx.release(pool);
  if (p) ZORV_CHECK(rescore_overflowed_rows<F>(pool, x, rows, cols, w, n_classes, *p));
  return p;
}

// Per-class feature sums of the device (widened from F) where each is
// finite; where one overflowed F (counts near the top of the width) every
// sum again on the host in f64, each class's rows in order.
template <class F>
PrimResult<void> widen_overflowed_sums(std::span<const F> x, size_t rows, size_t cols,
                                       std::span<const size_t> class_of_row, std::vector<std::vector<double>>& sums) {
  bool finite = true;
  for (const auto& s : sums)
    for (double v : s) finite = finite && std::isfinite(v);
  if (finite) return {};
  for (auto& s : sums) std::fill(s.begin(), s.end(), 0.0);
  // One serial pass over the rows in order, a tick a row.
  zorv_device::host_parallel::StopTicker stop(cols);
  for (size_t i = 0; i < rows && !stop.tick(); ++i) {
    double* s = sums[class_of_row[i]].data();
    const F* xi = x.data() + i * cols;
    for (size_t j = 0; j < cols; ++j) s[j] += double(xi[j]);
  }
  return zorv_device::interrupt::check("nb.widen_sums");
}

// Adds per-class constants to every row of the scores: p[i][c] = add[c] + p[i][c].
inline PrimResult<void> add_per_class(std::vector<double>& p, std::span<const double> add) {
  const size_t nc = add.size();
  const size_t rows = nc == 0 ? 0 : p.size() / nc;
  return zorv_device::host_parallel::for_ranges_or_stop("nb.add_per_class", rows, min_items_per_worker(nc), nc,
                                                        [&](size_t b, size_t e) {
                                                          for (size_t i = b; i < e; ++i)
                                                            for (size_t c = 0; c < nc; ++c)
                                                              p[i * nc + c] = add[c] + p[i * nc + c];
                                                        });
}

}  // namespace zorv_algos::naive_bayes::discrete
