/*
 * Plans the row batches of a fit and the whitening factors: default_batch_size picks a size when
 * none is configured, gen_batches cuts the rows by it, and transform and inverse_transform both
 * take their scales from whiten_scales.
 */
#include "algos/decomposition/incremental_pca.hpp"

#include <algorithm>

namespace zorv_algos::decomposition::incremental_pca {

std::vector<std::pair<size_t, size_t>> gen_batches(size_t n, size_t b, size_t m) {
  std::vector<std::pair<size_t, size_t>> out;
  const size_t count = n / b;
  size_t start = 0;
  // start + b + m ≤ n, written so that it cannot wrap.
  while (out.size() < count && b <= n - start && m <= n - start - b) {
    out.emplace_back(start, start + b);
    start += b;
  }
  // With n = 10, b = 4, m = 3 the loop stops after (0, 4), since only 2 rows would follow (4, 8);
  // this adds (4, 10).
  if (start < n) out.emplace_back(start, n);
  return out;
}

std::vector<double> whiten_scales(bool whiten, const IncrementalSvdState& state) {
  std::vector<double> s(state.n_components, 1.0);
  if (!whiten) return s;
  for (size_t i = 0; i < s.size() && i < state.explained_variance.size(); ++i) {
    const double e = state.explained_variance[i];
    if (e > 1e-12) s[i] = 1.0 / std::sqrt(e);
  }
  return s;
}

size_t default_batch_size(size_t cols, size_t n_components) {
  namespace isvd = zorv_prims::incremental_svd;
  const size_t five = cols > SIZE_MAX / 5 ? SIZE_MAX : 5 * cols;
  // From here on the subtraction below would give zero or wrap.
  if (n_components >= isvd::kMaxStackRows / 2) return five;
  return std::min(five, isvd::kMaxStackRows - 2 * n_components);
}

}  // namespace zorv_algos::decomposition::incremental_pca
