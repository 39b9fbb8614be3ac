// One-thread-per-pair distance kernels (Manhattan, Chebyshev, Minkowski) and
// self-match removal, against plain host loops in both element types: shapes
// off the 16 x 16 grid, special values, column walks split within the loop
// budget, folded grids, and the refusals of the launch binders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "kernels/distance_metrics.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace dk = zorv_kernels::distance;
using device_array::DeviceArray;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

namespace {

enum class Metric { Manhattan, Chebyshev, Minkowski };

template <class F>
constexpr F kSentinel = F(-777.25);

// The host reference, step for step in F: differences, absolute values and
// the running value all in F, columns in increasing order.
template <class F>
F host_pair(Metric m, const F* a, const F* b, size_t cols, F p) {
  F acc = F(0);
  for (size_t t = 0; t < cols; ++t) {
    F d = a[t] - b[t];
    F e = std::fabs(d);
    if (m == Metric::Manhattan) acc = acc + e;
    else if (m == Metric::Chebyshev) { if (e > acc) acc = e; }
    else acc = acc + std::pow(e, p);
  }
  if (m == Metric::Minkowski) acc = std::pow(acc, F(1) / p);
  return acc;
}

const runtime::KernelDef& info_of(Metric m) {
  return m == Metric::Manhattan ? dk::ManhattanDistInfo : m == Metric::Chebyshev ? dk::ChebyshevDistInfo
                                                                                 : dk::MinkowskiDistInfo;
}

// One launch over the columns [c0, c1).
template <class F>
PrimResult<void> launch_range(Metric m, runtime::Dim3 count, runtime::Dim3 size, const DeviceArray<F>& x,
                              const DeviceArray<F>& y, runtime::Binding out, uint32_t rx, uint32_t ry, uint32_t cols,
                              F p, uint32_t c0, uint32_t c1) {
  auto& c = zorv_test::client();
  switch (m) {
    case Metric::Manhattan:
      return dk::manhattan_dist::launch<F>(c, count, size, x.bind(), y.bind(), out, rx, ry, cols, c0, c1);
    case Metric::Chebyshev:
      return dk::chebyshev_dist::launch<F>(c, count, size, x.bind(), y.bind(), out, rx, ry, cols, c0, c1);
    default: return dk::minkowski_dist::launch<F>(c, count, size, x.bind(), y.bind(), out, rx, ry, cols, p, c0, c1);
  }
}

// The columns walked in consecutive ranges of metric_column_range columns,
// one launch each (one empty range without columns), as the drivers walk
// them.
template <class F>
PrimResult<void> launch_metric(Metric m, runtime::Dim3 count, runtime::Dim3 size, const DeviceArray<F>& x,
                               const DeviceArray<F>& y, runtime::Binding out, uint32_t rx, uint32_t ry,
                               uint32_t cols, F p) {
  const uint32_t range = dk::metric_column_range(info_of(m));
  uint32_t c0 = 0;
  do {
    const uint32_t c1 = cols - c0 > range ? c0 + range : cols;
    ZORV_CHECK(launch_range<F>(m, count, size, x, y, out, rx, ry, cols, p, c0, c1));
    c0 = c1;
  } while (c0 < cols);
  return {};
}

// Runs one metric on the device (output bound to rx * ry elements of a buffer
// with 16 sentinel elements beyond) and compares every entry with the host:
// Manhattan and Chebyshev bit for bit, Minkowski within a few ulp of F per
// term. The tail must keep its sentinels.
template <class F>
void check_metric(Metric m, F p, const std::vector<F>& hx, const std::vector<F>& hy, uint32_t rx, uint32_t ry,
                  uint32_t cols, bool folded_dims = true, const std::string& what = "") {
  pool::BufferPool pool(zorv_test::client());
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto y = DeviceArray<F>::from_host(pool, hy).value();
  std::vector<F> init(size_t(rx) * ry + 16, kSentinel<F>);
  auto out = DeviceArray<F>::from_host(pool, init).value();
  runtime::Dim3 count{std::max(1u, (rx + 15) / 16), std::max(1u, (ry + 15) / 16), 1}, size{16, 16, 1};
  if (folded_dims) {
    auto dims = dk::metric_dims(rx, ry);
    ASSERT_TRUE(dims.has_value());
    count = dims->count;
    size = dims->size;
  }
  ASSERT_TRUE(launch_metric<F>(m, count, size, x, y, out.bind(0, size_t(rx) * ry), rx, ry, cols, p).has_value());
  auto got = out.to_host(pool);
  const double tol = m == Metric::Minkowski ? (std::is_same_v<F, float> ? 2e-5 : 1e-13) : 0.0;
  for (uint32_t i = 0; i < rx; ++i)
    for (uint32_t j = 0; j < ry; ++j) {
      F want = host_pair<F>(m, hx.data() + size_t(i) * cols, hy.data() + size_t(j) * cols, cols, p);
      F g = got[size_t(i) * ry + j];
      SCOPED_TRACE(what + " pair " + std::to_string(i) + "," + std::to_string(j));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(g)) << g;
      } else if (std::isinf(want) || tol == 0.0) {
        EXPECT_EQ(g, want);
      } else {
        EXPECT_NEAR(double(g), double(want), tol * std::fabs(double(want)) + 1e-300);
      }
    }
  for (size_t t = size_t(rx) * ry; t < got.size(); ++t) EXPECT_EQ(got[t], kSentinel<F>) << "tail " << t;
  x.release(pool);
  y.release(pool);
  out.release(pool);
}

