// The Cholesky solve: the status table (success, failing row and pivot,
// the threshold relative to the matrix, NaN), solutions against a host solve, several right-hand sides
// against separate solves, many right-hand sides past the device's loop
// budget and their split over launches, the matrix handed over in `out`, the
// factor kept outside shared memory, the geometry checks, and what kernel
// ridge makes of a failed solve.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algos/kernel_ridge/kernel_ridge.hpp"
#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/cholesky.hpp"
#include "kernels/cholesky.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using zorv_core::error::PrimError;

namespace {

runtime::Client& C() { return runtime::active_client(); }


// Runs the kernel alone on fresh buffers; x_out and l_out start as `marker`.
template <class F>
struct KernelRun {
  std::vector<F> x, l, info;
};
template <class F>
KernelRun<F> run_kernel(const std::vector<F>& a, const std::vector<F>& b, uint32_t n, uint32_t rhs,
                        bool shared = true, F marker = F(-77)) {
  pool::BufferPool pool(C());
  auto da = *DeviceArray<F>::from_host(pool, a);
  auto db = *DeviceArray<F>::from_host(pool, b);
  auto dx = *DeviceArray<F>::from_host(pool, std::vector<F>(size_t(n) * rhs, marker));
  auto dl = *DeviceArray<F>::from_host(pool, std::vector<F>(size_t(n) * n, marker));
  auto di = *DeviceArray<F>::from_host(pool, std::vector<F>(prims::cholesky::kStatusElems, marker));
  EXPECT_TRUE(zorv_kernels::cholesky::cholesky_solve::launch<F>(C(), {1, 1, 1}, {n, 1, 1}, da.bind(), db.bind(),
                                                                dx.bind(), dl.bind(), di.bind(), n, rhs, rhs,
                                                                shared));
  return {dx.to_host(pool), dl.to_host(pool), di.to_host(pool)};
}

// A well-conditioned SPD matrix: M·Mᵀ + d·I with small integer-ish entries.
std::vector<double> spd(size_t d, uint32_t seed) {
  std::vector<double> m(d * d), a(d * d);
  uint32_t s = seed;
  for (auto& v : m) {
    s = s * 1664525u + 1013904223u;
    v = double(int((s >> 16) % 9) - 4) / 4.0;
  }
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) {
      double t = i == j ? double(d) : 0.0;
      for (size_t k = 0; k < d; ++k) t += m[i * d + k] * m[j * d + k];
      a[i * d + j] = t;
    }
  return a;
}

// Host solve by Gaussian elimination with partial pivoting, in long double.
std::vector<double> host_solve(std::vector<double> a, std::vector<double> b, size_t d, size_t rhs) {
  std::vector<long double> A(a.begin(), a.end()), B(b.begin(), b.end());
  for (size_t c = 0; c < d; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < d; ++r)
      if (std::fabs(A[r * d + c]) > std::fabs(A[p * d + c])) p = r;
    for (size_t k = 0; k < d; ++k) std::swap(A[c * d + k], A[p * d + k]);
    for (size_t k = 0; k < rhs; ++k) std::swap(B[c * rhs + k], B[p * rhs + k]);
    for (size_t r = c + 1; r < d; ++r) {
      long double f = A[r * d + c] / A[c * d + c];
      for (size_t k = c; k < d; ++k) A[r * d + k] -= f * A[c * d + k];
      for (size_t k = 0; k < rhs; ++k) B[r * rhs + k] -= f * B[c * rhs + k];
    }
  }
  std::vector<double> x(d * rhs);
  for (size_t k = 0; k < rhs; ++k)
    for (size_t i = d; i-- > 0;) {
      long double s = B[i * rhs + k];
      for (size_t j = i + 1; j < d; ++j) s -= A[i * d + j] * x[j * rhs + k];
      x[i * rhs + k] = double(s / A[i * d + i]);
    }
  return x;
}

template <class F>
std::vector<F> cast(const std::vector<double>& v) {
  return std::vector<F>(v.begin(), v.end());
}

}  // namespace

