// Elastic-net coordinate descent: the three kernels against host loops in the
// same element type and order; the driver against a host mirror of the same
// updates, stopping rule and launch sequence (coefficients, launch count and
// gap evaluations), against the optimality conditions of the objective at the
// returned coefficients (KKT and the duality gap computed in double), the
// sweep limit, zero columns, wide problems, non-finite input and the shape
// errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/coordinate_descent.hpp"
#include "device/launch.hpp"
#include "kernels/coordinate.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::coordinate_descent::cd_solve;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;
namespace kc = zorv_kernels::coordinate;

namespace {

runtime::Client& C() { return zorv_test::client(); }
const runtime::Dim3 kOne{1, 1, 1};

template <class F>
class CoordinateDescent : public ::testing::Test {};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CoordinateDescent, ElemTypes);

// ---------------------------------------------------------------------------
// Host loops in the kernels' element type and order.

template <class F>
F host_col_dot(const std::vector<F>& x, const std::vector<F>& r, size_t rows, size_t cols, size_t j) {
  F acc = F(0);
  for (size_t i = 0; i < rows; ++i) acc = acc + x[i * cols + j] * r[i];
  return acc;
}

template <class F>
F host_gap(const std::vector<F>& x, const std::vector<F>& r, const std::vector<F>& y, const std::vector<F>& w,
           size_t rows, size_t cols, F l1, F l2) {
  F res_sq = F(0), res_dot_y = F(0);
  for (size_t i = 0; i < rows; ++i) {
    res_sq = res_sq + r[i] * r[i];
    res_dot_y = res_dot_y + r[i] * y[i];
  }
  F corr_max = F(0), coef_sq = F(0), coef_abs = F(0);
  for (size_t j = 0; j < cols; ++j) {
    F cc = std::fabs(host_col_dot(x, r, rows, cols, j) - l2 * w[j]);
    if (cc > corr_max) corr_max = cc;
    coef_sq = coef_sq + w[j] * w[j];
    coef_abs = coef_abs + std::fabs(w[j]);
  }
  F s = F(1);
  if (corr_max > l1) s = l1 / corr_max;
  F gap = res_sq;
  if (corr_max > l1) gap = F(0.5) * (res_sq + (res_sq * s) * s);
  F p = (l1 * coef_abs) - (s * res_dot_y);
  F q = ((F(0.5) * l2) * (F(1) + s * s)) * coef_sq;
  return gap + (p + q);
}

// Tolerance for two evaluations of the same F expression that may differ in
// the rounding of one division.
template <class F>
double close(double ref) {
  return (sizeof(F) == 4 ? 1e-5 : 1e-13) * std::max(1.0, std::fabs(ref));
}

template <class F>
std::vector<F> run_col_dot(const std::vector<F>& x, const std::vector<F>& r, uint32_t rows, uint32_t cols,
                           uint32_t j) {
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dr = *DeviceArray<F>::from_host(pool, r);
  auto dout = *DeviceArray<F>::from_host(pool, std::vector<F>{F(-7), F(-9)});
  EXPECT_TRUE(kc::col_dot::launch<F>(C(), kOne, kOne, dx.bind(), dr.bind(), dout.bind(), rows, cols, j));
  return dout.to_host(pool);
}

TYPED_TEST(CoordinateDescent, ColDotMatchesHostSum) {
  using F = TypeParam;
  // rows 0: the loop does not run and out[0] becomes 0.
  auto out = run_col_dot<F>({F(1), F(2)}, {F(5)}, 0, 2, 1);
  EXPECT_EQ(out[0], F(0));
  EXPECT_EQ(out[1], F(-9));  // only element 0 is written
  EXPECT_EQ(run_col_dot<F>({F(1), F(2), F(3), F(4)}, {F(1), F(1)}, 2, 2, 1)[0], F(6));

  const uint32_t rows = 300, cols = 7;
  auto x = zorv_test::noise<F>(size_t(rows) * cols, 11);
  auto r = zorv_test::noise<F>(rows, 12);
  for (uint32_t j : {0u, 3u, 6u}) EXPECT_EQ(run_col_dot<F>(x, r, rows, cols, j)[0], host_col_dot(x, r, rows, cols, j));

  // Non-finite values carry into the result.
  r[17] = std::numeric_limits<F>::quiet_NaN();
  EXPECT_TRUE(std::isnan(run_col_dot<F>(x, r, rows, cols, 2)[0]));
}

