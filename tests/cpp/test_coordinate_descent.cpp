// Elastic-net coordinate descent: the two kernels against host loops in the
// same element type and order, the gap formula; the driver against a host
// mirror of the same updates, stopping rule and launch sequence
// (coefficients, launch count and gap evaluations), against the optimality conditions of the objective at the
// returned coefficients (KKT and the duality gap computed in double), the
// sweep limit, zero columns, wide problems, non-finite input and the shape
// errors, and a stop asked for before the solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/interrupt.hpp"
#include "device/pool.hpp"
#include "prims/coordinate_descent.hpp"
#include "device/launch.hpp"
#include "device/launch_blocks.hpp"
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

template <class F>
class CoordinateDescent : public ::testing::Test {};
using ElemTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CoordinateDescent, ElemTypes);

// ---------------------------------------------------------------------------
// Host loops in the kernels' element type and order.

// The kernels' sum over chunk `chunk` of term(i), in F: invocation t adds the
// rows chunk·4096 + t + 256·k (k ascending, rows below `rows` only), then the
// 256 sums fold pairwise in halves.
template <class F, class Term>
F host_chunk_sum(size_t rows, size_t chunk, Term term) {
  std::vector<F> s(kc::kGroup);
  for (size_t t = 0; t < kc::kGroup; ++t) {
    F acc = F(0);
    for (size_t k = 0; k < kc::kChunkRows / kc::kGroup; ++k) {
      const size_t i = chunk * kc::kChunkRows + k * kc::kGroup + t;
      if (i < rows) acc = acc + term(i);
    }
    s[t] = acc;
  }
  for (size_t h = kc::kGroup / 2; h > 0; h /= 2)
    for (size_t t = 0; t < h; ++t) s[t] = s[t] + s[t + h];
  return s[0];
}

// The chunk sums of x_jᵀ·r.
template <class F>
std::vector<F> host_col_dot_parts(const std::vector<F>& x, const std::vector<F>& r, size_t rows, size_t cols,
                                  size_t j) {
  std::vector<F> out(kc::chunks(rows));
  for (size_t g = 0; g < out.size(); ++g)
    out[g] = host_chunk_sum<F>(rows, g, [&](size_t i) { return x[i * cols + j] * r[i]; });
  return out;
}

// Their sum in double, ascending, as the driver adds them.
template <class F>
double host_col_dot(const std::vector<F>& x, const std::vector<F>& r, size_t rows, size_t cols, size_t j) {
  double v = 0;
  for (F p : host_col_dot_parts(x, r, rows, cols, j)) v = v + double(p);
  return v;
}

// r after the pending update, as both kernels form it.
template <class F>
std::vector<F> host_updated(const std::vector<F>& x, std::vector<F> r, size_t cols, kc::PendingUpdate<F> upd) {
  if (upd.present)
    for (size_t i = 0; i < r.size(); ++i) r[i] = r[i] + upd.factor * x[i * cols + upd.j];
  return r;
}

// The gap partials: ‖r‖², rᵀy, then x_cᵀr per column, each as chunk sums in
// cd_gap_partials' order: in blocks of 64 of these sums, with `subsets` =
// 256 / (the block's width), subset s adds the chunk's rows s, s + subsets, …
// ascending; the subsets' sums are then added in ascending s.
template <class F>
std::vector<F> host_gap_parts(const std::vector<F>& x, const std::vector<F>& r, const std::vector<F>& y,
                              size_t rows, size_t cols) {
  const size_t nc = kc::chunks(rows), ext = cols + 2;
  std::vector<F> out(ext * nc);
  for (size_t e = 0; e < ext; ++e) {
    const size_t e0 = e / kc::kGapBlock * kc::kGapBlock;
    const size_t subsets = kc::kGroup / std::min<size_t>(kc::kGapBlock, ext - e0);
    for (size_t g = 0; g < nc; ++g) {
      const size_t last = std::min<size_t>((g + 1) * kc::kChunkRows, rows);
      F sum = F(0);
      for (size_t s = 0; s < subsets; ++s) {
        F acc = F(0);
        for (size_t i = g * kc::kChunkRows + s; i < last; i += subsets) {
          const F other = e == 0 ? r[i] : (e == 1 ? y[i] : x[i * cols + (e - 2)]);
          acc = acc + other * r[i];
        }
        sum = sum + acc;
      }
      out[e * nc + g] = sum;
    }
  }
  return out;
}

