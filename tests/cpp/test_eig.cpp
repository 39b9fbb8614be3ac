// Symmetric eigen-decomposition against a plain host Jacobi in double: the
// spectrum, A·v = λ·v, orthonormal rows, descending order, the sign and
// order conventions of the rotation, repeated eigenvalues, every tile
// placement (the shared-memory limit lowered per thread), the geometry and
// non-finite refusals, the no-convergence error and the pool bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/eig.hpp"
#include "core/format.hpp"
#include "kernels/jacobi_eig.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::eig::eig;
using zorv_core::error::PrimError;
namespace kj = zorv_kernels::jacobi_eig;

namespace {

using Mat = std::vector<double>;  // row-major n × n

// Symmetric matrix with entries in [-1, 1).
Mat random_symmetric(size_t n, uint64_t seed) {
  auto r = zorv_test::noise<double>(n * n, seed);
  Mat a(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = r[i * n + j];
  return a;
}

// Q·diag(d)·Qᵀ with Q a product of Householder reflections of random vectors.
Mat with_spectrum(const std::vector<double>& d, uint64_t seed) {
  const size_t n = d.size();
  Mat q(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
  for (int h = 0; h < 3; ++h) {
    auto u = zorv_test::noise<double>(n, seed + 17 * h);
    double uu = 0;
    for (double x : u) uu += x * x;
    // Q ← Q·(I − 2uuᵀ/uᵀu)
    for (size_t i = 0; i < n; ++i) {
      double qu = 0;
      for (size_t k = 0; k < n; ++k) qu += q[i * n + k] * u[k];
      for (size_t k = 0; k < n; ++k) q[i * n + k] -= 2.0 * qu * u[k] / uu;
    }
  }
  Mat a(n * n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      double s = 0;
      for (size_t k = 0; k < n; ++k) s += q[i * n + k] * d[k] * q[j * n + k];
      a[i * n + j] = s;
    }
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
  return a;
}

// Eigenvalues by serial cyclic Jacobi in double, largest first.
std::vector<double> host_eigenvalues(Mat a, size_t n) {
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0, tot = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        tot += a[i * n + j] * a[i * n + j];
        if (i != j) off += a[i * n + j] * a[i * n + j];
      }
    if (off <= 1e-30 * tot) break;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        double t = 1 / (std::fabs(theta) + std::sqrt(1 + theta * theta));
        if (theta < 0) t = -t;
        const double c = 1 / std::sqrt(1 + t * t), s = c * t;
        for (size_t k = 0; k < n; ++k) {
          const double x = a[k * n + p], y = a[k * n + q];
          a[k * n + p] = c * x - s * y;
          a[k * n + q] = s * x + c * y;
        }
        for (size_t k = 0; k < n; ++k) {
          const double x = a[p * n + k], y = a[q * n + k];
          a[p * n + k] = c * x - s * y;
          a[q * n + k] = s * x + c * y;
        }
      }
  }
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = a[i * n + i];
  std::sort(w.begin(), w.end(), [](double x, double y) { return x > y; });
  return w;
}

double frobenius(const Mat& a) {
  double s = 0;
  for (double x : a) s += x * x;
  return std::sqrt(s);
}

template <class F>
std::vector<F> narrow(const Mat& a) {
  return std::vector<F>(a.begin(), a.end());
}

template <class F>
struct HostEig {
  std::vector<F> values, vectors;
};

template <class F>
HostEig<F> run(pool::BufferPool& pool, const std::vector<F>& a, size_t n) {
  auto dev = DeviceArray<F>::from_host(pool, a);
  EXPECT_TRUE(dev.has_value());
  auto r = eig<F>(pool, *dev, n);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  HostEig<F> out{r->values.to_host(pool), r->vectors.to_host(pool)};
  EXPECT_EQ(dev->to_host(pool), a) << "the input was modified";
  r->values.release(pool);
  r->vectors.release(pool);
  dev->release(pool);
  return out;
}

