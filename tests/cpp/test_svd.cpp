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
#include <tuple>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/svd.hpp"
#include "kernels/jacobi_svd.hpp"
#include "svd_reference.hpp"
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
KernelOut<F> run_kernel(const std::vector<F>& a, uint32_t rows, uint32_t cols, F skip_rel, F skip_floor,
                        uint32_t sweeps, bool v_shared = true, F scale = F(1)) {
  pool::BufferPool pool(C());
  auto da = *DeviceArray<F>::from_host(pool, a);
  auto dout = *DeviceArray<F>::from_host(pool, std::vector<F>(size_t(rows) * cols, F(-7)));
  auto dv = *DeviceArray<F>::from_host(pool, std::vector<F>(size_t(cols) * cols, F(-7)));
  auto di = *DeviceArray<F>::from_host(pool, std::vector<F>(zorv_kernels::jacobi_svd::kStatusElems, F(-7)));
  EXPECT_TRUE(zorv_kernels::jacobi_svd::jacobi_svd_sweep::launch<F>(
      C(), {1, 1, 1}, {cols, 1, 1}, da.bind(), dout.bind(), dv.bind(), di.bind(), rows, cols, scale, skip_rel, skip_floor,
      sweeps, v_shared));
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

// Cases whose first sweep rotates nothing: status [1, 0, 0] (one sweep, no
// pair unsettled, no measure), a_out the column-contiguous copy, V the
// identity. And no sweep at all: [0, 0, 0], the measure of the orthogonal
// columns being 0.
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
      EXPECT_EQ(out.info, (std::vector<F>{c.info0, F(0), F(0)})) << c.cols << " " << c.sweeps << " " << shared;
      EXPECT_EQ(out.a_out, col_contiguous(*c.a, c.rows, c.cols));
      EXPECT_EQ(out.v_out, identity<F>(c.cols));
    }
  }
}

// Two parallel columns (1,0) and (2,0): the larger takes the whole norm √5;
// one sweep rotates, a later one settles the pair.
TYPED_TEST(SvdKernel, ParallelColumnsRotation) {
  using F = TypeParam;
  auto out = run_kernel<F>({F(1), F(2), F(0), F(0)}, 2, 2, std::numeric_limits<F>::epsilon(),
                           std::numeric_limits<F>::min(), 30);
  const double tol = sizeof(F) == 4 ? 1e-6 : 1e-14;
  EXPECT_NEAR(double(out.a_out[0]), 0.0, tol);
  EXPECT_NEAR(double(out.a_out[2]), std::sqrt(5.0), tol * 4);
  EXPECT_NEAR(double(out.v_out[0]), 2 / std::sqrt(5.0), tol);   // row 0 = column 0 of V: (c, -s)
  EXPECT_NEAR(double(out.v_out[1]), -1 / std::sqrt(5.0), tol);
  EXPECT_NEAR(double(out.v_out[2]), 1 / std::sqrt(5.0), tol);
  EXPECT_NEAR(double(out.v_out[3]), 2 / std::sqrt(5.0), tol);
  EXPECT_GE(double(out.info[0]), 2.0);
  EXPECT_LT(double(out.info[0]), 30.0);
  EXPECT_EQ(out.info[1], F(0));
  EXPECT_EQ(out.info[2], F(0));
}

