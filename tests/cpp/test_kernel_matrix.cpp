// Kernel matrices (linear, RBF, polynomial, sigmoid) against host formulas
// in f64 for both element types, a caller's output buffer, and the argument
// checks in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/kernel_matrix.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
namespace km = prims::kernel_matrix;
using device_array::DeviceArray;
using zorv_core::error::PrimError;

namespace {

// Reference value for one matrix entry. A single pass collects both the dot product and the
// squared distance, and the variant's index then picks the formula, so the case numbers must
// follow the order of alternatives in KernelKind: linear, RBF, polynomial, sigmoid.
template <class F>
double host_kernel(const km::KernelKind<F>& kind, const F* a, const F* b, size_t d) {
  double dot = 0, sq = 0;
  for (size_t t = 0; t < d; ++t) {
    // Each factor is widened before the arithmetic; multiplying as float first would put f32
    // rounding into the reference.
    dot += double(a[t]) * double(b[t]);
    sq += (double(a[t]) - double(b[t])) * (double(a[t]) - double(b[t]));
  }
  switch (kind.index()) {
    case 0: return dot;
    case 1: return std::exp(-double(std::get<1>(kind).gamma) * sq);
    case 2: {
      const auto& k = std::get<2>(kind);
      // With a fractional degree a negative base makes pow return NaN, which fails the comparison,
      // so test parameters must keep gamma * dot + coef0 at or above zero.
      return std::pow(double(k.gamma) * dot + double(k.coef0), double(k.degree));
    }
    default: {
      const auto& k = std::get<3>(kind);
      return std::tanh(double(k.gamma) * dot + double(k.coef0));
    }
  }
}

// Empty fixture: it exists only so that each typed test runs once for float and once for double.
template <class F>
class KernelMatrix : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KernelMatrix, Widths);

TYPED_TEST(KernelMatrix, EveryKindMatchesHost) {
  using F = TypeParam;
  const bool f32 = std::is_same_v<F, float>;
  // Three different sizes, so that swapped rows and columns or a wrong stride show up as wrong
  // values.
  const size_t n = 19, m = 23, d = 6;
  // Poly takes gamma, degree, coef0 in that order: the second one is (0.2 * dot + 2)^2.5, a degree
  // that is not an integer.
  const std::vector<km::KernelKind<F>> kinds = {
      km::Linear<F>{}, km::Rbf<F>{F(0.3)}, km::Poly<F>{F(0.5), F(3), F(1)}, km::Poly<F>{F(0.2), F(2.5), F(2)},
      km::Sigmoid<F>{F(0.4), F(-0.1)}};
  pool::BufferPool pool(zorv_test::client());
  auto hx = zorv_test::noise<F>(n * d, 21);
  auto hy = zorv_test::noise<F>(m * d, 22);
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto y = DeviceArray<F>::from_host(pool, hy).value();
  for (const auto& kind : kinds) {
    SCOPED_TRACE(::testing::Message() << "kind " << kind.index());
    auto r = km::kernel_matrix<F>(pool, x, n, d, y, m, d, kind);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto got = r->to_host(pool);
    ASSERT_EQ(got.size(), n * m);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j) {
        const double want = host_kernel<F>(kind, hx.data() + i * d, hy.data() + j * d, d);
        // The bound is absolute near zero and relative for large values: in f32 a want of 0 allows
        // 2e-5, a want of 9 allows 2e-4.
        EXPECT_NEAR(double(got[i * m + j]), want, (f32 ? 2e-5 : 1e-12) * (1 + std::fabs(want))) << i << "," << j;
      }
    r->release(pool);
  }
  x.release(pool);
  y.release(pool);
}

// gamma = 0 gives ones; any gamma > 0 stays within [0, 1] (distances clamped at 0).
TYPED_TEST(KernelMatrix, RbfRangeAndSelfKernel) {
  using F = TypeParam;
  const size_t n = 30, d = 3;
  pool::BufferPool pool(zorv_test::client());
  // The wide range gives squared distances up to 3 * 200^2 = 120000. At gamma 1e-3 that is
  // exp(-120), which underflows to 0 in f32, so the lower bound has to include 0.
  auto hx = zorv_test::noise<F>(n * d, 31, -100, 100);
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto ones = km::kernel_matrix<F>(pool, x, n, d, x, n, d, km::Rbf<F>{F(0)}).value();
  for (F v : ones.to_host(pool)) EXPECT_EQ(v, F(1));
  auto k = km::kernel_matrix<F>(pool, x, n, d, x, n, d, km::Rbf<F>{F(1e-3)}).value();
  auto h = k.to_host(pool);
  // On the diagonal the true distance is 0, and a rounding error below zero there would push the
  // exponential above 1.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      EXPECT_GE(h[i * n + j], F(0));
      EXPECT_LE(h[i * n + j], F(1));
    }
  }
  ones.release(pool);
  k.release(pool);
  x.release(pool);
}

