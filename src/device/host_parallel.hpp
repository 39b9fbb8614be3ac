// Host loops split over the host worker threads (`capability::cpu_launch_units()`,
// `ZORV_CPU_UNITS`). The items of [0, n) are cut into contiguous ranges
// fixed by n and the range count; each item is computed by the same code
// whichever range holds it and whichever thread runs the range, so a loop
// whose items are independent gives the same bits for any number of
// workers. Sums over items stay with the caller, in item order. Built on
// them: the first item that fails a test (`find_first`), the finite scan of
// a host array (`first_non_finite`, `all_finite`, `find_non_finite`, and
// `find_non_finite_or_stop`, which stops on request), its range of
// magnitudes and a stable sort that stops on request.
//
// The worker threads of every loop come from one budget for the process:
// at most cpu_launch_units() - 1 of them are alive at once, loops nested
// in a worker and loops of other calling threads included, so that with the
// thread that called it (its own, beside the budget) no call has more than
// the worker count of threads doing its host work. A loop takes the places
// that are free when it starts and when its calling thread takes a next
// range; it never waits for one, and the ranges no worker takes run on the
// calling thread.
//
// Host work that may run long looks for a request to stop (Ctrl-C) in one of
// two ways: a loop over items runs through the loop verb,
// `for_ranges_or_stop`, and a hand-written serial loop (a scan, a queue, a
// merge) ticks a `StopTicker` once a step; a single look between two steps
// is `interrupt::check`. A loop that stopped leaves its output unfinished:
// its caller answers the stop before it uses the output.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "device/interrupt.hpp"

namespace zorv_device::host_parallel {

// Workers for n items when each should get at least `min_per_worker` of them:
// between 1 and cpu_launch_units().
size_t workers_for(size_t n, size_t min_per_worker);

// Runs body(begin, end) over `workers` contiguous ranges covering [0, n)
// (at least one, at most n), each range whole on one thread, and returns
// when every range has finished. The first range runs on the calling
// thread; the others are taken in turn by whichever of the calling thread
// and at most `workers` - 1 worker threads is free, as many workers as the
// budget gives (none: every range on the calling thread). A worker thread
// that cannot be started (the process's thread or memory limit) leaves its
// ranges to the threads there are, so the work is done, by fewer threads,
// whatever the process may start. A panic or other exception inside a range
// (std::bad_alloc, say) is rethrown here once all ranges have finished (the
// one of the lowest range when several fail). This and Background below are
// the ways the library starts host threads. A worker that starts but finds
// no memory for its thread-local state leaves its range to the calling
// thread (see take_footing in host_parallel.cpp).
void for_worker_ranges(size_t n, size_t workers, const std::function<void(size_t, size_t)>& body);

// Runs `here` on the calling thread while `beside` runs on a worker thread
// (for_worker_ranges over two items), and returns when both have finished;
// without a place in the budget or a thread to be had, `beside` runs on the
// calling thread after `here`. An exception of either is rethrown here once
// both have finished, `here`'s first.
void side_by_side(const std::function<void()>& here, const std::function<void()>& beside);

// Work on a thread of its own that its starter may stop waiting for (a
// kernel compile that an interrupted call leaves to finish for the next
// one); the object's end waits for the work's. Its thread is not a worker
// of the budget: its starter waits for it, and the one user (the kernel
// compile) runs one at a time. Without a thread to be had, the work runs
// at construction, on the calling thread. An exception of the work is kept
// for rethrow(). `needs` is the host memory the work may take at most (a
// compile's): the work starts only when that much is to be had a moment
// before, and so does the thread-local state of its thread; otherwise it
// does nothing and rethrow() throws std::bad_alloc.
class Background {
 public:
  explicit Background(std::function<void()> work, size_t needs = 0);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Waits up to `ms` milliseconds; true once the work has finished, its
  // thread then joined. One thread at a time waits (the starter).
  bool wait_for(int ms);
  // After the work has finished: its exception, if it threw one.
  void rethrow();

