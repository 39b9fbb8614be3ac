// Python exceptions as deferred values: a kind and a message, turned into a
// real Python exception only once the interpreter lock is held again. Every
// library error type is mapped here and nowhere else, and every text of the
// Python floor's own refusals is built here, once, by the builder named after
// it (the estimator and builder texts are the kinds of algos/error.hpp).
#pragma once
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <optional>
#include <span>

#include <nanobind/nanobind.h>

#include "algos/error.hpp"
#include "algos/metrics/error.hpp"
#include "core/error.hpp"

namespace zorv_py::errors {

enum class PyExcKind { TypeError, ValueError, RuntimeError, OverflowError, ImportError, ArrowException, MemoryError };

struct PyErr {
  PyExcKind kind;
  std::string message;
  // A driver's memory that ran out (PrimError::OutOfMemory): the locked
  // section that ran the work raises the MemoryError naming its estimator
  // and method in place of `message` (common::detail::under_guard).
  std::optional<zorv_core::error::PrimError::Memory> ran_out;
};

// Raises `e` as a Python exception (requires the interpreter lock; never returns).
[[noreturn]] void raise(const PyErr& e);

PyErr algo_err_to_py(zorv_algos::error::AlgoError e);
PyErr build_err_to_py(zorv_algos::error::BuildError e);
PyErr bridge_err_to_py(zorv_core::error::BridgeError e);
// A metric error becomes a ValueError carrying the error's message unchanged.
PyErr metric_err_to_py(zorv_algos::metrics::MetricError e);

// ---- the module and the device ------------------------------------------------------

// The short name of the GPU back end, used in the import and float64 texts.
inline constexpr std::string_view kBackendName = "vulkan";

// ImportError: "zorv-vulkan requires the vulkan runtime/driver; none was
// detected. Install the vulkan driver or use a different zorv backend wheel."
PyErr no_runtime();
// ValueError: "backend 'vulkan' does not support float64 — pass float32 or
// install zorv-cpu".
PyErr float64_unsupported();
// RuntimeError: the refusal of device work in a process forked after the
// device was opened (runtime::kForkedText, which names the 'spawn' start
// method).
PyErr forked_child();
// RuntimeError: "zorv was called from a signal handler that interrupted
// zorv's own device work on this thread: call it after that work has
// returned".
PyErr call_inside_device_work();
// MemoryError: "estimator '{estimator}': {operation} ran out of memory: the
// host memory it needs could not be allocated" (a host allocation of the
// device work that failed; `operation` as the not-fitted texts label it),
// or "… the device memory it needs could not be allocated" (a device buffer
// the device could not allocate).
PyErr out_of_memory(std::string_view estimator, std::string_view operation,
                    zorv_core::error::PrimError::Memory memory = zorv_core::error::PrimError::Memory::Host);
// The host allocation that failed in a locked section, before it is named:
// a MemoryError without a text whose `ran_out` is Memory::Host, made without
// allocating (the section names it once the pool lock is given back).
PyErr host_ran_out();
// The same MemoryError of a host allocation that failed ("estimator
// '{estimator}': {operation} ran out of memory: the host memory it needs
// could not be allocated", or "{func}: {what} ran out of memory: ..." for a
// function), set as the pending exception with its text made on the stack:
// the form a failure takes once the call has unwound, where even the text's
// own allocation may fail. Interpreter lock held.
void set_out_of_memory(std::string_view estimator, std::string_view operation);
void set_function_out_of_memory(std::string_view func, std::string_view what);
// set_out_of_memory, then thrown as nanobind::python_error.
[[noreturn]] void raise_out_of_memory(std::string_view estimator, std::string_view operation);
// Whether the exception `e` is a MemoryError without a text: the one the
// interpreter raises when one of its own allocations fails.
bool bare_memory_error(nanobind::python_error& e);
// Runs `step`; a host allocation that fails in it (std::bad_alloc,
// std::length_error for a size no container holds, or a MemoryError of the
// interpreter without a text) ends it with `ran_out()`, which raises the
// module's MemoryError and does not return. Every other exception passes
// unchanged.
template <class Step, class RanOut>
auto on_out_of_memory(Step&& step, RanOut&& ran_out) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (nanobind::python_error& e) {
    if (!bare_memory_error(e)) throw;
  }
  ran_out();
  __builtin_unreachable();
}
// MemoryError: "estimator '{estimator}': {operation}: the {a} × {b} result
// needs more host memory than the {limit} bytes one call may take ({bytes}
// bytes an entry)", a query's result refused on its size before it is built
// (`shape` its axes, joined by " × "; a result of one axis is "the
// {n}-entry result"; `operation` as the not-fitted texts label it).
PyErr result_too_large(std::string_view estimator, std::string_view operation, std::span<const uint64_t> shape,
                       uint64_t limit, uint64_t entry_bytes);

