// Incremental SVD: the running mean and population variance against a
// two-pass host computation over all rows seen; the merge against a one-shot
// SVD of the stacked data (singular values, sign-aligned components, explained
// variances), batches of columns on very different scales against a long
// double reference, the first-batch and one-row cases, the stack limits, the
// batch checks, and the pool left holding only the state's components.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/incremental_svd.hpp"
#include "prims/svd.hpp"
#include "core/sign_flip.hpp"
#include "svd_reference.hpp"
#include "test_util.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::incremental_svd::incremental_mean_var;
using prims::incremental_svd::IncrementalSvdState;
using prims::incremental_svd::merge;
using prims::incremental_svd::merged;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

namespace {

runtime::Client& C() { return runtime::active_client(); }

// Column means and population variances of all rows, two passes.
struct Stats {
  std::vector<double> mean, var;
};
Stats host_stats(const std::vector<double>& x, size_t rows, size_t cols) {
  Stats s{std::vector<double>(cols, 0.0), std::vector<double>(cols, 0.0)};
  for (size_t r = 0; r < rows; ++r)
    for (size_t j = 0; j < cols; ++j) s.mean[j] += x[r * cols + j];
  for (auto& m : s.mean) m /= double(rows);
  for (size_t r = 0; r < rows; ++r)
    for (size_t j = 0; j < cols; ++j) s.var[j] += (x[r * cols + j] - s.mean[j]) * (x[r * cols + j] - s.mean[j]);
  for (auto& v : s.var) v /= double(rows);
  return s;
}

TEST(IncrementalMeanVar, WorkedExampleAndEdgeRows) {
  // Two rows (1, 1) seen, batch (3, 5): the population statistics of (1, 1, 3, 5).
  auto r = incremental_mean_var(std::vector<double>{1.0}, std::vector<double>{0.0}, 2, std::vector<double>{3, 5}, 2, 1);
  EXPECT_EQ(r.mean, std::vector<double>{2.5});
  EXPECT_EQ(r.var, std::vector<double>{2.75});
  EXPECT_EQ(r.n_total, 4u);
  // One row first: variance 0. An empty batch leaves everything unchanged.
  auto one = incremental_mean_var(std::vector<double>{0, 0}, std::vector<double>{0, 0}, 0, std::vector<double>{4, -2}, 1, 2);
  EXPECT_EQ(one.mean, (std::vector<double>{4, -2}));
  EXPECT_EQ(one.var, (std::vector<double>{0, 0}));
  auto none = incremental_mean_var(r.mean, r.var, 4, std::vector<double>{}, 0, 1);
  EXPECT_EQ(none.mean, r.mean);
  EXPECT_EQ(none.var, r.var);
  EXPECT_EQ(none.n_total, 4u);
}

// Batches of varied sizes (one row included) folded one by one agree with
// the statistics of all rows at once; an offset mean tests the shift term.
TEST(IncrementalMeanVar, StreamMatchesAllRows) {
  const size_t cols = 4;
  const size_t sizes[] = {7, 1, 12, 3, 1, 20};
  std::vector<double> all;
  std::vector<double> mean(cols, 0.0), var(cols, 0.0);
  size_t seen = 0;
  uint64_t seed = 5;
  for (size_t n : sizes) {
    auto b = zorv_test::noise<double>(n * cols, seed, 10.0, 14.0 + double(seed));
    ++seed;
    all.insert(all.end(), b.begin(), b.end());
    auto r = incremental_mean_var(mean, var, seen, b, n, cols);
    mean = r.mean;
    var = r.var;
    seen = r.n_total;
    auto ref = host_stats(all, seen, cols);
    for (size_t j = 0; j < cols; ++j) {
      EXPECT_NEAR(mean[j], ref.mean[j], 1e-12 * std::fabs(ref.mean[j]));
      EXPECT_NEAR(var[j], ref.var[j], 1e-11 * ref.var[j] + 1e-14);
    }
  }
  EXPECT_EQ(seen, 44u);
}

template <class F>
class Merge : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Merge, Types);