 private:
  void run(bool own_thread);
  std::function<void()> work_;
  size_t needs_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool declined_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// The host threads the library has started and not yet joined, for the
// tests: the loops' worker threads (each counted from before its start
// until after its join, so never fewer than exist) and the Background
// threads, each with the most alive at once since reset_thread_peaks(), and
// the worker threads started in all.
struct ThreadStats {
  size_t workers = 0, peak_workers = 0, started_workers = 0;
  size_t background = 0, peak_background = 0;
};
ThreadStats thread_stats();
// Sets the peaks to the threads alive now.
void reset_thread_peaks();

// Whether the calling thread is a Background's own thread (the module's test
// switch of failed allocations leaves those threads alone: the shader
// compiler that runs there does not recover from a failed allocation in
// every path).
bool on_background_thread();

// for_worker_ranges in workers_for(n, min_per_worker) ranges.
void for_ranges(size_t n, size_t min_per_worker, const std::function<void(size_t, size_t)>& body);

// Inner steps of host work between two looks for a request to stop: about a
// millisecond.
inline constexpr size_t kStepsBetweenChecks = size_t(1) << 20;

// Items of `steps_per_item` inner steps each that make about
// kStepsBetweenChecks steps (at least one).
inline size_t items_between_checks(size_t steps_per_item) {
  return std::max<size_t>(1, kStepsBetweenChecks / std::max<size_t>(steps_per_item, 1));
}

// The one countdown of the host loops' looks for a request to stop: tick()
// once a step of `steps_per_tick` inner steps; every items_between_checks
// (steps_per_tick) ticks (about kStepsBetweenChecks inner steps, the first
// look after as many) it looks (interrupt::requested) and says whether to
// stop. A hand-written loop ends there and answers interrupt::check
// afterwards, which stays stop once said, so that what the loop left undone
// is never used. Each thread of a loop keeps its own ticker; once one has seen
// the stop, the others see it at their next look.
class StopTicker {
 public:
  explicit StopTicker(size_t steps_per_tick) : every_(items_between_checks(steps_per_tick)), left_(every_) {}
  bool tick() {
    if (--left_ != 0) return false;
    left_ = every_;
    return stopped_ = interrupt::requested();
  }
  // Whether a look of this ticker has said stop.
  bool stopped() const { return stopped_; }