// V rotated in device memory gives bit-identical results to the shared tile;
// an odd column count exercises the extra player. A negative skip bound
// settles no pair: every allowed sweep runs, and the status reports all five
// pairs unsettled and the (non-zero) off-diagonal norm.
TYPED_TEST(SvdKernel, DeviceResidentVMatchesSharedTile) {
  using F = TypeParam;
  const uint32_t rows = 9, cols = 5;
  auto a = zorv_test::noise<F>(rows * cols, 11);
  const F eps = std::numeric_limits<F>::epsilon();
  for (F skip : {eps, F(-1)}) {
    auto s = run_kernel<F>(a, rows, cols, skip, skip, 12, true);
    auto d = run_kernel<F>(a, rows, cols, skip, skip, 12, false);
    EXPECT_EQ(s.a_out, d.a_out);
    EXPECT_EQ(s.v_out, d.v_out);
    EXPECT_EQ(s.info, d.info);
    if (skip < F(0)) {
      EXPECT_EQ(s.info[0], F(12));
      EXPECT_EQ(s.info[1], F(10));
      EXPECT_GT(s.info[2], F(0));
    } else {
      EXPECT_LT(s.info[0], F(12));
      EXPECT_EQ(s.info[1], F(0));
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
  EXPECT_EQ(pool.live_bytes(), 0u);
  return h;
}

// Checks A = U·diag(S)·Vt, S non-negative and descending, the square factor
// (V when tall, U when wide) orthonormal, and the other factor's columns
// orthogonal as far as the stopping rule guarantees: the off-diagonal Gram
// entries σ_p·σ_q·(u_p·u_q) of the rotated columns are at the level
// eps·‖A‖²·√pairs, so its unit vectors are orthogonal to within that level
// divided by σ_p·σ_q. A vector whose σ is at or below the zero bound is zero.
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
  const double pairs = std::max(1.0, 0.5 * double(k) * double(k - 1));
  const double gram_tol = 32 * eps * anorm * anorm * std::sqrt(pairs);
  for (size_t j = 0; j + 1 < k; ++j) EXPECT_GE(f.s[j], f.s[j + 1]) << what << " j=" << j;
  for (size_t j = 0; j < k; ++j) EXPECT_GE(f.s[j], F(0)) << what;
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      double r = 0;
      for (size_t t = 0; t < k; ++t) r += double(f.u[i * k + t]) * double(f.s[t]) * double(f.vt[t * n + j]);
      ASSERT_NEAR(r, double(a[i * n + j]), tol * (anorm + 1)) << what << " at " << i << "," << j;
    }
  const double bound = double(std::max(m, n)) * eps * double(f.s[0]);
  auto live = [&](size_t t) { return double(f.s[t]) > bound; };
  const bool tall = m >= n;
  // The square factor's vectors (rows of Vt when tall, columns of U when wide)
  // and the other one's (columns of U when tall, rows of Vt when wide).
  auto sq = [&](size_t p, size_t q) {
    double d = 0;
    if (tall)
      for (size_t j = 0; j < n; ++j) d += double(f.vt[p * n + j]) * double(f.vt[q * n + j]);
    else
      for (size_t i = 0; i < m; ++i) d += double(f.u[i * k + p]) * double(f.u[i * k + q]);
    return d;
  };
  auto other = [&](size_t p, size_t q) {
    double d = 0;
    if (tall)
      for (size_t i = 0; i < m; ++i) d += double(f.u[i * k + p]) * double(f.u[i * k + q]);
    else
      for (size_t j = 0; j < n; ++j) d += double(f.vt[p * n + j]) * double(f.vt[q * n + j]);
    return d;
  };
  for (size_t p = 0; p < k; ++p)
    for (size_t q = 0; q < k; ++q) {
      ASSERT_NEAR(sq(p, q), p == q ? 1.0 : 0.0, tol) << what << " square factor " << p << "," << q;
      const double sp = double(f.s[p]), sq_ = double(f.s[q]);
      if (!live(p) || !live(q)) {
        if (p == q) ASSERT_EQ(other(p, p), 0.0) << what << " zero vector " << p;
        continue;
      }
      ASSERT_NEAR(sp * sq_ * other(p, q), p == q ? sp * sp : 0.0, gram_tol) << what << " Gram " << p << "," << q;
      if (p == q) ASSERT_NEAR(other(p, p), 1.0, tol) << what << " unit " << p;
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
      {3000, 300, 10, "primitive 'svd' decomposes at most 256 rows and 64 columns (or 64 rows and 256 columns), got 300 rows and 10 columns"},
      {6500, 100, 65, "primitive 'svd' decomposes at most 256 rows and 64 columns (or 64 rows and 256 columns), got 100 rows and 65 columns"},
      {6500, 65, 100, "primitive 'svd' decomposes at most 256 rows and 64 columns (or 64 rows and 256 columns), got 65 rows and 100 columns"},
  };
  for (auto& c : cases) {
    auto a = *DeviceArray<F>::from_host(pool, std::vector<F>(c.len, F(1)));
    auto r = svd_with_max_sweeps<F>(pool, a, c.m, c.n, 30);
    ASSERT_FALSE(r.has_value());
    const bool limit = std::string_view(c.msg).find("decomposes at most") != std::string_view::npos;
    EXPECT_EQ(r.error().kind(), limit ? PrimError::Kind::Refused : PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), c.msg);
    a.release(pool);
  }
  EXPECT_EQ(pool.live_bytes(), 0u);
}

