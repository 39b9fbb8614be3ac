#include "device/host_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/interrupt.hpp"

namespace zorv_device::host_parallel {

namespace {
// A thread the library starts gets its thread-local state from the heap at
// the first use: the library may be loaded into the process at run time (a
// Python extension), so its thread-local block and the C++ runtime's are
// not part of the thread's start, and neither is a thread-local object's
// destructor, registered with the C library at its first use. The C library
// ends the process when any of those allocations fails. A new thread
// therefore first makes sure of a little memory and, out of it, takes that
// state (a look for a stop, a switch read, the C++ runtime's exception
// state, read into a volatile so that the call is made); false, with
// nothing taken, when there is no memory to be had.
constexpr size_t kFootingBytes = size_t(64) << 10;
// Whether `bytes` of host memory are to be had (taken and given back).
bool room_for(size_t bytes) {
  void* room = std::malloc(bytes);
  if (!room) return false;
  std::free(room);
  return true;
}
bool take_footing(size_t bytes = kFootingBytes) {
  if (!room_for(std::max(bytes, kFootingBytes))) return false;
  (void)interrupt::requested();
  (void)abflag::is_on("");
  [[maybe_unused]] volatile int exceptions = std::uncaught_exceptions();
  return true;
}
thread_local bool t_background = false;
}  // namespace

bool on_background_thread() { return t_background; }

size_t workers_for(size_t n, size_t min_per_worker) {
  const size_t per = std::max<size_t>(min_per_worker, 1);
  const size_t by_items = n / per + (n % per != 0);
  return std::clamp<size_t>(by_items, 1, std::max<uint32_t>(capability::cpu_launch_units(), 1));
}

namespace {

// The worker threads alive in the process: each holds one place of the
// budget from before its start until after its starter has joined it, so
// the count is never below the threads that exist. With the most alive at
// once since the last reset_thread_peaks(), and the same for Background.
std::atomic<size_t> g_workers{0}, g_peak_workers{0}, g_started_workers{0};
std::atomic<size_t> g_background{0}, g_peak_background{0};

// A child made by fork has none of its parent's threads but the one that
// forked: none of the library's threads is alive there.
[[maybe_unused]] const int g_fork_watch = pthread_atfork(nullptr, nullptr, [] {
  g_workers.store(0);
  g_background.store(0);
});

// The worker count of the loop a worker thread serves: its starter's, a
// per-thread override included, so that a loop nested in a worker keeps to
// the count of the call that started it. 0 on a thread the library did not
// start for a loop: the count is cpu_launch_units() there.
thread_local uint32_t t_units = 0;

uint32_t units_here() {
  if (t_units != 0) return t_units;
  return std::max<uint32_t>(capability::cpu_launch_units(), 1);
}

void note_peak(std::atomic<size_t>& peak, size_t alive) {
  size_t p = peak.load(std::memory_order_relaxed);
  while (alive > p && !peak.compare_exchange_weak(p, alive, std::memory_order_relaxed)) {
  }
}

// One place of the budget, taken without waiting: the worker threads alive
// in the whole process stay below `units` - 1, so that with the thread that
// called the loop at most `units` threads do its work. The thread of every
// call from outside is its own, beside the budget.
bool take_place(uint32_t units) {
  size_t alive = g_workers.load(std::memory_order_relaxed);
  while (alive + 1 < units) {
    if (g_workers.compare_exchange_weak(alive, alive + 1, std::memory_order_acq_rel)) {
      note_peak(g_peak_workers, alive + 1);
      return true;
    }
  }
  return false;
}

void give_place() { g_workers.fetch_sub(1, std::memory_order_acq_rel); }

// Runs body(r) for every r in [0, ranges), each range whole on one thread:
// range 0 on the calling thread, and the others in turn, next first, by the
// calling thread and up to max_threads - 1 worker threads, as many as the
// budget gives: each worker starts on the range taken for it at its start
// (with places for all, every range has a thread of its own), then every
// thread that is free takes the next. Each time the calling thread takes a
// range it asks for more places, so that places given back by another loop
// join this one while ranges remain. Nothing waits for a place: a loop
// given none runs whole on the calling thread, and a thread that holds a
// place (a worker running a nested loop) never blocks on another. A worker
// thread that cannot be started (the process's thread or memory limit) ends
// the starts of this loop. An exception of a range is kept and rethrown once
// every range has finished, the lowest range's first.
void run_ranges(size_t ranges, size_t max_threads, const std::function<void(size_t)>& body) {
  if (ranges == 0) return;
  std::vector<std::exception_ptr> failed(ranges);
  auto run = [&](size_t r) {
    try {
      body(r);
    } catch (...) {
      failed[r] = std::current_exception();
    }
  };
  const uint32_t units = units_here();
  std::atomic<size_t> next{1};
  // Ranges whose worker started without the memory to take its footing:
  // the calling thread runs them once the others have ended.
  std::vector<char> declined(ranges, 0);
  // The worker threads still running, counted down as each ends.
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
  auto worker = [&](size_t first) {
    t_units = units;
    if (take_footing()) {
      run(first);
      for (size_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < ranges;) run(r);
    } else {
      declined[first] = 1;
    }
    std::lock_guard lk(mutex);
    if (--running == 0) ended.notify_one();
  };
  std::vector<std::thread> threads;
  const size_t most = std::min(std::max<size_t>(max_threads, 1), ranges) - 1;
  threads.reserve(most);
  bool can_start = true;
  // Starts workers while ranges remain untaken and the budget gives places,
  // each with a range of its own to start on. The places, and the first
  // ranges, are all taken before the first of these workers starts: a
  // worker the system runs at once could otherwise take every range before
  // the next is started, and the loop would have fewer workers than the
  // budget gives it.
  auto start_more = [&] {
    size_t got = 0;
    while (can_start && threads.size() + got < most && next.load(std::memory_order_relaxed) + got < ranges &&
           take_place(units))
      ++got;
    if (got == 0) return;
    const size_t first = next.fetch_add(got, std::memory_order_relaxed);
    for (size_t i = 0; i < got; ++i) {
      const size_t r = first + i;
      if (r >= ranges || !can_start) {
        give_place();
        if (r < ranges) run(r);
        continue;
      }
      {
        std::lock_guard lk(mutex);
        ++running;
      }
      try {
        threads.emplace_back(worker, r);
        g_started_workers.fetch_add(1, std::memory_order_relaxed);
      } catch (...) {
        give_place();
        {
          std::lock_guard lk(mutex);
          --running;
        }
        // No thread to be had: the threads there are take the rest, this
        // one first the range it took for the worker.
        can_start = false;
        run(r);
      }
    }
  };
  start_more();
  for (size_t r = 0; r < ranges; r = next.fetch_add(1, std::memory_order_relaxed)) {
    run(r);
    start_more();
  }
  // Only the calling thread can be asked whether to stop (the workers only
  // see a stop once it has been said): while it waits for the workers it
  // goes on looking, so that a request that comes while the last ranges run
  // reaches their looks at once, not after they end.
  {
    std::unique_lock lk(mutex);
    while (!ended.wait_for(lk, std::chrono::milliseconds(20), [&] { return running == 0; })) {
      lk.unlock();
      (void)interrupt::requested();
      lk.lock();
    }
  }
  for (auto& t : threads) {
    t.join();
    give_place();
  }
  for (size_t r = 1; r < ranges; ++r)
    if (declined[r]) run(r);
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace

void for_worker_ranges(size_t n, size_t workers, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  const size_t w = std::clamp<size_t>(workers, 1, n);
  if (w == 1) {
    body(0, n);
    return;
  }
  // Range r is [r * n / w, (r + 1) * n / w): sizes differ by at most one.
  auto bound = [&](size_t r) { return size_t((unsigned __int128)n * r / w); };
  run_ranges(w, w, [&](size_t r) { body(bound(r), bound(r + 1)); });
}

void side_by_side(const std::function<void()>& here, const std::function<void()>& beside) {
  for_worker_ranges(2, 2, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) (i == 0 ? here : beside)();
  });
}

ThreadStats thread_stats() {
  return {g_workers.load(), g_peak_workers.load(), g_started_workers.load(), g_background.load(),
          g_peak_background.load()};
}

void reset_thread_peaks() {
  g_peak_workers.store(g_workers.load());
  g_peak_background.store(g_background.load());
}

Background::Background(std::function<void()> work, size_t needs) : work_(std::move(work)), needs_(needs) {
  note_peak(g_peak_background, g_background.fetch_add(1, std::memory_order_acq_rel) + 1);
  try {
    thread_ = std::thread([this] { run(true); });
  } catch (...) {
    g_background.fetch_sub(1, std::memory_order_acq_rel);
    run(false);  // no thread to be had: the work runs here
  }
}

Background::~Background() {
  if (!thread_.joinable()) return;
  thread_.join();
  g_background.fetch_sub(1, std::memory_order_acq_rel);
}

void Background::run(bool own_thread) {
  std::exception_ptr failure;
  bool declined = false;
  if (own_thread ? !take_footing(needs_) : !room_for(needs_)) {
    declined = true;
  } else {
    t_background = own_thread;
    try {
      work_();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::lock_guard lk(mutex_);
  failure_ = failure;
  declined_ = declined;
  done_ = true;
  finished_.notify_all();
}

bool Background::wait_for(int ms) {
  {
    std::unique_lock lk(mutex_);
    if (!finished_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done_; })) return false;
  }
  // The work has finished: its thread ends now, so that a finished work
  // holds no thread until the object's end.
  if (thread_.joinable()) {
    thread_.join();
    g_background.fetch_sub(1, std::memory_order_acq_rel);
  }
  return true;
}

void Background::rethrow() {
  std::lock_guard lk(mutex_);
  if (declined_) throw std::bad_alloc();
  if (failure_) std::rethrow_exception(failure_);
}

void for_ranges(size_t n, size_t min_per_worker, const std::function<void(size_t, size_t)>& body) {
  for_worker_ranges(n, workers_for(n, min_per_worker), body);
}

zorv_core::error::PrimResult<void> for_ranges_or_stop(std::string_view where, size_t n, size_t min_per_worker,
                                                      size_t steps_per_item,
                                                      const std::function<void(size_t, size_t)>& body) {
  // A stop said before the loop ends it before its first slice, whichever
  // thread would have taken that slice.
  if (auto r = interrupt::check(where); !r) return r;
  if (n == 0) return {};
  // [0, n) in fixed slices of about kStepsBetweenChecks steps, taken in turn
  // by whichever worker is free: a worker the system leaves waiting holds up
  // only the slice it has, not a whole share of the loop. The slices are
  // fixed by n alone, and the items are computed as by for_ranges.
  const size_t slice = items_between_checks(steps_per_item);
  const size_t slices = n / slice + (n % slice != 0);
  std::atomic<bool> stopped{false};
  run_ranges(slices, workers_for(n, min_per_worker), [&](size_t s) {
    if (stopped.load(std::memory_order_relaxed)) return;
    // A slice is a whole period of a ticker: each slice looks.
    StopTicker stop(kStepsBetweenChecks);
    if (stop.tick()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    body(s * slice, std::min(n, (s + 1) * slice));
  });
  if (!stopped.load()) return {};
  return std::unexpected(zorv_core::error::PrimError::Interrupted(where));
}

namespace {
// Values a scanning worker takes at least: below this a thread costs more
// than it saves (the scan runs at memory speed).
constexpr size_t kScanPerWorker = 262144;
}  // namespace

namespace {
// The finite scan in `workers` ranges, which look for a stop as they go
// when `stoppable` (find_first_in).
template <class F>
size_t non_finite_at(std::span<const F> x, size_t workers, bool stoppable) {
  const F* p = x.data();
  return find_first_in(x.size(), workers, [p](size_t k) { return !finite_bits(p[k]); }, stoppable);
}

// find_non_finite; when `stoppable`, both passes end early once the work has
// been asked to stop, the answer then meaningless.
template <class F>
NonFinite scan_non_finite(std::span<const F> x, bool stoppable) {
  const size_t n = x.size();
  NonFinite r{n, n, n};
  const F* p = x.data();
  const size_t first = non_finite_at<F>(x, workers_for(n, kScanPerWorker), stoppable);
  if (first == n) return r;
  // The first non-finite value is one of the two; the other kind is looked
  // for after it.
  const bool nan = std::isnan(p[first]);
  (nan ? r.first_nan : r.first_inf) = first;
  const size_t rest = n - first - 1;
  const F* q = p + first + 1;
  const size_t w = workers_for(rest, kScanPerWorker);
  const size_t other = nan ? find_first_in(rest, w, [q](size_t k) { return std::isinf(q[k]); }, stoppable)
                           : find_first_in(rest, w, [q](size_t k) { return std::isnan(q[k]); }, stoppable);
  if (other < rest) (nan ? r.first_inf : r.first_nan) = first + 1 + other;
  return r;
}
}  // namespace

template <class F>
size_t first_non_finite(std::span<const F> x, size_t workers) {
  return non_finite_at<F>(x, workers, false);
}

template <class F>
size_t first_non_finite(std::span<const F> x) {
  return first_non_finite<F>(x, workers_for(x.size(), kScanPerWorker));
}

template <class F>
NonFinite find_non_finite(std::span<const F> x) {
  return scan_non_finite<F>(x, false);
}

template <class F>
zorv_core::error::PrimResult<NonFinite> find_non_finite_or_stop(std::string_view where, std::span<const F> x) {
  const NonFinite r = scan_non_finite<F>(x, true);
  ZORV_CHECK(interrupt::check(where));
  return r;
}

template <class F>
AbsRange abs_range(std::span<const F> x) {
  const size_t n = x.size();
  const size_t w = workers_for(n, kScanPerWorker);
  std::vector<F> hi(w, F(0)), lo(w, std::numeric_limits<F>::infinity());
  const F* p = x.data();
  for_ranges(w, 1, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const size_t b = size_t((unsigned __int128)n * r / w), e = size_t((unsigned __int128)n * (r + 1) / w);
      F h = F(0), l = std::numeric_limits<F>::infinity();
      for (size_t i = b; i < e; ++i) {
        const F a = std::fabs(p[i]);
        h = a > h ? a : h;
        l = (a > F(0) && a < l) ? a : l;
      }
      hi[r] = h;
      lo[r] = l;
    }
  });
  AbsRange out;
  F h = F(0), l = std::numeric_limits<F>::infinity();
  for (size_t r = 0; r < w; ++r) {
    h = std::max(h, hi[r]);
    l = std::min(l, lo[r]);
  }
  out.max_abs = double(h);
  out.min_nonzero = std::isfinite(l) ? double(l) : 0.0;
  return out;
}

template AbsRange abs_range<float>(std::span<const float>);
template AbsRange abs_range<double>(std::span<const double>);
template NonFinite find_non_finite<float>(std::span<const float>);
template NonFinite find_non_finite<double>(std::span<const double>);
template zorv_core::error::PrimResult<NonFinite> find_non_finite_or_stop<float>(std::string_view,
                                                                               std::span<const float>);
template zorv_core::error::PrimResult<NonFinite> find_non_finite_or_stop<double>(std::string_view,
                                                                                std::span<const double>);
template size_t first_non_finite<float>(std::span<const float>, size_t);
template size_t first_non_finite<double>(std::span<const double>, size_t);
template size_t first_non_finite<float>(std::span<const float>);
template size_t first_non_finite<double>(std::span<const double>);

}  // namespace zorv_device::host_parallel
