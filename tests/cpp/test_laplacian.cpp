// The graph-Laplacian driver against a host reference (the NumPy form
// I - D^-1/2 A0 D^-1/2 with zero degrees guarded), its degenerate graphs, its
// shape errors and its use of the pool.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/laplacian.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::laplacian::laplacian;
using zorv_core::error::PrimError;

namespace {

// Runs the Laplacian on the device and compares it with a double-precision computation on the
// host. A test builds a row-major n by n affinity; run uploads it, calls laplacian and reads back
// L and dd, reference derives the same pair on the host, and expect_matches compares the two entry
// by entry. The pool is local to a test, so its counters belong to that test, while launch counts
// live in the shared client and are compared with an earlier reading. The suite runs for float and
// double; the large graph is float only.
runtime::Client& C() { return runtime::active_client(); }

struct Ref {
  std::vector<double> l, dd;
};

// Host reference in double: degrees are the row sums without the diagonal.
template <class F>
Ref reference(const std::vector<F>& a, size_t n) {
  Ref r{std::vector<double>(n * n), std::vector<double>(n)};
  std::vector<double> w(n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (i != j) w[i] += double(a[i * n + j]);
  // A node without edges gets 1 instead of 0, so the division below stays finite.
  for (size_t i = 0; i < n; ++i) r.dd[i] = w[i] == 0.0 ? 1.0 : std::sqrt(w[i]);
  // For [[7, 4], [4, -3]] both degrees are 4 and dd is 2, so L(0,1) = -4 / (2 * 2) = -1. A missing
  // edge comes out as -0, because the zero is negated.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      r.l[i * n + j] = i == j ? (w[i] == 0.0 ? 0.0 : 1.0) : -double(a[i * n + j]) / (r.dd[i] * r.dd[j]);
  return r;
}

template <class F>
struct Result {
  std::vector<F> l, dd;
};

template <class F>
Result<F> run(pool::BufferPool& pool, const std::vector<F>& a, size_t n) {
  auto da = *DeviceArray<F>::from_host(pool, a);
  auto r = laplacian<F>(pool, da, n);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  auto [l, dd] = std::move(*r);
  EXPECT_EQ(l.len, n * n);
  EXPECT_EQ(dd.len, n);
  Result<F> out{l.to_host(pool), dd.to_host(pool)};
  // Released only after the copies to the host, since the pool may hand these buffers out again.
  l.release(pool);
  dd.release(pool);
  da.release(pool);
  return out;
}

template <class F>
double tol_rel() {
  return std::is_same_v<F, float> ? 2e-5 : 1e-12;
}

// The bound scales with the expected value, so an entry whose reference is zero must be zero
// exactly, of either sign. A failed ASSERT leaves only this helper; the calling test goes on.
template <class F>
void expect_matches(const Result<F>& got, const Ref& want, size_t n, const char* what) {
  const double rel = tol_rel<F>();
  for (size_t i = 0; i < n; ++i)
    ASSERT_NEAR(double(got.dd[i]), want.dd[i], rel * std::fabs(want.dd[i])) << what << " dd[" << i << "]";
  for (size_t p = 0; p < n * n; ++p)
    ASSERT_NEAR(double(got.l[p]), want.l[p], rel * std::fabs(want.l[p]))
        << what << " L(" << p / n << "," << p % n << ")";
}

// Points in the plane and their Gaussian affinities: a symmetric graph.
template <class F>
std::vector<F> rbf_affinity(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n), y(n);
  for (size_t i = 0; i < n; ++i) x[i] = g(rng), y[i] = g(rng);
  std::vector<F> a(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      // Squared differences do not depend on the order of i and j, so the matrix is exactly
      // symmetric. Its diagonal is exp(0) = 1, which the degrees must leave out.
      double d2 = (x[i] - x[j]) * (x[i] - x[j]) + (y[i] - y[j]) * (y[i] - y[j]);
      a[i * n + j] = F(std::exp(-d2));
    }
  return a;
}

template <class F>
class Laplacian : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running at all.
  void SetUp() override {
    if (std::is_same_v<F, double> && !capability::feature_enabled(capability::kKindF64))
      GTEST_SKIP() << "device without float64";
  }
};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Laplacian, ElemTypes);