struct Case {
  Metric m;
  double p;
  uint32_t rx, ry, cols;
  const char* what;
};

const Case kCases[] = {
    {Metric::Manhattan, 0, 5, 37, 7, "manhattan 5x37x7"},
    {Metric::Manhattan, 0, 17, 3, 0, "manhattan no columns"},
    {Metric::Manhattan, 0, 33, 20, 13, "manhattan 33x20x13"},
    {Metric::Chebyshev, 0, 5, 37, 7, "chebyshev 5x37x7"},
    {Metric::Chebyshev, 0, 17, 3, 0, "chebyshev no columns"},
    {Metric::Chebyshev, 0, 33, 20, 13, "chebyshev 33x20x13"},
    {Metric::Minkowski, 1, 8, 19, 9, "minkowski p=1"},
    {Metric::Minkowski, 2, 8, 19, 9, "minkowski p=2"},
    {Metric::Minkowski, 3, 21, 17, 11, "minkowski p=3"},
    {Metric::Minkowski, 0.5, 8, 19, 9, "minkowski p=0.5 (formula as given)"},
    {Metric::Minkowski, 40, 8, 19, 9, "minkowski p=40"},
    {Metric::Minkowski, 2.7, 3, 5, 0, "minkowski no columns"},
};

template <class F>
class DistanceMetrics : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DistanceMetrics, Widths);

TYPED_TEST(DistanceMetrics, MatchesHostOnEveryShape) {
  using F = TypeParam;
  uint64_t seed = 1;
  for (const Case& c : kCases) {
    auto hx = zorv_test::noise<F>(size_t(c.rx) * c.cols, seed++);
    auto hy = zorv_test::noise<F>(size_t(c.ry) * c.cols, seed++);
    check_metric<F>(c.m, F(c.p), hx, hy, c.rx, c.ry, c.cols, true, c.what);
    // The callers' plain grid gives the same entries.
    check_metric<F>(c.m, F(c.p), hx, hy, c.rx, c.ry, c.cols, false, std::string(c.what) + " plain grid");
  }
}

TYPED_TEST(DistanceMetrics, IdenticalRowsGiveZeroDiagonal) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const uint32_t n = 9, cols = 5;
  auto h = zorv_test::noise<F>(n * cols, 77);
  for (Metric m : {Metric::Manhattan, Metric::Chebyshev, Metric::Minkowski}) {
    check_metric<F>(m, F(3), h, h, n, n, cols);
    auto x = DeviceArray<F>::from_host(pool, h).value();
    auto out = DeviceArray<F>::empty(pool, n * n).value();
    auto dims = dk::metric_dims(n, n).value();
    ASSERT_TRUE(launch_metric<F>(m, dims.count, dims.size, x, x, out.bind(), n, n, cols, F(3)).has_value());
    auto got = out.to_host(pool);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(got[i * n + i], F(0));
    x.release(pool);
    out.release(pool);
  }
}

