#include "device/host_parallel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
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

void for_worker_ranges(size_t n, size_t workers, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  const size_t w = std::clamp<size_t>(workers, 1, n);
  if (w == 1) {
    body(0, n);
    return;
  }
  // Range r is [r * n / w, (r + 1) * n / w): sizes differ by at most one.
  auto bound = [&](size_t r) { return size_t((unsigned __int128)n * r / w); };
  std::vector<std::exception_ptr> failed(w);
  // Ranges whose thread started without the memory to take its footing:
  // the calling thread runs them once the others have ended.
  std::vector<char> declined(w, 0);
  auto run = [&](size_t r) {
    try {
      body(bound(r), bound(r + 1));
    } catch (...) {
      failed[r] = std::current_exception();
    }
  };
  // The worker threads still running, counted down as each ends.
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
  auto run_beside = [&](size_t r) {
    if (take_footing()) run(r);
    else declined[r] = 1;
    std::lock_guard lk(mutex);
    if (--running == 0) ended.notify_one();
  };
  std::vector<std::thread> threads;
  threads.reserve(w - 1);
  size_t started = 1;
  for (; started < w; ++started) {
    try {
      {
        std::lock_guard lk(mutex);
        ++running;
      }
      threads.emplace_back(run_beside, started);
    } catch (...) {
      std::lock_guard lk(mutex);
      --running;
      break;  // no thread to be had: the calling thread takes the rest
    }
  }
  run(0);
  for (size_t r = started; r < w; ++r) run(r);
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
  for (auto& t : threads) t.join();
  for (size_t r = 1; r < started; ++r)
    if (declined[r]) run(r);
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
}

void side_by_side(const std::function<void()>& here, const std::function<void()>& beside) {
  for_worker_ranges(2, 2, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) (i == 0 ? here : beside)();
  });
}

Background::Background(std::function<void()> work, size_t needs) : work_(std::move(work)), needs_(needs) {
  try {
    thread_ = std::thread([this] { run(true); });
  } catch (...) {
    run(false);  // no thread to be had: the work runs here
  }
}

Background::~Background() {
  if (thread_.joinable()) thread_.join();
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
  std::unique_lock lk(mutex_);
  return finished_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done_; });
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
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  for_worker_ranges(slices, workers_for(n, min_per_worker), [&](size_t, size_t) {
    // A slice is a whole period of the ticker: every tick looks.
    StopTicker stop(kStepsBetweenChecks);
    while (!stopped.load(std::memory_order_relaxed)) {
      const size_t s = next.fetch_add(1, std::memory_order_relaxed);
      if (s >= slices) return;
      if (stop.tick()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      body(s * slice, std::min(n, (s + 1) * slice));
    }
  });
  if (!stopped.load()) return {};
  return std::unexpected(zorv_core::error::PrimError::Interrupted(where));
}

namespace {
// Values a scanning worker takes at least: below this a thread costs more
// than it saves (the scan runs at memory speed).
constexpr size_t kScanPerWorker = 262144;
}  // namespace

template <class F>
size_t first_non_finite(std::span<const F> x, size_t workers) {
  const F* p = x.data();
  return find_first_in(x.size(), workers, [p](size_t k) { return !finite_bits(p[k]); });
}

template <class F>
size_t first_non_finite(std::span<const F> x) {
  return first_non_finite<F>(x, workers_for(x.size(), kScanPerWorker));
}

template <class F>
NonFinite find_non_finite(std::span<const F> x) {
  const size_t n = x.size();
  NonFinite r{n, n, n};
  const F* p = x.data();
  const size_t first = first_non_finite<F>(x);
  if (first == n) return r;
  // The first non-finite value is one of the two; the other kind is looked
  // for after it.
  const bool nan = std::isnan(p[first]);
  (nan ? r.first_nan : r.first_inf) = first;
  const size_t rest = n - first - 1;
  const F* q = p + first + 1;
  const size_t other = nan ? find_first(rest, kScanPerWorker, [q](size_t k) { return std::isinf(q[k]); })
                           : find_first(rest, kScanPerWorker, [q](size_t k) { return std::isnan(q[k]); });
  if (other < rest) (nan ? r.first_inf : r.first_nan) = first + 1 + other;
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
template size_t first_non_finite<float>(std::span<const float>, size_t);
template size_t first_non_finite<double>(std::span<const double>, size_t);
template size_t first_non_finite<float>(std::span<const float>);
template size_t first_non_finite<double>(std::span<const double>);

}  // namespace zorv_device::host_parallel
