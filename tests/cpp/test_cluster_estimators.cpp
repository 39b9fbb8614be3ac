// The HDBSCAN paths the Python class does not reach (precomputed matrices, the
// cosine metric through the device mutual reachability, other feature
// metrics, alpha, centres) and the DBSCAN / single-linkage refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "algos/cluster/agglomerative.hpp"
#include "algos/cluster/dbscan.hpp"
#include "algos/cluster/hdbscan/hdbscan.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "test_util.hpp"

namespace h = zorv_algos::cluster::hdbscan;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

namespace {

// Three tight groups of 12 points in 3-D.
std::vector<double> groups() {
  auto u = zorv_test::noise<double>(36 * 3, 21, -0.3, 0.3);
  for (size_t i = 0; i < 36; ++i) u[i * 3 + i / 12] += 5.0;
  return u;
}

template <class F>
h::Hdbscan<F, h::Fitted> fit_ok(BufferPool& pool, h::HdbscanBuilder b, const std::vector<double>& x, size_t r,
                                size_t c) {
  std::vector<F> xf(x.begin(), x.end());
  auto dx = DeviceArray<F>::from_host(pool, xf).value();
  auto unfit = b.build<F>();
  EXPECT_TRUE(unfit.has_value());
  auto f = h::fit<F>(std::move(*unfit), pool, dx, nullptr, r, c);
  dx.release(pool);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return std::move(*f);
}

// Equal up to the numbering of the clusters (noise stays -1).
bool same_partition(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  if (a.size() != b.size()) return false;
  std::map<int32_t, int32_t> ab, ba;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] == -1) != (b[i] == -1)) return false;
    if (ab.emplace(a[i], b[i]).first->second != b[i] || ba.emplace(b[i], a[i]).first->second != a[i])
      return false;
  }
  return true;
}

template <class F>
std::vector<int32_t> labels(BufferPool& pool, const h::Hdbscan<F, h::Fitted>& e) {
  return e.labels_->to_host(pool);
}

TEST(HdbscanPaths, PrecomputedCosineAndMetricsAgree) {
  BufferPool pool(zorv_test::client());
  const auto x = groups();
  const size_t n = 36;
  h::HdbscanBuilder b;
  b.min_cluster_size = 5;
  auto eu = fit_ok<double>(pool, b, x, n, 3);
  const auto want = labels(pool, eu);
  EXPECT_EQ(std::set<int32_t>(want.begin(), want.end()).size(), 3u);
  // The same distances handed over as a matrix.
  std::vector<double> d(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) d[i * n + j] = h::host_pairwise(x, 3, h::Metric::Euclidean, i, j, 2.0);
  h::HdbscanBuilder pre = b;
  pre.metric = h::Metric::Precomputed;
  auto p = fit_ok<double>(pool, pre, d, n, n);
  EXPECT_EQ(labels(pool, p), want);
  // The feature path's core distances come from the device search (norm
  // form), the matrix path's from the host: equal to rounding.
  const auto pp = p.probabilities_->to_host(pool), ep = eu.probabilities_->to_host(pool);
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(pp[i], ep[i], 1e-9) << i;
  // alpha = 2 on a precomputed matrix halves every merge distance.
  pre.alpha = 2.0;
  auto half = fit_ok<double>(pool, pre, d, n, n);
  for (size_t i = 0; i + 1 < n; ++i) EXPECT_EQ(half.linkage_rows[i].distance, p.linkage_rows[i].distance / 2) << i;
  EXPECT_EQ(labels(pool, half), want);
  // Manhattan, Chebyshev and Minkowski find the same groups; cosine on rows
  // offset along different axes as well, in both widths.
  for (auto m : {h::Metric::Manhattan, h::Metric::Chebyshev, h::Metric::Minkowski, h::Metric::Cosine}) {
    h::HdbscanBuilder mb = b;
    mb.metric = m;
    mb.p = 3.0;
    EXPECT_TRUE(same_partition(labels(pool, fit_ok<double>(pool, mb, x, n, 3)), want)) << int(m);
    EXPECT_TRUE(same_partition(labels(pool, fit_ok<float>(pool, mb, x, n, 3)), want)) << int(m);
  }
  // Centres: centroids near the group centres, medoids rows of x.
  h::HdbscanBuilder cb = b;
  cb.store_centers = h::StoreCenters::Both;
  auto c = fit_ok<double>(pool, cb, x, n, 3);
  auto cent = c.centroids->to_host(pool);
  auto med = c.medoids->to_host(pool);
  ASSERT_EQ(cent.size(), 9u);
  for (size_t q = 0; q < 3; ++q) {
    const int32_t lab = want[q * 12];
    EXPECT_NEAR(cent[size_t(lab) * 3 + q], 5.0, 0.3);
    bool is_row = false;
    for (size_t i = 0; i < n; ++i)
      is_row |= std::equal(x.begin() + ptrdiff_t(i * 3), x.begin() + ptrdiff_t(i * 3 + 3), med.begin() + lab * 3);
    EXPECT_TRUE(is_row);
  }
}

TEST(HdbscanPaths, Refusals) {
  BufferPool pool(zorv_test::client());
  std::vector<double> x(12, 0.0);
  auto dx = DeviceArray<double>::from_host(pool, x).value();
  h::HdbscanBuilder b;
  b.metric = h::Metric::Precomputed;
  auto r = h::fit<double>(*b.build<double>(), pool, dx, nullptr, 3, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "estimator 'hdbscan': a precomputed distance matrix must be square, got 3 rows and 4 columns");
  b.store_centers = h::StoreCenters::Centroid;
  r = h::fit<double>(*b.build<double>(), pool, dx, nullptr, 3, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "estimator 'hdbscan': operation 'store_centers with Metric::Precomputed (feature-array only)' is not "
            "supported");
  h::HdbscanBuilder mk;
  mk.metric = h::Metric::Minkowski;
  mk.p = 0.5;
  EXPECT_EQ(mk.build<double>().error().message(), "estimator 'hdbscan': minkowski p = 0.5 is invalid (must be >= 1)");
  r = h::fit<double>(*h::HdbscanBuilder{}.build<double>(), pool, dx, nullptr, 0, 4);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rows(0) * cols(4)"), std::string::npos);
  dx.release(pool);
}

}  // namespace
