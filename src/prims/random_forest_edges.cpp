// Bin edges on the host: radix sorts in the IEEE total order, the cut points
// of one sorted column, and the parallel per-feature driver.
#include <algorithm>
#include <bit>
#include <cmath>

#include "prims/random_forest.hpp"

#include "core/float_cast.hpp"
#include "device/host_parallel.hpp"

namespace zorv_prims::random_forest {

namespace {

// Total-order keys: a set sign bit inverts every bit, a clear one sets the
// top bit, so unsigned key order is the IEEE total order.
template <class K>
K key_of(K bits) {
  constexpr K top = K(1) << (sizeof(K) * 8 - 1);
  return (bits & top) ? ~bits : (bits | top);
}
template <class K>
K bits_of(K key) {
  constexpr K top = K(1) << (sizeof(K) * 8 - 1);
  return (key & top) ? (key & ~top) : ~key;
}

// LSD radix sort of `v` (floats of the width of K) over its key bytes; a pass
// whose byte is the same for every key is skipped.
template <class T, class K>
void radix_sort(std::span<T> v, std::vector<K>& a, std::vector<K>& b) {
  const size_t n = v.size();
  a.resize(n);
  b.resize(n);
  for (size_t i = 0; i < n; ++i) a[i] = key_of(std::bit_cast<K>(v[i]));
  for (unsigned p = 0; p < sizeof(K); ++p) {
    size_t count[256] = {};
    const unsigned shift = 8 * p;
    for (size_t i = 0; i < n; ++i) ++count[(a[i] >> shift) & 255u];
    bool skip = false;
    for (size_t c : count)
      if (c == n) skip = true;
    if (skip) continue;
    size_t off = 0;
    for (size_t& c : count) {
      const size_t here = c;
      c = off;
      off += here;
    }
    for (size_t i = 0; i < n; ++i) b[count[(a[i] >> shift) & 255u]++] = a[i];
    a.swap(b);
  }
  for (size_t i = 0; i < n; ++i) v[i] = std::bit_cast<T>(bits_of(a[i]));
}

}  // namespace

void radix_sort_total(std::span<double> v, std::vector<uint64_t>& a, std::vector<uint64_t>& b) {
  radix_sort<double, uint64_t>(v, a, b);
}

void radix_sort_total_f32(std::span<float> v, std::vector<uint32_t>& a, std::vector<uint32_t>& b) {
  radix_sort<float, uint32_t>(v, a, b);
}

namespace {

// The cut between neighbouring distinct values a < b of a column: their
// midpoint (a + b) / 2. Where a + b would overflow (both finite, of one sign
// and large) it is formed as a / 2 + b / 2, exact halves whose sum rounds
// once to the same value (a + b) / 2 would have. A row goes left when its
// value is strictly below the cut, so the cut must lie in (a, b]: where the
// midpoint rounds (in the cut's width, f32 cuts being rounded once at the
// end) to a, as it can for neighbours one step apart, the cut is b. A cut
// next to an infinite value stays the plain midpoint (±inf).
double cut_between(double a, double b, bool f32) {
  double c = (a + b) * 0.5;
  if (!std::isfinite(a) || !std::isfinite(b)) return c;
  if (std::isinf(c)) c = a * 0.5 + b * 0.5;
  const bool at_a = f32 ? float(c) <= float(a) : c <= a;
  return at_a ? b : c;
}

}  // namespace

void edges_from_sorted(std::span<const double> sorted, size_t n_bins, std::span<double> out, bool f32) {
  const size_t nbe = n_bins - 1;
  // NaNs sort to the ends (negative-sign ones first, positive-sign ones
  // last); the cuts and the pad come from the values between them.
  size_t lo = 0, hi = sorted.size();
  while (lo < hi && std::isnan(sorted[lo])) ++lo;
  while (hi > lo && std::isnan(sorted[hi - 1])) --hi;
  std::span<const double> s = sorted.subspan(lo, hi - lo);
  const size_t n = s.size();
  size_t k_out = 0;
  if (n == 0) {
    for (size_t k = 0; k < nbe; ++k) out[k] = 1.0;
    return;
  }
  const double mx = s[n - 1];
  const double bump = std::isfinite(mx) ? (std::fabs(mx) * 1e-6 + std::fabs(mx)) + 1.0 : 1.0;
  const double pad = mx + bump;
  size_t m = 1;
  for (size_t j = 1; j < n; ++j)
    if (s[j] > s[j - 1]) ++m;
  if (m - 1 > nbe) {
    for (size_t k = 1; k <= nbe; ++k) {
      const size_t i = k * n / n_bins;
      if (i == 0) continue;
      if (s[i - 1] < s[i]) {
        const double c = cut_between(s[i - 1], s[i], f32);
        if (k_out == 0 || c > out[k_out - 1]) out[k_out++] = c;
      }
    }
  } else if (m >= 2) {
    double prev = s[0];
    for (size_t j = 1; j < n; ++j)
      if (s[j] > prev) {
        out[k_out++] = cut_between(prev, s[j], f32);
        prev = s[j];
      }
  }
  while (k_out < nbe) out[k_out++] = pad;
}

template <class F>
std::vector<F> compute_edges(std::span<const F> x, size_t n, size_t d, size_t n_bins, size_t threads) {
  const size_t nbe = n_bins - 1;
  std::vector<double> res(d * nbe);
  size_t t = threads ? threads : capability::cpu_launch_units();
  t = std::clamp<size_t>(t, 1, d);
  auto work = [&](size_t f0, size_t f1) {
    std::vector<F> col(n);
    std::vector<double> wide;
    using K = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;
    std::vector<K> a, b;
    for (size_t f = f0; f < f1; ++f) {
      for (size_t i = 0; i < n; ++i) col[i] = x[i * d + f];
      std::span<double> out(res.data() + f * nbe, nbe);
      if constexpr (sizeof(F) == 8) {
        radix_sort_total(std::span<double>(col), a, b);
        edges_from_sorted(col, n_bins, out);
      } else {
        radix_sort_total_f32(std::span<float>(col), a, b);
        wide.assign(col.begin(), col.end());
        edges_from_sorted(wide, n_bins, out, true);
      }
    }
  };
  zorv_device::host_parallel::for_worker_ranges(d, t, work);
  if constexpr (sizeof(F) == 8) return res;
  else return zorv_core::float_cast::narrow_f64_to_f32_vec(res);
}

template std::vector<float> compute_edges<float>(std::span<const float>, size_t, size_t, size_t, size_t);
template std::vector<double> compute_edges<double>(std::span<const double>, size_t, size_t, size_t, size_t);

}  // namespace zorv_prims::random_forest
