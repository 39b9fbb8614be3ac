// Host metric scorers: the cases the Python layer cannot reach (its own
// checks answer first) and the exact shape of intermediate results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "algos/metrics/metrics.hpp"

namespace zm = zorv_algos::metrics;
namespace zc = zorv_algos::metrics::classification;
namespace zr = zorv_algos::metrics::regression;
using zm::MetricError;

namespace {

using I = std::vector<std::int32_t>;
using D = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

zm::Weights W(const D& w) { return std::span<const double>(w); }
zm::OptLabels L(const I& l) { return std::span<const std::int32_t>(l); }

TEST(MetricError, OneByteWithNamesAndMessages) {
  static_assert(sizeof(MetricError) == 1);
  EXPECT_EQ(zm::name(MetricError::ZeroWeightSum), "ZeroWeightSum");
  EXPECT_EQ(zm::message(MetricError::BadShape),
            "zorv.metrics: input shape does not match the declared geometry");
  EXPECT_EQ(static_cast<int>(MetricError::ZeroWeightSum), 8);
}

TEST(WeightRule, LengthBeforeValuesAndSignedZero) {
  const D short_with_nan = {kNaN};
  EXPECT_EQ(zm::validate_weight(2, W(short_with_nan)).error(), MetricError::LengthMismatch);
  for (double bad : {-1e-300, kNaN, kInf, -kInf}) {
    const D w = {1.0, bad};
    EXPECT_EQ(zm::validate_weight(2, W(w)).error(), MetricError::InvalidWeight) << bad;
  }
  const D ok = {0.0, -0.0};
  EXPECT_TRUE(zm::validate_weight(2, W(ok)).has_value());
  EXPECT_TRUE(zm::validate_weight(5, std::nullopt).has_value());
}

TEST(ClassBookkeeping, CountsPerClass) {
  const I t = {0, 1, 1}, p = {0, 0, 1};
  auto bk = zm::class_bookkeeping(t, p, std::nullopt, std::nullopt);
  ASSERT_TRUE(bk);
  EXPECT_EQ(bk->classes, (I{0, 1}));
  EXPECT_EQ(bk->tp, (D{1, 1}));
  EXPECT_EQ(bk->fp, (D{1, 0}));
  EXPECT_EQ(bk->fn, (D{0, 1}));
}

TEST(ClassBookkeeping, LabelsKeepOrderAndDuplicatesStayEmpty) {
  const I t = {2, 0, 1, 2}, p = {2, 1, 1, 0};
  const I order = {2, 0};
  auto bk = zm::class_bookkeeping(t, p, std::nullopt, L(order));
  ASSERT_TRUE(bk);
  EXPECT_EQ(bk->classes, order);
  EXPECT_EQ(bk->tp, (D{1, 0}));
  EXPECT_EQ(bk->fp, (D{0, 1}));
  EXPECT_EQ(bk->fn, (D{1, 1}));

  const I twice = {1, 1};
  bk = zm::class_bookkeeping(t, p, std::nullopt, L(twice));
  ASSERT_TRUE(bk);
  EXPECT_EQ(bk->tp, (D{1, 0}));
  EXPECT_EQ(bk->fp, (D{1, 0}));
  EXPECT_EQ(bk->fn, (D{0, 0}));
}

// The sorted search answers what the scan answers, for every kind of list:
// strictly ascending (searched in place), unsorted, with repeats (the first
// position), ascending with repeats, with the extremes of i32, and empty.
TEST(ClassIndex, FindsWhatTheScanFinds) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  std::vector<I> lists = {{}, {7}, {-3, 0, 4, 9}, {9, -3, 4, 0}, {5, 1, 5, 5, 1, 2}, {0, 0, 3, 3, 3, 8},
                          {kMax, kMin, 0, kMin}};
  std::uint32_t state = 12345;
  I shuffled;
  for (int i = 0; i < 500; ++i) {
    state = state * 1664525u + 1013904223u;
    shuffled.push_back(std::int32_t(state >> 22) - 512);
  }
  lists.push_back(shuffled);
  for (const I& list : lists) {
    const zm::detail::ClassIndex index(list);
    I probes = list;
    for (std::int32_t v : {kMin, kMin + 1, -1000, -1, 0, 1, 6, 1000, kMax - 1, kMax}) probes.push_back(v);
    for (std::int32_t v : probes) EXPECT_EQ(index.find(v), zm::detail::position(list, v)) << v;
    const auto at = zm::detail::positions(list, probes).value();
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const auto j = zm::detail::position(list, probes[i]);
      EXPECT_EQ(at[i], j ? std::int64_t(*j) : -1) << probes[i];
    }
  }
}

