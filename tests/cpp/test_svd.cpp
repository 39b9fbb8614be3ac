// The one-sided Jacobi SVD: the kernel's status and layouts on small cases
// (one column, orthogonal columns, no sweep, V kept outside shared memory),
// then the driver on a table of shapes in both element types against host
// checks (A = U·diag(S)·Vt, orthonormal factors, S descending), rank-deficient
// and zero matrices, known singular values, and its errors: geometry, NaN
// input, sweeps running out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/svd.hpp"
#include "kernels/jacobi_svd.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::svd::svd_with_max_sweeps;
using zorv_core::error::PrimError;

namespace {

runtime::Client& C() { return runtime::active_client(); }

template <class F>
struct KernelOut {
  std::vector<F> a_out, v_out, info;
};

template <class F>
KernelOut<F> run_kernel(const std::vector<F>& a, uint32_t rows, uint32_t cols, F skip, F conv, uint32_t sweeps,
                        bool v_shared = true) {
  pool::BufferPool pool(C());
  auto da = *DeviceArray<F>::from_host(pool, a);
  auto dout = *DeviceArray<F>::from_host(pool, std::vector<F>(size_t(rows) * cols, F(-7)));
  auto dv = *DeviceArray<F>::from_host(pool, std::vector<F>(size_t(cols) * cols, F(-7)));
  auto di = *DeviceArray<F>::from_host(pool, std::vector<F>(2, F(-7)));
  EXPECT_TRUE(zorv_kernels::jacobi_svd::jacobi_svd_sweep::launch<F>(
      C(), {1, 1, 1}, {cols, 1, 1}, da.bind(), dout.bind(), dv.bind(), di.bind(), rows, cols, skip, conv, sweeps,
      v_shared));
  return {dout.to_host(pool), dv.to_host(pool), di.to_host(pool)};
}

template <class F>
std::vector<F> identity(size_t n) {
  std::vector<F> v(n * n, F(0));
  for (size_t i = 0; i < n; ++i) v[i * n + i] = F(1);
  return v;
}

template <class F>
std::vector<F> col_contiguous(const std::vector<F>& a, size_t rows, size_t cols) {
  std::vector<F> t(rows * cols);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) t[j * rows + i] = a[i * cols + j];
  return t;
}

template <class F>
class SvdKernel : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SvdKernel, Types);

// Cases whose first sweep rotates nothing: status [1, 0], a_out the
// column-contiguous copy, V the identity. And no sweep at all: [0, 0].
TYPED_TEST(SvdKernel, NothingToRotate) {
  using F = TypeParam;
  // One column; and three exactly orthogonal columns (disjoint supports).
  const std::vector<F> one_col{F(1.5), F(-2), F(3)};
  const std::vector<F> orth{F(2), F(0), F(0), F(0), F(-3), F(0), F(0), F(0), F(5), F(0), F(0), F(0)};
  struct Case {
    const std::vector<F>* a;
    uint32_t rows, cols, sweeps;
    F info0;
  };
  for (auto c : {Case{&one_col, 3, 1, 30, F(1)}, Case{&orth, 4, 3, 30, F(1)}, Case{&orth, 4, 3, 0, F(0)}}) {
    for (bool shared : {true, false}) {
      auto out = run_kernel<F>(*c.a, c.rows, c.cols, F(0), F(0), c.sweeps, shared);
      EXPECT_EQ(out.info, (std::vector<F>{c.info0, F(0)})) << c.cols << " " << c.sweeps << " " << shared;
      EXPECT_EQ(out.a_out, col_contiguous(*c.a, c.rows, c.cols));
      EXPECT_EQ(out.v_out, identity<F>(c.cols));
    }
  }
}

