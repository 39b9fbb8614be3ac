/*
 * Builds the module's Python exceptions in two stages: most functions return a kind and a finished
 * text as a plain value, which touches no Python object, and raise() later turns such a value into
 * a thrown exception. Errors from the algorithm, bridge and metric layers are converted into the
 * same values. The setters and raise() work on the interpreter's error indicator, so they need the
 * interpreter lock. Texts with a common shape go through one template each, and the out-of-memory
 * template is put together on the stack so that the setters can use it when the heap is exhausted.
 */
#include "python/errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nanobind/nanobind.h>

#include "core/format.hpp"
#include "device/runtime.hpp"

namespace nb = nanobind;

namespace zorv_py::errors {

using zorv_algos::error::AlgoError;
using zorv_core::format::count;
using zorv_core::format::fill;
using zorv_core::format::quoted;
using zorv_core::format::real;

namespace {

PyErr type_error(std::string text) { return {PyExcKind::TypeError, std::move(text)}; }
PyErr value_error(std::string text) { return {PyExcKind::ValueError, std::move(text)}; }
PyErr overflow_error(std::string text) { return {PyExcKind::OverflowError, std::move(text)}; }

// A double in the shortest form that reads back to it, as Python prints it
// (1.6, -0.2, 1e-300, 5e+58).
std::string shortest(double v) {
  // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so 32
  // always suffice. to_chars writes no terminator, hence the string is cut at res.ptr.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Every form max_features takes, for its two texts that list them.
constexpr std::string_view kAnyMaxFeatures = "\"sqrt\", \"log2\", \"all\", an int, a float, or None";

// Joins quoted names the way Python lists missing arguments: 'a', 'a' and 'b',
// 'a', 'b', and 'c'.
std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator depends on the total as well as the position: two names get a bare " and ",
    // while for three, i = 1 gets ", " and i = 2, the last, gets ", and ".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// A text of bounded length put together on the stack (what does not fit is
// cut off), for the texts that must not need the heap.
class StackText {
 public:
  // Appends as much of `s` as fits and keeps the text terminated after every piece.
  StackText& operator<<(std::string_view s) {
    // One byte stays reserved for the terminator, so n_ stops at 511 and the subtraction cannot
    // wrap. With 500 bytes written, a piece of 20 contributes its first 11 and later pieces
    // contribute nothing.
    const size_t n = std::min(s.size(), sizeof buf_ - 1 - n_);
    std::memcpy(buf_ + n_, s.data(), n);
    n_ += n;
    buf_[n_] = '\0';
    return *this;
  }
  // Both accessors point into this object, so what they return is valid only while the StackText
  // lives.
  const char* c_str() const { return buf_; }
  std::string_view view() const { return {buf_, n_}; }

 private:
  // Zero-filled, so c_str() is a valid empty string before the first append.
  char buf_[512] = {};
  size_t n_ = 0;
};

// The one template of an allocation that failed: "{owner}: {what} ran out
// of memory: the {host|device} memory it needs could not be allocated", the
// owner "estimator '{est}'" for a class (`estimator`) or a function's name.
StackText ran_out_text(std::string_view owner, bool estimator, std::string_view what,
                       zorv_core::error::PrimError::Memory memory) {
  // The two literals have static storage, so the view stays valid whichever is chosen.
  const std::string_view kind = memory == zorv_core::error::PrimError::Memory::Device ? "device" : "host";
  StackText t;
  if (estimator) t << "estimator '" << owner << "'";
  else t << owner;
  t << ": " << what << " ran out of memory: the " << kind << " memory it needs could not be allocated";
  return t;
}

// The function-name form of the template as a value. PyErr owns its text, so the stack text is
// copied into a string here, unlike in the set_ functions below. The callers in these sources all
// keep the default and report host memory.
PyErr ran_out_of_memory(std::string_view owner, std::string_view what,
                        zorv_core::error::PrimError::Memory memory = zorv_core::error::PrimError::Memory::Host) {
  return {PyExcKind::MemoryError, std::string(ran_out_text(owner, false, what, memory).view())};
}

// The one template of a result refused on its size: "{owner}: {result}
// needs more host memory than the {limit} bytes one call may take ({bytes}
// bytes {each})".
PyErr past_the_bound(std::string_view owner, std::string_view result, uint64_t limit, uint64_t bytes,
                     std::string_view each) {
  // `each` completes the unit cost: "an entry" with 8 bytes reads "(8 bytes an entry)". The total
  // is not computed, so a product too large for 64 bits needs no handling here.
  return {PyExcKind::MemoryError,
          fill("{}: {} needs more host memory than the {} bytes one call may take ({} bytes {})",
               {owner, result, count(limit), count(bytes), each})};
}

// "the {k} × {k} matrix".
std::string square_matrix(uint64_t k) {
  // Both sides are the same number, so it is formatted once and inserted twice.
  const std::string n = count(k);
  return fill("the {} \u00d7 {} matrix", {n, n});
}

// The one template of the int range refusals; `subject` is the value or the
// item, `range` the range's name.
PyErr out_of_range(std::string_view param, std::string_view subject, std::string_view range) {
  // An OverflowError rather than a ValueError, which is also what Python raises for an int that
  // does not fit a C type.
  return overflow_error(fill("argument '{}': {} is out of the {} range", {param, subject, range}));
}

}  // namespace

// Sets the interpreter's error indicator and then throws python_error, which takes the pending
// error over. It does not return normally, and the caller must hold the interpreter lock.
void raise(const PyErr& e) {
  PyObject* type = PyExc_ValueError;
  // Owns the reference to pyarrow's class until PyErr_SetString has run, since `type` only borrows
  // it. The built-in exception classes need no such owner.
  nb::object arrow_exc;
  switch (e.kind) {
    case PyExcKind::TypeError: type = PyExc_TypeError; break;
    case PyExcKind::ValueError: type = PyExc_ValueError; break;
    case PyExcKind::RuntimeError: type = PyExc_RuntimeError; break;
    case PyExcKind::OverflowError: type = PyExc_OverflowError; break;
    case PyExcKind::ImportError: type = PyExc_ImportError; break;
    case PyExcKind::MemoryError: type = PyExc_MemoryError; break;
    case PyExcKind::ArrowException:
      // pyarrow is imported only when this kind is raised. If the import or the attribute lookup
      // fails, that Python error is thrown from here in place of the Arrow one.
      arrow_exc = nb::module_::import_("pyarrow").attr("ArrowException");
      type = arrow_exc.ptr();
      break;
  }
  // PyErr_SetString makes its own Python string from the text, so `e` need not outlive the call. A
  // value without a text gives an exception whose str() is empty, which bare_memory_error
  // recognises.
  PyErr_SetString(type, e.message.c_str());
  throw nb::python_error();
}

// Only an out-of-memory error from the primitive layer becomes a MemoryError, with that layer's
// own message and the side, host or device, that ran out. Other algorithm errors become a
// ValueError with the algorithm's full message.
PyErr algo_err_to_py(zorv_algos::error::AlgoError e) {
  using zorv_core::error::PrimError;
  // prim() may be null, so the pointer is tested before its kind is read; it is used only while
  // `e`, taken by value, is alive.
  if (const PrimError* p = e.prim(); p && p->kind() == PrimError::Kind::OutOfMemory)
    return {PyExcKind::MemoryError, p->message(), p->memory()};
  return {PyExcKind::ValueError, e.message()};
}
// Unlike algo_err_to_py this has no memory case: each build error is a ValueError.
PyErr build_err_to_py(zorv_algos::error::BuildError e) { return {PyExcKind::ValueError, e.message()}; }
PyErr bridge_err_to_py(zorv_core::error::BridgeError e) {
  using K = zorv_core::error::BridgeError::Kind;
  // A type mismatch is the caller passing the wrong sort of object, hence TypeError; the other
  // bridge kinds concern its contents and give ValueError.
  return {e.kind() == K::TypeMismatch ? PyExcKind::TypeError : PyExcKind::ValueError, e.message()};
}
PyErr metric_err_to_py(zorv_algos::metrics::MetricError e) {
  return value_error(std::string(zorv_algos::metrics::message(e)));
}

// ---- the module and the device ------------------------------------------------------

PyErr no_runtime() {
  // The one backend name fills all three places: the wheel's suffix, the runtime and the driver.
  const auto n = kBackendName;
  return {PyExcKind::ImportError, fill("zorv-{} requires the {} runtime/driver; none was detected. Install the {} "
                                       "driver or use a different zorv backend wheel.",
                                       {n, n, n})};
}

// Also what capability::guard_f64 returns when the device lacks the float64 feature.
PyErr float64_unsupported() {
  return value_error(fill("backend '{}' does not support float64 \u2014 pass float32 or install zorv-cpu",
                          {kBackendName}));
}

PyErr forked_child() {
  // The text is the runtime's own constant, so both layers word this refusal alike.
  return {PyExcKind::RuntimeError, std::string(zorv_device::runtime::kForkedText)};
}

PyErr call_inside_device_work() {
  return {PyExcKind::RuntimeError,
          "zorv was called from a signal handler that interrupted zorv's own device work on this thread: call it "
          "after that work has returned"};
}

// The class form of the memory text as a value to raise later. The caller says which memory ran
// out, whereas set_out_of_memory below always names the host's.
PyErr out_of_memory(std::string_view estimator, std::string_view operation,
                    zorv_core::error::PrimError::Memory memory) {
  return {PyExcKind::MemoryError, std::string(ran_out_text(estimator, true, operation, memory).view())};
}

// Carries the kind and the side but no text, so making it takes no heap memory for a message. The
// estimator and the operation are not known at this point.
PyErr host_ran_out() { return {PyExcKind::MemoryError, {}, zorv_core::error::PrimError::Memory::Host}; }

// Leaves a MemoryError pending in the interpreter without throwing, for callers that report
// failure by return value. The text is built on the stack, so this side asks the heap for nothing.
void set_out_of_memory(std::string_view estimator, std::string_view operation) {
  PyErr_SetString(PyExc_MemoryError,
                  ran_out_text(estimator, true, operation, zorv_core::error::PrimError::Memory::Host).c_str());
}

void set_function_out_of_memory(std::string_view func, std::string_view what) {
  // The StackText is a temporary that lives until the end of this full expression, so its pointer
  // is valid throughout the call; storing c_str() for later would leave it dangling.
  PyErr_SetString(PyExc_MemoryError,
                  ran_out_text(func, false, what, zorv_core::error::PrimError::Memory::Host).c_str());
}

void raise_out_of_memory(std::string_view estimator, std::string_view operation) {
  // The error has to be pending before python_error is constructed, because the constructor picks
  // it up from the interpreter.
  set_out_of_memory(estimator, operation);
  throw nb::python_error();
}

// Tells whether an exception is a MemoryError without a text of its own, so that a caller can
// replace it with one naming the operation. Subclasses of MemoryError match too.
bool bare_memory_error(nb::python_error& e) {
  if (!e.matches(PyExc_MemoryError)) return false;
  PyObject* text = PyObject_Str(e.value().ptr());
  // str() may itself fail when memory is short. The exception then counts as bare, and the new
  // error is cleared so that it does not stay pending over later Python calls.
  if (!text) {
    PyErr_Clear();
    return true;
  }
  // The length is read before the reference is dropped, as PyObject_Str returned a new one that
  // this function owns.
  const bool bare = PyUnicode_GetLength(text) == 0;
  Py_DECREF(text);
  return bare;
}

// Shape {7, 3} gives "the 7 × 3 result" and shape {7} gives "the 7-entry result". The estimator
// and the operation are joined first and passed as the owner, so the template's colon follows the
// operation.
PyErr result_too_large(std::string_view estimator, std::string_view operation, std::span<const uint64_t> shape,
                       uint64_t limit, uint64_t entry_bytes) {
  std::string axes;
  // The separator goes before every axis but the first, which is recognised by `axes` still being
  // empty.
  for (const uint64_t n : shape) axes += (axes.empty() ? "" : " \u00d7 ") + count(n);
  const std::string result = shape.size() == 1 ? fill("the {}-entry result", {axes}) : fill("the {} result", {axes});
  return past_the_bound(fill("estimator '{}': {}", {estimator, operation}), result, limit, entry_bytes, "an entry");
}

// ---- Arrow ingress ------------------------------------------------------------------

PyErr arrow_import_failed(std::string_view problem) {
  // This kind makes raise() look up pyarrow's exception class, so pyarrow is needed when the error
  // is raised, not when it is built here.
  return {PyExcKind::ArrowException, fill("arrow import failed: {}", {problem})};
}

PyErr capsule_without_name() { return value_error("Expected schema PyCapsule to have name set."); }

PyErr capsule_name(std::string_view expected, std::string_view got) {
  return value_error(fill("Expected name '{}' in PyCapsule, instead got '{}'", {expected, got}));
}

PyErr capsule_pair() {
  // TypeError, because the method returned the wrong kind of object; a capsule with a wrong or
  // absent name is a ValueError above.
  return type_error("Expected __arrow_c_array__ to return a tuple of (schema, array) capsules.");
}

PyErr not_an_array(std::string_view array_module, std::string_view array_name, std::string_view got_module,
                   std::string_view got_name) {
  return type_error(fill("Expected instance of {}.{}, got {}.{}", {array_module, array_name, got_module, got_name}));
}

PyErr unsupported_dtype(std::string_view type_name) {
  return type_error(fill("zorv: unsupported Arrow dtype {}; expected Float32 or Float64", {type_name}));
}

// ---- the classes' arguments and borrows ----------------------------------------------

PyErr argument_type(std::string_view name, std::string_view expected, std::string_view got) {
  return type_error(fill("argument '{}': expected {}, got {}", {name, expected, got}));
}

// The two borrow refusals differ in what is outstanding: this one reports an existing borrow, the
// next an existing mutable one.
PyErr already_borrowed() { return {PyExcKind::RuntimeError, "Already borrowed"}; }
PyErr already_mutably_borrowed() { return {PyExcKind::RuntimeError, "Already mutably borrowed"}; }

// ---- the input check ----------------------------------------------------------------

PyErr width_of_model(std::string_view name, std::string_view given, std::string_view fitted, std::string_view want) {
  // Three width refusals follow, differing in what fixes the width: the fitted model, the x passed
  // in the same call, or the method itself.
  return type_error(fill("{} is {} but this model was fitted in {}: pass {} values", {name, given, fitted, want}));
}

PyErr width_of_x(std::string_view name, std::string_view given, std::string_view x) {
  return type_error(fill("{} is {} but x is {}: pass both in one width", {name, given, x}));
}

PyErr width_of_method(std::string_view name, std::string_view given, std::string_view method, std::string_view want) {
  // `want` appears twice, as the width the method takes and as the width to pass.
  return type_error(fill("{} is {} but {} takes {}: pass {} values", {name, given, method, want, want}));
}

PyErr no_rows(std::string_view name) { return value_error(fill("{} has no rows", {name})); }

PyErr too_few_rows(std::string_view estimator, uint64_t min_rows, uint64_t rows) {
  return value_error(fill("{} needs at least {} rows, got {}", {estimator, count(min_rows), count(rows)}));
}

PyErr no_columns(std::string_view name) { return value_error(fill("{} has no columns", {name})); }

// `cols_of` is itself a template with one placeholder: "the model has {}" with `want` 5 becomes
// "the model has 5" before it joins the outer text.
PyErr wrong_columns(std::string_view name, uint64_t cols, std::string_view cols_of, uint64_t want) {
  // Only exactly 1 takes the singular, so 0 reads "0 columns".
  const std::string have = count(cols) + (cols == 1 ? " column" : " columns");
  return value_error(fill("{} has {} but {}", {name, have, fill(cols_of, {count(want)})}));
}

// Built as an AlgoError and converted, so that the text gets the form of the algorithms' own
// refusals.
PyErr negative_counts(std::string_view estimator, double value) {
  return algo_err_to_py(
      AlgoError::Refused(estimator, fill("input X must be finite and non-negative (got {})", {real(value)})));
}

// `passed` is the double before narrowing, printed in its shortest form so that the user
// recognises it: 5e+58 is finite as a double but past float32's maximum of about 3.4e38.
PyErr outside_float32(std::string_view estimator, std::string_view name, double passed) {
  return algo_err_to_py(AlgoError::Refused(
      estimator, fill("{} = {} is outside float32's range: pass float64", {name, shortest(passed)})));
}

// ---- shape limits -------------------------------------------------------------------

PyErr fits_at_most(std::string_view estimator, uint64_t most, std::string_view what, uint64_t got) {
  return value_error(fill("{} fits at most {} {}, got {}", {estimator, count(most), what, count(got)}));
}

// For a feature limit that depends on the row count: `from` and `to` bound the rows for which
// `most` holds, and the actual shape follows so that the two can be compared.
PyErr features_for_rows(std::string_view estimator, uint64_t most, uint64_t from, uint64_t to, uint64_t cols,
                        uint64_t rows) {
  return value_error(fill("{} fits at most {} features when it has {} to {} rows, got {} features on {} rows",
                          {estimator, count(most), count(from), count(to), count(cols), count(rows)}));
}

// ---- option strings -----------------------------------------------------------------

PyErr unknown_option(std::string_view owner, std::string_view what, std::string_view value,
                     std::string_view expected) {
  // Puts the value between plain quotes and the choices in parentheses. The three functions after
  // it pass the value through quoted() and put what is accepted after a semicolon.
  return value_error(fill("{}: unknown {} '{}' (expected {})", {owner, what, value, expected}));
}

PyErr unknown_choice(std::string_view owner, std::string_view what, std::string_view value,
                     std::string_view expected) {
  return value_error(fill("{}: unknown {} {}; expected {}", {owner, what, quoted(value), expected}));
}

PyErr unsupported_choice(std::string_view owner, std::string_view what, std::string_view value,
                         std::string_view expected) {
  return value_error(fill("{}: unsupported {} {}; expected {}", {owner, what, quoted(value), expected}));
}

// For an option with a single supported value, named as what zorv supports instead of a list of
// choices.
PyErr supported_only(std::string_view owner, std::string_view what, std::string_view value, std::string_view only) {
  return value_error(fill("{}: unsupported {} {}; zorv supports {} only", {owner, what, quoted(value), only}));
}

PyErr max_features_string(std::string_view owner, std::string_view value) {
  return unknown_choice(owner, "max_features string", value, kAnyMaxFeatures);
}

PyErr max_features_type(std::string_view owner) {
  return value_error(fill("{}: max_features must be {}", {owner, kAnyMaxFeatures}));
}

PyErr max_features_count(std::string_view owner, int64_t k) {
  // `k` is signed and refused when zero or negative, so std::to_string is used to keep the minus
  // sign.
  return value_error(fill("{}: max_features integer must be >= 1 (got {})", {owner, std::to_string(k)}));
}

PyErr max_features_fraction(std::string_view owner, double f) {
  // The interval is open at 0 and closed at 1: a fraction of 1.0 is accepted and 0.0 is refused.
  return value_error(fill("{}: max_features float must be in (0.0, 1.0] (got {})", {owner, real(f)}));
}

PyErr min_categories_type(std::string_view owner) {
  return value_error(
      fill("{}: min_categories must be None, a non-negative int, or a list of non-negative ints", {owner}));
}

// ---- fitted state -------------------------------------------------------------------

PyErr not_fitted(std::string_view estimator, std::string_view label) {
  return value_error(fill("{} is not fitted yet: call `fit` before `{}`", {estimator, label}));
}

PyErr already_fitted(std::string_view estimator) {
  return value_error(fill("{} is already fitted and fits once: make a new object", {estimator}));
}

PyErr dtype_mismatch(std::string_view estimator, std::string_view requested, std::string_view fitted) {
  // The arguments are not in parameter order: with `requested` f64 and `fitted` f32 it reads "was
  // fitted as f32; the f64 accessor does not apply" and then points to the f32 accessor.
  return value_error(fill("{} was fitted as {}; the {} accessor does not apply \u2014 call the {} accessor instead",
                          {estimator, fitted, requested, fitted}));
}

PyErr dtype_mismatch_in_stream(std::string_view estimator) {
  return value_error(
      fill("{}: partial_fit batch dtype disagrees with the dtype fixed by the first batch; keep every batch the "
           "same float dtype",
           {estimator}));
}

PyErr no_precision(std::string_view estimator) {
  return value_error(fill("{} keeps no precision_: it was made with store_precision=False, which fits the "
                          "covariance alone (make it with store_precision=True to read the precision)",
                          {estimator}));
}

// The wording comes from the algorithm layer, so a non-finite input reads the same wherever it is
// found. `index` may be empty when no position is given.
PyErr non_finite(std::string_view input, bool nan, std::string_view dtype_label, std::optional<uint64_t> index) {
  return value_error(zorv_algos::error::non_finite_text(input, nan, dtype_label, index));
}

// ---- imported trees and SHAP --------------------------------------------------------

PyErr shap_columns(std::string_view inputs, std::string_view n_features) {
  return value_error(fill("shap_values: {} column count must match {}", {inputs, n_features}));
}

PyErr regressor_values(std::string_view owner) {
  return value_error(fill("{}: a regressor import requires n_values == 1", {owner}));
}

PyErr node_counts_overflow(std::string_view owner) {
  return value_error(fill("{}: node_counts total overflows", {owner}));
}

// For arrays that must be present with exactly `want` entries; optional_entry_count is the variant
// for arrays that may also be left empty.
PyErr entry_count(std::string_view owner, std::string_view array, uint64_t have, uint64_t want) {
  return value_error(fill("{}: {} has {} entries, expected {}", {owner, array, count(have), count(want)}));
}

PyErr optional_entry_count(std::string_view owner, std::string_view array, uint64_t have, uint64_t want) {
  return value_error(fill("{}: {} has {} entries, expected 0 or {}", {owner, array, count(have), count(want)}));
}

PyErr import_width(std::string_view owner, std::string_view method, std::string_view width) {
  // The article is fixed as "an", so `width` should be a word that reads well after it, such as
  // f32 or f64.
  return value_error(fill("{}: {} requires an {} import", {owner, method, width}));
}

PyErr query_dtype(std::string_view owner) {
  return value_error(fill("{}: query dtype must match the imported dtype", {owner}));
}

// ---- the metric functions -----------------------------------------------------------

PyErr too_many_positional(std::string_view func, uint64_t required, uint64_t n, uint64_t given) {
  // Without optional parameters the text names one number; with 2 required of 3 in all it reads
  // "from 2 to 3".
  const std::string takes = required == n ? count(n) : fill("from {} to {}", {count(required), count(n)});
  return type_error(fill("{}() takes {} positional arguments but {} were given", {func, takes, count(given)}));
}

PyErr unexpected_keyword(std::string_view func, std::string_view key) {
  return type_error(fill("{}() got an unexpected keyword argument '{}'", {func, key}));
}

PyErr multiple_values(std::string_view func, std::string_view param) {
  return type_error(fill("{}() got multiple values for argument '{}'", {func, param}));
}

PyErr missing_positional(std::string_view func, std::span<const std::string_view> params) {
  // The number and the plural both follow from the list, so `params` should hold just the missing
  // names; two of them read "2 required positional arguments: 'a' and 'b'".
  return type_error(fill("{}() missing {} required positional {}: {}",
                         {func, count(params.size()), params.size() == 1 ? "argument" : "arguments",
                          quoted_list(params)}));
}

PyErr argument_must_be(std::string_view param, std::string_view what, std::string_view type) {
  return type_error(fill("argument '{}': must be {}, not {}", {param, what, type}));
}

PyErr item_must_be(std::string_view param, uint64_t at, std::string_view what, std::string_view type) {
  return type_error(fill("argument '{}': item {} must be {}, not {}", {param, count(at), what, type}));
}

// The value comes as text because a Python int can be larger than any C integer type.
// u64_out_of_range takes it the same way.
PyErr int32_out_of_range(std::string_view param, std::string_view value) {
  return out_of_range(param, value, "32-bit signed int");
}

// Names the item by its position rather than its value, so no text of the offending int is needed.
PyErr item_int32_out_of_range(std::string_view param, uint64_t at) {
  return out_of_range(param, fill("item {}", {count(at)}), "32-bit signed int");
}

PyErr u64_out_of_range(std::string_view param, std::string_view value) {
  return out_of_range(param, value, "unsigned 64-bit");
}

PyErr negative_count_argument(std::string_view param, std::string_view value) {
  // Has its own wording because it states the rule, not a range, yet it stays an OverflowError
  // like the range refusals.
  return overflow_error(fill("argument '{}': must be a non-negative int, got {}", {param, value}));
}

PyErr too_large_for_float(std::string_view param) {
  return overflow_error(fill("argument '{}': too large to convert to float", {param}));
}

PyErr item_too_large_for_float(std::string_view param, uint64_t at) {
  return overflow_error(fill("argument '{}': item {} is too large to convert to float", {param, count(at)}));
}

// A str is a sequence to Python, one item per character, so it needs a refusal of its own apart
// from not_a_sequence.
PyErr str_as_sequence(std::string_view param) {
  return type_error(fill("argument '{}': a str is not accepted as a sequence", {param}));
}

PyErr not_a_sequence(std::string_view param, std::string_view type) {
  return type_error(fill("argument '{}': expected a sequence, not {}", {param, type}));
}

PyErr mismatched_lengths(std::string_view func, uint64_t a, uint64_t b) {
  return value_error(fill("{}: mismatched lengths ({} vs {})", {func, count(a), count(b)}));
}

PyErr log_loss_length(uint64_t len, uint64_t rows, uint64_t n_classes) {
  // Shows the two factors instead of their product, so nothing is multiplied and nothing can
  // overflow here: 10 rows and 3 classes call for 30 entries.
  return value_error(fill("log_loss: y_prob length {} != y_true.len() ({}) * n_classes ({})",
                          {count(len), count(rows), count(n_classes)}));
}

PyErr probability_above_one(double v) {
  // The shortest exact form keeps a value barely past the bound distinguishable:
  // 1.0000000000000002 is not printed as 1.
  return value_error(fill("y_prob contains values greater than 1: {}", {shortest(v)}));
}

PyErr probability_below_zero(double v) {
  return value_error(fill("y_prob contains values less than 0: {}", {shortest(v)}));
}

PyErr average_none() {
  return value_error("average='none' is not valid here; call the '..._per_class' variant instead");
}

PyErr unknown_value(std::string_view what, std::string_view value) {
  return value_error(fill("unknown {} '{}'", {what, value}));
}

PyErr multiclass_average(std::string_view value) {
  // Narrower than unknown_value, since the multiclass score takes just two of the averages and the
  // text lists both.
  return value_error(
      fill("unknown average '{}' (multiclass roc_auc_score accepts 'macro'/'weighted' only)", {value}));
}

PyErr invalid_zero_division(double v) {
  // NaN is among the accepted values, so a caller has to test for it separately: NaN compares
  // unequal to everything, itself included.
  return value_error(fill("invalid zero_division {} (accepted values: 0.0, 1.0, NaN)", {real(v)}));
}

PyErr matrix_too_large(std::string_view func, uint64_t k, uint64_t limit, uint64_t entry_bytes) {
  // The matrix text is a temporary that outlives the call, and the returned error owns its own
  // copy of the words.
  return past_the_bound(func, square_matrix(k), limit, entry_bytes, "an entry");
}

// For a matrix whose allocation failed, whereas matrix_too_large refuses one on its size against
// the limit.
PyErr matrix_out_of_memory(std::string_view func, uint64_t k) { return ran_out_of_memory(func, square_matrix(k)); }

PyErr class_table_too_large(std::string_view func, uint64_t k, uint64_t limit, uint64_t class_bytes) {
  // The cost is stated per class, not per entry, because the table grows with the number of
  // classes rather than with its square.
  return past_the_bound(func, fill("the per-class table of {} classes", {count(k)}), limit, class_bytes, "a class");
}

PyErr class_table_out_of_memory(std::string_view func) { return ran_out_of_memory(func, "the per-class table"); }

PyErr argument_out_of_memory(std::string_view func, std::string_view param) {
  // `what` takes the place of a result here: the memory ran out while the argument was being read,
  // before any scoring.
  return ran_out_of_memory(func, fill("reading argument '{}'", {param}));
}

PyErr scoring_out_of_memory(std::string_view func) { return ran_out_of_memory(func, "scoring"); }

}  // namespace zorv_py::errors
