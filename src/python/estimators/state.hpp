// The state of an estimator object and the order its calls take locks in:
// - the per-object borrow flag (one exclusive holder, or any number of shared
//   holders; a conflicting call fails at once with RuntimeError);
// - the three-arm object state (unfit hyperparameters, fitted in f32, fitted
//   in f64, with the exponents its data was scaled by);
// - the lock order of device work: everything Python is read with the
//   interpreter lock held, then the interpreter lock is released, then the
//   global pool lock is taken; errors made meanwhile are deferred values
//   raised after the interpreter lock is back. No thread waits for the pool
//   lock while it holds the interpreter lock.
#pragma once
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "device/interrupt.hpp"
#include "python/estimators/result.hpp"
#include "python/estimators/units.hpp"
#include "python/interrupt.hpp"

namespace zorv_py::estimators::common {

// ---- borrow flag ------------------------------------------------------------
// 0: free; n > 0: n shared holders; -1: one exclusive holder. Checked and
// taken with the interpreter lock held, before it is released.
class BorrowFlag {
 public:
  bool try_shared() {
    int v = n_.load(std::memory_order_relaxed);
    while (v >= 0)
      if (n_.compare_exchange_weak(v, v + 1)) return true;
    return false;
  }
  bool try_exclusive() {
    int expected = 0;
    return n_.compare_exchange_strong(expected, -1);
  }
  void release_shared() { n_.fetch_sub(1); }
  void release_exclusive() { n_.store(0); }

 private:
  std::atomic<int> n_{0};
};

// Held by the methods that only read the object; fails with RuntimeError
// "Already mutably borrowed" while a mutating method runs.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f);
  ~SharedBorrow() { f_->release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag* f_;
};

// Held by `fit`; fails with RuntimeError "Already borrowed" while any other
// method of the object runs.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f);
  ~ExclusiveBorrow() { release(); }
  // Gives the borrow up before the end of the scope (once).
  void release() {
    if (f_) f_->release_exclusive();
    f_ = nullptr;
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag* f_;
};

// ---- object state -------------------------------------------------------------
enum class Width { F32, F64 };
inline const char* width_name(Width w) { return w == Width::F32 ? "f32" : "f64"; }
template <class F>
constexpr Width width_of() {
  return std::is_same_v<F, float> ? Width::F32 : Width::F64;
}

// Unfit (the constructor's values), or the estimator fitted in f32 or f64.
template <class Unfit, class Fitted32, class Fitted64>
struct AnyState {
  std::variant<Unfit, Fitted32, Fitted64> v;
  Scale scale;  // the exponents the fitted arm's data was scaled by