// An independent reference of the gap formula, sequential in double from
// the data.
double host_gap(const std::vector<double>& x, const std::vector<double>& r, const std::vector<double>& y,
                const std::vector<double>& w, size_t rows, size_t cols, double l1, double l2) {
  double res_sq = 0, res_dot_y = 0;
  for (size_t i = 0; i < rows; ++i) {
    res_sq += r[i] * r[i];
    res_dot_y += r[i] * y[i];
  }
  double corr_max = 0, coef_sq = 0, coef_abs = 0;
  for (size_t j = 0; j < cols; ++j) {
    double xr = 0;
    for (size_t i = 0; i < rows; ++i) xr += x[i * cols + j] * r[i];
    corr_max = std::max(corr_max, std::fabs(xr - l2 * w[j]));
    coef_sq += w[j] * w[j];
    coef_abs += std::fabs(w[j]);
  }
  const double s = corr_max > l1 ? l1 / corr_max : 1.0;
  const double gap = corr_max > l1 ? 0.5 * (res_sq + res_sq * s * s) : res_sq;
  return gap + (l1 * coef_abs - s * res_dot_y) + 0.5 * l2 * (1 + s * s) * coef_sq;
}

// The gap the driver forms from the partials of the residual r.
template <class F>
double gap_of_parts(const std::vector<F>& parts, size_t rows, size_t cols, const std::vector<double>& w, double l1,
                    double l2) {
  const size_t nc = kc::chunks(rows);
  auto sum = [&](size_t row) {
    double v = 0;
    for (size_t g = 0; g < nc; ++g) v = v + double(parts[row * nc + g]);
    return v;
  };
  std::vector<double> xr(cols);
  for (size_t c = 0; c < cols; ++c) xr[c] = sum(c + 2);
  return prims::coordinate_descent::duality_gap(sum(0), sum(1), xr, w, l1, l2);
}

// Tolerance for two sums of the same terms in different orders.
template <class F>
double close(double ref) {
  return (sizeof(F) == 4 ? 1e-5 : 1e-13) * std::max(1.0, std::fabs(ref));
}

// A folded grid of `groups` workgroups of the kernels' width.
LaunchDims groups_of(size_t groups) {
  LaunchDims g = prims::launch_dims_1d_folded(uint32_t(groups), 1);
  g.size = {kc::kGroup, 1, 1};
  return g;
}

// cd_dot against the host: chunk sums bit for bit, with and without the
// pending update (which lands in r exactly), over one chunk, a partial one,
// several (on a folded grid with a spare workgroup too); NaN carries.
TYPED_TEST(CoordinateDescent, CdDotMatchesHostChunkSums) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    uint32_t rows;
    const char* max_groups;
  };
  const uint32_t cols = 7;
  for (Case cs : {Case{1, nullptr}, Case{300, nullptr}, Case{4096, nullptr}, Case{10000, nullptr},
                  Case{10000, "2"}}) {
    SCOPED_TRACE(cs.rows);
    std::optional<abflag::ScopedOverride> o;
    if (cs.max_groups) o.emplace(capability::kOverrideMaxWorkgroups, cs.max_groups);
    auto x = zorv_test::noise<F>(size_t(cs.rows) * cols, 11);
    auto r = zorv_test::noise<F>(cs.rows, 12);
    const size_t nc = kc::chunks(cs.rows);
    const LaunchDims g = groups_of(nc);
    if (cs.max_groups) {
      EXPECT_EQ(g.count.x * g.count.y, 4u);  // three chunks, one spare workgroup
    }
    for (kc::PendingUpdate<F> upd : {kc::PendingUpdate<F>{}, kc::PendingUpdate<F>{true, 5, F(-0.7315)}})
      for (uint32_t j : {0u, 3u, 6u}) {
        auto dx = *DeviceArray<F>::from_host(pool, x);
        auto dr = *DeviceArray<F>::from_host(pool, r);
        auto dp = *DeviceArray<F>::from_host(pool, std::vector<F>(nc + 1, F(-7)));
        ASSERT_TRUE(kc::cd_dot::launch<F>(C(), g.count, g.size, dx.bind(), dr.bind(), dp.bind(), upd, cs.rows, cols, j));
        const auto r_new = host_updated(x, r, cols, upd);
        EXPECT_EQ(dr.to_host(pool), r_new);
        auto want = host_col_dot_parts(x, r_new, cs.rows, cols, j);
        want.push_back(F(-7));  // only the chunks' elements are written
        EXPECT_EQ(dp.to_host(pool), want) << j;
      }
  }
  // Non-finite values carry into the result.
  auto x = zorv_test::noise<F>(300 * cols, 11);
  auto r = zorv_test::noise<F>(300, 12);
  r[17] = std::numeric_limits<F>::quiet_NaN();
  auto dx = *DeviceArray<F>::from_host(pool, x);
  auto dr = *DeviceArray<F>::from_host(pool, r);
  auto dp = *DeviceArray<F>::empty(pool, 1);
  const LaunchDims g = groups_of(1);
  ASSERT_TRUE(kc::cd_dot::launch<F>(C(), g.count, g.size, dx.bind(), dr.bind(), dp.bind(), {}, 300, cols, 2));
  EXPECT_TRUE(std::isnan(dp.to_host(pool)[0]));
}