// The kernel's status record and outputs for the small cases of its table;
// the last entry is the failing row's threshold n·eps·max(a[j,j], 0).
TEST(Cholesky, KernelStatusTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float eps = std::numeric_limits<float>::epsilon();
  struct Row {
    std::vector<float> a, b;
    uint32_t n;
    std::vector<float> info;
    std::vector<float> x;  // empty: x_out keeps its marker
    std::vector<float> l;  // -77: entry not written
  };
  const Row rows[] = {
      {{4}, {8}, 1, {0, 0, 0, 0}, {2}, {2}},
      {{4, 2, 2, 2}, {6, 4}, 2, {0, 0, 0, 0}, {1, 1}, {2, -77, 1, 1}},
      {{1, 2, 2, 1}, {1, 1}, 2, {-1, 1, -3, 2 * eps}, {}, {1, -77, 2, 0}},
      {{0, 0, 0, 0}, {1, 1}, 2, {-1, 0, 0, 0}, {}, {}},
      {{-1, 0, 0, -2}, {1, 1}, 2, {-1, 0, -1, 0}, {}, {}},
      // Each pivot against its own diagonal entry: 2^-20 passes beside 2^20.
      {{0x1p20f, 0, 0, 0x1p-20f}, {0x1p20f, 0x1p-20f}, 2, {0, 0, 0, 0}, {1, 1}, {0x1p10f, -77, 0, 0x1p-10f}},
      // A NaN pivot is a failure, not a NaN solution reported as success.
      {{nan}, {3}, 1, {-1, 0, nan, nan}, {}, {0}},
      {{2, 0, 0, nan}, {3, 3}, 2, {-1, 1, nan, nan}, {}, {}},
  };
  for (bool shared : {true, false})
    for (const auto& row : rows) {
      auto r = run_kernel<float>(row.a, row.b, row.n, 1, shared);
      ASSERT_EQ(r.info[0], row.info[0]);
      ASSERT_EQ(r.info[1], row.info[1]);
      if (std::isnan(row.info[2]))
        ASSERT_TRUE(std::isnan(r.info[2]));
      else
        ASSERT_EQ(r.info[2], row.info[2]);
      if (std::isnan(row.info[3]))
        ASSERT_TRUE(std::isnan(r.info[3]));
      else
        ASSERT_EQ(r.info[3], row.info[3]);
      if (row.x.empty())
        EXPECT_EQ(r.x, std::vector<float>(row.n, -77.0f));
      else
        EXPECT_EQ(r.x, row.x);
      if (!row.l.empty() && shared) {
        EXPECT_EQ(r.l, row.l);
      }
    }
}

// Failure at row p of a larger matrix: only the first failure is recorded,
// later rows still get their off-diagonal entries and a zero diagonal in
// l_out, and x_out is untouched.
TEST(Cholesky, KernelFailureMidMatrix) {
  const uint32_t n = 5;
  auto a = cast<float>(spd(n, 3));
  a[2 * n + 2] = -50;  // row 2 fails
  a[4 * n + 4] = -90;  // row 4 would fail too
  auto r = run_kernel<float>(a, std::vector<float>(n, 1.0f), n, 1);
  EXPECT_EQ(r.info[0], -1.0f);
  EXPECT_EQ(r.info[1], 2.0f);
  EXPECT_LT(r.info[2], 0.0f);
  EXPECT_EQ(r.x, std::vector<float>(n, -77.0f));
  for (uint32_t j = 2; j < n; ++j) EXPECT_EQ(r.l[j * n + j], 0.0f);
  for (uint32_t j = 3; j < n; ++j) EXPECT_NE(r.l[j * n + 0], -77.0f);
  for (uint32_t j = 0; j < n; ++j)
    for (uint32_t c = j + 1; c < n; ++c) EXPECT_EQ(r.l[j * n + c], -77.0f);  // upper triangle untouched
}