TYPED_TEST(CoordinateDescent, ResidualAxpyUpdatesOnlyItsRows) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  {
    auto dx = *DeviceArray<F>::from_host(pool, std::vector<F>{F(1), F(2), F(3), F(4)});
    auto dr = *DeviceArray<F>::from_host(pool, std::vector<F>{F(1), F(1)});
    auto g = prims::launch_dims_1d_folded(2, 256);
    ASSERT_TRUE(kc::residual_axpy::launch<F>(C(), g.count, g.size, dx.bind(), dr.bind(), F(-0.5), 2, 2, 0));
    EXPECT_EQ(dr.to_host(pool), (std::vector<F>{F(0.5), F(-0.5)}));
  }
  // 300 rows (two workgroups, 212 idle invocations) and 1000 rows on a grid
  // folded into two dimensions; three markers past the last row stay.
  struct Case {
    uint32_t rows;
    const char* max_groups;
  };
  for (Case cs : {Case{300, nullptr}, Case{1000, "2"}}) {
    std::optional<abflag::ScopedOverride> o;
    if (cs.max_groups) o.emplace(capability::kOverrideMaxWorkgroups, cs.max_groups);
    const uint32_t cols = 5, j = 4;
    auto x = zorv_test::noise<F>(size_t(cs.rows) * cols, 21);
    auto r = zorv_test::noise<F>(cs.rows + 3, 22);
    const F factor = F(-0.7315);
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dr = *DeviceArray<F>::from_host(pool, r);
    auto g = prims::launch_dims_1d_folded(cs.rows, 256);
    if (cs.max_groups) {
      EXPECT_GT(g.count.y, 1u);
    }
    ASSERT_TRUE(kc::residual_axpy::launch<F>(C(), g.count, g.size, dx.bind(), dr.bind(), factor, cs.rows, cols, j));
    auto want = r;
    for (uint32_t i = 0; i < cs.rows; ++i) want[i] = r[i] + factor * x[i * cols + j];
    EXPECT_EQ(dr.to_host(pool), want) << cs.rows;
  }
}

struct GapCase {
  const char* name;
  uint32_t rows, cols;
  std::vector<double> x, r, y, w;
  double l1, l2, gap;
};

TYPED_TEST(CoordinateDescent, GapKernelKnownValues) {
  using F = TypeParam;
  const std::vector<GapCase> cases = {
      // corr_max = l1: no dual scaling.
      {"at_optimum", 2, 1, {1, 1}, {-0.5, 1.5}, {1, 3}, {1.5}, 1, 0, 0},
      // corr_max = 2 > l1 = 1: dual scale 0.5.
      {"scaled", 1, 1, {1}, {2}, {2}, {0}, 1, 0, 0.5},
      // l1 = 0, l2 = 1: correlation cancels to 0.
      {"ridge", 1, 1, {1}, {1}, {2}, {1}, 0, 1, 0},
      // w = 0, r = y, l1 above every |x_jᵀy|: identical products cancel exactly.
      {"all_zero", 3, 2, {0.3, -1.1, 0.7, 0.25, -0.9, 0.6}, {0.1, 0.7, -0.3}, {0.1, 0.7, -0.3}, {0, 0}, 5, 0.5, 0},
  };
  pool::BufferPool pool(C());
  for (const auto& cs : cases) {
    auto cv = [](const std::vector<double>& v) { return std::vector<F>(v.begin(), v.end()); };
    auto dx = *DeviceArray<F>::from_host(pool, cv(cs.x));
    auto dr = *DeviceArray<F>::from_host(pool, cv(cs.r));
    auto dy = *DeviceArray<F>::from_host(pool, cv(cs.y));
    auto dw = *DeviceArray<F>::from_host(pool, cv(cs.w));
    auto dg = *DeviceArray<F>::from_host(pool, std::vector<F>{F(-3), F(-3)});
    ASSERT_TRUE(kc::enet_gap::launch<F>(C(), kOne, kOne, dx.bind(), dr.bind(), dy.bind(), dw.bind(), dg.bind(),
                                        cs.rows, cs.cols, F(cs.l1), F(cs.l2)));
    auto g = dg.to_host(pool);
    EXPECT_EQ(g[0], F(cs.gap)) << cs.name;
    EXPECT_EQ(g[1], F(-3)) << cs.name;
  }
}

