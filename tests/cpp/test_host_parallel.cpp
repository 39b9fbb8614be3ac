// Host loops over the worker threads: coverage of the ranges, two tasks side
// by side, the ordered first-match scan, the stable sort, their ends at a
// request to stop (the loop verb and the ticker), and the threaded
// naive-Bayes and metric loops giving the same bits for 1 and 8 workers as a
// plain loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "algos/metrics/metrics.hpp"
#include "algos/naive_bayes/categorical_nb.hpp"
#include "algos/naive_bayes/gaussian_nb.hpp"
#include "device/abflag.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "test_util.hpp"

namespace hp = zorv_device::host_parallel;
namespace nb = zorv_algos::naive_bayes;
using zorv_device::abflag::ScopedOverride;

namespace {

const char* kUnits[] = {"1", "3", "8"};

template <class T>
std::vector<uint64_t> bits(const std::vector<T>& v) {
  std::vector<uint64_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<uint64_t>(double(v[i]));
  return out;
}

}  // namespace

TEST(HostParallel, RangesCoverEveryItemOnce) {
  for (const char* u : kUnits) {
    ScopedOverride o("ZORV_CPU_UNITS", u);
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(1000), size_t(100003)}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<size_t> ranges{0};
      hp::for_ranges(n, 10, [&](size_t b, size_t e) {
        ASSERT_LT(b, e);
        ranges++;
        for (size_t i = b; i < e; ++i) hits[i]++;
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
      EXPECT_LE(ranges.load(), std::max<size_t>(1, std::stoul(u)));
      EXPECT_EQ(hp::workers_for(n, 10), std::clamp<size_t>((n + 9) / 10, 1, std::stoul(u)));
    }
  }
}

TEST(HostParallel, FailureInOneRangeReachesTheCaller) {
  ScopedOverride o("ZORV_CPU_UNITS", "4");
  std::atomic<int> finished{0};
  auto run = [&] {
    hp::for_ranges(4000, 1, [&](size_t b, size_t) {
      if (b != 0) zorv_core::error::panic("range failed");
      finished++;
    });
  };
  EXPECT_THROW(run(), zorv_core::error::Panic);
  EXPECT_EQ(finished.load(), 1);
}

TEST(HostParallel, SideBySideRunsBothAndRethrowsHeresFailureFirst) {
  const auto caller = std::this_thread::get_id();
  std::thread::id here_on, beside_on;
  hp::side_by_side([&] { here_on = std::this_thread::get_id(); }, [&] { beside_on = std::this_thread::get_id(); });
  EXPECT_EQ(here_on, caller);
  EXPECT_NE(beside_on, caller);
  bool here_ran = false;
  EXPECT_THROW(hp::side_by_side([&] { here_ran = true; }, [] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_TRUE(here_ran);
  try {
    hp::side_by_side([] { zorv_core::error::panic("here failed"); }, [] { throw std::bad_alloc(); });
    ADD_FAILURE() << "no failure reached the caller";
  } catch (const zorv_core::error::Panic& e) {
    EXPECT_EQ(e.message, "here failed");
  }
}

TEST(HostParallel, FindFirstIsThePlainScan) {
  const size_t n = 300000;
  for (const char* u : kUnits) {
    ScopedOverride o("ZORV_CPU_UNITS", u);
    for (std::vector<size_t> bad : {std::vector<size_t>{}, {0}, {n - 1}, {299999, 17}, {150000, 150001, 5000},
                                    {4095, 4096, 250000}}) {
      std::vector<char> mark(n, 0);
      for (size_t b : bad) mark[b] = 1;
      const size_t want = bad.empty() ? n : *std::min_element(bad.begin(), bad.end());
      EXPECT_EQ(hp::find_first(n, 1000, [&](size_t i) { return mark[i] != 0; }), want) << u;
    }
  }
}

namespace {
namespace interrupt = zorv_device::interrupt;
using zorv_core::error::PrimError;

std::atomic<int> g_probed{0};
std::atomic<bool> g_stop{false};
bool probe() {
  ++g_probed;
  return g_stop.load();
}

// A watched scope whose probe says `stop` (or not): the watch is opened and
// the probe's interval left to pass, so the loops' first look asks it.
struct StopScope {
  explicit StopScope(bool stop) {
    g_probed = 0;
    g_stop = stop;
    interrupt::set_probe(&probe);
    watch.emplace();
    std::this_thread::sleep_for(interrupt::kProbeInterval + std::chrono::milliseconds(20));
  }
  ~StopScope() {
    watch.reset();
    interrupt::set_probe(nullptr);
  }
  std::optional<interrupt::Watch> watch;
};
}  // namespace

// The ticker looks once a period of kStepsBetweenChecks inner steps (the
// first look after one period), says stop once a look has seen it and keeps
// saying it; without a stop it never does.
TEST(HostParallel, StopTickerLooksOncePerPeriod) {
  struct Case {
    size_t steps_per_tick;
    size_t every;  // ticks between two looks
  };
  const Case cases[] = {{1, hp::kStepsBetweenChecks},
                        {hp::kStepsBetweenChecks / 8, 8},
                        {hp::kStepsBetweenChecks, 1},
                        {4 * hp::kStepsBetweenChecks, 1},
                        {0, hp::kStepsBetweenChecks}};
  for (const bool stop : {false, true}) {
    for (const Case& c : cases) {
      StopScope scope(stop);
      hp::StopTicker t(c.steps_per_tick);
      size_t ticks = 0;
      bool said = false;
      while (ticks < 3 * c.every && !said) {
        said = t.tick();
        ++ticks;
      }
      EXPECT_EQ(said, stop) << c.steps_per_tick;
      EXPECT_EQ(t.stopped(), stop) << c.steps_per_tick;
      EXPECT_EQ(ticks, stop ? c.every : 3 * c.every) << c.steps_per_tick;
      if (stop) {
        // A stop once said holds: the check afterwards answers it.
        auto r = interrupt::check("ticker");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), PrimError::Kind::Interrupted);
      } else {
        EXPECT_TRUE(interrupt::check("ticker"));
        EXPECT_GE(g_probed.load(), 1);  // the looks asked the probe
      }
    }
  }
}