TEST(ClassBookkeeping, ErrorOrder) {
  const I t = {0, 1, 1}, p = {0, 1};
  const D bad = {kNaN, kNaN, kNaN};
  EXPECT_EQ(zm::class_bookkeeping(t, p, W(bad), std::nullopt).error(), MetricError::LengthMismatch);
  const I p3 = {0, 1, 0};
  EXPECT_EQ(zm::class_bookkeeping(t, p3, W(bad), std::nullopt).error(), MetricError::InvalidWeight);
}

TEST(AverageRatio, WeightedTotals) {
  const I classes = {0, 1};
  const D num = {1, 1}, den = {2, 0};
  // a non-positive total support gives zero_division, a NaN total divides
  const D zero_support = {0, 0};
  EXPECT_EQ(std::get<double>(zc::average_ratio(classes, num, den, zero_support, 1, zc::Average::Weighted,
                                               zc::ZeroDivision::One)),
            1.0);
  const D nan_support = {kNaN, 1};
  EXPECT_TRUE(std::isnan(std::get<double>(zc::average_ratio(classes, num, den, nan_support, 1,
                                                            zc::Average::Weighted, zc::ZeroDivision::Zero))));
  // a NaN denominator is an undefined ratio
  const D nan_den = {kNaN, 4};
  const auto per_class = std::get<std::vector<double>>(
      zc::average_ratio(classes, num, nan_den, zero_support, 1, zc::Average::None_, zc::ZeroDivision::One));
  EXPECT_EQ(per_class, (D{1.0, 0.25}));
}

TEST(Sweep, TotalOrderStableGroups) {
  const I y = {1, 0, 1, 0, 1};
  const D s = {-0.0, 0.0, 3.0, -0.0, 3.0};
  const D w = {1, 2, 4, 8, 16};
  const zc::Sweep sw = zc::sweep(y, s, 1, W(w)).value();
  ASSERT_EQ(sw.thresholds.size(), 2u);
  EXPECT_EQ(sw.thresholds[0], 3.0);
  EXPECT_EQ(sw.thresholds[1], 0.0);
  EXPECT_FALSE(std::signbit(sw.thresholds[1]));  // +0 opens the zero group
  EXPECT_EQ(sw.tps, (D{20, 21}));
  EXPECT_EQ(sw.fps, (D{0, 10}));
  EXPECT_EQ(sw.total_pos, 21.0);
  EXPECT_EQ(sw.total_neg, 10.0);

  const zc::Sweep empty = zc::sweep({}, {}, 1, std::nullopt).value();
  EXPECT_TRUE(empty.thresholds.empty());
  EXPECT_EQ(empty.total_pos, 0.0);
}

TEST(LogLoss, ShapeIsCheckedWithOverflow) {
  const I y = {0, 1};
  const D p = {};
  // 2 * 2^63 wraps to 0 in size_t; it must still be a shape error
  const std::size_t huge = std::size_t{1} << 63;
  EXPECT_EQ(zc::log_loss(y, p, huge, 1e-15, std::nullopt, std::nullopt, true).error(), MetricError::BadShape);
  const D three = {0.5, 0.5, 0.5};
  const D bad_w = {kNaN};
  EXPECT_EQ(zc::log_loss(y, three, 2, 1e-15, std::nullopt, W(bad_w), true).error(), MetricError::BadShape);
  const D four = {0.5, 0.5, 0.5, 0.5};
  EXPECT_EQ(zc::log_loss(y, four, 2, 1e-15, std::nullopt, W(bad_w), true).error(), MetricError::LengthMismatch);
}

