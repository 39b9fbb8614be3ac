// knn_graph on rows long enough for the row-strip selection: the same
// neighbour lists and distances, to the bit, as the one-thread-per-row
// selection over the formed distance matrix (ZORV_TOPK_SERIAL), for every
// metric, with and without the row itself, on data full of ties, exact
// duplicates and a NaN feature.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "prims/knn_graph.hpp"
#include "prims/topk.hpp"
#include "test_util.hpp"

namespace {

using zorv_device::abflag::ScopedOverride;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;
namespace kg = zorv_prims::knn_graph;

template <class F>
class KnnGraphRows : public ::testing::Test {};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KnnGraphRows, ElemTypes);

template <class F>
std::pair<std::vector<int32_t>, std::vector<F>> graph(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                      size_t k, uint32_t metric, bool include_self) {
  const double p = metric == kg::Minkowski ? 3.0 : 2.0;
  auto g = kg::knn_graph<F>(pool, x, n, d, k, p, p, metric, include_self);
  EXPECT_TRUE(g) << g.error().message();
  if (!g) return {};
  auto out = std::pair{g->first.to_host(pool), g->second.to_host(pool)};
  g->first.release(pool);
  g->second.release(pool);
  return out;
}

TYPED_TEST(KnnGraphRows, SameGraphAsSerialSelection) {
  using F = TypeParam;
  const size_t n = 1100, d = 3;
  ASSERT_GE(n, zorv_prims::topk::kRowsMinCols);
  // Coordinates on a small grid: many equal distances and duplicate rows.
  std::vector<F> h(n * d);
  const auto u = zorv_test::noise<F>(n * d, 71, 0.0, 4.0);
  for (size_t i = 0; i < h.size(); ++i) h[i] = F(int(u[i]));
  h[5 * d + 1] = std::numeric_limits<F>::quiet_NaN();
  BufferPool pool(zorv_test::client());
  auto x = DeviceArray<F>::from_host(pool, h).value();
  for (uint32_t metric : {kg::Euclidean, kg::Manhattan, kg::Cosine, kg::Chebyshev, kg::Minkowski}) {
    for (bool self : {true, false}) {
      for (size_t k : {1, 25}) {
        const std::string what =
            "metric " + std::to_string(metric) + " self " + std::to_string(self) + " k " + std::to_string(k);
        const auto got = graph<F>(pool, x, n, d, k, metric, self);
        std::pair<std::vector<int32_t>, std::vector<F>> want;
        {
          ScopedOverride serial(zorv_prims::topk::kSwitchSerial, "1");
          want = graph<F>(pool, x, n, d, k, metric, self);
        }
        ASSERT_EQ(got.first, want.first) << what;
        ASSERT_EQ(got.second.size(), want.second.size()) << what;
        EXPECT_EQ(std::memcmp(got.second.data(), want.second.data(), got.second.size() * sizeof(F)), 0) << what;
      }
    }
  }
  x.release(pool);
}

// The pair metrics' distance matrix through its driver: blocks of 16 query
// rows over column ranges within the loop budget give the bits of the host's
// walk (Manhattan and Chebyshev, summed and compared in F column by column)
// and of one block over whole ranges (every metric); the smallest launch
// budget runs one block of 16 rows over one column a launch.
TYPED_TEST(KnnGraphRows, MetricDistancesInBlocksKeepEveryBit) {
  using F = TypeParam;
  struct Case {
    size_t rows, n, d;
    const char* loop_budget;  // nullptr: the device's own
  };
  const Case cases[] = {{37, 50, 7, nullptr}, {40, 33, 100, "96"}, {17, 20, 0, nullptr}};
  BufferPool pool(zorv_test::client());
  auto& c = zorv_test::client();
  for (const Case& cs : cases) {
    std::optional<ScopedOverride> budget;
    if (cs.loop_budget) budget.emplace(zorv_device::capability::kOverrideLoopBudget, std::string(cs.loop_budget));
    const auto hq = zorv_test::noise<F>(cs.rows * cs.d, 31);
    const auto hy = zorv_test::noise<F>(cs.n * cs.d, 32);
    auto q = DeviceArray<F>::from_host(pool, hq).value();
    auto y = DeviceArray<F>::from_host(pool, hy).value();
    for (uint32_t metric : {kg::Manhattan, kg::Chebyshev, kg::Minkowski}) {
      const std::string what = "metric " + std::to_string(metric) + " rows " + std::to_string(cs.rows) + " d " +
                               std::to_string(cs.d);
      std::vector<F> got[2];
      uint64_t launches[2];
      for (int capped = 0; capped < 2; ++capped) {
        std::optional<ScopedOverride> cap;
        if (capped) cap.emplace(zorv_device::kOverrideLaunchWork, "1");
        auto out = DeviceArray<F>::empty(pool, cs.rows * cs.n).value();
        const uint64_t before = c.stats().launches;
        ASSERT_TRUE(kg::metric_distances<F>(c, q, cs.rows, y, cs.n, cs.d, metric, F(3), out).has_value()) << what;
        launches[capped] = c.stats().launches - before;
        got[capped] = out.to_host(pool);
        out.release(pool);
      }
      ASSERT_EQ(got[0].size(), cs.rows * cs.n) << what;
      EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(F)), 0) << what << " in blocks";
      EXPECT_EQ(launches[1], (cs.rows + 15) / 16 * std::max<size_t>(cs.d, 1)) << what;
      if (metric == kg::Minkowski) continue;
      for (size_t i = 0; i < cs.rows; ++i)
        for (size_t j = 0; j < cs.n; ++j) {
          F acc = F(0);
          for (size_t t = 0; t < cs.d; ++t) {
            const F diff = hq[i * cs.d + t] - hy[j * cs.d + t];
            const F e = std::fabs(diff);
            if (metric == kg::Manhattan) acc = acc + e;
            else if (e > acc) acc = e;
          }
          ASSERT_EQ(got[0][i * cs.n + j], acc) << what << " pair " << i << "," << j;
        }
    }
    q.release(pool);
    y.release(pool);
  }
}

}  // namespace