template <class F>
PrimResult<IncrementalSvdState> merge_host(pool::BufferPool& pool, std::optional<IncrementalSvdState> st,
                                           const std::vector<F>& x, size_t rows, size_t cols, size_t nc) {
  auto d = *DeviceArray<F>::from_host(pool, x);
  auto r = merge<F>(pool, st, d, rows, cols, nc);
  d.release(pool);
  if (!r) {
    if (st) st->components.release(pool);
    return std::unexpected(r.error());
  }
  return std::move(*st);
}

// The rows of x (a whole number of batches of `per` rows) merged batch by
// batch from no state, keeping nc components.
template <class F>
PrimResult<IncrementalSvdState> merge_in_batches(pool::BufferPool& pool, const std::vector<F>& x, size_t per,
                                                 size_t cols, size_t nc) {
  std::optional<IncrementalSvdState> st;
  for (size_t at = 0; at < x.size(); at += per * cols) {
    std::vector<F> xb(x.begin() + at, x.begin() + at + per * cols);
    auto r = merge_host<F>(pool, std::move(st), xb, per, cols, nc);
    if (!r) return r;
    st = std::move(*r);
  }
  return std::move(*st);
}

// Four batches merged with every component kept equal the one-shot SVD of the
// whole centred data: singular values, components up to the shared sign
// alignment, explained variance σ²/(n−1) and ratios summing to 1. With fewer
// components kept the leading singular values still match closely.
TYPED_TEST(Merge, BatchesMatchOneShot) {
  using F = TypeParam;
  const double tol = sizeof(F) == 4 ? 2e-4 : 1e-10;
  const size_t cols = 6, per = 15, batches = 4, n = per * batches;
  // Columns with distinct scales, so that the singular values are well apart.
  auto x = zorv_test::noise<F>(n * cols, 77);
  for (size_t r = 0; r < n; ++r)
    for (size_t j = 0; j < cols; ++j) x[r * cols + j] = F(double(x[r * cols + j]) * double(j + 1) + 3.0 * double(j));
  const std::vector<double> xd(x.begin(), x.end());
  const auto ref_stats = host_stats(xd, n, cols);

  pool::BufferPool pool(C());
  // One-shot reference: the driver on the host-centred data (itself checked
  // against reconstruction elsewhere), rows aligned like the merge's.
  std::vector<F> centred(n * cols);
  for (size_t r = 0; r < n; ++r)
    for (size_t j = 0; j < cols; ++j) centred[r * cols + j] = F(xd[r * cols + j] - ref_stats.mean[j]);
  auto dc = *DeviceArray<F>::from_host(pool, centred);
  auto one = *prims::svd::svd_with_max_sweeps<F>(pool, dc, n, cols, 30);
  const auto s_ref = one.s.to_host(pool);
  const auto vt_ref = one.vt.to_host(pool);
  for (auto* a : {&one.u, &one.s, &one.vt, &dc}) a->release(pool);

  for (size_t keep : {cols, size_t(3)}) {
    auto merged = merge_in_batches<F>(pool, x, per, cols, keep);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    std::optional<IncrementalSvdState> st = std::move(*merged);
    ASSERT_EQ(st->n_components, keep);
    EXPECT_EQ(st->n_samples_seen, n);
    EXPECT_EQ(st->n_features, cols);
    for (size_t j = 0; j < cols; ++j) {
      EXPECT_NEAR(st->mean[j], ref_stats.mean[j], 1e-6 * (1 + std::fabs(ref_stats.mean[j])));
      EXPECT_NEAR(st->var[j], ref_stats.var[j], 1e-6 * (1 + ref_stats.var[j]));
    }
    const auto comp = st->components.to_host(pool);
    ASSERT_EQ(comp.size(), keep * cols);
    double ratio_sum = 0, var_total = 0;
    for (double v : ref_stats.var) var_total += v;
    for (size_t i = 0; i < keep; ++i) {
      const double s = double(s_ref[i]);
      // Truncation drops information, so only the full merge is exact; the
      // leading values of a truncated one stay close for this spectrum.
      const double stol = keep == cols ? tol * s_ref[0] : 0.05 * s;
      EXPECT_NEAR(st->singular_values[i], s, stol) << keep << " " << i;
      EXPECT_DOUBLE_EQ(st->explained_variance[i], st->singular_values[i] * st->singular_values[i] / double(n - 1));
      EXPECT_NEAR(st->explained_variance_ratio[i], st->singular_values[i] * st->singular_values[i] / (double(n) * var_total),
                  1e-6 * st->explained_variance_ratio[i]);
      ratio_sum += st->explained_variance_ratio[i];
      std::vector<double> ref_row(vt_ref.begin() + i * cols, vt_ref.begin() + (i + 1) * cols);
      ref_row = zorv_core::sign_flip::align_sign(ref_row);
      size_t big = 0;
      for (size_t j = 0; j < cols; ++j) {
        if (std::fabs(comp[i * cols + j]) > std::fabs(comp[i * cols + big])) big = j;
        if (keep == cols) {
          EXPECT_NEAR(comp[i * cols + j], ref_row[j], sizeof(F) == 4 ? 2e-3 : 1e-8) << i << "," << j;
        }
      }
      EXPECT_GE(comp[i * cols + big], 0.0);  // sign convention
    }
    if (keep == cols) {
      EXPECT_NEAR(ratio_sum, 1.0, sizeof(F) == 4 ? 1e-5 : 1e-12);
    }
    st->components.release(pool);
    EXPECT_EQ(pool.live_bytes(), 0u) << "temporaries left outside the pool";
  }
}