TYPED_TEST(CoordinateDescent, GapKernelMatchesHostAndPropagatesNaN) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const uint32_t rows = 257, cols = 9;
  auto x = zorv_test::noise<F>(size_t(rows) * cols, 31);
  auto r = zorv_test::noise<F>(rows, 32);
  auto y = zorv_test::noise<F>(rows, 33);
  auto w = zorv_test::noise<F>(cols, 34);
  auto gap_of = [&](const std::vector<F>& xv, F l1, F l2) {
    auto dx = *DeviceArray<F>::from_host(pool, xv);
    auto dr = *DeviceArray<F>::from_host(pool, r);
    auto dy = *DeviceArray<F>::from_host(pool, y);
    auto dw = *DeviceArray<F>::from_host(pool, w);
    auto dg = *DeviceArray<F>::empty(pool, 1);
    EXPECT_TRUE(kc::enet_gap::launch<F>(C(), kOne, kOne, dx.bind(), dr.bind(), dy.bind(), dw.bind(), dg.bind(), rows,
                                        cols, l1, l2));
    return double(dg.to_host(pool)[0]);
  };
  // Small l1 (dual scaling active) and large l1 (no scaling), with and without l2.
  for (double l1 : {0.5, 50.0})
    for (double l2 : {0.0, 3.0}) {
      const double want = double(host_gap(x, r, y, w, rows, cols, F(l1), F(l2)));
      EXPECT_NEAR(gap_of(x, F(l1), F(l2)), want, close<F>(want)) << l1 << " " << l2;
    }
  // A NaN column correlation must not be passed over by the running maximum.
  x[5 * cols + 4] = std::numeric_limits<F>::quiet_NaN();
  EXPECT_TRUE(std::isnan(gap_of(x, F(0.5), F(0))));
}

// ---------------------------------------------------------------------------
// Driver.

// Host mirror of the driver: the same updates, order and stopping rule, with
// the device work (residual, dot products, gap) done in F as the kernels do
// it. Counts the launches the driver must issue.
struct MirrorResult {
  std::vector<double> w;
  size_t sweeps = 0;
  size_t gap_evals = 0;
  size_t launches = 0;
  bool converged = false;
};

template <class F>
MirrorResult mirror_solve(const std::vector<F>& x, const std::vector<F>& y, size_t n, size_t d, double l1,
                          double l2, double tol, size_t max_iter) {
  MirrorResult m;
  std::vector<double> c(d, 0.0);
  for (size_t j = 0; j < d; ++j)
    for (size_t i = 0; i < n; ++i) c[j] += double(x[i * d + j]) * double(x[i * d + j]);
  double ysq = 0;
  for (F v : y) ysq += double(v) * double(v);
  std::vector<F> r = y;
  m.w.assign(d, 0.0);
  const size_t limit = max_iter == 0 ? 1000 : max_iter;
  for (size_t k = 1; k <= limit; ++k) {
    m.sweeps = k;
    double max_change = 0, max_coef = 0;
    for (size_t j = 0; j < d; ++j) {
      if (c[j] == 0.0) continue;
      ++m.launches;
      const double rho = double(host_col_dot(x, r, n, d, j)) + m.w[j] * c[j];
      const double z = rho > l1 ? rho - l1 : (rho < -l1 ? rho + l1 : 0.0);
      const double w_new = z / (c[j] + l2);
      const double delta = m.w[j] - w_new;
      m.w[j] = w_new;
      if (delta != 0.0) {
        ++m.launches;
        for (size_t i = 0; i < n; ++i) r[i] = r[i] + F(delta) * x[i * d + j];
      }
      max_change = std::max(max_change, std::fabs(delta));
      max_coef = std::max(max_coef, std::fabs(w_new));
    }
    if (!(k == limit || max_coef == 0.0 || max_change / max_coef <= tol)) continue;
    ++m.launches;
    ++m.gap_evals;
    std::vector<F> wf(m.w.begin(), m.w.end());
    if (double(host_gap(x, r, y, wf, n, d, F(l1), F(l2))) <= ysq * tol) {
      m.converged = true;
      break;
    }
  }
  return m;
}