// NaN and infinite input is refused before any sweep; too few sweeps leave
// the measure above the threshold (NoConvergence); no sweep at all is refused.
// Every temporary goes back to the pool.
TYPED_TEST(SvdDriver, NoConvergence) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto base = zorv_test::noise<F>(12 * 6, 31);
  auto with = [&](size_t i, F v) {
    auto a = base;
    a[i] = v;
    return a;
  };
  using K = PrimError::Kind;
  const std::string non_finite =
      "primitive 'svd' met a NaN or an infinity (in its input, or in products that overflow the float width)";
  struct Case {
    std::vector<F> a;
    uint32_t sweeps;
    K kind;
    std::string msg_prefix;
  };
  const Case cases[] = {
      {with(7, std::numeric_limits<F>::quiet_NaN()), 30, K::NonFinite, non_finite},
      {with(3, std::numeric_limits<F>::infinity()), 30, K::NonFinite, non_finite},
      {base, 1, K::NoConvergence, "primitive 'svd' did not converge within 1 sweeps (off-diagonal norm "},
      {base, 0, K::Refused, "primitive 'svd' needs at least one sweep, got 0"},
  };
  for (auto& c : cases) {
    auto a = *DeviceArray<F>::from_host(pool, c.a);
    auto r = svd_with_max_sweeps<F>(pool, a, 12, 6, c.sweeps);
    ASSERT_FALSE(r.has_value()) << c.msg_prefix;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message().rfind(c.msg_prefix, 0), 0u) << r.error().message();
    if (c.sweeps == 1) {
      EXPECT_GT(r.error().value(), 0.0);
    }
    a.release(pool);
  }
  EXPECT_EQ(pool.live_bytes(), 0u);
}

// The thresholds follow the matrix: the same matrix at 1e-6, 1 and 1e6 (and,
// in each width, near the ends of its range, where the driver sweeps a scaled
// copy) converges to the same factors, S scaling with the matrix. At 1e-6
// the rotations still run (V is not the identity).
TYPED_TEST(SvdDriver, ScaleInvariant) {
  using F = TypeParam;
  const size_t m = 40, n = 12;
  const auto base = zorv_test::noise<F>(m * n, 51, -1.0, 1.0);
  const auto ref = run_svd<F>(base, m, n);
  ASSERT_EQ(ref.s.size(), n);
  std::vector<double> scales{1e-6, 1e6, 0.75e-3, 1e3};
  if (sizeof(F) == 4) scales.insert(scales.end(), {1e-15, 1e15});
  else scales.insert(scales.end(), {1e-120, 1e-80, 1e80, 1e120});
  const double eps = std::numeric_limits<F>::epsilon();
  for (double c : scales) {
    std::vector<F> a(base.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = F(double(base[i]) * c);
    for (auto [mm, nn, t] : {std::tuple<size_t, size_t, bool>{m, n, false}, {n, m, true}}) {
      std::vector<F> in = a;
      if (t)
        for (size_t i = 0; i < m; ++i)
          for (size_t j = 0; j < n; ++j) in[j * m + i] = a[i * n + j];
      const auto f = run_svd<F>(in, mm, nn);
      const std::string what = "scale " + std::to_string(c) + (t ? " wide" : " tall");
      check_factors<F>(in, mm, nn, f, what);
      for (size_t j = 0; j < n; ++j)
        EXPECT_NEAR(double(f.s[j]) / c, double(ref.s[j]), 64 * eps * double(ref.s[0])) << what << " s" << j;
      bool identity = true;
      const auto& v = t ? f.u : f.vt;
      for (size_t p = 0; p < n; ++p)
        for (size_t q = 0; q < n; ++q) identity = identity && std::fabs(double(v[p * n + q])) == (p == q ? 1.0 : 0.0);
      EXPECT_FALSE(identity) << what;
    }
  }
}

// Columns of very different norms, as data in mixed units have: the sweeps
// go on until every pair is orthogonal relative to its own two norms, so the
// singular triplets of the small columns come out as accurate as those of the
// large ones. Against the long double reference of the same (rounded) matrix,
// at three scales, in the tall form (rows of Vt) and the wide one (columns of
// U): every singular value standing at least 5 % from its neighbours is
// within 1e-5 (f32) / 1e-12 (f64) of its own size, and its vector within
// 1e-4 / 1e-10.
TYPED_TEST(SvdDriver, GradedColumnsResolvedToTheirOwnScale) {
  using F = TypeParam;
  const bool f32 = sizeof(F) == 4;
  const double sv_tol = f32 ? 1e-5 : 1e-12, vec_tol = f32 ? 1e-4 : 1e-10;
  const size_t m = 60, n = 12;
  const auto base = zorv_test::noise<double>(m * n, 61);
  for (double scale : {1e-8, 1.0, 1e8}) {
    std::vector<F> a(m * n), at(m * n);
    std::vector<double> ad(m * n);
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < n; ++j) {
        a[i * n + j] = F(base[i * n + j] * std::pow(10.0, -0.4 * double(j)) * scale);  // norms 1 … 2.5e-5
        ad[i * n + j] = double(a[i * n + j]);
        at[j * m + i] = a[i * n + j];
      }
    const auto ref = zorv_test::reference_svd(ad, m, n);
    const auto tall = run_svd<F>(a, m, n);
    const auto wide = run_svd<F>(at, n, m);
    ASSERT_EQ(tall.s.size(), n);
    ASSERT_EQ(wide.s.size(), n);
    size_t checked = 0;
    for (size_t t = 0; t < n; ++t) {
      if (!zorv_test::resolved(ref.s, t, 0.05)) continue;
      ++checked;
      for (const auto* f : {&tall, &wide}) {
        const std::string what = "scale " + std::to_string(scale) + (f == &wide ? " wide" : " tall") + " σ" + std::to_string(t);
        EXPECT_NEAR(double(f->s[t]), ref.s[t], sv_tol * ref.s[t]) << what;
        // The vector, sign-aligned like the reference.
        std::vector<double> vec(n);
        for (size_t k = 0; k < n; ++k) vec[k] = f == &wide ? double(f->u[k * n + t]) : double(f->vt[t * n + k]);
        size_t big = 0;
        for (size_t k = 1; k < n; ++k)
          if (std::fabs(vec[k]) > std::fabs(vec[big])) big = k;
        const double sign = vec[big] < 0 ? -1.0 : 1.0;
        for (size_t k = 0; k < n; ++k) EXPECT_NEAR(sign * vec[k], ref.vt[t * n + k], vec_tol) << what << " entry " << k;
      }
    }
    EXPECT_GE(checked, 8u) << scale;
  }
}