// ---- Arrow ingress ------------------------------------------------------------------

// ArrowException: "arrow import failed: {problem}".
PyErr arrow_import_failed(std::string_view problem);
// ValueError: "Expected schema PyCapsule to have name set." (whichever
// capsule of the pair has none).
PyErr capsule_without_name();
// ValueError: "Expected name '{expected}' in PyCapsule, instead got '{got}'".
PyErr capsule_name(std::string_view expected, std::string_view got);
// TypeError: "Expected __arrow_c_array__ to return a tuple of (schema,
// array) capsules."
PyErr capsule_pair();
// TypeError: "Expected instance of {module}.{name}, got {module}.{name}", the
// Arrow array class first, then the type of the object passed.
PyErr not_an_array(std::string_view array_module, std::string_view array_name, std::string_view got_module,
                   std::string_view got_name);
// TypeError: "zorv: unsupported Arrow dtype {type}; expected Float32 or Float64".
PyErr unsupported_dtype(std::string_view type_name);

// ---- the classes' arguments and borrows ----------------------------------------------

// TypeError: "argument '{name}': expected {expected}, got {got}", `got` being
// the value (an int of the wrong range, a tuple) or its type's name.
PyErr argument_type(std::string_view name, std::string_view expected, std::string_view got);
// RuntimeError "Already borrowed": a call that changes the object while
// another call reads it.
PyErr already_borrowed();
// RuntimeError "Already mutably borrowed": a call that reads the object while
// another call changes it.
PyErr already_mutably_borrowed();

// ---- the input check ----------------------------------------------------------------
// `name` is the input's name (x, y, z, query); widths are written as Arrow
// names (Float32) or NumPy names (float32) as each text says.

// TypeError: "{name} is {given} but this model was fitted in {fitted}: pass
// {want} values" (fitted "float64", given and want "Float32", "Float64").
PyErr width_of_model(std::string_view name, std::string_view given, std::string_view fitted, std::string_view want);
// TypeError: "{name} is {given} but x is {x}: pass both in one width".
PyErr width_of_x(std::string_view name, std::string_view given, std::string_view x);
// TypeError: "{name} is {given} but {method} takes {want}: pass {want} values".
PyErr width_of_method(std::string_view name, std::string_view given, std::string_view method, std::string_view want);
// ValueError: "{name} has no rows".
PyErr no_rows(std::string_view name);
// ValueError: "{estimator} needs at least {min_rows} rows, got {rows}".
PyErr too_few_rows(std::string_view estimator, uint64_t min_rows, uint64_t rows);
// ValueError: "{name} has no columns".
PyErr no_columns(std::string_view name);
// ValueError: "{name} has {cols} column(s) but {cols_of}", `cols_of` a
// template whose "{}" is `want` ("the model was fitted on {}").
PyErr wrong_columns(std::string_view name, uint64_t cols, std::string_view cols_of, uint64_t want);
// A negative value in count features, in the estimator's voice: "estimator
// '{estimator}': input X must be finite and non-negative (got {value})".
PyErr negative_counts(std::string_view estimator, double value);
// A setting past float32's range, in the estimator's voice: "estimator
// '{estimator}': {name} = {passed} is outside float32's range: pass float64",
// the value as Python prints it (5e+58).
PyErr outside_float32(std::string_view estimator, std::string_view name, double passed);

// ---- shape limits -------------------------------------------------------------------

// ValueError: "{estimator} fits at most {most} {what}, got {got}" (what:
// "features", "training rows").
PyErr fits_at_most(std::string_view estimator, uint64_t most, std::string_view what, uint64_t got);
// ValueError: "{estimator} fits at most {most} features when it has {from}
// to {to} rows, got {cols} features on {rows} rows".
PyErr features_for_rows(std::string_view estimator, uint64_t most, uint64_t from, uint64_t to, uint64_t cols,
                        uint64_t rows);

