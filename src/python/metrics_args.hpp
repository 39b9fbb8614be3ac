// The calling side of the metric functions: how a failure leaves a call
// (raised through errors::raise, turned back into the pending exception at
// the C boundary by `guarded`), owned references, and Args, which binds one
// call's positional and keyword arguments to its parameters and converts
// each in turn: ints, reals, flags, strs, counts, and sequences of labels or
// reals (lists and tuples item by item, native numeric buffers in place, any
// other iterable through its iterator). The functions themselves are in
// metrics.cpp.
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/metrics/metrics.hpp"
#include "device/interrupt.hpp"
#include "python/errors.hpp"
#include "python/interrupt.hpp"

namespace zorv_py::metrics {

// ---- exceptions ------------------------------------------------------------------
//
// Every failure is raised through errors::raise (its text one of errors'
// builders), which sets the Python exception and throws nb::python_error;
// `guarded` turns that back into the pending exception and a null result at
// the C boundary.

// A scorer's work tables sized by the samples that could not be allocated:
// thrown past the wrappers that name a result sized by the classes
// (`allocating` in metrics.cpp), to the scoring's MemoryError of `guarded`.
struct SampleTablesOutOfMemory {};

// A scorer stopped on request raises what the signal handler raised.
[[noreturn]] inline void metric_error(zorv_algos::metrics::MetricError e) {
  if (e == zorv_algos::metrics::MetricError::Interrupted) interrupt::raise_kept();
  if (e == zorv_algos::metrics::MetricError::OutOfMemory) throw SampleTablesOutOfMemory{};
  errors::raise(errors::metric_err_to_py(e));
}

// A Python exception is already pending (set by the C API).
[[noreturn]] inline void pending() { throw nanobind::python_error(); }

template <typename T>
T unwrap(zorv_algos::metrics::Result<T>&& r) {
  if (!r) metric_error(r.error());
  return std::move(*r);
}

inline PyObject* checked(PyObject* o) {
  if (!o) pending();
  return o;
}

// Owns one reference and drops it however the scope is left.
struct Ref {
  PyObject* p;
  ~Ref() { Py_XDECREF(p); }
};

// Runs `step`; a host allocation that fails in it (std::bad_alloc,
// std::length_error for a size no vector holds, or a MemoryError of the
// interpreter without a text) ends the call with the error that `oom()`
// makes, made only then.
template <typename Oom, typename F>
auto out_of_memory_as(Oom&& oom, F&& step) -> decltype(step()) {
  return errors::on_out_of_memory(std::forward<F>(step), [&] { errors::raise(oom()); });
}

// The body of every function. No C++ exception may cross into the
// interpreter: a raised Python error is restored as the pending exception.
// An allocation that fails without a text of its own (past the reading of
// the arguments, which name theirs) is named as the scoring's of `func`;
// so is one whose own text could not be allocated (that text is then made
// on the stack).
// The scorers' long host loops are watched, so that Ctrl-C stops them (on
// Python's main thread) as it stops device work.
template <typename F>
PyObject* guarded(const char* func, F&& body) {
  try {
    const zorv_device::interrupt::Watch watch;
    return out_of_memory_as([func] { return errors::scoring_out_of_memory(func); }, [&] {
      try {
        return body();
      } catch (const SampleTablesOutOfMemory&) {
        throw std::bad_alloc();
      }
    });
  } catch (nanobind::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    errors::set_function_out_of_memory(func, "scoring");
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "zorv.metrics: internal error");
    return nullptr;
  }
}

// ---- argument binding -------------------------------------------------------------

constexpr std::size_t kMaxParams = 8;

// The parameters of one call. The constructor assigns positional and keyword
// arguments to parameter slots (a slot holds the borrowed object, or nullptr
// when the parameter was not passed); the accessors convert one slot each, so
// calling them in parameter order reports the first bad parameter.
class Args {
 public:
  Args(const char* func, std::span<const char* const> names, std::size_t required, PyObject* const* args,
       Py_ssize_t nargs, PyObject* kwnames);

  // A sequence of ints in the i32 range.
  std::vector<std::int32_t> labels(std::size_t i) const;
  // The same, or nothing for None / not passed.
  std::optional<std::vector<std::int32_t>> opt_labels(std::size_t i) const;
  // The number of items a sequence parameter holds, read before any item
  // is: 0 when it is absent, not a sequence, a str, or has no length.
  std::size_t known_length(std::size_t i) const;

  // A sequence of reals (anything float() accepts).
  std::vector<double> reals(std::size_t i) const;
  std::optional<std::vector<double>> opt_reals(std::size_t i) const;

  std::int32_t i32(std::size_t i, std::int32_t fallback) const;

  // A non-negative int that fits in size_t; always a required parameter.
  std::size_t count(std::size_t i) const;

  // A str, compared later byte for byte.
  std::string text(std::size_t i, const char* fallback) const;

  double real(std::size_t i, double fallback) const;

  // Only True and False: an int is not taken for a flag.
  bool flag(std::size_t i, bool fallback) const;

 private:
  enum class Item { Ok, WrongType, OutOfRange };

  bool absent(std::size_t i) const { return !slots_[i] || slots_[i] == Py_None; }

  // int(o) through __index__ into the i32 range. Errors other than a missing
  // __index__ stay pending and are thrown.
  static Item as_i32(PyObject* o, std::int32_t& out);

  // float(o): floats, ints and anything with __float__ or __index__.
  static Item as_f64(PyObject* o, double& out);

  // One item of a sequence converted, or the parameter's error for it (`at`
  // is its position).
  template <typename T>
  static T item_value(PyObject* item, std::string_view param, std::size_t at);

  // A one-dimensional buffer of native integers or floats (array.array,
  // bytes, a NumPy vector, ...) read in place: the values its items would
  // convert to one by one. Nothing (and no error) for any other buffer. It
  // looks for a signal as the reading of a list does (a raising handler's
  // exception is thrown).
  template <typename T>
  static std::optional<std::vector<T>> buffer_values(PyObject* o, std::string_view param);

  // The sequence parameter i as a vector; a host allocation that fails while
  // it is read raises the MemoryError naming the parameter.
  template <typename T>
  std::vector<T> sequence(std::size_t i) const;
  template <typename T>
  std::vector<T> sequence_items(std::size_t i) const;

  const char* func_;
  std::span<const char* const> names_;
  std::array<PyObject*, kMaxParams> slots_{};
};

}  // namespace zorv_py::metrics