// Since -0 == +0, only the sign bit tells them apart.
template <class F>
bool is_neg_zero(F v) {
  return v == F(0) && std::signbit(v);
}

}  // namespace

TYPED_TEST(Laplacian, MatchesHostOnRandomGraphs) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  for (size_t n : {2u, 5u, 17u, 64u, 100u}) {
    auto a = rbf_affinity<F>(n, unsigned(n));
    expect_matches(run(pool, a, n), reference(a, n), n, "symmetric");
  }
  // A non-symmetric affinity keeps its asymmetry: degrees are row sums.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 2.0);
  const size_t n = 23;
  std::vector<F> a(n * n);
  for (auto& v : a) v = F(u(rng));
  auto got = run(pool, a, n);
  expect_matches(got, reference(a, n), n, "non-symmetric");
  // Both entries are divided by the same product of dd values, so they differ just as the
  // affinities do; a symmetrised result would fail here.
  EXPECT_NE(got.l[1 * n + 2], got.l[2 * n + 1]);
}

TYPED_TEST(Laplacian, DegenerateGraphs) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const F nan = std::numeric_limits<F>::quiet_NaN();
  {
    // n = 1: [[0]] and dd = [1], whatever the self-affinity.
    for (F v : {F(0), F(5), nan}) {
      auto r = run(pool, std::vector<F>{v}, 1);
      EXPECT_EQ(r.l, std::vector<F>{F(0)});
      EXPECT_EQ(r.dd, std::vector<F>{F(1)});
    }
  }
  {
    // Two nodes joined by 4, with arbitrary self-affinities.
    auto r = run(pool, std::vector<F>{F(7), F(4), F(4), F(-3)}, 2);
    // Counting the self-affinities would give degrees 11 and 1 instead of 4 and 4.
    EXPECT_EQ(r.dd, (std::vector<F>{F(2), F(2)}));
    EXPECT_EQ(r.l, (std::vector<F>{F(1), F(-1), F(-1), F(1)}));
  }
  {
    // The identity: no edges at all. dd all ones, L all zeros, -0 off the diagonal.
    const size_t n = 6;
    std::vector<F> eye(n * n, F(0));
    for (size_t i = 0; i < n; ++i) eye[i * n + i] = F(1);
    auto r = run(pool, eye, n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(r.dd[i], F(1));
    for (size_t p = 0; p < n * n; ++p) {
      EXPECT_EQ(r.l[p], F(0)) << p;
      // Multiples of n + 1 are the diagonal positions, here 0, 7, 14 up to 35; they hold +0.
      EXPECT_EQ(std::signbit(r.l[p]), p % (n + 1) != 0) << p;
    }
  }
  {
    // Isolated vertices 0 and 3 in an otherwise connected graph.
    const size_t n = 9;
    auto a = rbf_affinity<F>(n, 11);
    // Row and column are cleared but the self-affinity of 1 stays, so it must not count as an
    // edge.
    for (size_t i : {0u, 3u})
      for (size_t j = 0; j < n; ++j)
        if (j != i) a[i * n + j] = a[j * n + i] = F(0);
    auto r = run(pool, a, n);
    expect_matches(r, reference(a, n), n, "isolated");
    for (size_t i : {0u, 3u}) {
      EXPECT_EQ(r.dd[i], F(1));
      EXPECT_TRUE(r.l[i * n + i] == F(0) && !std::signbit(r.l[i * n + i]));
      for (size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        EXPECT_TRUE(is_neg_zero(r.l[i * n + j])) << i << "," << j;
        EXPECT_TRUE(is_neg_zero(r.l[j * n + i])) << j << "," << i;
      }
    }
    // Connected nodes keep a unit diagonal.
    EXPECT_EQ(r.l[1 * n + 1], F(1));
  }
}