// cd_gap_partials against the host, bit for bit: every sum and chunk, the
// pending update used but not written back, on one and several chunks, one
// and two blocks of sums (the second narrower), and a folded grid with a
// spare workgroup.
TYPED_TEST(CoordinateDescent, GapPartialsMatchHost) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    uint32_t rows, cols;
    const char* max_groups;
  };
  for (Case cs : {Case{257, 9, nullptr}, Case{9000, 9, nullptr}, Case{13000, 70, nullptr}, Case{13000, 70, "3"}}) {
    const uint32_t cols = cs.cols;
    SCOPED_TRACE(cs.rows);
    std::optional<abflag::ScopedOverride> o;
    if (cs.max_groups) o.emplace(capability::kOverrideMaxWorkgroups, cs.max_groups);
    auto x = zorv_test::noise<F>(size_t(cs.rows) * cols, 31);
    auto r = zorv_test::noise<F>(cs.rows, 32);
    auto y = zorv_test::noise<F>(cs.rows, 33);
    const size_t nc = kc::chunks(cs.rows);
    const LaunchDims g = groups_of(kc::gap_groups(cs.rows, cols));
    for (kc::PendingUpdate<F> upd : {kc::PendingUpdate<F>{}, kc::PendingUpdate<F>{true, 8, F(0.25)}}) {
      auto dx = *DeviceArray<F>::from_host(pool, x);
      auto dr = *DeviceArray<F>::from_host(pool, r);
      auto dy = *DeviceArray<F>::from_host(pool, y);
      auto dp = *DeviceArray<F>::empty(pool, (cols + 2) * nc);
      auto launched = kc::cd_gap_partials::launch<F>(C(), g.count, g.size, dx.bind(), dr.bind(), dy.bind(),
                                                     dp.bind(), upd, cs.rows, cols, 0, uint32_t(nc));
      ASSERT_TRUE(launched) << launched.error().message();
      EXPECT_EQ(dp.to_host(pool), host_gap_parts(x, host_updated(x, r, cols, upd), y, cs.rows, cols));
      EXPECT_EQ(dr.to_host(pool), r);
    }
  }
}

// cd_update against the host: a sweep's changes applied in ascending column
// order, zero changes skipped, bit for bit as one update at a time; rows past
// the last untouched on a folded grid.
TYPED_TEST(CoordinateDescent, SweepUpdateMatchesUpdatesOneAtATime) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  struct Case {
    uint32_t rows;
    const char* max_groups;
  };
  const uint32_t cols = 6;
  for (Case cs : {Case{300, nullptr}, Case{1000, "2"}}) {
    std::optional<abflag::ScopedOverride> o;
    if (cs.max_groups) o.emplace(capability::kOverrideMaxWorkgroups, cs.max_groups);
    auto x = zorv_test::noise<F>(size_t(cs.rows) * cols, 21);
    auto r = zorv_test::noise<F>(cs.rows + 3, 22);
    const std::vector<F> deltas = {F(-0.7315), F(0), F(0.25), F(0), F(0), F(1.5)};
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dr = *DeviceArray<F>::from_host(pool, r);
    auto dd = *DeviceArray<F>::from_host(pool, deltas);
    const auto g = prims::launch_dims_1d_folded(cs.rows, kc::kGroup);
    if (cs.max_groups) {
      EXPECT_GT(g.count.y, 1u);
    }
    ASSERT_TRUE(kc::cd_update::launch<F>(C(), g.count, g.size, dx.bind(), dr.bind(), dd.bind(), cs.rows, cols));
    auto want = r;
    for (uint32_t k = 0; k < cols; ++k)
      if (deltas[k] != F(0)) {
        std::vector<F> head(want.begin(), want.begin() + cs.rows);
        head = host_updated(x, head, cols, kc::PendingUpdate<F>{true, k, deltas[k]});
        std::copy(head.begin(), head.end(), want.begin());
      }
    EXPECT_EQ(dr.to_host(pool), want) << cs.rows;
  }
}