  const Unfit* unfit() const { return std::get_if<0>(&v); }
  const Fitted32* f32() const { return std::get_if<1>(&v); }
  const Fitted64* f64() const { return std::get_if<2>(&v); }
  bool is_fitted() const { return v.index() != 0; }
  std::optional<Width> width() const {
    if (v.index() == 1) return Width::F32;
    if (v.index() == 2) return Width::F64;
    return std::nullopt;
  }
};

// None, "f32" or "f64".
nb::object dtype_object(std::optional<Width> w);

// The refusal of a method or accessor of width `want` (labelled `label`) on
// an object that is not fitted (`have` empty: the not-fitted text) or was
// fitted in the other width (the text naming the fitted width's accessor).
PyErr width_or_fit_error(std::string_view est, std::string_view label, std::optional<Width> have, Width want);

// Registers `is_fitted()` and `dtype()` on a class whose objects hold an
// AnyState `state` and a BorrowFlag `flag`.
template <class P>
void add_state_methods(nb::class_<P>& cls) {
  cls.def(
      "is_fitted",
      [](P& self) {
        SharedBorrow borrow(self.flag);
        return self.state.is_fitted();
      },
      nb::sig("def is_fitted(self)"));
  cls.def(
      "dtype",
      [](P& self) {
        SharedBorrow borrow(self.flag);
        return dtype_object(self.state.width());
      },
      nb::sig("def dtype(self)"));
}

// ---- lock order ---------------------------------------------------------------
// What a locked section runs: the estimator's snake-case name and the method
// or attribute, labelled as the not-fitted texts label it.
struct Section {
  std::string_view est;
  std::string_view operation;
};

namespace detail {
// Marks the calling thread as the pool lock's holder for its scope: a call
// of the module from a signal handler that runs inside the holder's own work
// (the interrupt probe runs handlers there) is refused instead of waiting
// for the lock its own thread holds.
class HoldingPool {
 public:
  HoldingPool() { held() = true; }
  ~HoldingPool() { held() = false; }
  HoldingPool(const HoldingPool&) = delete;
  HoldingPool& operator=(const HoldingPool&) = delete;
  static bool& held();
};

// The refusal of a section that cannot run now, or nothing.
std::optional<PyErr> section_refused();

// The global pool lock, waited for in slices of kPoolWaitSlice: between them
// Python's main thread looks for a pending signal, so that Ctrl-C reaches a
// call that waits for another thread's device work. Nothing when a handler
// raised (its exception is kept for interrupt::raise_kept). Interpreter lock
// released.
inline constexpr std::chrono::milliseconds kPoolWaitSlice{50};
std::optional<zorv_device::pool::PoolGuard> wait_for_pool();

// What a section stopped before it ran returns (its kept exception is raised
// instead).
PyErr interrupted(const Section& section);

// `fn(pool)` under `guard`: a host allocation that fails inside it
// (std::bad_alloc, std::length_error for a size no container holds, or a
// thread the system could not start, std::system_error with EAGAIN) ends it
// with the module's MemoryError naming `section`, and so does a device
// buffer the device could not allocate (an error whose `ran_out` is set).
// It is caught within the guard's scope, so the lock is released as after
// any refusal and stays sound (poisoning is for panics): the buffers the
// section held go back to the device as their owners unwind. A panic
// unwinds through the guard, poisoning the pool lock, to the binding layer.
template <class Fn>
auto under_guard(zorv_device::pool::PoolGuard& guard, const Section& section, Fn&& fn)
    -> decltype(fn(std::declval<BufferPool&>())) {
  HoldingPool holding;
  try {
    auto r = fn(*guard);
    if (!r && r.error().ran_out)
      return std::unexpected(errors::out_of_memory(section.est, section.operation, *r.error().ran_out));
    return r;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
  }
  return std::unexpected(errors::out_of_memory(section.est, section.operation));
}
}  // namespace detail

// Runs `fn(pool)` (-> a PyResult) with the global pool lock held, called with
// the interpreter lock held (the fitted-attribute accessors): the one locked
// section of the classes. While another thread holds the pool lock the
// interpreter lock is given up for the wait, so that the holder, which may
// need the interpreter lock for a moment (the interrupt probe), goes on, and
// the wait looks for signals (detail::wait_for_pool). In a process forked
// after the device was opened, the refusal naming the spawn start method,
// before any lock; from a signal handler inside the module's own device work,
// the refusal of a call made there.
template <class Fn>
auto locked_section(const Section& section, Fn&& fn) -> decltype(fn(std::declval<BufferPool&>())) {
  namespace pool = zorv_device::pool;
  if (auto no = detail::section_refused()) return std::unexpected(std::move(*no));
  interrupt::discard_kept();
  auto guard = [&]() -> std::optional<pool::PoolGuard> {
    if (auto g = pool::try_lock_global_pool()) return g;
    nb::gil_scoped_release unlock;
    return detail::wait_for_pool();
  }();
  if (!guard) {
    interrupt::raise_kept();
    return std::unexpected(detail::interrupted(section));
  }
  return detail::under_guard(*guard, section, std::forward<Fn>(fn));
}

// The locked section of the compute methods: the interpreter lock is
// released first and the pool lock dropped before the interpreter lock is
// taken back. `fn` must not touch Python objects and reports failures as
// deferred values. Its work, and its wait for the pool lock, are watched for
// Ctrl-C (device/interrupt.hpp, detail::wait_for_pool): when a signal handler
// raised, the work unwinds and that exception is raised here, whatever the
// section returned.
template <class Fn>
auto run_on_device(const Section& section, Fn&& fn) -> decltype(fn(std::declval<BufferPool&>())) {
  using R = decltype(fn(std::declval<BufferPool&>()));
  if (auto no = detail::section_refused()) return std::unexpected(std::move(*no));
  interrupt::discard_kept();
  auto r = [&]() -> R {
    nb::gil_scoped_release unlock;
    auto guard = detail::wait_for_pool();
    if (!guard) return std::unexpected(detail::interrupted(section));
    return detail::under_guard(*guard, section, [&](BufferPool& pool) {
      zorv_device::interrupt::Watch watch;
      return fn(pool);
    });
  }();
  interrupt::raise_kept();
  return r;
}

}  // namespace zorv_py::estimators::common