// Columns whose squares lie below F's normal range (1e-30 in f32, 1e-300 in
// f64) beside ordinary ones: their inner products underflow, the relative
// test cannot settle them, and the sweeps run out (status: 30 sweeps, pairs
// unsettled). The driver still accepts the result, whose rotated columns meet
// the absolute off-diagonal bound, and the factors reconstruct A.
TYPED_TEST(SvdDriver, UnderflowingColumnsAcceptedOnTheAbsoluteBound) {
  using F = TypeParam;
  const uint32_t m = 40, n = 8;
  auto a = zorv_test::noise<F>(m * n, 71);
  const double tiny_scale = sizeof(F) == 4 ? 1e-30 : 1e-300;
  for (size_t i = 0; i < m; ++i)
    for (size_t j = n / 2; j < n; ++j) a[i * n + j] = F(double(a[i * n + j]) * tiny_scale);
  const F eps = std::numeric_limits<F>::epsilon();
  const auto k = run_kernel<F>(a, m, n, eps, std::numeric_limits<F>::min(), 30);
  EXPECT_EQ(k.info[0], F(30));
  EXPECT_GT(k.info[1], F(0));
  double anorm = 0;
  for (F v : a) anorm += double(v) * double(v);
  const double pairs = 0.5 * n * (n - 1);
  EXPECT_LE(double(k.info[2]), 8 * double(eps) * anorm * std::sqrt(pairs));
  const auto f = run_svd<F>(a, m, n);
  ASSERT_EQ(f.s.size(), size_t(n));
  check_factors<F>(a, m, n, f, "underflowing columns");
}

// Exact power-of-two scalings give the same rotations bit for bit, also
// across the scaled-copy boundary.
TYPED_TEST(SvdDriver, PowerOfTwoScalingIsExact) {
  using F = TypeParam;
  const size_t m = 30, n = 9;
  const auto base = zorv_test::noise<F>(m * n, 52);
  const auto ref = run_svd<F>(base, m, n);
  std::vector<int> exps{-40, -20, -3, 5, 20, 40};
  if (sizeof(F) == 8) exps.insert(exps.end(), {-150, 150});
  for (int e : exps) {
    std::vector<F> a(base.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = std::ldexp(base[i], e);
    const auto f = run_svd<F>(a, m, n);
    EXPECT_EQ(f.vt, ref.vt) << e;
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(f.s[j], std::ldexp(ref.s[j], e)) << e;
  }
}

// Under a small loop budget the sweeps run as a longer chain of launches with
// the same results.
TYPED_TEST(SvdDriver, SweepChainUnderLoopBudget) {
  using F = TypeParam;
  const size_t m = 120, n = 24;
  const auto a = zorv_test::noise<F>(m * n, 53);
  const auto whole = run_svd<F>(a, m, n);
  EXPECT_GT(zorv_kernels::jacobi_svd::sweeps_per_launch(uint32_t(m), uint32_t(n)), 5u);
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "4000");
  EXPECT_EQ(zorv_kernels::jacobi_svd::sweeps_per_launch(uint32_t(m), uint32_t(n)), 1u);
  const auto chained = run_svd<F>(a, m, n);
  EXPECT_EQ(whole.u, chained.u);
  EXPECT_EQ(whole.s, chained.s);
  EXPECT_EQ(whole.vt, chained.vt);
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