struct GapCase {
  const char* name;
  uint32_t rows, cols;
  std::vector<double> x, r, y, w;
  double l1, l2, gap;
};

// The gap from the device's sums, for cases of known value and against the
// sequential reference; a NaN column correlation makes the gap NaN.
TYPED_TEST(CoordinateDescent, GapKnownValuesAndNaN) {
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
  auto cv = [](const std::vector<double>& v) { return std::vector<F>(v.begin(), v.end()); };
  auto device_parts = [&](const std::vector<F>& x, const std::vector<F>& r, const std::vector<F>& y, uint32_t rows,
                          uint32_t cols) {
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dr = *DeviceArray<F>::from_host(pool, r);
    auto dy = *DeviceArray<F>::from_host(pool, y);
    auto dp = *DeviceArray<F>::empty(pool, (cols + 2) * kc::chunks(rows));
    const LaunchDims g = groups_of(kc::gap_groups(rows, cols));
    EXPECT_TRUE(kc::cd_gap_partials::launch<F>(C(), g.count, g.size, dx.bind(), dr.bind(), dy.bind(), dp.bind(), {},
                                               rows, cols, 0, uint32_t(kc::chunks(rows))));
    return dp.to_host(pool);
  };
  for (const auto& cs : cases) {
    const auto parts = device_parts(cv(cs.x), cv(cs.r), cv(cs.y), cs.rows, cs.cols);
    EXPECT_EQ(gap_of_parts(parts, cs.rows, cs.cols, cs.w, cs.l1, cs.l2), cs.gap) << cs.name;
  }
  const uint32_t rows = 257, cols = 9;
  auto x = zorv_test::noise<F>(size_t(rows) * cols, 31);
  auto r = zorv_test::noise<F>(rows, 32);
  auto y = zorv_test::noise<F>(rows, 33);
  const auto wf = zorv_test::noise<F>(cols, 34);
  const std::vector<double> w(wf.begin(), wf.end());
  const std::vector<double> xd(x.begin(), x.end()), rd(r.begin(), r.end()), yd(y.begin(), y.end());
  // Small l1 (dual scaling active) and large l1 (no scaling), with and without l2.
  for (double l1 : {0.5, 50.0})
    for (double l2 : {0.0, 3.0}) {
      const double want = host_gap(xd, rd, yd, w, rows, cols, l1, l2);
      EXPECT_NEAR(gap_of_parts(device_parts(x, r, y, rows, cols), rows, cols, w, l1, l2), want, close<F>(want))
          << l1 << " " << l2;
    }
  // A NaN column correlation must not be passed over by the running maximum.
  x[5 * cols + 4] = std::numeric_limits<F>::quiet_NaN();
  EXPECT_TRUE(std::isnan(gap_of_parts(device_parts(x, r, y, rows, cols), rows, cols, w, 0.5, 0.0)));
}

// ---------------------------------------------------------------------------
// Driver.

