// Row sums from a matrix product against host references in f64: the
// kernel-density sums (every kernel, rows wider than a workgroup, column
// ranges split over launches, NaN and far rows, the checks) and the
// kernel-weighted sums of kernel ridge prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/kernel_sums.hpp"
#include "test_util.hpp"

using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;
namespace ks = zorv_prims::kernel_sums;

namespace {

template <class F>
class KdeRowSums : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KdeRowSums, Widths);

// ln of the sum of row i's profile values on the host, from the same norm
// form the kernel reads.
double host_log_sum(uint8_t kernel, const std::vector<double>& v2, double h) {
  const double hp = 1.5707963705062866;
  std::vector<double> terms;
  double lo = std::numeric_limits<double>::infinity();
  for (double s : v2) {
    const double r = std::sqrt(s);
    switch (kernel) {
      case 0: lo = std::min(lo, s * 0.5 / (h * h)); terms.push_back(s * 0.5 / (h * h)); break;
      case 3: lo = std::min(lo, r / h); terms.push_back(r / h); break;
      case 1: terms.push_back(r < h ? 1.0 : 0.0); break;
      case 2: terms.push_back(s < h * h ? 1.0 - s / (h * h) : 0.0); break;
      case 4: terms.push_back(r < h ? 1.0 - r / h : 0.0); break;
      default: terms.push_back(r < h ? std::max(0.0, std::cos(hp * r / h)) : 0.0); break;
    }
  }
  double sum = 0;
  if (kernel == 0 || kernel == 3) {
    for (double t : terms) sum += std::exp(-(t - lo));
    return std::log(sum) - lo;
  }
  for (double t : terms) sum += t;
  return std::log(sum);
}

}  // namespace

TYPED_TEST(KdeRowSums, MatchHostLogSums) {
  using F = TypeParam;
  BufferPool pool(zorv_test::client());
  // 1,101 columns: 276 groups of four, more than one workgroup of 256 covers.
  const size_t rows = 6, n = 1101, d = 3, ld = ks::row_stride(n);
  ASSERT_EQ(ld, 1104u);
  auto hq = zorv_test::noise<F>(rows * d, 1, -1.0, 1.0);
  auto hx = zorv_test::noise<F>(n * d, 2, -1.0, 1.0);
  // Row 5 lies far from every training row (its gaussian terms underflow
  // without the shift).
  for (size_t k = 0; k < d; ++k) hq[5 * d + k] = F(9 + k);
  // The padding columns hold NaN: the kernel must never read them.
  const F nan = std::numeric_limits<F>::quiet_NaN();
  std::vector<F> xy(rows * ld, nan), qn(rows), yn(ld, nan);
  std::fill(yn.begin(), yn.begin() + n, F(0));
  std::vector<std::vector<double>> v2(rows, std::vector<double>(n));
  for (size_t i = 0; i < rows; ++i)
    for (size_t k = 0; k < d; ++k) qn[i] += hq[i * d + k] * hq[i * d + k];
  for (size_t j = 0; j < n; ++j)
    for (size_t k = 0; k < d; ++k) yn[j] += hx[j * d + k] * hx[j * d + k];
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < n; ++j) {
      F p = 0;
      for (size_t k = 0; k < d; ++k) p += hq[i * d + k] * hx[j * d + k];
      xy[i * ld + j] = p;
      v2[i][j] = std::max(0.0, (double(qn[i]) + double(yn[j])) - 2.0 * double(p));
    }
  // qn carries two leading values that the offset skips.
  std::vector<F> qn_off = {F(-5), F(-5)};
  qn_off.insert(qn_off.end(), qn.begin(), qn.end());
  auto dxy = DeviceArray<F>::from_host(pool, xy).value();
  auto dqn = DeviceArray<F>::from_host(pool, qn_off).value();
  auto dyn = DeviceArray<F>::from_host(pool, yn).value();
  const double h = 0.6;
  const double tol = sizeof(F) == 4 ? 2e-5 : 1e-12;
  for (uint8_t kernel = 0; kernel < 6; ++kernel) {
    SCOPED_TRACE(::testing::Message() << "kernel " << int(kernel));
    auto run = [&] {
      auto acc = ks::kde_row_sums<F>(pool, dxy, dqn, 2, dyn, rows, n, kernel, F(h)).value();
      auto host = acc.to_host(pool);
      acc.release(pool);
      return host;
    };
    const auto got = run();
    {
      // Six rows on a folded grid of at most 4 workgroups a dimension.
      zorv_device::abflag::ScopedOverride o(zorv_device::capability::kOverrideMaxWorkgroups, "4");
      const auto folded = run();
      EXPECT_EQ(std::memcmp(folded.data(), got.data(), got.size() * sizeof(F)), 0);
    }
    std::vector<F> split;
    {
      // Half of 30 leaves one group of four columns a lane beside the 8 tree
      // steps: ranges of 256 groups, two launches a phase.
      zorv_device::abflag::ScopedOverride o(zorv_device::capability::kOverrideLoopBudget, "30");
      split = run();
    }
    for (size_t i = 0; i < rows; ++i) {
      const double c = kernel == 0 ? 0.5 / (double(F(h)) * double(F(h))) : 1.0 / double(F(h));
      const double shift = (kernel == 0 || kernel == 3) ? double(got[rows + i]) * c : 0.0;
      const double want = host_log_sum(kernel, v2[i], double(F(h)));
      const double have = std::log(double(got[i])) - shift;
      if (std::isinf(want)) {
        EXPECT_EQ(have, want) << "row " << i;
      } else {
        EXPECT_NEAR(have, want, tol * std::max(1.0, std::fabs(want))) << "row " << i;
        const double have_split = std::log(double(split[i])) - shift;
        EXPECT_NEAR(have_split, have, tol * std::max(1.0, std::fabs(want))) << "row " << i;
      }
      if (kernel == 0 || kernel == 3) {
        EXPECT_GE(double(got[i]), 1.0) << "row " << i;  // the least term is exp(0)
      } else {
        EXPECT_EQ(got[rows + i], F(0)) << "row " << i;
      }
    }
  }
  // A NaN product makes its row's shifted sum NaN and leaves the others.
  xy[2 * ld + 17] = nan;
  auto dnan = DeviceArray<F>::from_host(pool, xy).value();
  auto acc = ks::kde_row_sums<F>(pool, dnan, dqn, 2, dyn, rows, n, 0, F(h)).value().to_host(pool);
  EXPECT_TRUE(std::isnan(acc[2]) || std::isnan(acc[rows + 2]));
  EXPECT_FALSE(std::isnan(acc[1]));
}