// The pivot threshold scales with the matrix and with each variable:
// n·eps·a[j,j], eps the machine epsilon of F. At every scale s (powers of
// four near 1e-8, 1 and 1e8, so that every step below is exact) a 1 × 1
// matrix [s] factors, and A = [[s, s], [s, s + m·eps·s]] has the second pivot
// m·eps·s against the threshold 2·eps·(s + m·eps·s): m = 2 fails, m = 3
// passes, m = 0 (singular) fails with pivot 0. The second variable scaled by
// 2^20 (D·A·D, D = diag(1, 2^20)) scales pivot and threshold alike.
template <class F>
void check_relative_threshold() {
  pool::BufferPool pool(C());
  const double eps = double(std::numeric_limits<F>::epsilon());
  auto solve = [&](const std::vector<double>& a, size_t d) {
    auto da = *DeviceArray<F>::from_host(pool, cast<F>(a));
    auto db = *DeviceArray<F>::from_host(pool, std::vector<F>(d, F(1)));
    return prims::cholesky::cholesky_solve<F>(pool, da, db, d, 1);
  };
  for (double s : {std::ldexp(1.0, -26), 1.0, std::ldexp(1.0, 26)}) {
    SCOPED_TRACE(s);
    auto one = solve({s}, 1);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(double(one->to_host(pool)[0]), 1.0 / s);
    struct Row {
      double m;
      bool passes;
    };
    for (const Row row : {Row{0, false}, Row{2, false}, Row{3, true}})
      for (double d1 : {1.0, std::ldexp(1.0, 20)}) {
        SCOPED_TRACE(row.m);
        SCOPED_TRACE(d1);
        const double a11 = (s + row.m * eps * s) * d1 * d1;
        auto r = solve({s, s * d1, s * d1, a11}, 2);
        ASSERT_EQ(bool(r), row.passes);
        if (row.passes) continue;
        EXPECT_EQ(r.error().kind(), PrimError::Kind::NotPositiveDefinite);
        EXPECT_EQ(r.error().a(), 1u);
        EXPECT_EQ(r.error().value(), row.m * eps * s * d1 * d1);
        EXPECT_EQ(r.error().threshold(), double(F(2 * eps) * F(a11)));
      }
  }
}

TEST(Cholesky, PivotThresholdIsRelative) {
  check_relative_threshold<float>();
  check_relative_threshold<double>();
}

// The normal equations of well-posed 50 × 3 data whose features lie near
// 1e-7 · {1e-8, 1, 1e8}: every pivot is far below any fixed threshold at the
// small scales, yet far above the relative one; the solve matches a host
// solve in both widths.
template <class F>
void check_small_feature_normal_equations() {
  pool::BufferPool pool(C());
  const size_t n = 50, d = 3;
  for (double scale : {1e-15, 1e-7, 10.0}) {
    SCOPED_TRACE(scale);
    std::vector<double> x(n * d), yv(n), g(d * d, 0.0), b(d, 0.0);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < d; ++j) x[i * d + j] = scale * std::sin(1.3 * double(i * (j + 1)) + double(j));
      yv[i] = std::cos(double(i));
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < d; ++j) {
        b[j] += x[i * d + j] * yv[i];
        for (size_t k = 0; k < d; ++k) g[j * d + k] += x[i * d + j] * x[i * d + k];
      }
    auto da = *DeviceArray<F>::from_host(pool, cast<F>(g));
    auto db = *DeviceArray<F>::from_host(pool, cast<F>(b));
    auto r = prims::cholesky::cholesky_solve<F>(pool, da, db, d, 1);
    ASSERT_TRUE(r) << r.error().message();
    const auto got = r->to_host(pool);
    const auto want = host_solve(g, b, d, 1);
    const double tol = sizeof(F) == 8 ? 1e-9 : 1e-3;
    for (size_t j = 0; j < d; ++j)
      EXPECT_NEAR(double(got[j]), want[j], tol * (1 + std::abs(want[j]))) << j;
  }
}

TEST(Cholesky, SmallFeatureNormalEquationsFactor) {
  check_small_feature_normal_equations<float>();
  check_small_feature_normal_equations<double>();
}