// Only the calling thread can ask whether to stop: once its own range has
// ended it goes on asking while it waits, so a worker's range that runs on
// (the last, long item of a queue) sees the stop, which it could otherwise
// only see once the caller's next range asked.
TEST(HostParallel, AStopReachesTheWorkersWhileTheCallerWaits) {
  StopScope scope(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<bool> saw_stop{false};
  hp::for_worker_ranges(2, 2, [&](size_t begin, size_t) {
    if (begin == 0) return;  // the caller's range ends at once
    while (std::chrono::steady_clock::now() < deadline) {
      if (interrupt::requested()) {
        saw_stop = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(saw_stop.load());
  EXPECT_GE(g_probed.load(), 1);
}

// A worker held up in one slice holds up that slice only: the others take
// every other slice meanwhile, whichever worker's share they would have been
// in a fixed split. The held slice waits (with a bound, so that a fault
// fails rather than hangs) until every other slice has run.
TEST(HostParallel, AHeldSliceLeavesTheRestToTheOtherWorkers) {
  ScopedOverride o("ZORV_CPU_UNITS", "2");
  const size_t slices = 16, n = slices * hp::kStepsBetweenChecks;  // items of one step each
  std::atomic<size_t> others{0};
  std::atomic<bool> waited_out{false};
  std::vector<std::atomic<int>> ran(slices);
  auto r = hp::for_ranges_or_stop("held", n, 1, 1, [&](size_t b, size_t e) {
    ran[b / hp::kStepsBetweenChecks] += int(e - b == hp::kStepsBetweenChecks);
    if (b != 0) {
      others++;
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (others.load() < slices - 1)
      if (std::chrono::steady_clock::now() > until) {
        waited_out = true;
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
  });
  ASSERT_TRUE(r);
  EXPECT_FALSE(waited_out.load());
  for (size_t s = 0; s < slices; ++s) EXPECT_EQ(ran[s].load(), 1) << s;
}

// Every loop of the host that looks for a stop: with no stop asked for it
// covers its items and answers as the plain loop does; once the work has
// been asked to stop it ends early, with Interrupted naming its step (the
// sort: false), its items left unfinished.
TEST(HostParallel, LoopsEndAtAStopAndRunWholeWithout) {
  const size_t n = 64 * hp::kStepsBetweenChecks / 16;  // 64 looks of 16-step items
  for (const char* u : kUnits) {
    ScopedOverride o("ZORV_CPU_UNITS", u);
    for (const bool stop : {false, true}) {
      StopScope scope(stop);
      SCOPED_TRACE(std::string(u) + (stop ? " stop" : " no stop"));
      {  // the loop verb
        std::atomic<size_t> covered{0};
        auto r = hp::for_ranges_or_stop("verb", n, 1000, 16, [&](size_t b, size_t e) { covered += e - b; });
        if (stop) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().kind(), PrimError::Kind::Interrupted);
          EXPECT_NE(r.error().message().find("verb"), std::string::npos) << r.error().message();
          EXPECT_LT(covered.load(), n);
        } else {
          EXPECT_TRUE(r);
          EXPECT_EQ(covered.load(), n);
        }
      }
      {  // the first-match scan that stops; its hit lies past the first looks
        const size_t m = size_t(1) << 26, hit = m - 5;
        auto r = hp::find_first_or_stop("scan", m, 1000, [&](size_t i) { return i >= hit; });
        if (stop) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().kind(), PrimError::Kind::Interrupted);
        } else {
          ASSERT_TRUE(r);
          EXPECT_EQ(*r, hit);
        }
      }
      {  // the finite scan that stops; its NaN lies past every range's first look
        const size_t m = 9 * hp::kStepsBetweenChecks;
        std::vector<float> v(m, 1.0f);
        v[m - 1] = std::numeric_limits<float>::quiet_NaN();
        auto r = hp::find_non_finite_or_stop<float>("finite", std::span<const float>(v));
        if (stop) {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().kind(), PrimError::Kind::Interrupted);
          EXPECT_NE(r.error().message().find("finite"), std::string::npos) << r.error().message();
        } else {
          ASSERT_TRUE(r);
          EXPECT_EQ(r->first_nan, m - 1);
        }
      }
      {  // the stable sort in runs
        const size_t m = 3 * hp::kSortRun + 7;
        std::vector<uint32_t> v(m);
        for (size_t i = 0; i < m; ++i) v[i] = uint32_t((i * 2654435761u) % 1000);
        std::vector<uint32_t> want = v;
        std::stable_sort(want.begin(), want.end());
        const bool sorted = hp::stable_sort(std::span<uint32_t>(v), 1000, std::less<uint32_t>());
        EXPECT_EQ(sorted, !stop);
        if (!stop) EXPECT_EQ(v, want);
      }
      EXPECT_EQ(bool(interrupt::check("after")), !stop);
    }
  }
}

TEST(HostParallel, StableSortKeepsTheOrderOfEquals) {
  // The last sizes are sorted in more runs than workers, the last in an odd
  // number of runs; their merges go in several pieces, split among ties.
  for (size_t n : {size_t(5), size_t(40000), size_t(123457), 3 * hp::kSortRun + 7, 5 * hp::kSortRun + 3}) {
    auto keys = zorv_test::noise<double>(n, 3 + n, 0, 50);
    for (auto& k : keys) k = std::floor(k);  // many ties
    std::vector<size_t> want(n);
    std::iota(want.begin(), want.end(), size_t(0));
    auto less = [&](size_t a, size_t b) { return keys[a] > keys[b]; };
    std::stable_sort(want.begin(), want.end(), less);
    for (const char* u : kUnits) {
      ScopedOverride o("ZORV_CPU_UNITS", u);
      std::vector<size_t> got(n);
      std::iota(got.begin(), got.end(), size_t(0));
      EXPECT_TRUE(hp::stable_sort(std::span<size_t>(got), 1000, less));
      EXPECT_EQ(got, want) << n << " " << u;
    }
  }
}

// The Gaussian scores as the plain loop forms them: ln variance taken afresh
// for every row and class.
TEST(HostParallel, GaussianScoresMatchThePlainLoopForAnyWorkerCount) {
  const size_t rows = 20011, cols = 13, nc = 5;
  auto x = zorv_test::noise<float>(rows * cols, 1, -3, 3);
  auto mean = zorv_test::noise<float>(nc * cols, 2, -1, 1);
  auto var = zorv_test::noise<float>(nc * cols, 3, 0.1, 2);
  std::vector<double> prior{-1.1, -1.7, -2.0, -0.9, -3.3};
  std::vector<double> want(rows * nc);
  for (size_t i = 0; i < rows; ++i)
    for (size_t c = 0; c < nc; ++c) {
      double s = 0.0;
      for (size_t j = 0; j < cols; ++j) {
        const double d = double(x[i * cols + j]) - double(mean[c * cols + j]);
        const double v = double(var[c * cols + j]);
        s = s + ((d * d) / v + (std::log(v) + nb::gaussian_nb::kLn2Pi));
      }
      want[i * nc + c] = prior[c] + (-0.5 * s);
    }
  const auto tables = nb::gaussian_nb::score_tables<float>(mean, var, nc, cols);
  for (const char* u : kUnits) {
    ScopedOverride o("ZORV_CPU_UNITS", u);
    std::vector<double> got(rows * nc);
    hp::for_ranges(rows, 100, [&](size_t b, size_t e) {
      nb::gaussian_nb::gaussian_scores<float>(tables, prior, x.data(), cols, b, e, got.data());
    });
    EXPECT_EQ(bits(got), bits(want)) << u;
    auto p1 = *nb::nb_common::normalized_rows<double>(got, nc, false);
    auto l1 = *nb::nb_common::normalized_rows<float>(got, nc, true);
    auto lab = *nb::nb_common::decode(got, std::vector<int64_t>{1, 2, 3, 4, 5}, true);
    ScopedOverride one("ZORV_CPU_UNITS", "1");
    EXPECT_EQ(bits(p1), bits(*nb::nb_common::normalized_rows<double>(got, nc, false)));
    EXPECT_EQ(bits(l1), bits(*nb::nb_common::normalized_rows<float>(got, nc, true)));
    EXPECT_EQ(lab, *nb::nb_common::decode(got, std::vector<int64_t>{1, 2, 3, 4, 5}, true));
  }
}

TEST(HostParallel, MetricScansGiveTheSameBitsForAnyWorkerCount) {
  namespace zc = zorv_algos::metrics::classification;
  const size_t n = 200003, k = 4;
  auto u = zorv_test::noise<double>(n * (k + 3), 9, 0, 1);
  std::vector<int32_t> y_true(n), y_pred(n);
  std::vector<double> score(n), prob(n * k), w(n);
  for (size_t i = 0; i < n; ++i) {
    y_true[i] = int32_t(u[i] * k);
    y_pred[i] = int32_t(u[n + i] * k);
    score[i] = std::round(u[2 * n + i] * 1000) / 1000;  // ties among the scores
    w[i] = 0.5 + u[(3 + 0) * n + i];
  }
  for (size_t i = 0; i < n * k; ++i) prob[i] = u[3 * n + i] + 1e-3;
  auto run = [&] {
    std::vector<double> out;
    out.push_back(*zc::log_loss(y_true, prob, k, 1e-15, std::nullopt, w, true));
    out.push_back(*zc::roc_auc_score_binary(y_true, score, 1, w));
    out.push_back(*zc::roc_auc_score_multiclass(y_true, prob, k, false, zc::Average::Weighted, std::nullopt));
    auto f1 = *zc::f1_score(y_true, y_pred, std::nullopt, 1, zc::Average::None_, w, zc::ZeroDivision::Zero);
    for (double v : std::get<std::vector<double>>(f1)) out.push_back(v);
    const auto cm = *zc::confusion_matrix(y_true, y_pred, std::nullopt, w);
    out.insert(out.end(), cm.counts.begin(), cm.counts.end());
    auto curve = *zc::precision_recall_curve(y_true, score, 2, w);
    out.insert(out.end(), curve.precision.begin(), curve.precision.end());
    out.insert(out.end(), curve.thresholds.begin(), curve.thresholds.end());
    return out;
  };
  std::vector<double> one;
  {
    ScopedOverride o("ZORV_CPU_UNITS", "1");
    one = run();
  }
  ScopedOverride o("ZORV_CPU_UNITS", "8");
  EXPECT_EQ(bits(run()), bits(one));
  // A label outside the given list, late in the input, is the error reported.
  auto labels = y_true;
  labels[n - 3] = 9;
  labels[n - 1] = 11;
  std::vector<int32_t> list{0, 1, 2, 3};
  EXPECT_EQ(zc::log_loss(labels, prob, k, 1e-15, std::span<const int32_t>(list), std::nullopt, true).error(),
            zorv_algos::metrics::MetricError::LabelNotInLabels);
}

TEST(HostParallel, CategoricalScoresAndFirstBadValueForAnyWorkerCount) {
  using CNB = nb::categorical_nb::CategoricalNB<double, zorv_algos::typestate::Fitted>;
  const size_t rows = 60000, cols = 3, nc = 2;
  CNB m;
  m.n_features = cols;
  m.classes_ = {0, 1};
  m.n_categories = std::vector<uint64_t>{4, 4, 4};
  m.class_log_prior = std::vector<double>{-0.7, -0.69};
  m.class_count = std::vector<double>{1, 1};
  std::vector<std::vector<double>> t(cols);
  for (size_t j = 0; j < cols; ++j) t[j] = zorv_test::noise<double>(nc * 4, 20 + j, -3, -0.1);
  m.category_log_prob = t;
  auto u = zorv_test::noise<double>(rows * cols, 5, 0, 4);
  std::vector<double> x(rows * cols);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::floor(u[i]);
  zorv_device::pool::BufferPool pool(zorv_test::client());
  std::vector<double> want(rows * nc);
  for (size_t i = 0; i < rows; ++i)
    for (size_t c = 0; c < nc; ++c) {
      double l = (*m.class_log_prior)[c];
      for (size_t j = 0; j < cols; ++j) l = l + t[j][c * 4 + size_t(x[i * cols + j])];
      want[i * nc + c] = l;
    }
  auto bad = x;
  bad[50000 * cols + 2] = 7;    // category past the table
  bad[50001 * cols + 0] = 0.5;  // no category
  for (const char* un : kUnits) {
    ScopedOverride o("ZORV_CPU_UNITS", un);
    EXPECT_EQ(bits(*m.joint_log_likelihood_host(pool, std::span<const double>(x), rows, cols)), bits(want));
    auto e = m.joint_log_likelihood_host(pool, std::span<const double>(bad), rows, cols);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("category index 7 >= n_categories 4 for feature 2"), std::string::npos);
  }
}

TEST(HostParallel, LabelDecodingForAnyWorkerCount) {
  const size_t n = 300007;
  auto u = zorv_test::noise<double>(n, 31, -40, 40);
  std::vector<float> labels(n);
  for (size_t i = 0; i < n; ++i) labels[i] = float(std::round(u[i]));
  labels[n - 1] = 1000;  // a class seen only in the last row
  std::optional<nb::nb_common::DecodedClasses> one;
  for (const char* un : {"1", "8"}) {
    ScopedOverride o("ZORV_CPU_UNITS", un);
    auto d = nb::nb_common::decode_class_labels<float>("x_nb", labels);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->classes.size(), 82u);  // -40 ... 40 and 1000
    EXPECT_EQ(d->classes.back(), 1000);
    for (size_t i = 0; i < n; i += 9973) ASSERT_EQ(d->classes[d->class_of_row[i]], int64_t(labels[i]));
    if (one) EXPECT_EQ(d->class_of_row, one->class_of_row);
    one = std::move(*d);
    auto bad = labels;
    bad[200001] = 2.5f;
    bad[250000] = std::nanf("");
    auto e = nb::nb_common::decode_class_labels<float>("x_nb", bad);
    ASSERT_FALSE(e.has_value());
    EXPECT_NE(e.error().message().find("labels must be integers (got 2.5)"), std::string::npos);
  }
}