// The optimality measures of coefficients w, in double from the data: the
// duality gap and the largest KKT violation of the elastic-net objective.
// Each KKT residual is divided by its admissible size: sqrt(2·gap·(c_j + l2))
// (the coordinate-wise bound the gap implies) plus `slack`. Without an L1
// term the dual point of the gap collapses to 0 and the gap measures the
// objective itself, so there only `slack` is admitted.
struct Optimality {
  double gap = 0;
  double worst_kkt = 0;  // ≤ 1 means every condition holds within its bound
  double ysq = 0;
};

template <class F>
Optimality optimality(const std::vector<F>& x, const std::vector<F>& y, const std::vector<double>& w, size_t n,
                      size_t d, double l1, double l2, double slack) {
  Optimality o;
  std::vector<double> r(n);
  for (size_t i = 0; i < n; ++i) {
    double s = double(y[i]);
    for (size_t j = 0; j < d; ++j) s -= double(x[i * d + j]) * w[j];
    r[i] = s;
    o.ysq += double(y[i]) * double(y[i]);
  }
  std::vector<double> xd(x.begin(), x.end()), yd(y.begin(), y.end());
  o.gap = double(host_gap(xd, r, yd, w, n, d, l1, l2));
  for (size_t j = 0; j < d; ++j) {
    double g = 0, cj = 0;
    for (size_t i = 0; i < n; ++i) {
      g += double(x[i * d + j]) * r[i];
      cj += double(x[i * d + j]) * double(x[i * d + j]);
    }
    g -= l2 * w[j];
    const double viol = w[j] > 0 ? std::fabs(g - l1) : w[j] < 0 ? std::fabs(g + l1) : std::max(0.0, std::fabs(g) - l1);
    const double bound = (l1 > 0 ? std::sqrt(2.0 * std::max(o.gap, 0.0) * (cj + l2)) : 0.0) + slack;
    o.worst_kkt = std::max(o.worst_kkt, viol / bound);
  }
  return o;
}

// (XᵀX + l2·I)⁻¹·Xᵀy in double by Gaussian elimination with partial pivoting.
template <class F>
std::vector<double> ridge_closed_form(const std::vector<F>& x, const std::vector<F>& y, size_t n, size_t d,
                                      double l2) {
  std::vector<double> a(d * (d + 1), 0.0);
  for (size_t p = 0; p < d; ++p) {
    for (size_t q = 0; q < d; ++q)
      for (size_t i = 0; i < n; ++i) a[p * (d + 1) + q] += double(x[i * d + p]) * double(x[i * d + q]);
    a[p * (d + 1) + p] += l2;
    for (size_t i = 0; i < n; ++i) a[p * (d + 1) + d] += double(x[i * d + p]) * double(y[i]);
  }
  for (size_t k = 0; k < d; ++k) {
    size_t piv = k;
    for (size_t i = k + 1; i < d; ++i)
      if (std::fabs(a[i * (d + 1) + k]) > std::fabs(a[piv * (d + 1) + k])) piv = i;
    for (size_t q = 0; q <= d; ++q) std::swap(a[k * (d + 1) + q], a[piv * (d + 1) + q]);
    for (size_t i = k + 1; i < d; ++i) {
      const double f = a[i * (d + 1) + k] / a[k * (d + 1) + k];
      for (size_t q = k; q <= d; ++q) a[i * (d + 1) + q] -= f * a[k * (d + 1) + q];
    }
  }
  std::vector<double> w(d);
  for (size_t k = d; k-- > 0;) {
    double s = a[k * (d + 1) + d];
    for (size_t q = k + 1; q < d; ++q) s -= a[k * (d + 1) + q] * w[q];
    w[k] = s / a[k * (d + 1) + k];
  }
  return w;
}

// y = X·w_true + noise with a sparse w_true; `zero_col` (if < d) is all zeros.
template <class F>
void make_problem(size_t n, size_t d, uint64_t seed, size_t zero_col, std::vector<F>& x, std::vector<F>& y) {
  x = zorv_test::noise<F>(n * d, seed);
  if (zero_col < d)
    for (size_t i = 0; i < n; ++i) x[i * d + zero_col] = F(0);
  auto e = zorv_test::noise<F>(n, seed + 1, -0.1, 0.1);
  y.assign(n, F(0));
  for (size_t i = 0; i < n; ++i) {
    double s = double(e[i]);
    for (size_t j = 0; j < d; j += 2) s += double(x[i * d + j]) * (j % 4 == 0 ? 2.0 : -1.5);
    y[i] = F(s);
  }
}