// ---- option strings -----------------------------------------------------------------
// `owner` is the name the texts give the class or the estimator.

// ValueError: "{owner}: unknown {what} '{value}' (expected {expected})", the
// value as given.
PyErr unknown_option(std::string_view owner, std::string_view what, std::string_view value,
                     std::string_view expected);
// ValueError: "{owner}: unknown {what} {value}; expected {expected}", the
// value quoted and escaped (format::quoted).
PyErr unknown_choice(std::string_view owner, std::string_view what, std::string_view value,
                     std::string_view expected);
// ValueError: "{owner}: unsupported {what} {value}; expected {expected}", the
// value quoted and escaped.
PyErr unsupported_choice(std::string_view owner, std::string_view what, std::string_view value,
                         std::string_view expected);
// ValueError: "{owner}: unsupported {what} {value}; zorv supports {only}
// only", the value quoted and escaped.
PyErr supported_only(std::string_view owner, std::string_view what, std::string_view value, std::string_view only);
// The forests' max_features, ValueErrors: an unknown string ("{owner}:
// unknown max_features string {value}; expected "sqrt", "log2", "all", an
// int, a float, or None"), a value of none of those types ("{owner}:
// max_features must be "sqrt", ..."), an int below 1 ("{owner}: max_features
// integer must be >= 1 (got {k})") and a float outside (0, 1] ("{owner}:
// max_features float must be in (0.0, 1.0] (got {f})").
PyErr max_features_string(std::string_view owner, std::string_view value);
PyErr max_features_type(std::string_view owner);
PyErr max_features_count(std::string_view owner, int64_t k);
PyErr max_features_fraction(std::string_view owner, double f);
// ValueError: "{owner}: min_categories must be None, a non-negative int, or
// a list of non-negative ints".
PyErr min_categories_type(std::string_view owner);

// ---- fitted state -------------------------------------------------------------------

PyErr not_fitted(std::string_view estimator, std::string_view label);
// A second `fit` of a class that fits once.
PyErr already_fitted(std::string_view estimator);
// Note the order: the requested width comes before the fitted one.
PyErr dtype_mismatch(std::string_view estimator, std::string_view requested, std::string_view fitted);
PyErr dtype_mismatch_in_stream(std::string_view estimator);
// ValueError: "{estimator} keeps no precision_: it was made with
// store_precision=False, which fits the covariance alone (make it with
// store_precision=True to read the precision)".
PyErr no_precision(std::string_view estimator);
// The refusal of a NaN or an infinity in an input (the module's one text,
// zorv_algos::error::non_finite_text) as a ValueError.
PyErr non_finite(std::string_view input, bool nan, std::string_view dtype_label,
                 std::optional<uint64_t> index = std::nullopt);

// ---- imported trees and SHAP --------------------------------------------------------

// ValueError: "shap_values: {inputs} column count must match {n_features}"
// (inputs "x_train/query" or "query"; n_features "n_features_in_" or
// "n_features()").
PyErr shap_columns(std::string_view inputs, std::string_view n_features);
// ValueError: "{owner}: a regressor import requires n_values == 1".
PyErr regressor_values(std::string_view owner);
// ValueError: "{owner}: node_counts total overflows".
PyErr node_counts_overflow(std::string_view owner);
// ValueError: "{owner}: {array} has {have} entries, expected {want}".
PyErr entry_count(std::string_view owner, std::string_view array, uint64_t have, uint64_t want);
// ValueError: "{owner}: {array} has {have} entries, expected 0 or {want}" (an
// array that may be left empty).
PyErr optional_entry_count(std::string_view owner, std::string_view array, uint64_t have, uint64_t want);
// ValueError: "{owner}: {method} requires an {width} import" (width "f32",
// "f64").
PyErr import_width(std::string_view owner, std::string_view method, std::string_view width);
// ValueError: "{owner}: query dtype must match the imported dtype".
PyErr query_dtype(std::string_view owner);

// ---- the metric functions -----------------------------------------------------------
// The binding of arguments words its refusals as Python does; `func` is the
// function's name, `param` a parameter's.