// Relative tolerance of eigenvalues, residuals and orthonormality.
template <class F>
double tol(size_t n) {
  return (sizeof(F) == 8 ? 1e-13 : 2e-6) * double(std::max<size_t>(n, 4));
}

// The eigenpairs against the matrix the device saw (the F-rounded input):
// the spectrum equals the host's, values descend, ‖A·v − λ·v‖ and |V·Vᵀ − I|
// are small.
template <class F>
void check_decomposition(const std::vector<F>& af, size_t n, const HostEig<F>& e) {
  ASSERT_EQ(e.values.size(), n);
  ASSERT_EQ(e.vectors.size(), n * n);
  Mat a(af.begin(), af.end());
  const double scale = std::max(frobenius(a), 1e-300);
  const double t = tol<F>(n);
  const auto ref = host_eigenvalues(a, n);
  for (size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(double(e.values[k]), ref[k], t * scale) << "eigenvalue " << k << " of n=" << n;
    if (k > 0) {
      EXPECT_GE(e.values[k - 1], e.values[k]) << "order at " << k;
    }
  }
  for (size_t k = 0; k < n; ++k) {
    double res = 0;
    for (size_t i = 0; i < n; ++i) {
      double av = 0;
      for (size_t j = 0; j < n; ++j) av += a[i * n + j] * double(e.vectors[k * n + j]);
      const double d = av - double(e.values[k]) * double(e.vectors[k * n + i]);
      res += d * d;
    }
    EXPECT_LE(std::sqrt(res), t * scale) << "residual of pair " << k << " of n=" << n;
    for (size_t l = 0; l <= k; ++l) {
      double dot = 0;
      for (size_t j = 0; j < n; ++j) dot += double(e.vectors[k * n + j]) * double(e.vectors[l * n + j]);
      EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, t) << "rows " << k << ", " << l << " of n=" << n;
    }
  }
}

template <class F>
class EigTyped : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(EigTyped, Types);

// Random symmetric matrices of every kind of order: 1, 2, odd (an idle index
// every round), powers of two, 63 and the largest, 64.
TYPED_TEST(EigTyped, RandomSymmetricMatchesHostJacobi) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  for (size_t n : {1, 2, 3, 4, 5, 8, 17, 33, 63, 64}) {
    const auto a = narrow<F>(random_symmetric(n, 100 + n));
    check_decomposition<F>(a, n, run<F>(pool, a, n));
  }
}