// Two parallel columns (1,0) and (2,0): the larger takes the whole norm √5;
// one sweep rotates, the second measures 0 (rounding permitting).
TYPED_TEST(SvdKernel, ParallelColumnsRotation) {
  using F = TypeParam;
  auto out = run_kernel<F>({F(1), F(2), F(0), F(0)}, 2, 2, F(1e-30), F(1e-5), 30);
  const double tol = sizeof(F) == 4 ? 1e-6 : 1e-14;
  EXPECT_NEAR(double(out.a_out[0]), 0.0, tol);
  EXPECT_NEAR(double(out.a_out[2]), std::sqrt(5.0), tol * 4);
  EXPECT_NEAR(double(out.v_out[0]), 2 / std::sqrt(5.0), tol);   // row 0 = column 0 of V: (c, -s)
  EXPECT_NEAR(double(out.v_out[1]), -1 / std::sqrt(5.0), tol);
  EXPECT_NEAR(double(out.v_out[2]), 1 / std::sqrt(5.0), tol);
  EXPECT_NEAR(double(out.v_out[3]), 2 / std::sqrt(5.0), tol);
  EXPECT_GE(double(out.info[0]), 1.0);
  EXPECT_LE(double(out.info[1]), 1e-5);
}

// V rotated in device memory gives bit-identical results to the shared tile;
// an odd column count exercises the extra player. A negative threshold is
// never met: every allowed sweep runs.
TYPED_TEST(SvdKernel, DeviceResidentVMatchesSharedTile) {
  using F = TypeParam;
  const uint32_t rows = 9, cols = 5;
  auto a = zorv_test::noise<F>(rows * cols, 11);
  for (F conv : {F(1e-3), F(-1)}) {
    auto s = run_kernel<F>(a, rows, cols, F(1e-12), conv, 7, true);
    auto d = run_kernel<F>(a, rows, cols, F(1e-12), conv, 7, false);
    EXPECT_EQ(s.a_out, d.a_out);
    EXPECT_EQ(s.v_out, d.v_out);
    EXPECT_EQ(s.info, d.info);
    if (conv < F(0)) {
      EXPECT_EQ(s.info[0], F(7));
    } else {
      EXPECT_LT(s.info[0], F(7));
    }
  }
}

// ---- driver ----

template <class F>
struct HostSvd {
  std::vector<F> u, s, vt;
};

template <class F>
HostSvd<F> run_svd(const std::vector<F>& a, size_t m, size_t n) {
  pool::BufferPool pool(C());
  auto da = *DeviceArray<F>::from_host(pool, a);
  auto r = svd_with_max_sweeps<F>(pool, da, m, n, 30);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  HostSvd<F> h{r->u.to_host(pool), r->s.to_host(pool), r->vt.to_host(pool)};
  r->u.release(pool);
  r->s.release(pool);
  r->vt.release(pool);
  da.release(pool);
  // Every temporary of the driver went back to the pool.
  EXPECT_EQ(pool.live_bytes, 0u);
  return h;
}

// Checks A = U·diag(S)·Vt, S non-negative and descending, UᵀU = I on the
// columns with σ > 1e-8 (others zero) when tall, VtVtᵀ likewise when wide,
// and the complete factor orthonormal.
template <class F>
void check_factors(const std::vector<F>& a, size_t m, size_t n, const HostSvd<F>& f, const std::string& what) {
  const size_t k = std::min(m, n);
  ASSERT_EQ(f.u.size(), m * k) << what;
  ASSERT_EQ(f.s.size(), k) << what;
  ASSERT_EQ(f.vt.size(), k * n) << what;
  const double eps = std::numeric_limits<F>::epsilon();
  double anorm = 0;
  for (F v : a) anorm += double(v) * double(v);
  anorm = std::sqrt(anorm);
  const double tol = 64 * eps * std::sqrt(double(k));
  for (size_t j = 0; j + 1 < k; ++j) EXPECT_GE(f.s[j], f.s[j + 1]) << what << " j=" << j;
  for (size_t j = 0; j < k; ++j) EXPECT_GE(f.s[j], F(0)) << what;
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      double r = 0;
      for (size_t t = 0; t < k; ++t) r += double(f.u[i * k + t]) * double(f.s[t]) * double(f.vt[t * n + j]);
      ASSERT_NEAR(r, double(a[i * n + j]), tol * (anorm + 1)) << what << " at " << i << "," << j;
    }
  // A singular value at rounding level (above the zero bound 1e-8 but below
  // what the precision resolves) has a left (tall) or right (wide) vector made
  // of rounding noise: only reconstruction is checked for it.
  const double noise = 64 * eps * anorm;
  auto live = [&](size_t t) { return double(f.s[t]) > 1e-8; };
  auto resolved = [&](size_t t) { return double(f.s[t]) > noise || double(f.s[t]) <= 1e-8; };
  for (size_t p = 0; p < k; ++p)
    for (size_t q = 0; q < k; ++q) {
      if (!resolved(p) || !resolved(q)) continue;
      double uu = 0, vv = 0;
      for (size_t i = 0; i < m; ++i) uu += double(f.u[i * k + p]) * double(f.u[i * k + q]);
      for (size_t j = 0; j < n; ++j) vv += double(f.vt[p * n + j]) * double(f.vt[q * n + j]);
      const bool u_full = m <= n, v_full = m >= n;  // the square factor is complete
      const double want_u = p == q && (u_full || live(p)) ? 1.0 : 0.0;
      const double want_v = p == q && (v_full || live(p)) ? 1.0 : 0.0;
      ASSERT_NEAR(uu, want_u, tol) << what << " UᵀU " << p << "," << q;
      ASSERT_NEAR(vv, want_v, tol) << what << " VVᵀ " << p << "," << q;
    }
}