// TypeError: "{func}() takes {takes} positional arguments but {given} were
// given", takes being "{n}" or "from {required} to {n}".
PyErr too_many_positional(std::string_view func, uint64_t required, uint64_t n, uint64_t given);
// TypeError: "{func}() got an unexpected keyword argument '{key}'".
PyErr unexpected_keyword(std::string_view func, std::string_view key);
// TypeError: "{func}() got multiple values for argument '{param}'".
PyErr multiple_values(std::string_view func, std::string_view param);
// TypeError: "{func}() missing {n} required positional argument(s): 'a',
// 'a' and 'b', or 'a', 'b', and 'c'".
PyErr missing_positional(std::string_view func, std::span<const std::string_view> params);
// TypeError: "argument '{param}': must be {what}, not {type}" (what "an
// int", "str", "a real number", "bool").
PyErr argument_must_be(std::string_view param, std::string_view what, std::string_view type);
// TypeError: "argument '{param}': item {at} must be {what}, not {type}".
PyErr item_must_be(std::string_view param, uint64_t at, std::string_view what, std::string_view type);
// OverflowError: "argument '{param}': {value} is out of the 32-bit signed
// int range", the value as Python prints it.
PyErr int32_out_of_range(std::string_view param, std::string_view value);
// OverflowError: "argument '{param}': item {at} is out of the 32-bit signed
// int range".
PyErr item_int32_out_of_range(std::string_view param, uint64_t at);
// OverflowError: "argument '{param}': {value} is out of the unsigned 64-bit
// range".
PyErr u64_out_of_range(std::string_view param, std::string_view value);
// OverflowError: "argument '{param}': must be a non-negative int, got {value}".
PyErr negative_count_argument(std::string_view param, std::string_view value);
// OverflowError: "argument '{param}': too large to convert to float".
PyErr too_large_for_float(std::string_view param);
// OverflowError: "argument '{param}': item {at} is too large to convert to
// float".
PyErr item_too_large_for_float(std::string_view param, uint64_t at);
// TypeError: "argument '{param}': a str is not accepted as a sequence".
PyErr str_as_sequence(std::string_view param);
// TypeError: "argument '{param}': expected a sequence, not {type}".
PyErr not_a_sequence(std::string_view param, std::string_view type);
// ValueError: "{func}: mismatched lengths ({a} vs {b})".
PyErr mismatched_lengths(std::string_view func, uint64_t a, uint64_t b);
// ValueError: "log_loss: y_prob length {len} != y_true.len() ({rows}) *
// n_classes ({n_classes})".
PyErr log_loss_length(uint64_t len, uint64_t rows, uint64_t n_classes);
// ValueError: "y_prob contains values greater than 1: {v}" and "y_prob
// contains values less than 0: {v}", v as Python prints it.
PyErr probability_above_one(double v);
PyErr probability_below_zero(double v);
// ValueError: "average='none' is not valid here; call the '..._per_class'
// variant instead".
PyErr average_none();
// ValueError: "unknown {what} '{value}'" (what "average", "multi_class").
PyErr unknown_value(std::string_view what, std::string_view value);
// ValueError: "unknown average '{value}' (multiclass roc_auc_score accepts
// 'macro'/'weighted' only)".
PyErr multiclass_average(std::string_view value);
// ValueError: "invalid zero_division {v} (accepted values: 0.0, 1.0, NaN)".
PyErr invalid_zero_division(double v);
// A result sized by its classes, refused before any of it is made
// (MemoryError: "{func}: {result} needs more host memory than the {limit}
// bytes one call may take ({bytes} bytes {each})"), or whose allocation
// failed (MemoryError: "{func}: {result} ran out of memory: the host memory
// it needs could not be allocated"). The result is "the {k} × {k} matrix",
// {each} "an entry", or "the per-class table of {k} classes" (when it fails,
// "the per-class table"), {each} "a class".
PyErr matrix_too_large(std::string_view func, uint64_t k, uint64_t limit, uint64_t entry_bytes);
PyErr matrix_out_of_memory(std::string_view func, uint64_t k);
PyErr class_table_too_large(std::string_view func, uint64_t k, uint64_t limit, uint64_t class_bytes);
PyErr class_table_out_of_memory(std::string_view func);
// Any other host allocation of a metric function that failed (MemoryError:
// "{func}: reading argument '{param}' ran out of memory: the host memory it
// needs could not be allocated" while an argument is copied, "{func}:
// scoring ran out of memory: ..." afterwards).
PyErr argument_out_of_memory(std::string_view func, std::string_view param);
PyErr scoring_out_of_memory(std::string_view func);

}  // namespace zorv_py::errors