// Repeated eigenvalues: clusters of three and two equal values and a negative
// one; the returned rows must still be orthonormal eigenvectors.
TYPED_TEST(EigTyped, RepeatedEigenvalues) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const std::vector<std::vector<double>> spectra = {
      {5, 5, 5, 1, 1, -2},
      {2, 2, 2, 2, 2, 2, 2, 0.5, 0.5},
      {-1, 3, -1, 3, -1, 3, -1, 3, 0, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
  for (size_t c = 0; c < spectra.size(); ++c) {
    const size_t n = spectra[c].size();
    const auto a = narrow<F>(with_spectrum(spectra[c], 7 + c));
    const auto e = run<F>(pool, a, n);
    check_decomposition<F>(a, n, e);
    auto sorted = spectra[c];
    std::sort(sorted.begin(), sorted.end(), [](double x, double y) { return x > y; });
    for (size_t k = 0; k < n; ++k) EXPECT_NEAR(double(e.values[k]), sorted[k], tol<F>(n) * 10) << c << " " << k;
  }
}

// Fixed outcomes of the rotation formulas and of the host ordering.
TYPED_TEST(EigTyped, ConventionsOnSmallKnownMatrices) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const double r = 1 / std::sqrt(2.0);
  const double t = sizeof(F) == 8 ? 1e-15 : 1e-6;

  // [[2, 1], [1, 2]]: θ = 0, so c = s = 1/√2; the kernel leaves 1 in entry 0
  // with vector (c, −s) and 3 in entry 1 with (s, c); the host puts 3 first.
  {
    const auto e = run<F>(pool, std::vector<F>{2, 1, 1, 2}, 2);
    ASSERT_EQ(e.values.size(), 2u);
    EXPECT_NEAR(double(e.values[0]), 3, 4 * t);
    EXPECT_NEAR(double(e.values[1]), 1, 4 * t);
    const double want[4] = {r, r, r, -r};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(double(e.vectors[i]), want[i], t) << i;
  }
  // θ < 0 (a_qq < a_pp, a_pq > 0) gives t < 0 and s < 0. [[3, 1], [1, 1]]
  // has eigenvalues 2 ± √2; the larger stays in entry 0 with the vector
  // (c, −s), both components positive, the smaller gets (s, c) = (−, +).
  {
    const auto e = run<F>(pool, std::vector<F>{3, 1, 1, 1}, 2);
    ASSERT_EQ(e.values.size(), 2u);
    EXPECT_NEAR(double(e.values[0]), 2 + std::sqrt(2.0), 8 * t);
    EXPECT_NEAR(double(e.values[1]), 2 - std::sqrt(2.0), 8 * t);
    // θ = (1 − 3) / 2 = −1, t = −1 / (1 + √2).
    const double tt = -1 / (1 + std::sqrt(2.0)), c = 1 / std::sqrt(1 + tt * tt), s = c * tt;
    const double want[4] = {c, -s, s, c};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(double(e.vectors[i]), want[i], 4 * t) << i;
    EXPECT_LT(e.vectors[2], F(0));
  }
  // n = 1: the value itself and the vector (1).
  {
    const auto e = run<F>(pool, std::vector<F>{F(-2.5)}, 1);
    EXPECT_EQ(e.values, std::vector<F>{F(-2.5)});
    EXPECT_EQ(e.vectors, std::vector<F>{F(1)});
  }
  // A diagonal matrix rotates nothing: exact values, a permuted identity,
  // equal values in ascending kernel index (rows 1 then 2 for the two 3s).
  {
    const auto e = run<F>(pool, std::vector<F>{1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2}, 4);
    EXPECT_EQ(e.values, (std::vector<F>{3, 3, 2, 1}));
    EXPECT_EQ(e.vectors, (std::vector<F>{0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0}));
  }
  // The zero matrix (both thresholds 0): zeros and the identity.
  {
    const auto e = run<F>(pool, std::vector<F>(9, F(0)), 3);
    EXPECT_EQ(e.values, std::vector<F>(3, F(0)));
    EXPECT_EQ(e.vectors, (std::vector<F>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  }
}

// Both thresholds are relative to the norm, so a matrix scaled by a power of
// two rotates exactly alike: the same vectors bit for bit and values scaled
// exactly, far below 1 (where an absolute eps floor on the skip threshold
// would leave entries unrotated) and above it, up to the ends of F's range
// (where the driver rescales the input for the kernel's sum of squares).
TYPED_TEST(EigTyped, ScaledByPowersOfTwoRotatesAlike) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  // The outer pairs leave F's comfortable range (squares that overflow or
  // underflow in F, and in f64 a plain double sum of squares that overflows).
  const std::vector<int> exps = sizeof(F) == 8 ? std::vector<int>{-20, -70, 24, -700, 700}
                                               : std::vector<int>{-20, -40, 24, -80, 90};
  for (size_t n : {2, 9, 40}) {
    const auto a = narrow<F>(random_symmetric(n, 300 + n));
    const auto base = run<F>(pool, a, n);
    check_decomposition<F>(a, n, base);
    for (int e2 : exps) {
      std::vector<F> scaled(a);
      for (F& x : scaled) x = std::ldexp(x, e2);
      const auto e = run<F>(pool, scaled, n);
      ASSERT_EQ(e.values.size(), n);
      EXPECT_EQ(e.vectors, base.vectors) << "n=" << n << " 2^" << e2;
      for (size_t k = 0; k < n; ++k) EXPECT_EQ(e.values[k], std::ldexp(base.values[k], e2)) << k << " 2^" << e2;
    }
  }
  // 1e-8·[[2, 1], [1, 2]]: eigenvalues 3e-8 and 1e-8, not the diagonal.
  const auto e = run<F>(pool, std::vector<F>{F(2e-8), F(1e-8), F(1e-8), F(2e-8)}, 2);
  ASSERT_EQ(e.values.size(), 2u);
  EXPECT_NEAR(double(e.values[0]), 3e-8, 3e-8 * tol<F>(2));
  EXPECT_NEAR(double(e.values[1]), 1e-8, 3e-8 * tol<F>(2));
}

// Every tile placement gives bit-identical results: the statements and their
// order do not depend on where the tiles live. The default on this device
// (32 KiB) spills V for f32 and both tiles for f64; a lowered limit forces
// both tiles out for f32 as well.
TYPED_TEST(EigTyped, TilePlacementsAgreeBitwise) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  for (size_t n : {3, 16, 64}) {
    const auto a = narrow<F>(random_symmetric(n, 900 + n));
    const auto base = run<F>(pool, a, n);
    for (const char* limit : {"16000", "512", "0"}) {
      abflag::ScopedOverride o(capability::kOverrideMaxShared, std::string(limit));
      ASSERT_EQ(kj::choose_placement(sizeof(F), capability::active_max_shared_memory()),
                kj::TilePlacement::SpillBoth);
      const auto e = run<F>(pool, a, n);
      EXPECT_EQ(e.values, base.values) << "n=" << n << " limit " << limit;
      EXPECT_EQ(e.vectors, base.vectors) << "n=" << n << " limit " << limit;
    }
  }
}

