// Host metric scorers: the cases the Python layer cannot reach (its own
// checks answer first) and the exact shape of intermediate results.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "algos/metrics/metrics.hpp"
#include "device/interrupt.hpp"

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
    const auto index = zm::detail::ClassIndex::of(list).value();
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

// The curve of a sweep is allocated once, at the size of its threshold
// groups (counted on the sorted keys, -0 in the group of +0): for ties,
// signed zeros next to other values, infinities and distinct scores.
TEST(Sweep, CurveIsAllocatedAtItsSize) {
  const std::vector<D> scores = {
      {},
      {0.5},
      {-0.0, 0.0, -0.0},
      {0.0, -0.0, 1e-300, -1e-300, 0.0},
      {kInf, -kInf, 2.0, 2.0, -0.0, kInf},
      {0.3, 0.1, 0.2, 0.3, 0.1, 0.2, 0.7},
  };
  for (const D& s : scores) {
    I y(s.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::int32_t(i % 2);
    const zc::Sweep sw = zc::sweep(y, s, 1, std::nullopt).value();
    EXPECT_EQ(sw.thresholds.capacity(), sw.thresholds.size()) << s.size();
    EXPECT_EQ(sw.tps.capacity(), sw.tps.size()) << s.size();
    EXPECT_EQ(sw.fps.capacity(), sw.fps.size()) << s.size();
  }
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

// ---- looks for a stop --------------------------------------------------------------

namespace interrupt = zorv_device::interrupt;
constexpr std::size_t kStep = zm::detail::kItemsPerStep;

// A watched scope whose probe says stop: the probe's interval is left to
// pass, so the first look of the work asks it and is told to stop.
struct StopAsked {
  StopAsked() {
    interrupt::set_probe(+[] { return true; });
    watch.emplace();
    std::this_thread::sleep_for(interrupt::kProbeInterval + std::chrono::milliseconds(20));
  }
  ~StopAsked() {
    watch.reset();
    interrupt::set_probe(nullptr);
  }
  std::optional<interrupt::Watch> watch;
};

// The stepped pass covers [0, n) once, in order, in steps of kItemsPerStep
// (so that sums over it keep the order of the plain loop); a body that says
// false ends it well; asked to stop, it ends before its first step.
TEST(MetricSteps, CoverInOrderEndEarlyAndStop) {
  for (const std::size_t n : {std::size_t(0), std::size_t(1), kStep, kStep + 1, 3 * kStep + 5}) {
    std::vector<std::pair<std::size_t, std::size_t>> steps;
    ASSERT_TRUE(zm::detail::in_steps(n, [&](std::size_t b, std::size_t e) { steps.emplace_back(b, e); }));
    std::size_t at = 0;
    for (const auto& [b, e] : steps) {
      EXPECT_EQ(b, at) << n;
      EXPECT_EQ(e, std::min(n, b + kStep)) << n;
      at = e;
    }
    EXPECT_EQ(at, n);
    std::size_t taken = 0;
    const auto ended = zm::detail::in_steps(n, [&](std::size_t, std::size_t) { return ++taken < 2; });
    EXPECT_TRUE(ended);
    EXPECT_EQ(taken, std::min<std::size_t>(2, steps.size())) << n;
  }
  StopAsked stop;
  std::size_t ran = 0;
  const auto r = zm::detail::in_steps(3 * kStep, [&](std::size_t, std::size_t) { ++ran; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MetricError::Interrupted);
  EXPECT_EQ(ran, 0u);
}

// Samples over several steps of the passes: three classes (two in the half
// as long y2, with its probabilities), distinct scores, positive weights.
struct Samples {
  std::size_t n = 2 * kStep + 3;
  I y, p, y2;
  D s, w, prob, r1, r2;
  Samples() : y(n), p(n), y2(n / 2), s(n), w(n), prob(n / 2 * 2), r1(n), r2(n) {
    std::uint64_t state = 99;
    auto next = [&] { return (state = state * 6364136223846793005ull + 1442695040888963407ull) >> 11; };
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = std::int32_t(next() % 3);
      p[i] = std::int32_t(next() % 3);
      s[i] = double(next()) * 0x1p-53;
      w[i] = 0.5 + double(next() % 1000) / 1000;
      r1[i] = double(next() % 20001) / 100 - 100;
      r2[i] = r1[i] + double(next() % 201) / 100 - 1;
    }
    for (std::size_t i = 0; i < y2.size(); ++i) {
      y2[i] = i == 0 ? 0 : y[i] % 2;  // the first label resolves in any class list that holds 0
      prob[2 * i] = 0.05 + 0.9 * s[i];
      prob[2 * i + 1] = 1 - prob[2 * i];
    }
  }
};

// Every scorer and every pass they share, asked to stop, answers Interrupted
// (not its value, nor another of its errors: a weight refused at the end of
// the weights, a label not in the class list); not asked, what it answers
// without a watch.
TEST(MetricSteps, EveryScorerAskedToStopIsInterrupted) {
  const Samples d;
  D late_bad = d.w;
  late_bad.back() = -1.0;
  const I unsorted = {2, 0, 1, 0};
  const I short_labels = {1, 0};
  using Outcome = std::optional<MetricError>;  // the error, or none for a value
  auto outcome = [](const auto& r) -> Outcome {
    if (r) return std::nullopt;
    return r.error();
  };
  struct Case {
    const char* name;
    std::function<Outcome()> run;
    Outcome unwatched;
  };
  const std::vector<Case> cases = {
      {"validate_weight", [&] { return outcome(zm::validate_weight(d.n, W(late_bad))); }, MetricError::InvalidWeight},
      {"class_list", [&] { return outcome(zm::detail::class_list(d.y, d.p, std::nullopt)); }, std::nullopt},
      {"class_list of labels", [&] { return outcome(zm::detail::class_list(d.y, d.p, L(d.p))); }, std::nullopt},
      {"class index", [&] { return outcome(zm::detail::ClassIndex::of(d.p)); }, std::nullopt},
      {"positions", [&] { return outcome(zm::detail::positions(unsorted, d.y)); }, std::nullopt},
      {"accuracy_score", [&] { return outcome(zc::accuracy_score(d.y, d.p, W(d.w), true)); }, std::nullopt},
      {"confusion_counts", [&] { return outcome(zc::confusion_counts(d.y, d.p, unsorted, W(d.w))); }, std::nullopt},
      {"class_bookkeeping", [&] { return outcome(zm::class_bookkeeping(d.y, d.p, W(d.w), L(unsorted))); },
       std::nullopt},
      {"log_loss", [&] { return outcome(zc::log_loss(d.y2, d.prob, 2, 1e-15, std::nullopt, std::nullopt, true)); },
       std::nullopt},
      {"log_loss of labels", [&] { return outcome(zc::log_loss(d.y2, d.prob, 2, 1e-15, L(short_labels), std::nullopt, true)); },
       std::nullopt},
      {"log_loss of a missing label",
       [&] { return outcome(zc::log_loss(d.y2, d.prob, 2, 1e-15, L(I{0}), std::nullopt, true)); },
       MetricError::LabelNotInLabels},
      {"roc_auc_score_binary", [&] { return outcome(zc::roc_auc_score_binary(d.y, d.s, 1, W(d.w))); }, std::nullopt},
      {"precision_recall_curve", [&] { return outcome(zc::precision_recall_curve(d.y, d.s, 2, std::nullopt)); },
       std::nullopt},
      {"roc_auc_score_multiclass ovr",
       [&] { return outcome(zc::roc_auc_score_multiclass(d.y2, d.prob, 2, false, zc::Average::Weighted, std::nullopt)); },
       std::nullopt},
      {"roc_auc_score_multiclass ovo",
       [&] { return outcome(zc::roc_auc_score_multiclass(d.y2, d.prob, 2, true, zc::Average::Macro, std::nullopt)); },
       std::nullopt},
      {"r2_score", [&] { return outcome(zr::r2_score(d.r1, d.r2, W(d.w))); }, std::nullopt},
      {"mean_squared_error", [&] { return outcome(zr::mean_squared_error(d.r1, d.r2, std::nullopt)); }, std::nullopt},
      {"mean_absolute_error", [&] { return outcome(zr::mean_absolute_error(d.r1, d.r2, W(d.w))); }, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.unwatched) << c.name;
  StopAsked stop;
  for (const Case& c : cases) EXPECT_EQ(c.run(), Outcome(MetricError::Interrupted)) << c.name;
}

// The stepped sums keep the bits of the plain loops in sample order.
TEST(MetricSteps, SumsKeepTheirBits) {
  const Samples d;
  const std::size_t n = d.n;
  double sum = 0, weight_sum = 0, correct = 0, total = 0, sq = 0, ab = 0, wsum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += d.w[i] * d.r1[i];
    weight_sum += d.w[i];
    if (d.y[i] == d.p[i]) correct += d.w[i];
    total += d.w[i];
    const double e = d.r1[i] - d.r2[i];
    sq += e * e;
    ab += d.w[i] * std::fabs(e);
    wsum += d.w[i];
  }
  const double mean = sum / weight_sum;
  double ss_res = 0, ss_tot = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dr = d.r1[i] - d.r2[i], dt = d.r1[i] - mean;
    ss_res += (d.w[i] * dr) * dr;
    ss_tot += (d.w[i] * dt) * dt;
  }
  const auto b = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  EXPECT_EQ(b(*zr::r2_score(d.r1, d.r2, W(d.w))), b(1 - ss_res / ss_tot));
  EXPECT_EQ(b(*zr::mean_squared_error(d.r1, d.r2, std::nullopt)), b(sq / double(n)));
  EXPECT_EQ(b(*zr::mean_absolute_error(d.r1, d.r2, W(d.w))), b(ab / wsum));
  EXPECT_EQ(b(*zc::accuracy_score(d.y, d.p, W(d.w), true)), b(correct / total));
}

}  // namespace