// Batches whose columns differ in scale by five orders of magnitude (data in
// mixed units), every component kept: the merged singular values and
// components are those of the whole centred data, each to its own scale —
// against the long double reference, at three scales, a value standing at
// least 5 % from its neighbours within 1e-5 (f32) / 1e-11 (f64) of itself,
// its component within 1e-4 / 1e-9.
TYPED_TEST(Merge, GradedBatchesResolvedToTheirOwnScale) {
  using F = TypeParam;
  const bool f32 = sizeof(F) == 4;
  const size_t cols = 10, per = 30, batches = 4, n = per * batches;
  const auto base = zorv_test::noise<double>(n * cols, 78);
  pool::BufferPool pool(C());
  for (double scale : {1e-8, 1.0, 1e8}) {
    std::vector<F> x(n * cols);
    for (size_t r = 0; r < n; ++r)
      for (size_t j = 0; j < cols; ++j)
        x[r * cols + j] = F((base[r * cols + j] + 2.0) * std::pow(10.0, -0.55 * double(j)) * scale);
    const std::vector<double> xd(x.begin(), x.end());
    const auto stats = host_stats(xd, n, cols);
    std::vector<double> centred(n * cols);
    for (size_t r = 0; r < n; ++r)
      for (size_t j = 0; j < cols; ++j) centred[r * cols + j] = xd[r * cols + j] - stats.mean[j];
    const auto ref = zorv_test::reference_svd(centred, n, cols);

    auto merged = merge_in_batches<F>(pool, x, per, cols, cols);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    std::optional<IncrementalSvdState> st = std::move(*merged);
    const auto comp = st->components.to_host(pool);
    size_t checked = 0;
    for (size_t i = 0; i < cols; ++i) {
      if (!zorv_test::resolved(ref.s, i, 0.05)) continue;
      ++checked;
      EXPECT_NEAR(st->singular_values[i], ref.s[i], (f32 ? 1e-5 : 1e-11) * ref.s[i]) << scale << " σ" << i;
      for (size_t j = 0; j < cols; ++j)
        EXPECT_NEAR(comp[i * cols + j], ref.vt[i * cols + j], f32 ? 1e-4 : 1e-9) << scale << " σ" << i << " " << j;
    }
    EXPECT_GE(checked, 6u) << scale;
    st->components.release(pool);
  }
  EXPECT_EQ(pool.live_bytes(), 0u);
}