template <class F>
double max_abs_xty(const std::vector<F>& x, const std::vector<F>& y, size_t n, size_t d) {
  double m = 0;
  for (size_t j = 0; j < d; ++j) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += double(x[i * d + j]) * double(y[i]);
    m = std::max(m, std::fabs(s));
  }
  return m;
}

struct Run {
  std::vector<double> w;
  uint64_t launches = 0;
  uint64_t gap_readbacks = 0;
  int64_t live_delta = 0;  // pool bytes still live, the result excluded
};

template <class F>
PrimResult<Run> device_solve(const std::vector<F>& x, const std::vector<F>& y, size_t n, size_t d, double l1,
                             double l2, double tol, size_t max_iter) {
  pool::BufferPool pool(C());
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dy = *DeviceArray<F>::from_host(pool, y);
  const uint64_t live0 = pool.live_bytes, rb0 = pool.readbacks, l0 = C().stats().launches;
  auto res = cd_solve<F>(pool, dx, dy, n, d, l1, l2, tol, max_iter);
  Run run;
  run.launches = C().stats().launches - l0;
  run.gap_readbacks = pool.readbacks - rb0;
  if (!res) {
    EXPECT_EQ(pool.live_bytes, live0) << "temporaries leaked on error";
    return std::unexpected(res.error());
  }
  EXPECT_EQ(res->len, d);
  auto h = res->to_host(pool);
  run.w.assign(h.begin(), h.end());
  run.live_delta = int64_t(pool.live_bytes) - int64_t(live0) - int64_t(res->bytes());
  res->release(pool);
  return run;
}

struct SolveCase {
  const char* name;
  size_t n, d;
  double l1_frac;  // l1 as a share of max_j |x_jᵀy|
  double l2;
  size_t zero_col;  // ≥ d: none
  size_t max_iter;
};

TYPED_TEST(CoordinateDescent, SolvesToOptimumLikeHostMirror) {
  using F = TypeParam;
  const bool f32 = sizeof(F) == 4;
  const double tol = f32 ? 1e-4 : 1e-10;
  const std::vector<SolveCase> cases = {
      // Without an L1 term the gap test cannot pass short of an exact fit, so
      // these run to their sweep limit, by which the sweeps have settled.
      {"least_squares", 40, 6, 0.0, 0.0, 99, 60},  // alpha 0
      {"ridge", 30, 5, 0.0, 15.0, 99, 60},         // l1_ratio 0
      {"lasso", 50, 8, 0.3, 0.0, 99, 0},           // l1_ratio 1: some coefficients exactly 0
      {"elastic_net", 45, 7, 0.1, 4.0, 99, 0},
      {"zero_column", 35, 6, 0.05, 1.0, 2, 0},
      {"wide", 12, 30, 0.2, 0.0, 99, 0},           // more features than samples
      {"wide_enet", 10, 24, 0.05, 0.5, 7, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<F> x, y;
    make_problem(cs.n, cs.d, 100 + cs.n, cs.zero_col, x, y);
    const double l1 = cs.l1_frac * max_abs_xty(x, y, cs.n, cs.d);
    auto run = device_solve<F>(x, y, cs.n, cs.d, l1, cs.l2, tol, cs.max_iter);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->live_delta, 0);

    // Same path as the mirror: same launches and gap evaluations, same numbers.
    const auto m = mirror_solve(x, y, cs.n, cs.d, l1, cs.l2, tol, cs.max_iter);
    if (l1 > 0) {
      EXPECT_TRUE(m.converged);
    }
    EXPECT_EQ(run->launches, m.launches);
    EXPECT_EQ(run->gap_readbacks, m.gap_evals);
    for (size_t j = 0; j < cs.d; ++j) {
      const double want = f32 ? double(F(m.w[j])) : m.w[j];
      EXPECT_NEAR(run->w[j], want, (f32 ? 1e-5 : 1e-12) * (1 + std::fabs(want))) << j;
    }

    // Optimality from the data alone.
    const double slack = (f32 ? 2e-4 : 1e-9) * (1.0 + max_abs_xty(x, y, cs.n, cs.d));
    const auto o = optimality(x, y, run->w, cs.n, cs.d, l1, cs.l2, slack);
    if (l1 > 0) {
      EXPECT_LE(o.gap, tol * o.ysq + (f32 ? 1e-5 * o.ysq : 0.0));
    } else {
      const auto exact = ridge_closed_form(x, y, cs.n, cs.d, cs.l2);
      for (size_t j = 0; j < cs.d; ++j)
        EXPECT_NEAR(run->w[j], exact[j], (f32 ? 1e-4 : 1e-10) * (1 + std::fabs(exact[j]))) << j;
    }
    EXPECT_LE(o.worst_kkt, 1.0);
    if (cs.zero_col < cs.d) {
      EXPECT_EQ(run->w[cs.zero_col], 0.0);
    }
    if (cs.l1_frac > 0.2) {
      const auto zeros = std::count(run->w.begin(), run->w.end(), 0.0);
      EXPECT_GT(zeros, 0) << "lasso should select features";
    }
  }
}