// NaN and infinities: Manhattan and Minkowski give NaN for a NaN column and
// for +inf against +inf, +inf for a lone infinite difference; Chebyshev passes
// NaN differences over (0 when every column is NaN).
TYPED_TEST(DistanceMetrics, SpecialValuesFollowIeee) {
  using F = TypeParam;
  const F inf = std::numeric_limits<F>::infinity(), nan = std::numeric_limits<F>::quiet_NaN();
  const uint32_t cols = 3;
  // Rows of x against rows of y; each row pairs a special value with finite ones.
  std::vector<F> hx = {nan, 1, 2,    inf, 1, 2,   inf, 0.5f, -1,   nan, nan, nan,  -inf, 4, 1};
  std::vector<F> hy = {0, 3, 2,      inf, 0, 0,   1, 2, 3,         nan, 0, 5,      0, 0, 0};
  for (Metric m : {Metric::Manhattan, Metric::Chebyshev, Metric::Minkowski})
    check_metric<F>(m, F(2), hx, hy, 5, 5, cols, true, "special values");
  // Spot checks of the rules themselves (the host loop follows them too).
  pool::BufferPool pool(zorv_test::client());
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto y = DeviceArray<F>::from_host(pool, hy).value();
  auto out = DeviceArray<F>::empty(pool, 25).value();
  auto dims = dk::metric_dims(5, 5).value();
  ASSERT_TRUE(launch_metric<F>(Metric::Chebyshev, dims.count, dims.size, x, y, out.bind(), 5, 5, cols, F(0)).has_value());
  auto cheb = out.to_host(pool);
  EXPECT_EQ(cheb[0 * 5 + 0], F(2));    // NaN column skipped: max(|1-3|, 0)
  EXPECT_EQ(cheb[3 * 5 + 3], F(0));    // every column NaN
  EXPECT_EQ(cheb[2 * 5 + 2], inf);
  ASSERT_TRUE(launch_metric<F>(Metric::Manhattan, dims.count, dims.size, x, y, out.bind(), 5, 5, cols, F(0)).has_value());
  auto man = out.to_host(pool);
  EXPECT_TRUE(std::isnan(man[0]));
  EXPECT_TRUE(std::isnan(man[1 * 5 + 1]));  // +inf - +inf
  EXPECT_EQ(man[2 * 5 + 2], inf);
  x.release(pool);
  y.release(pool);
  out.release(pool);
}

// A large p without rescaling: differences above 1 overflow F (f32 long
// before f64), differences below 1 underflow.
TYPED_TEST(DistanceMetrics, LargeExponentOverflowsLikeTheFormula) {
  using F = TypeParam;
  std::vector<F> hx = {3, 3, 0.25f, 0.25f};
  std::vector<F> hy = {0, 0, 0, 0};
  check_metric<F>(Metric::Minkowski, F(200), hx, hy, 2, 1, 2, true, "p=200");
  pool::BufferPool pool(zorv_test::client());
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto y = DeviceArray<F>::from_host(pool, hy).value();
  auto out = DeviceArray<F>::empty(pool, 2).value();
  auto dims = dk::metric_dims(2, 1).value();
  ASSERT_TRUE(launch_metric<F>(Metric::Minkowski, dims.count, dims.size, x, y, out.bind(), 2, 1, 2, F(200)).has_value());
  auto got = out.to_host(pool);
  if constexpr (std::is_same_v<F, float>) {
    EXPECT_EQ(got[0], std::numeric_limits<F>::infinity());
    EXPECT_EQ(got[1], F(0));  // 0.25^200 underflows
  } else {
    EXPECT_NEAR(got[0], 3.0 * std::pow(2.0, 1.0 / 200.0), 1e-13);
    EXPECT_NEAR(got[1], 0.25 * std::pow(2.0, 1.0 / 200.0), 1e-14);
  }
  x.release(pool);
  y.release(pool);
  out.release(pool);
}

// Rows past 65,535 columns run the column walk over several launches; the
// result is the single-walk value, bit for bit for Manhattan and Chebyshev.
TYPED_TEST(DistanceMetrics, FeatureCountsPastTheLoopBudget) {
  using F = TypeParam;
  const uint32_t rx = 2, ry = 3, cols = 70001;
  auto hx = zorv_test::noise<F>(size_t(rx) * cols, 91);
  auto hy = zorv_test::noise<F>(size_t(ry) * cols, 92);
  for (Metric m : {Metric::Manhattan, Metric::Chebyshev, Metric::Minkowski})
    check_metric<F>(m, F(3), hx, hy, rx, ry, cols, true, "cols 70001");
}