// A first batch of one row: everything is zero and the zero total is
// replaced by 1; a second batch equal to the mean leaves the singular values.
TYPED_TEST(Merge, OneRowAndBatchAtTheMean) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto r = merge_host<F>(pool, std::nullopt, std::vector<F>{F(1), F(2), F(3)}, 1, 3, 3);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->n_components, 1u);
  EXPECT_EQ(r->singular_values, std::vector<double>{0.0});
  EXPECT_EQ(r->explained_variance, std::vector<double>{0.0});
  EXPECT_EQ(r->explained_variance_ratio, std::vector<double>{0.0});
  EXPECT_EQ(r->var, (std::vector<double>{0, 0, 0}));
  r->components.release(pool);

  auto x = zorv_test::noise<F>(10 * 3, 9);
  auto first = merge_host<F>(pool, std::nullopt, x, 10, 3, 2);
  ASSERT_TRUE(first.has_value());
  const auto s1 = first->singular_values;
  const auto ev1 = first->explained_variance;
  std::vector<F> at_mean;
  for (int r2 = 0; r2 < 10; ++r2)
    for (double m : first->mean) at_mean.push_back(F(m));
  auto second = merge_host<F>(pool, std::move(*first), at_mean, 10, 3, 2);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->n_samples_seen, 20u);
  const double tol = sizeof(F) == 4 ? 1e-5 : 1e-12;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(second->singular_values[i], s1[i], tol * s1[0] * 10);
    EXPECT_NEAR(second->explained_variance[i], ev1[i] * 9.0 / 19.0, tol * ev1[0] * 10);
  }
  second->components.release(pool);
  EXPECT_EQ(pool.live_bytes(), 0u);
}

// Stack limits (256 rows, 64 columns) and the batch checks. Every refusal of
// shape, width or stack comes before any device work, and no failed merge
// (those refusals, and an SVD that cannot converge) touches the state it was
// given.
TYPED_TEST(Merge, LimitsAndErrors) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  auto expect_err = [&](PrimResult<IncrementalSvdState> r, PrimError::Kind kind, const std::string& msg) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), msg);
  };
  expect_err(merge_host<F>(pool, std::nullopt, zorv_test::noise<F>(257 * 2, 1), 257, 2, 2),
             PrimError::Kind::Refused,
             "primitive 'incremental_svd' stacks at most 256 rows and 64 columns, got 257 rows and 2 columns");
  expect_err(merge_host<F>(pool, std::nullopt, zorv_test::noise<F>(3 * 65, 1), 3, 65, 2),
             PrimError::Kind::Refused,
             "primitive 'incremental_svd' stacks at most 256 rows and 64 columns, got 3 rows and 65 columns");
  expect_err(merge_host<F>(pool, std::nullopt, std::vector<F>(6, F(1)), 2, 4, 2), PrimError::Kind::ShapeMismatch,
             "primitive 'x_batch' shape mismatch: rows(2) * cols(4) = 8 != len(6)");
  expect_err(merge_host<F>(pool, std::nullopt, std::vector<F>(6, F(1)), 0, 6, 2), PrimError::Kind::ShapeMismatch,
             "primitive 'x_batch' shape mismatch: rows(0) * cols(6) = 0 != len(6)");
  EXPECT_EQ(pool.live_bytes(), 0u);

  // 10 components of 12 features: a batch of 245 rows stacks to 256 rows.
  const size_t cols = 12;
  auto make_state = [&] { return *merge_host<F>(pool, std::nullopt, zorv_test::noise<F>(20 * cols, 2), 20, cols, 10); };
  auto ok = merge_host<F>(pool, make_state(), zorv_test::noise<F>(245 * cols, 3), 245, cols, 10);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->n_samples_seen, 265u);
  ok->components.release(pool);

  std::optional<IncrementalSvdState> st = make_state();
  const auto comp0 = st->components.to_host(pool);
  const auto sv0 = st->singular_values;
  const auto mean0 = st->mean;
  auto rejected = [&](const std::vector<F>& x, size_t rows, size_t c, PrimError::Kind kind, const std::string& msg,
                      bool before_device) {
    auto d = *DeviceArray<F>::from_host(pool, x);
    const uint64_t calls = pool.hits + pool.misses;
    auto r = merge<F>(pool, st, d, rows, c, 10);
    if (before_device) {
      EXPECT_EQ(pool.hits + pool.misses, calls) << msg;
    }
    d.release(pool);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind);
    if (!msg.empty()) {
      EXPECT_EQ(r.error().message(), msg);
    }
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->n_samples_seen, 20u);
    EXPECT_EQ(st->components.to_host(pool), comp0);
    EXPECT_EQ(st->singular_values, sv0);
    EXPECT_EQ(st->mean, mean0);
  };
  rejected(zorv_test::noise<F>(246 * cols, 3), 246, cols, PrimError::Kind::Refused,
           "primitive 'incremental_svd' stacks at most 256 rows and 64 columns, got 257 rows (the batch's 246 beside the summary's 11) and 12 columns", true);
  // A batch of another width than the state's.
  rejected(zorv_test::noise<F>(4 * 5, 3), 4, 5, PrimError::Kind::DimensionMismatch,
           "primitive dimension mismatch (n_features): lhs declares 12, rhs declares 5", true);
  rejected(zorv_test::noise<F>(6, 3), 4, cols, PrimError::Kind::ShapeMismatch,
           "primitive 'x_batch' shape mismatch: rows(4) * cols(12) = 48 != len(6)", true);
  // NaN in a batch: the decomposition refuses it.
  auto bad = zorv_test::noise<F>(8 * cols, 4);
  bad[5] = std::numeric_limits<F>::quiet_NaN();
  rejected(bad, 8, cols, PrimError::Kind::NonFinite, "", false);
  // The kept state still merges.
  auto good = *DeviceArray<F>::from_host(pool, zorv_test::noise<F>(8 * cols, 5));
  ASSERT_TRUE(merge<F>(pool, st, good, 8, cols, 10).has_value());
  good.release(pool);
  EXPECT_EQ(st->n_samples_seen, 28u);
  st->components.release(pool);
  EXPECT_EQ(pool.live_bytes(), 0u);
}