// Host mirror of the driver: the same updates, order and stopping rule, with
// the device work (residual, chunk sums) done in F as the kernels do it, on
// both ways of the driver. Counts the launches the driver must issue: a
// sweep at a time, one for the first sums, then per sweep
// one for its changes (when any) and one for the next sums; a coefficient at
// a time, one per visited coefficient and one per gap evaluation.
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
  double max_change = 0, max_coef = 0;
  auto update = [&](size_t j, double v) {
    const double rho = v + m.w[j] * c[j];
    const double z = rho > l1 ? rho - l1 : (rho < -l1 ? rho + l1 : 0.0);
    const double w_new = z / (c[j] + l2);
    const double delta = m.w[j] - w_new;
    m.w[j] = w_new;
    max_change = std::max(max_change, std::fabs(delta));
    max_coef = std::max(max_coef, std::fabs(w_new));
    return delta;
  };
  auto evaluate = [&](size_t k) { return k == limit || max_coef == 0.0 || max_change / max_coef <= tol; };
  auto passes = [&](const std::vector<F>& parts) {
    ++m.gap_evals;
    std::vector<double> wf(d);
    for (size_t j = 0; j < d; ++j) wf[j] = double(F(m.w[j]));
    return gap_of_parts(parts, n, d, wf, l1, l2) <= ysq * tol;
  };

  if (d <= prims::coordinate_descent::kSweepMaxCols) {
    // A sweep at a time, with XᵀX in double (in row order: the driver's
    // order up to 4,096 rows).
    std::vector<double> g(d * d, 0.0);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < d; ++j)
        for (size_t q = j; q < d; ++q) g[j * d + q] = g[j * d + q] + double(x[i * d + j]) * double(x[i * d + q]);
    for (size_t j = 0; j < d; ++j)
      for (size_t q = 0; q < j; ++q) g[j * d + q] = g[q * d + j];
    m.launches = 1;  // the first sums
    auto parts = host_gap_parts(x, r, y, n, d);
    const size_t nc = kc::chunks(n);
    for (size_t k = 1; k <= limit; ++k) {
      m.sweeps = k;
      max_change = max_coef = 0;
      std::vector<double> corr(d, 0.0);
      for (size_t j = 0; j < d; ++j)
        for (size_t q = 0; q < nc; ++q) corr[j] = corr[j] + double(parts[(j + 2) * nc + q]);
      std::vector<F> deltas(d, F(0));
      bool moved = false;
      for (size_t j = 0; j < d; ++j) {
        if (c[j] == 0.0) continue;
        const double delta = update(j, corr[j]);
        if (delta == 0.0) continue;
        deltas[j] = F(delta);
        moved = true;
        for (size_t q = j + 1; q < d; ++q) corr[q] = corr[q] + double(deltas[j]) * g[q * d + j];
      }
      if (moved) {
        ++m.launches;
        for (size_t i = 0; i < n; ++i)
          for (size_t q = 0; q < d; ++q)
            if (deltas[q] != F(0)) r[i] = r[i] + deltas[q] * x[i * d + q];
      }
      ++m.launches;
      parts = host_gap_parts(x, r, y, n, d);
      if (evaluate(k) && passes(parts)) {
        m.converged = true;
        break;
      }
    }
    return m;
  }

  // A coefficient at a time.
  kc::PendingUpdate<F> pending;
  for (size_t k = 1; k <= limit; ++k) {
    m.sweeps = k;
    max_change = max_coef = 0;
    for (size_t j = 0; j < d; ++j) {
      if (c[j] == 0.0) continue;
      ++m.launches;  // the dot product, with the pending update
      r = host_updated(x, r, d, pending);
      pending = {};
      const double delta = update(j, host_col_dot(x, r, n, d, j));
      if (delta != 0.0) pending = {true, uint32_t(j), F(delta)};
    }
    if (!evaluate(k)) continue;
    ++m.launches;
    if (passes(host_gap_parts(x, host_updated(x, r, d, pending), y, n, d))) {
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
  o.gap = host_gap(xd, r, yd, w, n, d, l1, l2);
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
  const uint64_t live0 = pool.live_bytes(), rb0 = pool.readbacks, l0 = C().stats().launches;
  auto res = cd_solve<F>(pool, dx, dy, n, d, l1, l2, tol, max_iter);
  Run run;
  run.launches = C().stats().launches - l0;
  run.gap_readbacks = pool.readbacks - rb0;
  if (!res) {
    EXPECT_EQ(pool.live_bytes(), live0) << "temporaries leaked on error";
    return std::unexpected(res.error());
  }
  EXPECT_EQ(res->len, d);
  auto h = res->to_host(pool);
  run.w.assign(h.begin(), h.end());
  run.live_delta = int64_t(pool.live_bytes()) - int64_t(live0) - int64_t(res->bytes());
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
      // More columns than a sweep takes at once: a coefficient at a time.
      {"wide_by_coefficient", 12, 70, 0.2, 0.0, 99, 0},
      {"enet_by_coefficient", 150, 66, 0.1, 1.0, 5, 0},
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
  // nothing, so it launches no residual change, and its gap passes.
  auto run = device_solve<F>({F(1), F(1)}, {F(1), F(3)}, 2, 1, 1.0, 0.0, 1e-4, 0);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->w, std::vector<double>{1.5});
  const auto worked = mirror_solve<F>({F(1), F(1)}, {F(1), F(3)}, 2, 1, 1.0, 0.0, 1e-4, 0);
  EXPECT_EQ(worked.sweeps, 2u);
  EXPECT_EQ(run->launches, worked.launches);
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
    // Non-finite data is refused before the solve; a NaN penalty fails it.
    EXPECT_EQ(run.error().kind(), cs.sweep == 0 ? PrimError::Kind::NonFinite : PrimError::Kind::NoConvergence)
        << cs.name;
    EXPECT_EQ(run.error().prim(), "cd") << cs.name;
    if (cs.sweep != 0) EXPECT_EQ(run.error().a(), cs.sweep) << cs.name;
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
      {0, 1, 0, 3, "primitive 'cd.x' has no rows (cols = 3)"},
      {0, 2, 2, 0, "primitive 'cd.x' has no columns (rows = 2)"},
      {6, 3, 2, 3, "primitive 'cd.y' shape mismatch: rows(2) * cols(1) = 2 != len(3)"},
  };
  pool::BufferPool pool(C());
  for (const auto& cs : cases) {
    DeviceArray<F> dx, dy;
    if (cs.x_len) dx = *DeviceArray<F>::from_host(pool, std::vector<F>(cs.x_len, F(1)));
    dy = *DeviceArray<F>::from_host(pool, std::vector<F>(cs.y_len, F(1)));
    const uint64_t l0 = C().stats().launches, live0 = pool.live_bytes();
    auto res = cd_solve<F>(pool, dx, dy, cs.n, cs.d, 0.1, 0.0, 1e-4, 0);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), PrimError::Kind::ShapeMismatch);
    EXPECT_EQ(res.error().message(), cs.message);
    EXPECT_EQ(C().stats().launches, l0);
    EXPECT_EQ(pool.live_bytes(), live0);
  }
}

}  // namespace