template <class F>
class SvdDriver : public ::testing::Test {};
TYPED_TEST_SUITE(SvdDriver, Types);

TYPED_TEST(SvdDriver, ShapesReconstructAndOrthonormal) {
  using F = TypeParam;
  struct Shape {
    size_t m, n;
  };
  std::vector<Shape> shapes{{1, 1}, {17, 1}, {1, 9}, {6, 2}, {7, 5}, {5, 5}, {3, 5}, {33, 33}, {70, 64}, {40, 63}};
  if (sizeof(F) == 4) shapes.push_back({256, 64});
  else shapes.push_back({64, 256});
  uint64_t seed = 3;
  for (auto [m, n] : shapes) {
    auto a = zorv_test::noise<F>(m * n, seed++, -2.0, 2.0);
    check_factors<F>(a, m, n, run_svd<F>(a, m, n), std::to_string(m) + "x" + std::to_string(n));
  }
}

// Matrices with known singular values: a scaled permutation (σ = 3, 2, 0.5 in
// descending order whatever the column order) and equal singular values.
TYPED_TEST(SvdDriver, KnownSingularValues) {
  using F = TypeParam;
  const std::vector<F> perm{F(0), F(0.5), F(0), F(3), F(0), F(0), F(0), F(0), F(-2), F(0), F(0), F(0)};
  auto f = run_svd<F>(perm, 4, 3);
  ASSERT_EQ(f.s.size(), 3u);
  EXPECT_EQ(f.s, (std::vector<F>{F(3), F(2), F(0.5)}));
  check_factors<F>(perm, 4, 3, f, "perm");
  // 2·I (4×4): all four equal and orthogonal already, kept in column order.
  std::vector<F> two = identity<F>(4);
  for (auto& v : two) v *= F(2);
  auto g = run_svd<F>(two, 4, 4);
  EXPECT_EQ(g.s, (std::vector<F>(4, F(2))));
  EXPECT_EQ(g.vt, identity<F>(4));
}

// Rank deficiency: a tall matrix with a zero column gets a zero U column (its
// Vt row still a unit vector); a wide matrix of rank below m gets a zero Vt
// row while U stays orthogonal; the zero matrix gives zeros throughout.
TYPED_TEST(SvdDriver, RankDeficientAndZero) {
  using F = TypeParam;
  const double eps = std::numeric_limits<F>::epsilon();
  {
    auto a = zorv_test::noise<F>(8 * 4, 21);
    for (size_t i = 0; i < 8; ++i) a[i * 4 + 2] = F(0);
    auto f = run_svd<F>(a, 8, 4);
    check_factors<F>(a, 8, 4, f, "zero column");
    EXPECT_LE(double(f.s[3]), 1e-8);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(f.u[i * 4 + 3], F(0));
  }
  {
    // Rows 0 and 2 equal: rank 2 of 3.
    auto a = zorv_test::noise<F>(3 * 6, 22);
    for (size_t j = 0; j < 6; ++j) a[2 * 6 + j] = a[j];
    auto f = run_svd<F>(a, 3, 6);
    check_factors<F>(a, 3, 6, f, "wide rank 2");
    EXPECT_LE(double(f.s[2]), 64 * eps * 4);
    if (double(f.s[2]) <= 1e-8) {
      for (size_t j = 0; j < 6; ++j) EXPECT_EQ(f.vt[2 * 6 + j], F(0));
    }
  }
  for (auto [m, n] : {std::pair<size_t, size_t>{5, 3}, {3, 5}}) {
    std::vector<F> z(m * n, F(0));
    auto f = run_svd<F>(z, m, n);
    EXPECT_EQ(f.s, std::vector<F>(3, F(0)));
    if (m > n) {
      EXPECT_EQ(f.u, std::vector<F>(m * 3, F(0)));
    } else {
      EXPECT_EQ(f.vt, std::vector<F>(3 * n, F(0)));
    }
  }
}