// `merged` answers what `merge` makes the state, bit for bit, and leaves the
// state it reads as it was (its components still the state's own): a caller
// can drop the new state and keep the old one, or release the old one.
TYPED_TEST(Merge, MergedLeavesThePreviousState) {
  using F = TypeParam;
  pool::BufferPool pool(C());
  const size_t cols = 5, nc = 3;
  auto first = *merge_host<F>(pool, std::nullopt, zorv_test::noise<F>(30 * cols, 21, 1.0, 2.0), 30, cols, nc);
  const auto comp0 = first.components.to_host(pool);
  const auto sv0 = first.singular_values;
  const auto ev0 = first.explained_variance;
  const auto mean0 = first.mean;
  const auto var0 = first.var;
  const auto xb = zorv_test::noise<F>(12 * cols, 22, -1.0, 3.0);
  auto d = *DeviceArray<F>::from_host(pool, xb);
  auto next = merged<F>(pool, &first, d, 12, cols, nc);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(first.n_samples_seen, 30u);
  EXPECT_EQ(first.components.to_host(pool), comp0);
  EXPECT_EQ(first.singular_values, sv0);
  EXPECT_EQ(first.explained_variance, ev0);
  EXPECT_EQ(first.mean, mean0);
  EXPECT_EQ(first.var, var0);
  EXPECT_EQ(next->n_samples_seen, 42u);
  // The same batch through `merge`.
  std::optional<IncrementalSvdState> st = first;
  ASSERT_TRUE(merge<F>(pool, st, d, 12, cols, nc).has_value());
  d.release(pool);
  EXPECT_EQ(st->components.to_host(pool), next->components.to_host(pool));
  EXPECT_EQ(st->singular_values, next->singular_values);
  EXPECT_EQ(st->explained_variance, next->explained_variance);
  EXPECT_EQ(st->explained_variance_ratio, next->explained_variance_ratio);
  EXPECT_EQ(st->mean, next->mean);
  EXPECT_EQ(st->var, next->var);
  // `merge` gave back the components `st` shared with `first`.
  first.components.handle.reset();
  st->components.release(pool);
  next->components.release(pool);
  EXPECT_EQ(pool.live_bytes(), 0u);
}

}  // namespace
