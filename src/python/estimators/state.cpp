// The borrows, and the dtype and width texts of the object state.
#include "python/estimators/state.hpp"

#include "device/runtime.hpp"

namespace zorv_py::estimators::common {

// Takes an object's borrows, gates and waits for the global pool lock, and builds the state's
// dtype answers and refusals. The current call name and the pool-holder mark are kept per thread.
SharedBorrow::SharedBorrow(BorrowFlag& f) : f_(&f) {
  // Raising leaves the constructor unfinished, so no destructor runs and the existing holder's
  // flag stays untouched.
  if (!f.try_shared()) errors::raise(errors::already_mutably_borrowed());
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& f) : f_(&f) {
  if (!f.try_exclusive()) errors::raise(errors::already_borrowed());
}

CallName*& CallName::current() {
  thread_local CallName* innermost = nullptr;
  return innermost;
}

namespace detail {
bool& HoldingPool::held() {
  thread_local bool holding = false;
  return holding;
}

std::optional<PyErr> section_refused() {
  if (zorv_device::runtime::opened_before_fork()) return errors::forked_child();
  if (HoldingPool::held()) return errors::call_inside_device_work();
  return std::nullopt;
}

std::optional<zorv_device::pool::PoolGuard> wait_for_pool() {
  for (;;) {
    // Signals are checked only after a 50 ms slice passes without the lock.
    if (auto g = zorv_device::pool::lock_global_pool_for(kPoolWaitSlice)) return g;
    if (interrupt::signalled()) return std::nullopt;
  }
}

PyErr interrupted(const Section& section) {
  return errors::algo_err_to_py(
      zorv_algos::error::AlgoError(zorv_core::error::PrimError::Interrupted(section.est)));
}
}  // namespace detail

nb::object dtype_object(std::optional<Width> w) {
  if (!w) return nb::none();
  return nb::str(width_name(*w));
}

PyErr width_or_fit_error(std::string_view est, std::string_view label, std::optional<Width> have, Width want) {
  // An f64 fit asked for f32 gets the mismatch text; an empty or equal width falls back to
  // not-fitted.
  if (!have || *have == want) return errors::not_fitted(est, label);
  return errors::dtype_mismatch(est, width_name(want), width_name(*have));
}

}  // namespace zorv_py::estimators::common