TEST(KdeRowSumsChecks, InOrder) {
  BufferPool pool(zorv_test::client());
  // Rows of 3 columns lie 4 apart.
  auto a = DeviceArray<double>::from_host(pool, std::vector<double>(12, 1.0)).value();
  auto q3 = DeviceArray<double>::from_host(pool, std::vector<double>(3, 1.0)).value();
  auto y4 = DeviceArray<double>::from_host(pool, std::vector<double>(4, 1.0)).value();
  auto msg = [&](const DeviceArray<double>& xy, const DeviceArray<double>& qn, size_t off,
                 const DeviceArray<double>& yn, size_t rows, size_t n, uint8_t kernel) {
    auto r = ks::kde_row_sums<double>(pool, xy, qn, off, yn, rows, n, kernel, 1.0);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg(a, q3, 0, y4, 3, 5, 0), "primitive 'xy' shape mismatch: rows(3) * cols(8) = 24 != len(12)");
  EXPECT_EQ(msg(a, q3, 0, y4, 0, 3, 0), "primitive 'xy' shape mismatch: rows(0) * cols(4) = 0 != len(12)");
  EXPECT_EQ(msg(a, q3, 1, y4, 3, 3, 0), "primitive 'qn' shape mismatch: rows(3) * cols(1) = 3 != len(2)");
  EXPECT_EQ(msg(a, q3, 0, q3, 3, 3, 0), "primitive 'yn' shape mismatch: rows(4) * cols(1) = 4 != len(3)");
  EXPECT_EQ(msg(a, q3, 0, y4, 3, 3, 6), "primitive 'kernel' shape mismatch: rows(6) * cols(0) = 0 != len(6)");
  EXPECT_EQ(msg(a, q3, 0, y4, 3, 3, 5), "ok");
}