// A lowered loop budget forces many short ranges, Minkowski's root on the last.
TYPED_TEST(DistanceMetrics, ShortColumnRangesGiveTheSameBits) {
  using F = TypeParam;
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "96");
  EXPECT_EQ(dk::metric_column_range(dk::ManhattanDistInfo), 48u);
  EXPECT_EQ(dk::metric_column_range(dk::MinkowskiDistInfo), 3u);
  const uint32_t rx = 4, ry = 5, cols = 100;
  auto hx = zorv_test::noise<F>(rx * cols, 5);
  auto hy = zorv_test::noise<F>(ry * cols, 6);
  for (Metric m : {Metric::Manhattan, Metric::Chebyshev, Metric::Minkowski})
    check_metric<F>(m, F(2.5), hx, hy, rx, ry, cols, true, "short ranges");
}

// Grids folded past the per-dimension workgroup limit cover every pair once.
TYPED_TEST(DistanceMetrics, FoldedGrids) {
  using F = TypeParam;
  abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "4");
  const uint32_t rx = 90, ry = 100, cols = 4;
  auto dims = dk::metric_dims(rx, ry).value();
  EXPECT_GT(dims.count.z, 1u);
  auto hx = zorv_test::noise<F>(rx * cols, 11);
  auto hy = zorv_test::noise<F>(ry * cols, 12);
  for (Metric m : {Metric::Manhattan, Metric::Chebyshev, Metric::Minkowski})
    check_metric<F>(m, F(1.5), hx, hy, rx, ry, cols, true, "folded");
}

TEST(DistanceMetricsRefusals, IndexProductsPast32Bits) {
  pool::BufferPool pool(zorv_test::client());
  auto a = DeviceArray<float>::empty(pool, 4).value();
  auto& c = zorv_test::client();
  const uint64_t launches = c.stats().launches;
  auto r = dk::manhattan_dist::launch<float>(c, {1, 1, 1}, {16, 16, 1}, a.bind(), a.bind(), a.bind(), 70000, 70000, 1,
                                             0, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
  auto r2 = dk::minkowski_dist::launch<float>(c, {1, 1, 1}, {16, 16, 1}, a.bind(), a.bind(), a.bind(), 2, 1,
                                              3000000000u, 2.0f, 0, 3000000000u);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), PrimError::Kind::GeometryOverflow);
  EXPECT_FALSE(dk::metric_dims(70000, 70000).has_value());
  EXPECT_EQ(c.stats().launches, launches);
  a.release(pool);
}

// ---- self-match removal ---------------------------------------------------------

// The literal rule: slot t copies candidate min(t + s_t, k1 - 1), s_t counted
// afresh over candidates 0..t.
template <class F>
void host_self_drop(const std::vector<F>& iv, const std::vector<uint32_t>& ii, uint32_t rows, uint32_t k,
                    uint32_t k1, std::vector<F>& ov, std::vector<uint32_t>& oi) {
  ov.assign(size_t(rows) * k, F(0));
  oi.assign(size_t(rows) * k, 0);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t t = 0; t < k; ++t) {
      uint32_t skips = 0;
      for (uint32_t j = 0; j <= t && j < k1; ++j) skips += ii[size_t(r) * k1 + j] == r;
      uint32_t src = std::min(t + skips, k1 - 1);
      ov[size_t(r) * k + t] = iv[size_t(r) * k1 + src];
      oi[size_t(r) * k + t] = ii[size_t(r) * k1 + src];
    }
}