TYPED_TEST(Laplacian, BadShapesAreRefusedBeforeDeviceWork) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto empty = *DeviceArray<F>::from_host(pool, std::vector<F>{});
  auto ten = *DeviceArray<F>::from_host(pool, std::vector<F>(10, F(1)));
  // Read after the two uploads, so only what the refused calls do can change these counters.
  const auto misses = pool.misses, hits = pool.hits, live = pool.live_bytes();
  const auto launches = C().stats().launches;
  struct Case {
    const DeviceArray<F>* a;
    size_t n;
    // Null skips the comparison of the text; the kind and the argument name are still checked.
    const char* msg;
  } cases[] = {
      {&empty, 0, "primitive 'a' is empty"},
      {&ten, 3, "primitive 'a' shape mismatch: rows(3) * cols(3) = 9 != len(10)"},
      {&ten, 0, "primitive 'a' shape mismatch: rows(0) * cols(0) = 0 != len(10)"},
      // n * n wraps modulo 2^64 to 1 in the message; the check itself does not wrap.
      {&ten, (size_t(1) << 32) + 1, nullptr},
  };
  for (const auto& c : cases) {
    auto r = laplacian<F>(pool, *c.a, c.n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().prim(), "a");
    if (c.msg) {
      EXPECT_EQ(r.error().message(), c.msg);
    }
  }
  EXPECT_EQ(pool.misses, misses);
  // With hits unchanged as well as misses, the calls did not even take a recycled buffer.
  EXPECT_EQ(pool.hits, hits);
  EXPECT_EQ(pool.live_bytes(), live);
  EXPECT_EQ(C().stats().launches, launches);
}

TYPED_TEST(Laplacian, RepeatedCallsReuseBuffersAndLeakNothing) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t n = 12;
  auto a = rbf_affinity<F>(n, 5);
  auto da = *DeviceArray<F>::from_host(pool, a);
  // The baseline includes the input, which stays live throughout. Each call adds 144 + 12 = 156
  // elements, 624 bytes in float.
  const auto live = pool.live_bytes();
  uint64_t misses_after_first = 0;
  std::vector<F> first;
  for (int k = 0; k < 3; ++k) {
    auto r = laplacian<F>(pool, da, n);
    ASSERT_TRUE(r);
    // Only the two results stay live.
    EXPECT_EQ(pool.live_bytes(), live + (n * n + n) * sizeof(F));
    auto l = r->first.to_host(pool);
    if (k == 0) first = l;
    EXPECT_EQ(l, first);  // the same answer each time, from reused buffers
    r->first.release(pool);
    r->second.release(pool);
    EXPECT_EQ(pool.live_bytes(), live);
    // The first pass fills the pool; the later ones must find every buffer they need among those
    // released.
    if (k == 0) misses_after_first = pool.misses;
  }
  EXPECT_EQ(pool.misses, misses_after_first);
}

TEST(LaplacianLarge, PastFourThousandNodesRunsFolded) {
  // 4,100 nodes: 16,810,000 elements, more than 65,535 workgroups of 256.
  pool::BufferPool pool(C());
  const size_t n = 4100;
  std::vector<float> a(n * n);
  // Entries are multiples of 1/8 and a row's sum stays below 8,200, so float holds the degrees
  // exactly. The pattern is not symmetric: (0,1) gives 13 and (1,0) gives 7 before scaling.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) a[i * n + j] = float(((i * 7 + j * 13) % 17) + (i == j ? 100 : 0)) * 0.125f;
  for (size_t j = 0; j < n; ++j) a[5 * n + j] = a[j * n + 5] = 0.0f;  // one isolated node
  auto got = run(pool, a, n);
  // Stops before the comparison would index past the end of a short or empty result.
  ASSERT_EQ(got.l.size(), n * n);
  expect_matches(got, reference(a, n), n, "4100 nodes");
}