// A sweep at a time past one block of the host Gram matrix (4,096 rows): the
// same bits on 1, 3 and 8 host threads and under a lowered loop budget.
TYPED_TEST(CoordinateDescent, SweepsGiveTheSameBitsOnAnyThreadCount) {
  using F = TypeParam;
  std::vector<F> x, y;
  make_problem(20000, 12, 77, 99, x, y);
  const double l1 = 0.05 * max_abs_xty(x, y, 20000, 12);
  std::optional<std::vector<double>> first;
  for (const char* units : {"1", "3", "8"})
    for (const char* budget : {static_cast<const char*>(nullptr), "100"}) {
      abflag::ScopedOverride o("ZORV_CPU_UNITS", units);
      std::optional<abflag::ScopedOverride> b;
      if (budget) b.emplace(capability::kOverrideLoopBudget, std::string(budget));
      auto run = device_solve<F>(x, y, 20000, 12, l1, 1.0, 1e-6, 0);
      ASSERT_TRUE(run) << run.error().message();
      if (!first) first = run->w;
      EXPECT_EQ(run->w, *first) << units;
    }
}

// Launches of one chunk (or a few rows) each under a lowered launch budget:
// the gap partials, the sweep's residual changes and the column products keep
// their bits, so both paths end on the same coefficients in the same sweeps.
TYPED_TEST(CoordinateDescent, LaunchBlocksKeepTheBits) {
  using F = TypeParam;
  struct Case {
    size_t n, d;
  };
  for (const Case cs : {Case{20000, 12}, Case{9000, 70}}) {
    SCOPED_TRACE(cs.d);
    std::vector<F> x, y;
    make_problem(cs.n, cs.d, 5 + cs.d, 99, x, y);
    const double l1 = 0.05 * max_abs_xty(x, y, cs.n, cs.d);
    auto whole = device_solve<F>(x, y, cs.n, cs.d, l1, 1.0, 1e-6, 6);
    ASSERT_TRUE(whole) << whole.error().message();
    abflag::ScopedOverride cap(kOverrideLaunchWork, "1000");
    auto split = device_solve<F>(x, y, cs.n, cs.d, l1, 1.0, 1e-6, 6);
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->w, whole->w);
    EXPECT_EQ(split->gap_readbacks, whole->gap_readbacks);
    EXPECT_GT(split->launches, 2 * whole->launches);
    EXPECT_EQ(split->live_delta, 0);
  }
}