TYPED_TEST(KernelMatrix, GivenOutputIsFilledAndReturned) {
  using F = TypeParam;
  const size_t n = 3, m = 4, d = 2;
  pool::BufferPool pool(zorv_test::client());
  std::vector<F> hx = {1, 2, 3, 4, 5, 6}, hy = {1, 0, 0, 1, 1, 1, -1, 2};
  auto x = DeviceArray<F>::from_host(pool, hx).value();
  auto y = DeviceArray<F>::from_host(pool, hy).value();
  for (int kind = 0; kind < 2; ++kind) {
    // Prefilled with -5, a value neither kernel yields for these inputs, so an entry left
    // unwritten fails the comparison.
    auto out = DeviceArray<F>::from_host(pool, std::vector<F>(n * m, F(-5))).value();
    // Saved before the move below, after which out should no longer be read.
    auto handle = out.handle;
    km::KernelKind<F> kk = kind == 0 ? km::KernelKind<F>{km::Linear<F>{}} : km::KernelKind<F>{km::Rbf<F>{F(0.5)}};
    auto r = km::kernel_matrix<F>(pool, x, n, d, y, m, d, kk, std::move(out));
    ASSERT_TRUE(r.has_value());
    // The same handle shows that the result lives in the caller's buffer and not in a new one; it
    // is released once, through r.
    EXPECT_EQ(r->handle, handle);
    auto got = r->to_host(pool);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j)
        EXPECT_NEAR(double(got[i * m + j]), host_kernel<F>(kk, hx.data() + i * d, hy.data() + j * d, d), 1e-5);
    r->release(pool);
  }
  x.release(pool);
  y.release(pool);
}

TEST(KernelMatrixChecks, InOrder) {
  using F = float;
  pool::BufferPool pool(zorv_test::client());
  auto a10 = DeviceArray<F>::from_host(pool, std::vector<F>(10, F(1))).value();
  auto a12 = DeviceArray<F>::from_host(pool, std::vector<F>(12, F(1))).value();
  auto a11 = DeviceArray<F>::from_host(pool, std::vector<F>(11, F(1))).value();
  auto a0 = DeviceArray<F>::from_host(pool, std::vector<F>{}).value();
  // One refused call and the error it must give. A null out means no output buffer is passed; a, b
  // and c are the numbers the error carries.
  struct Row {
    const DeviceArray<F>* x;
    size_t n, d;
    const DeviceArray<F>* y;
    size_t m, dy;
    const DeviceArray<F>* out;
    PrimError::Kind kind;
    std::string name;
    uint64_t a, b, c;
  };
  // 2^40 * 2^40 does not fit in 64 bits, so the shape check must refuse the product and still
  // report both factors unchanged.
  const size_t huge = size_t(1) << 40;
  // Several rows break more than one rule, and the expected error names the check that comes
  // first. In the last row x and y agree, and only out is wrong: 3 * 3 = 9 against 11 elements.
  const Row rows[] = {
      {&a10, huge, huge, &a12, 3, 4, nullptr, PrimError::Kind::ShapeMismatch, "x", huge, huge, 10},
      {&a10, 5, 3, &a12, 3, 4, nullptr, PrimError::Kind::ShapeMismatch, "x", 5, 3, 10},
      {&a10, 5, 2, &a12, 3, 5, nullptr, PrimError::Kind::ShapeMismatch, "y", 3, 5, 12},
      {&a10, 2, 5, &a12, 2, 6, nullptr, PrimError::Kind::DimensionMismatch, "n_features", 5, 6, 0},
      // d differs before any zero size is looked at
      {&a10, 2, 5, &a0, 0, 6, nullptr, PrimError::Kind::DimensionMismatch, "n_features", 5, 6, 0},
      // y without rows: reported under x with x's own shape
      {&a10, 2, 5, &a0, 0, 5, nullptr, PrimError::Kind::ShapeMismatch, "x", 2, 5, 10},
      {&a12, 3, 4, &a12, 4, 3, nullptr, PrimError::Kind::DimensionMismatch, "n_features", 4, 3, 0},
      {&a12, 3, 4, &a12, 3, 4, &a11, PrimError::Kind::ShapeMismatch, "out", 3, 3, 11},
  };
  auto& c = zorv_test::client();
  // Read before the refused calls and compared at the end: a refusal must come before any launch.
  const uint64_t launches = c.stats().launches;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<DeviceArray<F>> out;
    // Passed as a copy, since a11 is used again below and released at the end.
    if (row.out) out = *row.out;
    auto r = km::kernel_matrix<F>(pool, *row.x, row.n, row.d, *row.y, row.m, row.dy, km::Linear<F>{}, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), row.kind);
    EXPECT_EQ(r.error().prim(), row.name);
    EXPECT_EQ(r.error().a(), row.a);
    EXPECT_EQ(r.error().b(), row.b);
    // The dimension rows hold 0 for c only as filler, so it is compared for shape errors alone.
    if (row.kind == PrimError::Kind::ShapeMismatch) {
      EXPECT_EQ(r.error().c(), row.c);
    }
  }
  // The message for a 3 x 4 matrix given in 11 elements.
  auto a6 = DeviceArray<F>::from_host(pool, std::vector<F>(6, F(1))).value();
  auto a8 = DeviceArray<F>::from_host(pool, std::vector<F>(8, F(1))).value();
  // Here x (3 * 2 = 6) and y (4 * 2 = 8) pass their checks. Unlike the 3 x 3 case in the table,
  // unequal sizes show that a is the row count and b the column count.
  auto r = km::kernel_matrix<F>(pool, a6, 3, 2, a8, 4, 2, km::Sigmoid<F>{F(1), F(0)}, a11);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().prim(), "out");
  EXPECT_EQ(r.error().a(), 3u);
  EXPECT_EQ(r.error().b(), 4u);
  EXPECT_EQ(r.error().c(), 11u);
  EXPECT_EQ(c.stats().launches, launches);
  for (auto* a : {&a10, &a12, &a11, &a0, &a6, &a8}) a->release(pool);
}

}  // namespace