// The kernel itself at the largest order with a threshold it can never meet
// (negative): every thread must run all 30 sweeps (the status says 30, the
// iteration is far past convergence) and still hold a decomposition of the
// input. Guards the loop budget of long solves.
TYPED_TEST(EigTyped, KernelRunsEverySweepAtTheLargestOrder) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const size_t n = 64;
  const auto a = narrow<F>(random_symmetric(n, 77));
  const auto placement = kj::choose_placement(sizeof(F), capability::active_max_shared_memory());
  ASSERT_NE(placement, kj::TilePlacement::Shared) << "this device was expected to spill";
  auto in = *DeviceArray<F>::from_host(pool, a);
  auto w = *DeviceArray<F>::empty(pool, n);
  auto v = *DeviceArray<F>::empty(pool, n * n);
  auto info = *DeviceArray<F>::empty(pool, 2);
  auto work = *DeviceArray<F>::empty(pool, kj::work_elems(placement, n));
  const F eps = std::numeric_limits<F>::epsilon();
  ASSERT_TRUE(kj::jacobi_eig_sweep_spill::launch<F>(zorv_test::client(), {1, 1, 1}, {64, 1, 1}, in.bind(), w.bind(),
                                                    v.bind(), info.bind(), work.bind(), uint32_t(n), eps, F(-1), 30,
                                                    placement));
  const auto st = info.to_host(pool);
  EXPECT_EQ(st[0], F(30));
  EXPECT_LE(double(st[1]), 1e3 * double(eps));
  HostEig<F> e{w.to_host(pool), v.to_host(pool)};
  // Kernel order is unsorted: sort the pairs as the driver would.
  std::vector<size_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) { return e.values[x] > e.values[y]; });
  HostEig<F> sorted{std::vector<F>(n), std::vector<F>(n * n)};
  for (size_t k = 0; k < n; ++k) {
    sorted.values[k] = e.values[idx[k]];
    for (size_t j = 0; j < n; ++j) sorted.vectors[k * n + j] = e.vectors[idx[k] * n + j];
  }
  check_decomposition<F>(a, n, sorted);
  for (auto* d : {&in, &w, &v, &info, &work}) d->release(pool);
}