TEST(Cholesky, NotPositiveDefiniteMessages) {
  pool::BufferPool pool(C());
  struct Row {
    std::vector<double> a;
    size_t d;
    const char* message;
  };
  const Row rows[] = {
      {{1, 2, 2, 1}, 2,
       "primitive 'cholesky' is not positive-definite: pivot -3e0 ≤ threshold 4.440892098500626e-16 at diagonal "
       "index 1 (matrix is not SPD; Cholesky factor does not exist)"},
      {{0}, 1,
       "primitive 'cholesky' is not positive-definite: pivot 0e0 ≤ threshold 0e0 at diagonal index 0 (matrix is not "
       "SPD; Cholesky factor does not exist)"},
      {{4, 0, 0, std::nan("")}, 2,
       "primitive 'cholesky' is not positive-definite: pivot NaN ≤ threshold NaN at diagonal index 1 (matrix is not "
       "SPD; Cholesky factor does not exist)"},
  };
  for (const auto& row : rows) {
    auto a = *DeviceArray<double>::from_host(pool, row.a);
    auto b = *DeviceArray<double>::from_host(pool, std::vector<double>(row.d, 1.0));
    auto r = prims::cholesky::cholesky_solve<double>(pool, a, b, row.d, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
  }
}

// Solutions against a host solve for orders up to 64, in both types, with
// and without the factor in shared memory; the upper triangle of A is never
// read (filled with garbage here).
template <class F>
void check_solves() {
  const double tol = sizeof(F) == 8 ? 1e-10 : 2e-4;
  for (const char* max_shared : {static_cast<const char*>(nullptr), "16384"})
    for (size_t d : {1u, 2u, 7u, 33u, 64u}) {
      pool::BufferPool pool(C());
      std::optional<abflag::ScopedOverride> o;
      if (max_shared) o.emplace(capability::kOverrideMaxShared, std::string(max_shared));
      const size_t rhs = 3;
      auto sym = spd(d, uint32_t(d));
      auto with_garbage = sym;
      for (size_t i = 0; i < d; ++i)
        for (size_t j = i + 1; j < d; ++j) with_garbage[i * d + j] = 1e6 * double(i + j);
      std::vector<double> bh(d * rhs);
      for (size_t i = 0; i < bh.size(); ++i) bh[i] = double(int(i % 7) - 3);
      auto a = *DeviceArray<F>::from_host(pool, cast<F>(with_garbage));
      auto b = *DeviceArray<F>::from_host(pool, cast<F>(bh));
      auto r = prims::cholesky::cholesky_solve<F>(pool, a, b, d, rhs);
      ASSERT_TRUE(r) << r.error().message();
      auto got = r->to_host(pool);
      auto want = host_solve(sym, bh, d, rhs);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(double(got[i]), want[i], tol * (1 + std::abs(want[i]))) << "d=" << d << " at " << i;
    }
}

TEST(Cholesky, SolvesMatchHost) {
  check_solves<float>();
  check_solves<double>();
}

// Each column of a multi-column solve equals the solve of that column alone,
// bit for bit (the same operations in the same order).
TEST(Cholesky, SeveralRightHandSidesEqualSeparateSolves) {
  pool::BufferPool pool(C());
  const size_t d = 20, rhs = 4;
  auto a = *DeviceArray<float>::from_host(pool, cast<float>(spd(d, 9)));
  std::vector<float> bh(d * rhs);
  for (size_t i = 0; i < bh.size(); ++i) bh[i] = float(std::sin(double(i)));
  auto b = *DeviceArray<float>::from_host(pool, bh);
  auto all = prims::cholesky::cholesky_solve<float>(pool, a, b, d, rhs);
  ASSERT_TRUE(all);
  auto xa = all->to_host(pool);
  for (size_t r = 0; r < rhs; ++r) {
    std::vector<float> col(d);
    for (size_t i = 0; i < d; ++i) col[i] = bh[i * rhs + r];
    auto bc = *DeviceArray<float>::from_host(pool, col);
    auto one = prims::cholesky::cholesky_solve<float>(pool, a, bc, d, 1);
    ASSERT_TRUE(one);
    auto x1 = one->to_host(pool);
    for (size_t i = 0; i < d; ++i) ASSERT_EQ(xa[i * rhs + r], x1[i]) << r << "," << i;
  }
}

// With `out` given the matrix is read from it (not from a) and its buffer
// goes back to the pool; on a geometry failure it is dropped, not pooled.
TEST(Cholesky, OutHandleIsTheMatrixAndIsRecycled) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<double>::from_host(pool, std::vector<double>{-1, 0, 0, -1});  // not SPD
  auto m = *DeviceArray<double>::from_host(pool, std::vector<double>{4, 0, 0, 2});
  auto b = *DeviceArray<double>::from_host(pool, std::vector<double>{8, 4});
  const size_t before = pool.free_count(4 * sizeof(double));
  auto r = prims::cholesky::cholesky_solve<double>(pool, a, b, 2, 1, m);
  ASSERT_TRUE(r) << r.error().message();
  auto x = r->to_host(pool);
  EXPECT_NEAR(x[0], 2.0, 1e-15);
  EXPECT_NEAR(x[1], 2.0, 1e-15);
  // out, the factor buffer and the status record (4 doubles each) are back
  // in the pool.
  EXPECT_EQ(pool.free_count(4 * sizeof(double)), before + 3);
  auto bad = *DeviceArray<double>::from_host(pool, std::vector<double>{1, 2, 3});
  const size_t bad_before = pool.free_count(3 * sizeof(double));
  auto e = prims::cholesky::cholesky_solve<double>(pool, a, b, 2, 1, bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "primitive 'cholesky.out' shape mismatch: rows(2) * cols(2) = 4 != len(3)");
  EXPECT_EQ(pool.free_count(3 * sizeof(double)), bad_before);
}