// The shared finiteness scan: the first NaN and the first infinity wherever
// they sit (across worker ranges too), in both widths; -0.0, subnormals and
// the largest finite values pass.
template <class F>
class NonFiniteScan : public ::testing::Test {};
using ScanWidths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NonFiniteScan, ScanWidths);

TYPED_TEST(NonFiniteScan, FindsTheFirstOfEachKind) {
  using F = TypeParam;
  using L = std::numeric_limits<F>;
  const F nan = L::quiet_NaN(), inf = L::infinity();
  struct Case {
    size_t n;
    std::vector<std::pair<size_t, F>> bad;  // (position, value)
    size_t first_nan, first_inf;            // n stands for "none"
  };
  const size_t big = 3 * 262144 + 17;  // several worker ranges
  const size_t none = SIZE_MAX;
  const std::vector<Case> cases = {
      {0, {}, none, none},
      {5, {}, none, none},
      {5, {{3, nan}}, 3, none},
      {5, {{0, inf}}, none, 0},
      {5, {{4, -inf}}, none, 4},
      {9, {{7, nan}, {2, inf}}, 7, 2},
      {9, {{1, -nan}, {5, -inf}, {6, nan}}, 1, 5},
      {big, {{big - 1, nan}}, big - 1, none},
      {big, {{262144 * 2 + 5, -inf}, {262144 + 3, inf}, {big - 2, nan}}, big - 2, 262144 + 3},
      {big, {{262144 * 3 + 1, nan}, {10, nan}}, 10, none},
  };
  for (const char* u : kUnits) {
    ScopedOverride o("ZORV_CPU_UNITS", u);
    for (const auto& c : cases) {
      std::vector<F> v(c.n);
      for (size_t i = 0; i < c.n; ++i) {
        // Values that must pass: ordinary numbers, -0.0, subnormals, the extremes.
        switch (i % 5) {
          case 0: v[i] = F(i % 97) - F(40); break;
          case 1: v[i] = -F(0); break;
          case 2: v[i] = L::denorm_min() * F(i % 7 + 1); break;
          case 3: v[i] = -L::max(); break;
          default: v[i] = L::lowest() / F(2); break;
        }
      }
      for (auto [at, val] : c.bad) v[at] = val;
      const auto r = hp::find_non_finite<F>(std::span<const F>(v));
      const size_t want_nan = c.first_nan == none ? c.n : c.first_nan;
      const size_t want_inf = c.first_inf == none ? c.n : c.first_inf;
      EXPECT_EQ(r.first_nan, want_nan) << c.n << " values, " << u << " units";
      EXPECT_EQ(r.first_inf, want_inf) << c.n << " values, " << u << " units";
      EXPECT_EQ(r.any(), !c.bad.empty());
      EXPECT_EQ(r.has_nan(), c.first_nan != none);
      // The scan that looks for a stop answers the same when none is asked.
      const auto looked = hp::find_non_finite_or_stop<F>("scan", std::span<const F>(v));
      ASSERT_TRUE(looked);
      EXPECT_EQ(looked->first_nan, want_nan) << c.n << " values, " << u << " units";
      EXPECT_EQ(looked->first_inf, want_inf) << c.n << " values, " << u << " units";
      // The first non-finite value of either kind, for any number of ranges
      // (more ranges than values included).
      const size_t first = std::min(want_nan, want_inf);
      EXPECT_EQ(hp::first_non_finite<F>(std::span<const F>(v)), first) << c.n << " values, " << u << " units";
      for (size_t w : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64)})
        EXPECT_EQ(hp::first_non_finite<F>(std::span<const F>(v), w), first) << c.n << " values, " << w << " ranges";
      EXPECT_EQ(hp::all_finite<F>(std::span<const F>(v)), c.bad.empty());
    }
  }
}