// The placement rule at the sizes that matter, and the all-shared form still
// compiles for both widths (this device cannot run it: it needs 33,024 bytes
// of shared memory in f32 and 66,048 in f64).
TEST(EigPlacement, ChoosesTheFirstFormThatFits) {
  using kj::TilePlacement;
  struct Case {
    size_t elem, max_shared;
    TilePlacement want;
  };
  const Case cases[] = {{4, 33024, TilePlacement::Shared},   {4, 33023, TilePlacement::SpillV},
                        {4, 32768, TilePlacement::SpillV},   {4, 16639, TilePlacement::SpillBoth},
                        {8, 66048, TilePlacement::Shared},   {8, 66047, TilePlacement::SpillV},
                        {8, 33280, TilePlacement::SpillV},   {8, 32768, TilePlacement::SpillBoth},
                        {8, 0, TilePlacement::SpillBoth}};
  for (const auto& c : cases)
    EXPECT_EQ(kj::choose_placement(c.elem, c.max_shared), c.want) << c.elem << " " << c.max_shared;
  EXPECT_FALSE(zorv_test::client().spirv(kj::JacobiEigSweepInfo, runtime::ElemType::F32).empty());
  EXPECT_FALSE(zorv_test::client().spirv(kj::JacobiEigSweepInfo, runtime::ElemType::F64).empty());
}

// Geometry refusals, in the driver's order of checks; nothing is launched
// and nothing is taken from the pool.
TYPED_TEST(EigTyped, GeometryErrors) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  struct Case {
    size_t n, len;
    std::optional<size_t> out_len;
    const char* message;
  };
  const Case cases[] = {
      {0, 0, std::nullopt, "primitive 'eig' got an empty matrix"},
      {0, 4, std::nullopt, "primitive 'eig' got an empty matrix"},
      {3, 10, std::nullopt, "primitive 'eig' shape mismatch: rows(3) * cols(3) = 9 != len(10)"},
      {2, 6, std::nullopt, "primitive 'eig' shape mismatch: rows(2) * cols(2) = 4 != len(6)"},
      {65, 4225, std::nullopt, "primitive 'eig' decomposes at most 64 rows, got 65"},
      {65, 4225, 15, "primitive 'eig' decomposes at most 64 rows, got 65"},
      {4, 16, 15, "primitive 'eig.out' shape mismatch: rows(4) * cols(4) = 16 != len(15)"},
      {4, 15, 16, "primitive 'eig' shape mismatch: rows(4) * cols(4) = 16 != len(15)"},
  };
  for (const auto& c : cases) {
    auto a = DeviceArray<F>::from_host(pool, std::vector<F>(c.len, F(1)));
    ASSERT_TRUE(a.has_value());
    std::optional<DeviceArray<F>> out;
    if (c.out_len) out = *DeviceArray<F>::from_host(pool, std::vector<F>(*c.out_len, F(1)));
    // A refused `out` is dropped, not pooled: its bytes come off the count
    // as it is destroyed.
    const uint64_t dropped = c.out_len ? *c.out_len * sizeof(F) : 0;
    const uint64_t live = pool.live_bytes();
    const uint64_t launches = zorv_test::client().stats().launches;
    auto r = eig<F>(pool, *a, c.n, std::move(out));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(zorv_test::client().stats().launches, launches);
    EXPECT_EQ(pool.live_bytes(), live - dropped);
    a->release(pool);
  }
}