TYPED_TEST(CoordinateDescent, WorkedExampleAndTrivialProblems) {
  using F = TypeParam;
  // x = (1, 1), y = (1, 3), l1 = 1: w = 1.5 after two sweeps; sweep 2 moves
  // nothing, so it launches only its dot product and the gap.
  auto run = device_solve<F>({F(1), F(1)}, {F(1), F(3)}, 2, 1, 1.0, 0.0, 1e-4, 0);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->w, std::vector<double>{1.5});
  EXPECT_EQ(run->launches, 4u);
  EXPECT_EQ(run->gap_readbacks, 1u);

  struct Trivial {
    const char* name;
    std::vector<F> x, y;
    size_t n, d;
    double l1;
  };
  const std::vector<Trivial> cases = {
      {"all_zero_columns", {F(0), F(0), F(0), F(0), F(0), F(0)}, {F(1), F(-2), F(0.5)}, 3, 2, 0.0},
      {"zero_target", {F(1), F(2), F(-1), F(0.5)}, {F(0), F(0)}, 2, 2, 0.0},
      {"l1_above_correlations", {F(1), F(2), F(-1), F(0.5)}, {F(1), F(1)}, 2, 2, 3.0},
  };
  for (const auto& cs : cases) {
    auto r = device_solve<F>(cs.x, cs.y, cs.n, cs.d, cs.l1, 0.0, 0.0, 0);
    ASSERT_TRUE(r) << cs.name;
    EXPECT_EQ(r->w, std::vector<double>(cs.d, 0.0)) << cs.name;
    EXPECT_EQ(r->gap_readbacks, 1u) << cs.name;  // exact zero gap after sweep 1
    const auto m = mirror_solve(cs.x, cs.y, cs.n, cs.d, cs.l1, 0.0, 0.0, 0);
    EXPECT_EQ(r->launches, m.launches) << cs.name;
  }
}

TYPED_TEST(CoordinateDescent, SweepLimitReturnsLastSweep) {
  using F = TypeParam;
  const bool f32 = sizeof(F) == 4;
  // Nearly collinear columns: coordinate descent crawls, so a few sweeps are
  // far from the optimum.
  const size_t n = 20, d = 3;
  auto base = zorv_test::noise<F>(n, 41);
  auto jit = zorv_test::noise<F>(n * d, 42, -0.01, 0.01);
  std::vector<F> x(n * d), y(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < d; ++j) x[i * d + j] = base[i] + jit[i * d + j];
    y[i] = F(3.0 * double(base[i]) + double(jit[i * d]) * 50.0);
  }
  struct Case {
    size_t max_iter;
    double tol;
    size_t sweeps;
  };
  // tol < 0 never passes either test, so the sweep limit decides alone;
  // max_iter 0 means 1000 sweeps.
  for (Case cs : {Case{1, 1e-4, 1}, Case{3, 1e-12, 3}, Case{0, -1.0, 1000}}) {
    SCOPED_TRACE(cs.max_iter);
    auto run = device_solve<F>(x, y, n, d, 0.0, 0.0, cs.tol, cs.max_iter);
    ASSERT_TRUE(run) << run.error().message();
    const auto m = mirror_solve(x, y, n, d, 0.0, 0.0, cs.tol, cs.max_iter);
    EXPECT_EQ(m.sweeps, cs.sweeps);
    if (cs.sweeps < 1000) {
      EXPECT_FALSE(m.converged);
    }
    EXPECT_EQ(run->gap_readbacks, m.gap_evals);
    EXPECT_EQ(run->launches, m.launches);
    for (size_t j = 0; j < d; ++j) {
      const double want = f32 ? double(F(m.w[j])) : m.w[j];
      EXPECT_NEAR(run->w[j], want, (f32 ? 1e-4 : 1e-10) * (1 + std::fabs(want))) << j;
    }
  }
}