// A failed solve returns every buffer it took to the pool.
TEST(Cholesky, FailureReturnsBuffersToThePool) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>{1, 2, 2, 1});
  auto b = *DeviceArray<float>::from_host(pool, std::vector<float>{1, 1, 1, 1, 1, 1});
  ASSERT_FALSE(prims::cholesky::cholesky_solve<float>(pool, a, b, 2, 3));
  const uint64_t live = pool.live_bytes();
  ASSERT_FALSE(prims::cholesky::cholesky_solve<float>(pool, a, b, 2, 3));
  EXPECT_EQ(pool.live_bytes(), live);
  EXPECT_EQ(pool.free_count(6 * sizeof(float)), 1u);  // the solution buffer
  EXPECT_EQ(pool.free_count(4 * sizeof(float)), 2u);  // the factor buffer and the status record
}

TEST(Cholesky, GeometryChecksInOrder) {
  using prims::cholesky::validate_geometry;
  struct Row {
    size_t len_a, len_b, d, rhs;
    bool has_out;
    size_t len_out;
    const char* message;  // nullptr: success
  };
  const Row rows[] = {
      {4, 2, 0, 1, false, 0, "primitive 'cholesky' got an empty matrix"},
      {10, 3, 3, 1, false, 0, "primitive 'cholesky' shape mismatch: rows(3) * cols(3) = 9 != len(10)"},
      {8, 2, 3, 1, false, 0, "primitive 'cholesky' shape mismatch: rows(3) * cols(3) = 9 != len(8)"},
      {65 * 65, 65, 65, 1, false, 0, "primitive 'cholesky' solves at most 64 unknowns, got 65"},
      {66 * 66, 65, 65, 1, false, 0, "primitive 'cholesky' shape mismatch: rows(65) * cols(65) = 4225 != len(4356)"},
      {9, 5, 3, 2, false, 0, "primitive 'cholesky.b' shape mismatch: rows(3) * cols(2) = 6 != len(5)"},
      {9, 0, 3, 0, false, 0, "primitive 'cholesky.b' has no columns (rows = 3)"},
      {9, 3, 3, 1, true, 8, "primitive 'cholesky.out' shape mismatch: rows(3) * cols(3) = 9 != len(8)"},
      {64 * 64, 64 * 5, 64, 5, true, 64 * 64, nullptr},
      {1, 1, 1, 1, false, 0, nullptr},
  };
  for (const auto& row : rows) {
    auto r = validate_geometry(row.len_a, row.len_b, row.d, row.rhs, row.has_out, row.len_out);
    if (!row.message) {
      EXPECT_TRUE(r) << row.d;
    } else {
      ASSERT_FALSE(r) << row.message;
      EXPECT_EQ(r.error().message(), row.message);
    }
  }
}