// Columns longer than the device's per-invocation loop budget (65,535), and
// a small problem under a lowered budget: every invocation loops a fixed
// number of times whatever the size, and the solve follows the host mirror.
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

// Finite data whose residual sums leave F (x and y near √max(F) in every
// row) with finite penalties is Overflow "cd", not a run short of sweeps;
// the same values divided by 2^k solve to finite coefficients.
TYPED_TEST(CoordinateDescent, SumsThatOverflowAreRefused) {
  using F = TypeParam;
  std::vector<F> x, y;
  make_problem(64, 3, 7, 99, x, y);
  const F big = std::sqrt(std::numeric_limits<F>::max()) * F(4);
  auto xb = x, yb = y;
  for (F& v : xb) v = v * big;
  for (F& v : yb) v = v * big;
  auto run = device_solve<F>(xb, yb, 64, 3, 0.1, 0.0, 1e-4, 0);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), PrimError::Kind::Overflow);
  EXPECT_EQ(run.error().prim(), "cd");
  auto ok = device_solve<F>(x, y, 64, 3, 0.1, 0.0, 1e-4, 0);
  ASSERT_TRUE(ok);
}

namespace {
bool always_stop() { return true; }
}  // namespace

// A stop asked for before the solve is seen by its host phase (the column
// norms and the host Gram matrix look for one), before any launch, with no
// temporaries left; once the watch ends the same solve gives the bits it gave
// before. Both routes: a sweep at a time (d ≤ kSweepMaxCols) and a
// coefficient at a time.
TYPED_TEST(CoordinateDescent, StopAskedBeforeTheSolveEndsItOnTheHost) {
  using F = TypeParam;
  namespace pcd = prims::coordinate_descent;
  struct Case {
    size_t n, d;
  };
  const std::vector<Case> cases = {{20000, 12}, {3000, pcd::kSweepMaxCols + 4}};
  for (const auto& cs : cases) {
    std::vector<F> x, y;
    make_problem(cs.n, cs.d, 5, 6, x, y);
    const double l1 = 0.05 * max_abs_xty(x, y, cs.n, cs.d);
    auto before = device_solve<F>(x, y, cs.n, cs.d, l1, 1.0, 1e-6, 0);
    ASSERT_TRUE(before) << before.error().message();

    pool::BufferPool pool(C());
    auto dx = *DeviceArray<F>::from_host(pool, x);
    auto dy = *DeviceArray<F>::from_host(pool, y);
    const uint64_t live0 = pool.live_bytes(), l0 = C().stats().launches;
    interrupt::set_probe(&always_stop);
    {
      interrupt::Watch watch;
      // The watch asks its probe only once an interval has passed.
      std::this_thread::sleep_for(interrupt::kProbeInterval + std::chrono::milliseconds(20));
      auto res = cd_solve<F>(pool, dx, dy, cs.n, cs.d, l1, 1.0, 1e-6, 0, pcd::HostCopy<F>{x, y});
      ASSERT_FALSE(res) << cs.d;
      EXPECT_EQ(res.error().kind(), PrimError::Kind::Interrupted) << cs.d;
      EXPECT_EQ(res.error().prim(), "cd") << cs.d;
      EXPECT_EQ(C().stats().launches, l0) << cs.d << ": launched after the stop";
      EXPECT_EQ(pool.live_bytes(), live0) << cs.d;
    }
    interrupt::set_probe(nullptr);
    dx.release(pool);
    dy.release(pool);

    auto after = device_solve<F>(x, y, cs.n, cs.d, l1, 1.0, 1e-6, 0);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->w, before->w) << cs.d;
  }
}