template <class F>
void check_self_drop(const std::vector<F>& iv, const std::vector<uint32_t>& ii, uint32_t rows, uint32_t k,
                     uint32_t k1, std::vector<uint32_t>* want_idx = nullptr) {
  pool::BufferPool pool(zorv_test::client());
  auto dv = DeviceArray<F>::from_host(pool, iv).value();
  auto di = DeviceArray<uint32_t>::from_host(pool, ii).value();
  std::vector<F> sv(size_t(rows) * k + 4, kSentinel<F>);
  std::vector<uint32_t> si(size_t(rows) * k + 4, 0xDEADu);
  auto ov = DeviceArray<F>::from_host(pool, sv).value();
  auto oi = DeviceArray<uint32_t>::from_host(pool, si).value();
  auto dims = dk::self_drop_gather::dims(rows);
  ASSERT_TRUE(dk::self_drop_gather::launch<F>(zorv_test::client(), dims.count, dims.size, dv.bind(), di.bind(),
                                              ov.bind(0, size_t(rows) * k), oi.bind(0, size_t(rows) * k), rows, k, k1)
                  .has_value());
  auto gv = ov.to_host(pool);
  auto gi = oi.to_host(pool);
  std::vector<F> hv;
  std::vector<uint32_t> hi;
  host_self_drop<F>(iv, ii, rows, k, k1, hv, hi);
  for (size_t t = 0; t < hv.size(); ++t) {
    EXPECT_EQ(gv[t], hv[t]) << "slot " << t;
    EXPECT_EQ(gi[t], hi[t]) << "slot " << t;
  }
  for (size_t t = hv.size(); t < gv.size(); ++t) {
    EXPECT_EQ(gv[t], kSentinel<F>);
    EXPECT_EQ(gi[t], 0xDEADu);
  }
  if (want_idx) {
    for (size_t t = 0; t < want_idx->size(); ++t) EXPECT_EQ(gi[t], (*want_idx)[t]) << "slot " << t;
  }
  dv.release(pool);
  di.release(pool);
  ov.release(pool);
  oi.release(pool);
}

template <class F>
class SelfDropGather : public ::testing::Test {};
TYPED_TEST_SUITE(SelfDropGather, Widths);

TYPED_TEST(SelfDropGather, OwnEntryAtEveryPlace) {
  using F = TypeParam;
  // k = 3, k1 = 4. Row 0: own first; row 1: own last; row 2: absent (the last
  // candidate is dropped); row 3: own twice at 1 and 3; row 4: equal values,
  // own in the middle (the drop goes by index alone).
  const uint32_t rows = 5, k = 3, k1 = 4;
  std::vector<uint32_t> ii = {0, 5, 6, 7,  5, 6, 7, 1,  5, 6, 7, 8,  9, 3, 8, 3,  2, 4, 0, 1};
  std::vector<F> iv = {0, 1, 2, 3,  1, 2, 3, 4,  0, 0.5f, 1, 2,  1, 2, 3, 4,  1, 1, 1, 1};
  std::vector<uint32_t> want = {5, 6, 7,  5, 6, 7,  5, 6, 7,  9, 8, 3,  2, 0, 1};
  check_self_drop<F>(iv, ii, rows, k, k1, &want);
}

TYPED_TEST(SelfDropGather, WideRowsAndFoldedGrid) {
  using F = TypeParam;
  abflag::ScopedOverride o(capability::kOverrideMaxWorkgroups, "7");
  const uint32_t rows = 40, k = 300, k1 = 301;
  std::vector<uint32_t> ii(size_t(rows) * k1);
  std::vector<F> iv(ii.size());
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t own = (r * 37) % (k1 + 3);  // some rows have no own entry
    for (uint32_t j = 0; j < k1; ++j) {
      ii[size_t(r) * k1 + j] = j == own ? r : 1000 + j;
      iv[size_t(r) * k1 + j] = F(j) * F(0.5);
    }
  }
  auto dims = dk::self_drop_gather::dims(rows);
  EXPECT_GT(dims.count.y, 1u);
  check_self_drop<F>(iv, ii, rows, k, k1);
}

TYPED_TEST(SelfDropGather, NothingToKeepWritesNothing) {
  using F = TypeParam;
  check_self_drop<F>({1, 2}, {0, 1}, 2, 0, 1);
  check_self_drop<F>({}, {}, 0, 3, 4);
}

TEST(SelfDropGatherRefusals, RowsLongerThanTheLoopBudget) {
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "100");
  pool::BufferPool pool(zorv_test::client());
  auto a = DeviceArray<float>::empty(pool, 61).value();
  auto b = DeviceArray<uint32_t>::empty(pool, 61).value();
  auto r = dk::self_drop_gather::launch<float>(zorv_test::client(), {1, 1, 1}, {1, 1, 1}, a.bind(), b.bind(),
                                               a.bind(), b.bind(), 1, 60, 61);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
  a.release(pool);
  b.release(pool);
}

}  // namespace