 private:
  size_t every_, left_;
  bool stopped_ = false;
};

// The one loop verb of host work that may run long: `body` runs over the
// slices of [0, n) of about kStepsBetweenChecks inner steps each (items of
// `steps_per_item` steps), on at most as many workers as for_ranges would
// take (the calling thread and the worker threads the budget gives), each
// taking the next slice not yet taken, after a tick of a StopTicker (a
// look, since a slice is a whole period). Once the work has
// been asked to stop (before the loop too) no further slice starts, the
// loop's output left unfinished: Interrupted naming `where`, and the caller
// does not use the output. Items are computed as by for_ranges.
zorv_core::error::PrimResult<void> for_ranges_or_stop(std::string_view where, size_t n, size_t min_per_worker,
                                                      size_t steps_per_item,
                                                      const std::function<void(size_t, size_t)>& body);

// The smallest i in [0, n) for which bad(i) holds, or n when there is none:
// the answer of a plain scan in index order, whatever the number of ranges
// (`workers`, as for_worker_ranges takes them). Ranges stop early once a
// smaller index has been found elsewhere.
// With `stoppable`, each range also ticks a StopTicker once a stride of
// items (a look every 2^20 items) and ends once the work has been asked to
// stop; the answer is then meaningless: find_first_or_stop below turns it
// into an error.
template <class Bad>
size_t find_first_in(size_t n, size_t workers, Bad&& bad, bool stoppable = false) {
  std::atomic<size_t> best{n};
  // Items are tested a stride at a time without an early exit (so the test
  // vectorises); only a stride that holds a hit is searched item by item.
  constexpr size_t kStride = 1024;
  for_worker_ranges(n, workers, [&](size_t begin, size_t end) {
    StopTicker stop(kStride);
    for (size_t i = begin; i < end; i += kStride) {
      if (i >= best.load(std::memory_order_relaxed)) return;
      if (stoppable && stop.tick()) return;
      const size_t stop_at = std::min(end, i + kStride);
      unsigned any = 0;
      for (size_t k = i; k < stop_at; ++k) any |= unsigned(bool(bad(k)));
      if (any == 0) continue;
      size_t k = i;
      while (!bad(k)) ++k;
      size_t cur = best.load(std::memory_order_relaxed);
      while (k < cur && !best.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  return best.load();
}

// find_first_in over workers_for(n, min_per_worker) ranges.
template <class Bad>
size_t find_first(size_t n, size_t min_per_worker, Bad&& bad) {
  return find_first_in(n, workers_for(n, min_per_worker), std::forward<Bad>(bad));
}

// find_first whose ranges look for a request to stop as they go (their
// tickers): Interrupted naming `where` when the work was asked to stop.
template <class Bad>
zorv_core::error::PrimResult<size_t> find_first_or_stop(std::string_view where, size_t n, size_t min_per_worker,
                                                        Bad&& bad) {
  const size_t at = find_first_in(n, workers_for(n, min_per_worker), std::forward<Bad>(bad), true);
  ZORV_CHECK(interrupt::check(where));
  return at;
}

// The first NaN and the first infinity (either sign) of a host array: each
// is the index of its first occurrence, or the array's length when there is
// none. Found by one parallel pass over the values; a second pass from the
// first non-finite value on runs only when there is one.
struct NonFinite {
  size_t first_nan = 0;
  size_t first_inf = 0;
  size_t len = 0;
  bool any() const { return first_nan < len || first_inf < len; }
  bool has_nan() const { return first_nan < len; }
};

// True for every value that is neither NaN nor an infinity (subnormals and
// -0.0 included), tested on the bits so that the loop vectorises.
template <class F>
inline bool finite_bits(F v) {
  if constexpr (sizeof(F) == 8) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return (b & 0x7FFFFFFFFFFFFFFFull) < 0x7FF0000000000000ull;
  } else {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return (b & 0x7FFFFFFFu) < 0x7F800000u;
  }
}

template <class F>
NonFinite find_non_finite(std::span<const F> x);

// find_non_finite whose passes look for a request to stop as they go (the
// tickers of find_first_or_stop): Interrupted naming `where` when the work
// was asked to stop.
template <class F>
zorv_core::error::PrimResult<NonFinite> find_non_finite_or_stop(std::string_view where, std::span<const F> x);

// The finite scan: the index of the first NaN or infinity of a host array,
// or its length when there is none, tested on the bits (finite_bits) in
// `workers` ranges (find_first_in); without `workers`, one range a 262,144
// values (rounded up) up to cpu_launch_units().
template <class F>
size_t first_non_finite(std::span<const F> x, size_t workers);
template <class F>
size_t first_non_finite(std::span<const F> x);

// True when no value of a host array is NaN or an infinity (an empty array
// is finite): first_non_finite(x) finds none.
template <class F>
bool all_finite(std::span<const F> x) {
  return first_non_finite<F>(x) == x.size();
}

// The largest magnitude of a host array of finite values and the smallest
// non-zero one (both 0 for an array of zeros or an empty one), in one
// parallel pass; the same for any number of workers.
struct AbsRange {
  double max_abs = 0.0;
  double min_nonzero = 0.0;
};
template <class F>
AbsRange abs_range(std::span<const F> x);

// Items of one run of stable_sort, and of one part of a run: a part is
// sorted, and two sorted parts merged, without a look for a stop.
inline constexpr size_t kSortRun = size_t(1) << 20;
inline constexpr size_t kSortPart = kSortRun / 4;

// How many of x's items are among the first k outputs of the stable merge of
// x and y (y's item first only where it is less than x's).
template <class T, class Less>
size_t merge_split(std::span<const T> x, std::span<const T> y, size_t k, Less& less) {
  size_t lo = k > y.size() ? k - y.size() : 0, hi = std::min(k, x.size());
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2, j = k - i;
    // x[i] goes out before y[j - 1]: more of x belongs to the first k.
    if (j > 0 && !less(y[j - 1], x[i]))
      lo = i + 1;
    else
      hi = i;
  }
  return lo;
}

// std::stable_sort of v[b, e) by `less`, in parts of at most kSortPart items
// then merged pairwise in place (std::inplace_merge keeps the left part's
// element first among equals): the same order. `stop` is ticked before each
// part and each merge (each tick a look: the ticker's steps are whole
// periods); false at once when a tick said stop, the run then unfinished.
template <class T, class Less>
bool sort_run(std::span<T> v, size_t b, size_t e, Less& less, StopTicker& stop) {
  const size_t len = e - b;
  const auto at = [&](size_t k) { return v.begin() + b + std::min(len, k); };
  for (size_t lo = 0; lo < len; lo += kSortPart) {
    if (stop.tick()) return false;
    std::stable_sort(at(lo), at(lo + kSortPart), less);
  }
  for (size_t width = kSortPart; width < len; width *= 2)
    for (size_t lo = 0; lo + width < len; lo += 2 * width) {
      if (stop.tick()) return false;
      std::inplace_merge(at(lo), at(lo + width), at(lo + 2 * width), less);
    }
  return true;
}

// std::stable_sort of `v` by `less`, in runs of at most kSortRun items sorted
// by the workers (sort_run, each worker taking the next run not yet taken)
// and then merged pairwise (each merge keeps the left run's element first
// among equals, each merge in pieces of kSortRun outputs shared by the
// workers): the same order as one stable sort. Before each part of a run,
// each merge of two parts and each piece of a merge it ticks a StopTicker
// (each tick a look), as the copy back from the scratch does before each of
// its slices, and returns false at once when the work was asked to stop,
// `v` then unfinished (not even sure to hold its own items: the caller does
// not use it); true when `v` is sorted.
template <class T, class Less>
bool stable_sort(std::span<T> v, size_t min_per_worker, Less less) {
  const size_t n = v.size();
  const size_t w = workers_for(n, min_per_worker);
  if (w <= 1 && n <= kSortRun) {
    std::stable_sort(v.begin(), v.end(), less);
    return true;
  }
  const size_t runs = std::max(w, (n + kSortRun - 1) / kSortRun);
  std::vector<size_t> bound(runs + 1);
  for (size_t r = 0; r <= runs; ++r) bound[r] = size_t((unsigned __int128)n * r / runs);
  std::atomic<bool> stopped{false};
  // Each worker takes the next run not yet taken: a worker the system leaves
  // waiting holds up the run it has, not a share of them.
  std::atomic<size_t> next_run{0};
  for_worker_ranges(runs, std::min(w, runs), [&](size_t, size_t) {
    StopTicker stop(kSortRun);
    for (size_t r; (r = next_run.fetch_add(1)) < runs;) {
      if (stopped.load(std::memory_order_relaxed) || !sort_run(v, bound[r], bound[r + 1], less, stop)) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  StopTicker between_passes(kSortRun);
  if (stopped.load() || between_passes.tick()) return false;
  // Every item of the scratch is written by a merge before it is read: it is
  // left unset rather than filled first (a pass of its own, with no look).
  const auto scratch = std::make_unique_for_overwrite<T[]>(n);
  std::span<T> from = v, to(scratch.get(), n);
  while (bound.size() > 2) {
    const size_t left = bound.size() - 1;
    std::vector<size_t> next;
    for (size_t r = 0; r < left; r += 2) next.push_back(bound[r]);
    next.push_back(n);
    // Each pair's merge in pieces of at most kSortRun outputs: piece c of a
    // pair holds its outputs [c·kSortRun, (c + 1)·kSortRun), each run's part
    // found by a binary search, so the pieces concatenate to the one merge.
    // The pieces share the workers and each looks for a stop (the last
    // passes' few long merges would otherwise run whole, one per worker).
    std::vector<size_t> first_piece{0};
    for (size_t r = 0; r < left; r += 2) {
      const size_t out = bound[std::min(r + 2, left)] - bound[r];
      first_piece.push_back(first_piece.back() + (out + kSortRun - 1) / kSortRun);
    }
    const size_t pieces = first_piece.back();
    std::atomic<size_t> next_piece{0};
    for_worker_ranges(pieces, std::min(w, pieces), [&](size_t, size_t) {
      StopTicker stop(kSortRun);
      for (size_t c; (c = next_piece.fetch_add(1)) < pieces;) {
        if (stopped.load(std::memory_order_relaxed) || stop.tick()) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        const size_t p = size_t(std::upper_bound(first_piece.begin(), first_piece.end(), c) - first_piece.begin()) - 1;
        const size_t a = bound[2 * p], m = bound[std::min(2 * p + 1, left)], b = bound[std::min(2 * p + 2, left)];
        const size_t k0 = (c - first_piece[p]) * kSortRun, k1 = std::min(k0 + kSortRun, b - a);
        const std::span<const T> x(from.data() + a, m - a), y(from.data() + m, b - m);
        const size_t i0 = merge_split(x, y, k0, less), i1 = merge_split(x, y, k1, less);
        std::merge(x.begin() + i0, x.begin() + i1, y.begin() + (k0 - i0), y.begin() + (k1 - i1),
                   to.begin() + a + k0, less);
      }
    });
    std::swap(from, to);
    bound = std::move(next);
    if (stopped.load() || between_passes.tick()) return false;
  }
  // The sorted items back into `v` when the last pass left them in the
  // scratch: a copy in slices that look for a stop, as the passes do.
  if (from.data() != v.data() &&
      !for_ranges_or_stop("stable_sort", n, min_per_worker, 1, [&](size_t b, size_t e) {
        std::copy(from.begin() + b, from.begin() + e, v.begin() + b);
      }))
    return false;
  return true;
}

}  // namespace zorv_device::host_parallel