// A NaN or infinite entry is refused before anything is launched.
TYPED_TEST(EigTyped, NonFiniteInputIsRefused) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const F nan = std::numeric_limits<F>::quiet_NaN(), inf = std::numeric_limits<F>::infinity();
  struct Case {
    size_t n, at;
    F v;
  };
  const Case cases[] = {{3, 4, nan}, {3, 1, nan}, {1, 0, -inf}, {5, 7, inf}};
  for (const auto& c : cases) {
    auto host = narrow<F>(random_symmetric(c.n, 55));
    host[c.at] = c.v;
    auto a = *DeviceArray<F>::from_host(pool, host);
    const uint64_t launches = zorv_test::client().stats().launches;
    auto r = eig<F>(pool, a, c.n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PrimError::Kind::NonFinite);
    EXPECT_EQ(r.error().message(),
              "primitive 'eig' met a NaN or an infinity (in its input, or in products that overflow the float width)");
    EXPECT_EQ(zorv_test::client().stats().launches, launches);
    a.release(pool);
  }
}

// With the sweep limit lowered the iteration stops unconverged: the error
// carries the limit and the kernel's off-diagonal norm in exponent form, and
// gives every work buffer back. At the normal limit the same matrix converges.
TYPED_TEST(EigTyped, NoConvergenceAtTheSweepLimit) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const size_t n = 24;
  // Entries of order 1e-3, so that the norm prints with a negative exponent.
  Mat scaled = random_symmetric(n, 4242);
  for (double& x : scaled) x *= 1e-3;
  const auto host = narrow<F>(scaled);
  auto a = *DeviceArray<F>::from_host(pool, host);
  const auto thr = prims::eig::thresholds<F>(frobenius(Mat(host.begin(), host.end())), n);
  for (const char* limit : {"1", "2"}) {
    abflag::ScopedOverride o(prims::eig::kOverrideMaxSweeps, std::string(limit));
    const uint64_t live = pool.live_bytes();
    auto r = eig<F>(pool, a, n);
    ASSERT_FALSE(r.has_value());
    const auto& err = r.error();
    EXPECT_EQ(err.kind(), PrimError::Kind::NoConvergence);
    EXPECT_EQ(err.a(), uint64_t(std::stoul(limit)));
    EXPECT_TRUE(std::isfinite(err.value()));
    EXPECT_GT(err.value(), double(F(thr.conv)));
    EXPECT_EQ(err.message(), std::string("primitive 'eig' did not converge within ") + limit +
                                 " sweeps (off-diagonal norm " + zorv_core::format::real_exp(err.value()) + ")");
    EXPECT_TRUE(std::regex_match(err.message(), std::regex(R"(.*\(off-diagonal norm [1-9](\.[0-9]+)?e-[1-9][0-9]*\))")))
        << err.message();
    EXPECT_EQ(pool.live_bytes(), live);
  }
  auto ok = eig<F>(pool, a, n);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ok->values.release(pool);
  ok->vectors.release(pool);
  a.release(pool);
}

// `out` as the callers pass it (a second handle to a's buffer): the kernel
// reads it, the buffer goes back to the pool, and only the two results stay live.
TYPED_TEST(EigTyped, OutHandleIsConsumedAndPoolBalances) {
  using F = TypeParam;
  pool::BufferPool pool(zorv_test::client());
  const size_t n = 7;
  const auto host = narrow<F>(random_symmetric(n, 31));
  const auto ref = run<F>(pool, host, n);

  auto a = *DeviceArray<F>::from_host(pool, host);
  const uint64_t live = pool.live_bytes();
  auto r = eig<F>(pool, a, n, DeviceArray<F>{a.handle, a.len});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->values.to_host(pool), ref.values);
  EXPECT_EQ(r->vectors.to_host(pool), ref.vectors);
  // The out buffer (a's) went back to the pool, so live bytes dropped by its
  // size and rose by the two results.
  EXPECT_EQ(pool.live_bytes() + a.bytes(), live + r->values.bytes() + r->vectors.bytes());
  r->values.release(pool);
  r->vectors.release(pool);
}

}  // namespace