TYPED_TEST(SvdDriver, GeometryErrors) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    size_t len, m, n;
    const char* msg;
  };
  const Case cases[] = {
      {6, 0, 6, "primitive 'a' shape mismatch: rows(0) * cols(6) = 0 != len(6)"},
      {6, 2, 4, "primitive 'a' shape mismatch: rows(2) * cols(4) = 8 != len(6)"},
      {3000, 300, 10, "primitive 'a' shape mismatch: rows(300) * cols(10) = 3000 != len(3000)"},
      {6500, 100, 65, "primitive 'a' shape mismatch: rows(100) * cols(65) = 6500 != len(6500)"},
      {6500, 65, 100, "primitive 'a' shape mismatch: rows(65) * cols(100) = 6500 != len(6500)"},
  };
  for (auto& c : cases) {
    auto a = *DeviceArray<F>::from_host(pool, std::vector<F>(c.len, F(1)));
    auto r = svd_with_max_sweeps<F>(pool, a, c.m, c.n, 30);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), c.msg);
    a.release(pool);
  }
  EXPECT_EQ(pool.live_bytes, 0u);
}

// NaN input never converges; an infinity makes the measure non-finite; too
// few sweeps leave the measure above the threshold; no sweep proves nothing.
// Each is NoConvergence "svd", and every temporary goes back to the pool.
TYPED_TEST(SvdDriver, NoConvergence) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto base = zorv_test::noise<F>(12 * 6, 31);
  auto with = [&](size_t i, F v) {
    auto a = base;
    a[i] = v;
    return a;
  };
  struct Case {
    std::vector<F> a;
    uint32_t sweeps;
    std::string msg_prefix;
  };
  const Case cases[] = {
      {with(7, std::numeric_limits<F>::quiet_NaN()), 30,
       "primitive 'svd' did not converge within 30 sweeps (off-diagonal norm NaN)"},
      {with(3, std::numeric_limits<F>::infinity()), 30, "primitive 'svd' did not converge within "},
      {base, 1, "primitive 'svd' did not converge within 1 sweeps (off-diagonal norm "},
      {base, 0, "primitive 'svd' did not converge within 0 sweeps (off-diagonal norm NaN)"},
  };
  for (auto& c : cases) {
    auto a = *DeviceArray<F>::from_host(pool, c.a);
    auto r = svd_with_max_sweeps<F>(pool, a, 12, 6, c.sweeps);
    ASSERT_FALSE(r.has_value()) << c.msg_prefix;
    EXPECT_EQ(r.error().kind(), PrimError::Kind::NoConvergence);
    EXPECT_EQ(r.error().message().rfind(c.msg_prefix, 0), 0u) << r.error().message();
    if (c.sweeps == 1) {
      EXPECT_GT(r.error().value(), 0.0);
    }
    a.release(pool);
  }
  EXPECT_EQ(pool.live_bytes, 0u);
}

// The f64 kernel does not fit this device's shared memory with its V tile;
// the driver keeps V in device memory there. Forcing that choice for f32 too
// must leave results unchanged.
TEST(SvdDriverPaths, DeviceResidentVSameFactors) {
  auto a = zorv_test::noise<float>(20 * 7, 41);
  auto shared = run_svd<float>(a, 20, 7);
  abflag::ScopedOverride o(capability::kOverrideMaxShared, "1024");
  auto device = run_svd<float>(a, 20, 7);
  EXPECT_EQ(shared.u, device.u);
  EXPECT_EQ(shared.s, device.s);
  EXPECT_EQ(shared.vt, device.vt);
}

}  // namespace
