// Host loops over the worker threads: coverage of the ranges, two tasks side
// by side, the one budget of worker threads (nested loops, a side job
// without a place, a budget another caller holds), the ordered first-match
// scan, the stable sort, their ends at a request to stop (the loop verb and
// the ticker), and the threaded naive-Bayes and metric loops giving the
// same bits for 1 and 8 workers as a plain loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <mutex>
#include <set>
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
  ScopedOverride o("ZORV_CPU_UNITS", "2");  // a place for the side job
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

namespace {

// The threads busy in loop bodies at once, counted apart from the library:
// a thread counts from the start of its outermost body to that body's end,
// the bodies of loops nested in it counted with it.
thread_local int t_depth = 0;
std::atomic<int> g_busy{0}, g_most_busy{0};
struct Busy {
  Busy() {
    if (t_depth++ != 0) return;
    const int now = ++g_busy;
    int most = g_most_busy.load();
    while (now > most && !g_most_busy.compare_exchange_weak(most, now)) {
    }
  }
  ~Busy() {
    if (--t_depth == 0) --g_busy;
  }
};

// An inner range of the shapes below: marks its items and lasts a while, so
// that the ranges of the loops overlap.
void inner_range(std::vector<std::atomic<int>>& hits, size_t base, size_t b, size_t e) {
  Busy busy;
  for (size_t i = b; i < e; ++i) hits[base + i]++;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

// However the loops nest (loops in the ranges of a loop, loops in both
// branches of side_by_side, the loop verb that stops in a side job), at most
// the worker count of threads run their bodies at once: the worker threads
// alive (the library's count, which holds each from before its start to
// after its join) stay below it by the calling thread, and each item runs
// once. With places to spare the outer loop takes every one (the host
// parallelism is kept), and every place is back once the loop has returned.
TEST(HostParallel, NestedLoopsKeepToTheWorkerCount) {
  constexpr size_t kOuter = 8, kInner = 16;
  using Shape = std::function<void(std::vector<std::atomic<int>>&)>;
  struct Case {
    const char* name;
    size_t items;
    Shape run;
  };
  const Case cases[] = {
      {"loops in the ranges of a loop", kOuter * kInner,
       [](auto& hits) {
         hp::for_worker_ranges(kOuter, kOuter, [&](size_t b, size_t e) {
           Busy busy;
           for (size_t o = b; o < e; ++o)
             hp::for_worker_ranges(kInner, kInner,
                                   [&](size_t ib, size_t ie) { inner_range(hits, o * kInner, ib, ie); });
         });
       }},
      {"a loop in each branch of side_by_side", 2 * 64,
       [](auto& hits) {
         auto loop = [&](size_t base) {
           hp::for_ranges(64, 1, [&](size_t b, size_t e) {
             for (size_t i = b; i < e; ++i) inner_range(hits, base, i, i + 1);
           });
         };
         hp::side_by_side([&] { loop(0); }, [&] { loop(64); });
       }},
      {"the loop verb beside nested loops", 4 * hp::kStepsBetweenChecks + kOuter * kInner,
       [](auto& hits) {
         const size_t n = 4 * hp::kStepsBetweenChecks;  // four slices of one-step items
         hp::side_by_side(
             [&] {
               ASSERT_TRUE(hp::for_ranges_or_stop("beside", n, 1, 1, [&](size_t b, size_t e) {
                 Busy busy;
                 for (size_t i = b; i < e; ++i) hits[i]++;
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
               }));
             },
             [&] {
               hp::for_worker_ranges(kOuter, kOuter, [&](size_t b, size_t e) {
                 Busy busy;
                 for (size_t o = b; o < e; ++o)
                   hp::for_worker_ranges(kInner, kInner,
                                         [&](size_t ib, size_t ie) { inner_range(hits, n + o * kInner, ib, ie); });
               });
             });
       }},
  };
  for (const Case& c : cases) {
    for (const char* u : {"1", "2", "3", "8"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + u + " units");
      const int units = std::stoi(u);
      ScopedOverride o("ZORV_CPU_UNITS", u);
      std::vector<std::atomic<int>> hits(c.items);
      g_most_busy = 0;
      hp::reset_thread_peaks();
      c.run(hits);
      for (size_t i = 0; i < c.items; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
      const auto stats = hp::thread_stats();
      EXPECT_LE(g_most_busy.load(), units);
      EXPECT_EQ(stats.peak_workers, size_t(units - 1));
      EXPECT_EQ(stats.workers, 0u);
    }
  }
}

// A failure in a loop nested in a worker reaches the outer caller, and the
// places of both loops are back.
TEST(HostParallel, AFailureInANestedLoopGivesEveryPlaceBack) {
  ScopedOverride o("ZORV_CPU_UNITS", "4");
  auto run = [] {
    hp::for_worker_ranges(4, 4, [](size_t b, size_t) {
      hp::for_worker_ranges(4, 4, [&](size_t ib, size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (b == 3 && ib == 2) throw std::bad_alloc();
      });
    });
  };
  EXPECT_THROW(run(), std::bad_alloc);
  EXPECT_EQ(hp::thread_stats().workers, 0u);
}

// With one worker side_by_side starts no thread: its side job runs on the
// calling thread once `here` has ended (with the budget held elsewhere too:
// the next test).
TEST(HostParallel, ASideJobWithoutAPlaceRunsAfterHereOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  ScopedOverride o("ZORV_CPU_UNITS", "1");
  const size_t started = hp::thread_stats().started_workers;
  std::vector<std::pair<char, std::thread::id>> ran;
  hp::side_by_side([&] { ran.emplace_back('h', std::this_thread::get_id()); },
                   [&] { ran.emplace_back('b', std::this_thread::get_id()); });
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], std::make_pair('h', caller));
  EXPECT_EQ(ran[1], std::make_pair('b', caller));
  EXPECT_EQ(hp::thread_stats().started_workers, started);
}

// Another calling thread whose loop holds every place (three workers: two
// places, its ranges held until released): a loop of this thread and a
// side job run whole on this thread, without waiting for a place. Once the
// other loop has returned its places, this thread's next loop asks for them
// again as it takes its ranges: a range 0 that waits for the places to come
// back leaves later ranges to new workers.
TEST(HostParallel, ABudgetHeldByAnotherCallerLeavesTheLoopToItsCaller) {
  const auto caller = std::this_thread::get_id();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto wait_until = [&](auto done) {
    while (!done())
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  std::atomic<bool> release{false}, returned{false};
  std::thread holder([&] {
    ScopedOverride o("ZORV_CPU_UNITS", "3");
    hp::for_worker_ranges(3, 3, [&](size_t b, size_t) {
      if (b != 0) wait_until([&] { return release.load(); });
    });
    returned = true;
  });
  ScopedOverride o("ZORV_CPU_UNITS", "3");
  ASSERT_TRUE(wait_until([] { return hp::thread_stats().workers == 2; }));
  std::mutex m;
  std::set<std::thread::id> ran_on;
  auto note = [&] {
    std::lock_guard lk(m);
    ran_on.insert(std::this_thread::get_id());
  };
  std::atomic<size_t> covered{0};
  hp::for_worker_ranges(16, 16, [&](size_t b, size_t e) {
    note();
    covered += e - b;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  bool beside_ran = false;
  hp::side_by_side([&] { note(); }, [&] {
    note();
    beside_ran = true;
  });
  EXPECT_EQ(covered.load(), 16u);
  EXPECT_TRUE(beside_ran);
  EXPECT_EQ(ran_on, std::set<std::thread::id>{caller});
  // Range 0 lets the holder go and waits for its places to come back.
  ran_on.clear();
  bool back = false;
  hp::for_worker_ranges(16, 16, [&](size_t b, size_t) {
    if (b == 0) {
      release = true;
      back = wait_until([&] { return returned.load(); });
    } else {
      note();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  holder.join();
  EXPECT_TRUE(back);
  EXPECT_GT(ran_on.size(), 1u);
  EXPECT_EQ(hp::thread_stats().workers, 0u);
}

// A Background thread is counted from its start until its end, which comes
// once a wait has seen the work finish.
TEST(HostParallel, ABackgroundThreadEndsWithItsWork) {
  hp::reset_thread_peaks();
  std::atomic<bool> go{false};
  hp::Background job([&] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(hp::thread_stats().background, 1u);
  EXPECT_FALSE(job.wait_for(1));
  go = true;
  EXPECT_TRUE(job.wait_for(30000));
  EXPECT_EQ(hp::thread_stats().background, 0u);
  EXPECT_EQ(hp::thread_stats().peak_background, 1u);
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
