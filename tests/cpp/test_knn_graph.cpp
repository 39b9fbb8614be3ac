// knn_graph on rows long enough for the row-strip selection: the same
// neighbour lists and distances, to the bit, as the one-thread-per-row
// selection over the formed distance matrix (ZORV_TOPK_SERIAL), for every
// metric, with and without the row itself, on data full of ties, exact
// duplicates and a NaN feature.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/device_array.hpp"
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

}  // namespace