TYPED_TEST(CoordinateDescent, NonFiniteInputIsRefused) {
  using F = TypeParam;
  const F nan = std::numeric_limits<F>::quiet_NaN(), inf = std::numeric_limits<F>::infinity();
  std::vector<F> x, y;
  make_problem(8, 3, 7, 99, x, y);
  struct Case {
    const char* name;
    size_t xi, yi;  // position to poison (≥ size: none)
    F value;
    double l1;
    uint64_t sweep;  // reported sweep: 0 = refused before the solve
  };
  for (Case cs : {Case{"nan_x", 5, 99, nan, 0.1, 0}, Case{"inf_x", 0, 99, inf, 0.1, 0},
                  Case{"nan_y", 99, 3, nan, 0.1, 0}, Case{"inf_y", 99, 7, -inf, 0.1, 0},
                  Case{"nan_penalty", 99, 99, F(0), std::numeric_limits<double>::quiet_NaN(), 1}}) {
    auto xs = x, ys = y;
    if (cs.xi < xs.size()) xs[cs.xi] = cs.value;
    if (cs.yi < ys.size()) ys[cs.yi] = cs.value;
    auto run = device_solve<F>(xs, ys, 8, 3, cs.l1, 0.0, 1e-4, 0);
    ASSERT_FALSE(run) << cs.name;
    EXPECT_EQ(run.error().kind(), PrimError::Kind::NoConvergence) << cs.name;
    EXPECT_EQ(run.error().prim(), "cd") << cs.name;
    EXPECT_EQ(run.error().a(), cs.sweep) << cs.name;
    if (cs.sweep == 0) {
      EXPECT_EQ(std::isnan(run.error().value()), std::isnan(double(cs.value))) << cs.name;
    }
  }
}

TYPED_TEST(CoordinateDescent, ShapeErrors) {
  using F = TypeParam;
  struct Case {
    size_t x_len, y_len, n, d;
    const char* message;
  };
  const std::vector<Case> cases = {
      {5, 2, 2, 3, "primitive 'cd.x' shape mismatch: rows(2) * cols(3) = 6 != len(5)"},
      {0, 1, 0, 3, "primitive 'cd.x' shape mismatch: rows(0) * cols(3) = 0 != len(0)"},
      {0, 2, 2, 0, "primitive 'cd.x' shape mismatch: rows(2) * cols(0) = 0 != len(0)"},
      {6, 3, 2, 3, "primitive 'cd.y' shape mismatch: rows(2) * cols(1) = 2 != len(3)"},
  };
  pool::BufferPool pool(C());
  for (const auto& cs : cases) {
    DeviceArray<F> dx, dy;
    if (cs.x_len) dx = *DeviceArray<F>::from_host(pool, std::vector<F>(cs.x_len, F(1)));
    dy = *DeviceArray<F>::from_host(pool, std::vector<F>(cs.y_len, F(1)));
    const uint64_t l0 = C().stats().launches, live0 = pool.live_bytes;
    auto res = cd_solve<F>(pool, dx, dy, cs.n, cs.d, 0.1, 0.0, 1e-4, 0);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(res.error().message(), cs.message);
    EXPECT_EQ(C().stats().launches, l0);
    EXPECT_EQ(pool.live_bytes, live0);
  }
}

}  // namespace