// Kernel-weighted row sums: every kernel against a host reference, 5 targets
// (one full group of four and one partial), 13 training rows (a padded row
// stride), and training rows split over launches with the same bits.
TYPED_TEST(KdeRowSums, KernelWeightedRowSumsMatchHost) {
  using F = TypeParam;
  namespace km = zorv_prims::kernel_matrix;
  BufferPool pool(zorv_test::client());
  const size_t m = 700, n = 13, d = 4, t = 5, ld = ks::row_stride(n);
  auto hq = zorv_test::noise<F>(m * d, 7, -1.0, 1.0);
  auto hx = zorv_test::noise<F>(n * d, 8, -1.0, 1.0);
  auto hw = zorv_test::noise<F>(n * t, 9, -2.0, 2.0);
  std::vector<F> xy(m * ld, std::numeric_limits<F>::quiet_NaN()), yn(n);
  for (size_t j = 0; j < n; ++j)
    for (size_t k = 0; k < d; ++k) yn[j] += hx[j * d + k] * hx[j * d + k];
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      F p = 0;
      for (size_t k = 0; k < d; ++k) p += hq[i * d + k] * hx[j * d + k];
      xy[i * ld + j] = p;
    }
  auto dq = DeviceArray<F>::from_host(pool, hq).value();
  auto dxy = DeviceArray<F>::from_host(pool, xy).value();
  auto dyn = DeviceArray<F>::from_host(pool, yn).value();
  auto dw = DeviceArray<F>::from_host(pool, hw).value();
  const std::vector<km::Kernel<F>> kinds = {km::Linear<F>{}, km::Rbf<F>{F(0.7)}, km::Poly<F>{F(0.5), F(3), F(1)},
                                             km::Sigmoid<F>{F(0.3), F(-0.2)}};
  const double tol = sizeof(F) == 4 ? 2e-5 : 1e-12;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(::testing::Message() << "kind " << kind.index());
    auto run = [&] {
      auto r = ks::kernel_row_sums<F>(pool, dq, m, d, dxy, n, &dyn, kind, dw, t).value();
      auto host = r.to_host(pool);
      r.release(pool);
      return host;
    };
    const auto got = run();
    std::vector<F> split;
    {
      // Half of 160 takes the norms' 4 iterations and 8 per target group
      // (two groups), then 21 per group and group of four training rows:
      // 4 rows a launch.
      zorv_device::abflag::ScopedOverride o(zorv_device::capability::kOverrideLoopBudget, "160");
      ASSERT_TRUE(ks::kernel_row_sums_fits(d, t));
      split = run();
    }
    EXPECT_EQ(std::memcmp(split.data(), got.data(), got.size() * sizeof(F)), 0);
    {
      // Three workgroups of rows on a 2 x 2 folded grid.
      zorv_device::abflag::ScopedOverride o(zorv_device::capability::kOverrideMaxWorkgroups, "2");
      const auto folded = run();
      EXPECT_EQ(std::memcmp(folded.data(), got.data(), got.size() * sizeof(F)), 0);
    }
    for (size_t i = 0; i < m; ++i)
      for (size_t c = 0; c < t; ++c) {
        double want = 0, scale = 0;
        for (size_t j = 0; j < n; ++j) {
          double dot = 0, sq = 0;
          for (size_t k = 0; k < d; ++k) {
            dot += double(hq[i * d + k]) * double(hx[j * d + k]);
            const double e = double(hq[i * d + k]) - double(hx[j * d + k]);
            sq += e * e;
          }
          double kv = dot;
          if (kind.index() == 1) kv = std::exp(-0.7 * sq);
          if (kind.index() == 2) kv = std::pow(0.5 * dot + 1.0, 3.0);
          if (kind.index() == 3) kv = std::tanh(0.3 * dot - 0.2);
          want += kv * double(hw[j * t + c]);
          scale += std::fabs(kv * double(hw[j * t + c]));
        }
        ASSERT_NEAR(double(got[i * t + c]), want, tol * std::max(1.0, scale)) << i << "," << c;
      }
  }
  // Too small a budget for one group of training rows: the call refuses.
  zorv_device::abflag::ScopedOverride o(zorv_device::capability::kOverrideLoopBudget, "40");
  EXPECT_FALSE(ks::kernel_row_sums_fits(d, t));
  auto r = ks::kernel_row_sums<F>(pool, dq, m, d, dxy, n, &dyn, kinds[0], dw, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), zorv_core::error::PrimError::Kind::GeometryOverflow);
}
