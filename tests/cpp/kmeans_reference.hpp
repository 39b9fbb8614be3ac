// Host references of the k-means kernels, in the kernels' own order of
// operations, so that device results compare bit for bit.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace zorv_test::kmeans_ref {

inline zorv_device::runtime::Client& C() { return zorv_test::client(); }

template <class F>
constexpr F kNaN = std::numeric_limits<F>::quiet_NaN();
template <class F>
constexpr F kInf = std::numeric_limits<F>::infinity();

// A refusal of the given kind naming `name`.
inline void expect_err(const zorv_core::error::PrimResult<void>& r, zorv_core::error::PrimError::Kind kind,
                       std::string_view name) {
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_EQ(r.error().kind(), kind) << name;
  EXPECT_EQ(r.error().prim(), name);
}

// Same bits, NaN equal to NaN.
template <class F>
void expect_bits(const std::vector<F>& got, const std::vector<F>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
    } else {
      EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(F)), 0) << what << " at " << i << ": " << got[i] << " vs " << want[i];
    }
  }
}

// Σ_j (a[j] − b[j])², sequential from 0.
template <class F>
F host_sqdist(const F* a, const F* b, size_t d) {
  F acc = F(0);
  for (size_t j = 0; j < d; ++j) {
    const F t = a[j] - b[j];
    const F sq = t * t;
    acc = acc + sq;
  }
  return acc;
}

template <class F>
std::vector<F> host_dmat(const std::vector<F>& x, const std::vector<F>& c, size_t n, size_t d, size_t k) {
  std::vector<F> out(n * k);
  for (size_t r = 0; r < n; ++r)
    for (size_t q = 0; q < k; ++q) out[r * k + q] = host_sqdist(&x[r * d], &c[q * d], d);
  return out;
}

// The arg-min rule: first entry seeds, a later one replaces when strictly
// smaller or when the best is NaN and it is not.
template <class F>
void host_argmin(const std::vector<F>& dm, size_t n, size_t k, std::vector<uint32_t>& lab, std::vector<F>& dist) {
  lab.assign(n, 0);
  dist.assign(n, F(0));
  for (size_t r = 0; r < n; ++r) {
    F best = F(0);
    uint32_t bi = 0;
    for (size_t j = 0; j < k; ++j) {
      const F v = dm[r * k + j];
      if (j == 0 || v < best || (std::isnan(best) && !std::isnan(v))) {
        best = v;
        bi = uint32_t(j);
      }
    }
    lab[r] = bi;
    dist[r] = best;
  }
}

// Per-block, per-cluster feature sums (rows ascending, from 0, labels ≥ k left
// out) and counts: psums[(b·k + q)·d + j], pcounts[b·k + q].
template <class F>
void host_partials(const std::vector<F>& x, const std::vector<uint32_t>& labels, size_t n, size_t d, size_t k,
                   size_t nblocks, size_t rpb, std::vector<F>& psums, std::vector<uint32_t>& pcounts) {
  psums.assign(nblocks * k * d, F(0));
  pcounts.assign(nblocks * k, 0);
  for (size_t b = 0; b < nblocks; ++b)
    for (size_t r = b * rpb; r < std::min(n, (b + 1) * rpb); ++r) {
      const uint32_t q = labels[r];
      if (q >= k) continue;
      for (size_t j = 0; j < d; ++j) psums[(b * k + q) * d + j] = psums[(b * k + q) * d + j] + x[r * d + j];
      pcounts[b * k + q] += 1;
    }
}

}  // namespace zorv_test::kmeans_ref