// The serial kernels walked in pieces (as the driver cuts them to stay within
// the device's per-invocation loop budget) give the bits of one launch: the
// dot product over row ranges, the gap over step ranges of every size,
// including a NaN column correlation.
TYPED_TEST(CoordinateDescent, SerialKernelsInPiecesMatchOneLaunch) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const uint32_t rows = 257, cols = 9;
  auto x = zorv_test::noise<F>(size_t(rows) * cols, 41);
  auto r = zorv_test::noise<F>(rows, 42);
  auto y = zorv_test::noise<F>(rows, 43);
  auto w = zorv_test::noise<F>(cols, 44);
  auto dr = *DeviceArray<F>::from_host(pool, r);
  auto dy = *DeviceArray<F>::from_host(pool, y);
  auto dw = *DeviceArray<F>::from_host(pool, w);
  for (bool with_nan : {false, true}) {
    if (with_nan) x[200 * cols + 6] = std::numeric_limits<F>::quiet_NaN();
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto whole = *DeviceArray<F>::empty(pool, 1);
    ASSERT_TRUE(kc::enet_gap::launch<F>(C(), kOne, kOne, dx.bind(), dr.bind(), dy.bind(), dw.bind(), whole.bind(),
                                        rows, cols, F(0.5), F(2)));
    const F want = whole.to_host(pool)[0];
    EXPECT_EQ(std::isnan(want), with_nan);
    if (!with_nan) {
      EXPECT_NEAR(double(want), double(host_gap(x, r, y, w, rows, cols, F(0.5), F(2))), close<F>(double(want)));
    }
    const uint64_t total = uint64_t(cols + 1) * (rows + 1);
    for (uint64_t piece : {7u, 37u, 258u, 1000u}) {
      auto g = *DeviceArray<F>::from_host(pool, std::vector<F>{F(-3)});
      auto st = *DeviceArray<F>::empty(pool, kc::kGapStateElems);
      for (uint64_t s0 = 0; s0 < total; s0 += piece)
        ASSERT_TRUE(kc::enet_gap::launch<F>(C(), kOne, kOne, dx.bind(), dr.bind(), dy.bind(), dw.bind(), g.bind(),
                                            st.bind(), rows, cols, F(0.5), F(2), uint32_t(s0 / (rows + 1)),
                                            uint32_t(s0 % (rows + 1)), uint32_t(std::min(piece, total - s0))));
      const F got = g.to_host(pool)[0];
      if (with_nan)
        EXPECT_TRUE(std::isnan(got)) << piece;
      else
        EXPECT_EQ(got, want) << piece;
    }
    if (!with_nan) {
      for (uint32_t j : {0u, 8u}) {
        auto out = *DeviceArray<F>::empty(pool, 1);
        for (uint32_t i0 = 0; i0 < rows; i0 += 50)
          ASSERT_TRUE(kc::col_dot::launch<F>(C(), kOne, kOne, dx.bind(), dr.bind(), out.bind(), cols, j, i0,
                                             std::min(rows, i0 + 50)));
        EXPECT_EQ(out.to_host(pool)[0], host_col_dot(x, r, rows, cols, j)) << j;
      }
    }
  }
}

// Columns longer than the device's per-invocation loop budget (65,535):
// the driver cuts the dot products and the gap into resuming launches and
// follows the host mirror; a lowered budget cuts a small problem the same way.
TYPED_TEST(CoordinateDescent, ColumnsLongerThanTheLoopBudget) {
  using F = TypeParam;
  const bool f32 = sizeof(F) == 4;
  const double tol = f32 ? 1e-4 : 1e-10;
  struct Case {
    size_t n, d;
    const char* budget;  // nullptr: the device's
  };
  for (const Case cs : {Case{70000, 2, nullptr}, Case{120, 3, "100"}}) {
    SCOPED_TRACE(cs.n);
    std::optional<abflag::ScopedOverride> o;
    if (cs.budget) o.emplace(capability::kOverrideLoopBudget, std::string(cs.budget));
    std::vector<F> x, y;
    make_problem(cs.n, cs.d, 7 + cs.n, 99, x, y);
    const double l1 = 0.1 * max_abs_xty(x, y, cs.n, cs.d);
    auto run = device_solve<F>(x, y, cs.n, cs.d, l1, 0.5, tol, 0);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->live_delta, 0);
    const auto m = mirror_solve(x, y, cs.n, cs.d, l1, 0.5, tol, 0);
    EXPECT_TRUE(m.converged);
    EXPECT_EQ(run->gap_readbacks, m.gap_evals);
    for (size_t j = 0; j < cs.d; ++j) {
      const double want = f32 ? double(F(m.w[j])) : m.w[j];
      EXPECT_NEAR(run->w[j], want, (f32 ? 1e-5 : 1e-12) * (1 + std::fabs(want))) << j;
    }
  }
}