// The answer does not depend on the split: a single non-finite value of any
// kind (both NaN signs, a signalling NaN, both infinities) is found in the
// first range, the last range or as the very last value, for one, two and
// three workers; special finite values pass.
TYPED_TEST(NonFiniteScan, AllFiniteForAnyWorkerCount) {
  using F = TypeParam;
  using L = std::numeric_limits<F>;
  const F bad_values[] = {L::quiet_NaN(), -L::quiet_NaN(), L::infinity(), -L::infinity(), L::signaling_NaN()};
  const size_t len = 800000;
  std::vector<F> v(len, F(1));
  v[10] = F(-0.0);
  v[20] = L::denorm_min();
  v[30] = L::max();
  v[40] = L::lowest();
  for (const char* units : {"1", "2", "3"}) {
    ScopedOverride o("ZORV_CPU_UNITS", std::string(units));
    EXPECT_TRUE(hp::all_finite<F>(std::span<const F>(v)));
    EXPECT_TRUE(hp::all_finite<F>(std::span<const F>()));
    for (size_t pos : {size_t(0), size_t(5), len / 2, len - 2, len - 1})
      for (F bad : bad_values) {
        F keep = v[pos];
        v[pos] = bad;
        EXPECT_FALSE(hp::all_finite<F>(std::span<const F>(v))) << units << " workers, position " << pos;
        EXPECT_EQ(hp::first_non_finite<F>(std::span<const F>(v)), pos) << units << " workers";
        v[pos] = keep;
      }
  }
}
