// The state of an estimator object and the order its calls take locks in:
// - the per-object borrow flag (one exclusive holder, or any number of shared
//   holders; a conflicting call fails at once with RuntimeError);
// - the three-arm object state (unfit hyperparameters, fitted in f32, fitted
//   in f64, with the exponents its data was scaled by);
// - the lock order of device work: everything Python is read with the
//   interpreter lock held, then the interpreter lock is released, then the
//   global pool lock is taken; errors made meanwhile are deferred values
//   raised after the interpreter lock is back. No thread waits for the pool
//   lock while it holds the interpreter lock;
// - the one catch of a host allocation that fails anywhere in a bound call
//   (`bound_call`), which names the call as its locked sections do.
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

// Registers `is_fitted()` and `dtype()` on a class object (a BoundClass of
// P) whose objects hold an AnyState `state` and a BorrowFlag `flag`.
template <class C, class P = typename C::Bound>
void add_state_methods(C& cls) {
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

// ---- a failed host allocation anywhere in a bound call ----------------------------
// Every method of the classes runs under `bound_call` (registration.hpp's
// BoundClass binds them so): a host allocation that fails anywhere in the
// call, in the argument conversions and the Arrow import before its locked
// section, in the section (on its worker threads too), or in the result's
// conversion to Python after it (an Arrow array, a list, a tuple: C++
// allocations, and the interpreter's own, whose MemoryError has no text),
// raises the module's MemoryError "estimator '{est}': {operation} ran out of
// memory: the host memory it needs could not be allocated". The operation is
// named as the last locked section the call entered names it ("transform
// (f32 path)"; fit_predict's labels are read after its fit: "labels_"), or,
// where the call failed before any section ran, by the method's name as
// Python calls it.

// The names of the bound call running on this thread (calls nest: a Python
// object an argument names may call the module again). Kept without the
// heap, so that naming a failure never needs an allocation.
class CallName {
 public:
  CallName(std::string_view est, std::string_view method) : outer_(current()), est_(est), method_(method) {
    current() = this;
  }
  ~CallName() { current() = outer_; }
  CallName(const CallName&) = delete;
  CallName& operator=(const CallName&) = delete;
  // Records `operation`, as a locked section names it, on the innermost
  // call of this thread (a name longer than the room for it is left out).
  static void in_section(std::string_view operation) {
    CallName* c = current();
    if (!c || operation.size() > sizeof c->label_) return;
    operation.copy(c->label_, operation.size());
    c->n_ = operation.size();
  }
  std::string_view est() const { return est_; }
  std::string_view operation() const { return n_ ? std::string_view(label_, n_) : method_; }

 private:
  static CallName*& current();
  CallName* outer_;
  std::string_view est_, method_;
  char label_[96];
  size_t n_ = 0;
};

// `fn()` (-> nb::object) as a bound call of the estimator `est`'s method
// `method`: std::bad_alloc, std::length_error (a size no container holds)
// and a MemoryError of the interpreter without a text become the module's
// MemoryError naming the call (CallName); every other exception passes
// unchanged.
template <class Fn>
nb::object bound_call(std::string_view est, std::string_view method, Fn&& fn) {
  CallName name(est, method);
  return errors::on_out_of_memory(std::forward<Fn>(fn),
                                  [&] { errors::raise_out_of_memory(name.est(), name.operation()); });
}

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
// with errors::host_ran_out(), which `named` turns into the module's
// MemoryError naming `section` once the guard is gone; so does a device
// buffer the device could not allocate (an error whose `ran_out` is set).
// It is caught within the guard's scope and answered without allocating, so
// nothing unwinds through the guard: the lock is released as after any
// refusal and stays sound (poisoning is for panics), and the buffers the
// section held go back to the device as their owners unwind. A panic
// unwinds through the guard, poisoning the pool lock, to the binding layer.
template <class Fn>
auto under_guard(zorv_device::pool::PoolGuard& guard, const Section& section, Fn&& fn)
    -> decltype(fn(std::declval<BufferPool&>())) {
  HoldingPool holding;
  CallName::in_section(section.operation);
  try {
    return fn(*guard);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
  }
  return std::unexpected(errors::host_ran_out());
}

// A section's result with the memory that ran out in it (an error whose
// `ran_out` is set) named as the MemoryError of `section`. Pool lock given
// back.
template <class R>
R named(const Section& section, R r) {
  if (!r && r.error().ran_out)
    return std::unexpected(errors::out_of_memory(section.est, section.operation, *r.error().ran_out));
  return r;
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
  using R = decltype(fn(std::declval<BufferPool&>()));
  std::optional<R> r;
  {
    auto guard = [&]() -> std::optional<pool::PoolGuard> {
      if (auto g = pool::try_lock_global_pool()) return g;
      nb::gil_scoped_release unlock;
      return detail::wait_for_pool();
    }();
    if (guard) r.emplace(detail::under_guard(*guard, section, std::forward<Fn>(fn)));
  }
  if (!r) {
    interrupt::raise_kept();
    return std::unexpected(detail::interrupted(section));
  }
  return detail::named(section, std::move(*r));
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
  return detail::named(section, std::move(r));
}

}  // namespace zorv_py::estimators::common