// Order 64 with many right-hand sides: one invocation solving them all would
// pass the device's loop budget (65,535 iterations) and stop silently. The
// solutions match a host solve, and they are the same bits whatever the
// split: all in the factor launch, all in follow-up launches (a budget too
// small for any fused solve), or over several follow-up launches (a grid
// limit of 3 workgroups per dimension); a failed factor leaves x unsolved.
template <class F>
void check_many_rhs() {
  const double tol = sizeof(F) == 8 ? 1e-10 : 2e-4;
  const size_t d = 64;
  auto sym = spd(d, 5);
  for (size_t rhs : {8u, 256u, 1000u}) {
    pool::BufferPool pool(C());
    std::vector<double> bh(d * rhs);
    for (size_t i = 0; i < bh.size(); ++i) bh[i] = std::sin(0.37 * double(i));
    auto a = *DeviceArray<F>::from_host(pool, cast<F>(sym));
    auto b = *DeviceArray<F>::from_host(pool, cast<F>(bh));
    auto solve = [&] {
      auto r = prims::cholesky::cholesky_solve<F>(pool, a, b, d, rhs);
      EXPECT_TRUE(r) << r.error().message();
      return r ? r->to_host(pool) : std::vector<F>{};
    };
    const auto got = solve();
    const auto want = host_solve(sym, bh, d, rhs);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(double(got[i]), want[i], tol * (1 + std::abs(want[i]))) << "rhs=" << rhs << " at " << i;
    {
      abflag::ScopedOverride o(capability::kOverrideLoopBudget, "1000");
      ASSERT_EQ(prims::cholesky::plan_solve(d, rhs).fused, 0u);
      EXPECT_EQ(solve(), got) << rhs;
      abflag::ScopedOverride w(capability::kOverrideMaxWorkgroups, "3");
      EXPECT_EQ(solve(), got) << rhs;
      abflag::ScopedOverride s(capability::kOverrideMaxShared, "16384");
      EXPECT_EQ(solve(), got) << rhs;
    }
    // Not positive-definite: the status comes through and no launch solves.
    auto bad_h = sym;
    bad_h[40 * d + 40] = -1;
    auto bad = *DeviceArray<F>::from_host(pool, cast<F>(bad_h));
    for (const char* budget : {"65535", "1000"}) {
      abflag::ScopedOverride o(capability::kOverrideLoopBudget, std::string(budget));
      auto e = prims::cholesky::cholesky_solve<F>(pool, bad, b, d, rhs);
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind(), PrimError::Kind::NotPositiveDefinite);
    }
  }
}

TEST(Cholesky, ManyRightHandSidesPastTheLoopBudget) {
  check_many_rhs<float>();
  check_many_rhs<double>();
}

// The split: every launch stays within half the loop budget per invocation.
TEST(Cholesky, SolvePlan) {
  using zorv_kernels::cholesky::factor_loop_cost;
  using zorv_kernels::cholesky::solve_loop_cost;
  for (size_t d : {1u, 17u, 64u})
    for (size_t rhs : {1u, 64u, 100000u}) {
      auto p = prims::cholesky::plan_solve(d, rhs);
      EXPECT_LE(p.fused, rhs);
      const uint64_t per_invocation = (p.fused + 63) / 64;
      EXPECT_LE(factor_loop_cost(d) + per_invocation * solve_loop_cost(d), capability::loop_budget() / 2) << d;
      EXPECT_GT(p.per_launch, 0u);
      EXPECT_EQ(p.per_launch % 64, 0u);
    }
  // Order 64 on this device: a few hundred right-hand sides fit the factor launch.
  if (capability::loop_budget() == 65535) EXPECT_EQ(prims::cholesky::plan_solve(64, 100000).fused, 384u);
  abflag::ScopedOverride w(capability::kOverrideMaxWorkgroups, "3");
  EXPECT_EQ(prims::cholesky::plan_solve(64, 100000).per_launch, 576u);
}