TEST(LogLoss, ClipInterval) {
  const I y = {0};
  const D p = {0.0, 1.0};
  // eps = 0.5 is a one-point interval; just above it the interval is empty
  EXPECT_DOUBLE_EQ(*zc::log_loss(y, p, 2, 0.5, std::nullopt, std::nullopt, true), -std::log(0.5));
  EXPECT_EQ(zc::log_loss(y, p, 2, std::nextafter(0.5, 1.0), std::nullopt, std::nullopt, true).error(),
            MetricError::EmptyClipInterval);
  // a negative eps leaves the interval wide: ln(0) is not clipped away
  EXPECT_EQ(*zc::log_loss(y, p, 2, -0.25, std::nullopt, std::nullopt, true), kInf);
}

TEST(RocAucMulticlass, ShapeOverflowAndHugeClassCount) {
  const I y = {0, 1};
  const D none = {};
  const std::size_t huge = std::size_t{1} << 63;
  EXPECT_EQ(zc::roc_auc_score_multiclass(y, none, huge, false, zc::Average::Macro, std::nullopt).error(),
            MetricError::BadShape);
  // no samples: the shape holds for any class count, and the first class
  // fails without anything of size n_classes being built
  const I no_samples = {};
  EXPECT_EQ(zc::roc_auc_score_multiclass(no_samples, none, huge, true, zc::Average::Macro, std::nullopt).error(),
            MetricError::SingleClassRocAuc);
  EXPECT_EQ(zc::roc_auc_score_multiclass(no_samples, none, huge, false, zc::Average::Weighted, std::nullopt).error(),
            MetricError::SingleClassRocAuc);
}

TEST(RocAucMulticlass, LabelsOutsideTheClassesAreNegatives) {
  // label 7 is a negative for both classes and adds to no support
  const I y = {0, 1, 7, 0, 1};
  const D s = {0.9, 0.1, 0.2, 0.8, 0.3, 0.7, 0.6, 0.4, 0.5, 0.5};
  const auto ovr = zc::roc_auc_score_multiclass(y, s, 2, false, zc::Average::Macro, std::nullopt);
  ASSERT_TRUE(ovr);
  const I y0 = {1, 0, 0, 1, 0};
  const D c0 = {0.9, 0.2, 0.3, 0.6, 0.5};
  const I y1 = {0, 1, 0, 0, 1};
  const D c1 = {0.1, 0.8, 0.7, 0.4, 0.5};
  const double expected = (*zc::roc_auc_score_binary(y0, c0, 1, std::nullopt) +
                           *zc::roc_auc_score_binary(y1, c1, 1, std::nullopt)) / 2;
  EXPECT_DOUBLE_EQ(*ovr, expected);
}

TEST(Regression, FloatInstantiationAndEmptyInput) {
  const std::vector<float> t = {3.0f, -0.5f, 2.0f, 7.0f}, p = {2.5f, 0.0f, 2.0f, 8.0f};
  const auto r = zr::r2_score<float>(t, p, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_NEAR(*r, 1.0f - 1.5f / 29.1875f, 1e-6f);
  const D empty = {};
  // An empty input is named as such, with or without weights; all-zero
  // weights keep their own error.
  EXPECT_EQ(zr::r2_score(empty, empty, std::nullopt).error(), MetricError::EmptyInput);
  EXPECT_EQ(zr::mean_squared_error(empty, empty, std::nullopt).error(), MetricError::EmptyInput);
  EXPECT_EQ(zr::mean_absolute_error(empty, empty, W(empty)).error(), MetricError::EmptyInput);
  const D one = {1.0}, zero = {0.0};
  EXPECT_EQ(zr::mean_absolute_error(one, one, W(zero)).error(), MetricError::ZeroWeightSum);
}

}  // namespace
