// A host reference for the thin SVD of small tall matrices: one-sided Jacobi
// in long double, swept until a whole sweep rotates no pair at long double's
// own precision, so that columns of every norm end orthogonal to their own
// scale. Slow and plain; the tests compare the device SVD with it on matrices
// of at most a few thousand entries.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <tuple>
#include <vector>

namespace zorv_test {

struct ReferenceSvd {
  std::vector<double> s;   // k values, largest first
  std::vector<double> vt;  // k × n, row j the right vector of s[j], sign-aligned
};

// The SVD of the m × n row-major matrix `a` (m ≥ n). Each row of vt is
// sign-aligned: its entry of largest magnitude is positive.
inline ReferenceSvd reference_svd(const std::vector<double>& a, size_t m, size_t n) {
  using L = long double;
  std::vector<L> w(m * n), v(n * n, 0);  // w column-contiguous, v row t = column t of V
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) w[j * m + i] = a[i * n + j];
  for (size_t t = 0; t < n; ++t) v[t * n + t] = 1;
  const L eps = std::numeric_limits<L>::epsilon();
  for (int sweep = 0; sweep < 100; ++sweep) {
    bool rotated = false;
    for (size_t p = 0; p + 1 < n; ++p)
      for (size_t q = p + 1; q < n; ++q) {
        L al = 0, be = 0, ga = 0;
        for (size_t i = 0; i < m; ++i) {
          al += w[p * m + i] * w[p * m + i];
          be += w[q * m + i] * w[q * m + i];
          ga += w[p * m + i] * w[q * m + i];
        }
        if (!(std::fabs(ga) > eps * std::sqrt(al) * std::sqrt(be)) || ga == 0) continue;
        rotated = true;
        const L zeta = (be - al) / (2 * ga);
        L t = 1 / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
        if (zeta < 0) t = -t;
        const L c = 1 / std::sqrt(1 + t * t), s = c * t;
        // Columns p and q of the working matrix, then of V.
        for (auto [x, y, len] : {std::tuple{&w[p * m], &w[q * m], m}, std::tuple{&v[p * n], &v[q * n], n}})
          for (size_t i = 0; i < len; ++i) {
            const L xi = x[i], yi = y[i];
            x[i] = c * xi - s * yi;
            y[i] = s * xi + c * yi;
          }
      }
    if (!rotated) break;
  }
  std::vector<L> sig(n, 0);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < m; ++i) sig[j] += w[j * m + i] * w[j * m + i];
    sig[j] = std::sqrt(sig[j]);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return sig[x] > sig[y]; });
  ReferenceSvd r{std::vector<double>(n), std::vector<double>(n * n)};
  for (size_t t = 0; t < n; ++t) {
    const size_t o = order[t];
    r.s[t] = double(sig[o]);
    size_t big = 0;
    for (size_t k = 1; k < n; ++k)
      if (std::fabs(v[o * n + k]) > std::fabs(v[o * n + big])) big = k;
    const L sign = v[o * n + big] < 0 ? -1 : 1;
    for (size_t k = 0; k < n; ++k) r.vt[t * n + k] = double(sign * v[o * n + k]);
  }
  return r;
}

// Whether s[i] stands at least `gap` (relative to s[i]) from each neighbour.
inline bool resolved(const std::vector<double>& s, size_t i, double gap) {
  if (i > 0 && std::fabs(s[i - 1] - s[i]) < gap * s[i]) return false;
  if (i + 1 < s.size() && std::fabs(s[i] - s[i + 1]) < gap * s[i]) return false;
  return s[i] > 0;
}

}  // namespace zorv_test