// Kernel ridge names the cause of a failed solve on finite input: a singular
// system (with its remedy), arithmetic past the float range; a linear
// kernel with one huge row is solved from scaled rows (against a host solve).
template <class F>
void check_kernel_ridge_failures() {
  namespace kr = zorv_algos::kernel_ridge;
  pool::BufferPool pool(C());
  const size_t n = 12, d = 16;  // more features than rows: the linear kernel is definite
  std::vector<F> bx(n * d), by(n);
  uint32_t s = 17;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return double(int((s >> 8) % 2001) - 1000) / 500.0;
  };
  for (F& v : bx) v = F(next());
  for (F& v : by) v = F(next());
  const std::string width = sizeof(F) == 4 ? "float32: pass float64 or scaled data" : "float64: pass scaled data";
  const double huge = sizeof(F) == 4 ? 1e38 : 1e300;
  struct Row {
    const char* name;
    uint8_t kernel;
    double alpha;
    std::vector<std::pair<size_t, double>> x_set, y_set;
    bool repeat_row;
    std::string prefix, suffix;  // both empty: the fit succeeds
  };
  const Row rows[] = {
      {"repeated row", kr::kLinear, 0.0, {}, {}, true,
       "estimator 'kernel_ridge': the kernel system is singular or indefinite (pivot ",
       " at index 7): use a larger alpha (alpha > 0)"},
      {"huge value, poly kernel", kr::kPoly, 1.0, {{13, huge}}, {}, false,
       "estimator 'kernel_ridge': the products of this data overflow in " + width, ""},
      {"huge value, linear kernel", kr::kLinear, 1.0, {{13, sizeof(F) == 4 ? huge : 1e200}}, {}, false, "", ""},
  };
  for (const Row& row : rows) {
    std::vector<F> hx = bx, hy = by;
    if (row.repeat_row)
      for (size_t j = 0; j < d; ++j) hx[7 * d + j] = hx[3 * d + j];
    for (auto [i, v] : row.x_set) hx[i] = F(v);
    for (auto [i, v] : row.y_set) hy[i] = F(v);
    kr::KernelRidgeBuilder b;
    b.kernel = row.kernel;
    b.alpha = row.alpha;
    auto x = *DeviceArray<F>::from_host(pool, hx);
    auto y = *DeviceArray<F>::from_host(pool, hy);
    auto r = kr::fit<F>(*b.build<F>(), pool, x, &y, n, d);
    if (!row.prefix.empty()) {
      ASSERT_FALSE(r) << row.name;
      const std::string m = r.error().message();
      EXPECT_TRUE(m.starts_with(row.prefix) && m.ends_with(row.suffix)) << row.name << ": " << m;
      if (row.suffix.empty()) EXPECT_EQ(m, row.prefix);
      continue;
    }
    ASSERT_TRUE(r) << row.name << ": " << r.error().message();
    // (X·Xᵀ + alpha·I)⁻¹·y on the host, in long double (its entries reach
    // 1e76 for f32 and 1e400 for f64).
    std::vector<long double> k(n * n), c(hy.begin(), hy.end());
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        long double t = i == j ? row.alpha : 0.0L;
        for (size_t m = 0; m < d; ++m) t += (long double)hx[i * d + m] * hx[j * d + m];
        k[i * n + j] = t;
      }
    for (size_t col = 0; col < n; ++col)
      for (size_t r2 = col + 1; r2 < n; ++r2) {
        const long double f = k[r2 * n + col] / k[col * n + col];
        for (size_t m = col; m < n; ++m) k[r2 * n + m] -= f * k[col * n + m];
        c[r2] -= f * c[col];
      }
    for (size_t i = n; i-- > 0;) {
      for (size_t m = i + 1; m < n; ++m) c[i] -= k[i * n + m] * c[m];
      c[i] /= k[i * n + i];
    }
    long double cmax = 0.0L;
    for (long double v : c) cmax = std::max(cmax, std::fabs(v));
    const std::vector<F> got = r->dual_coef_->to_host(pool);
    const double tol = sizeof(F) == 4 ? 1e-4 : 1e-9;
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(double(got[i]), double(c[i]), tol * double(cmax)) << row.name << " " << i;
  }
}
TEST(Cholesky, KernelRidgeFailuresNameTheirCause) {
  check_kernel_ridge_failures<float>();
  check_kernel_ridge_failures<double>();
}
