// The Python arguments of the estimator classes: the conversions, each with
// the TypeError that names the parameter, the arguments of a method over rows
// of data, and the settings a constructor refuses when the object is made.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/estimators/result.hpp"

namespace zorv_py::estimators::common {

// ---- argument conversion --------------------------------------------------------
// Each raises the binding layer's TypeError naming the parameter and what it
// got (describe_argument: an int shows its value, anything else its type).
std::string describe_argument(nb::handle h);
[[noreturn]] void type_error(const char* name, const char* expected, nb::handle got);
double to_f64(nb::handle h, const char* name);
bool to_bool(nb::handle h, const char* name);  // Python bool or NumPy bool only
std::string to_str(nb::handle h, const char* name);
std::optional<double> to_opt_f64(nb::handle h, const char* name);
// None -> absent; a str is refused; any other sequence of floats -> a list.
std::optional<std::vector<double>> to_opt_f64_list(nb::handle h, const char* name);
// A non-negative integer that fits an unsigned machine word.
size_t to_usize(nb::handle h, const char* name);
// None -> absent, else as to_usize / a non-negative int within 64 bits.
std::optional<size_t> to_opt_usize(nb::handle h, const char* name);
std::optional<uint64_t> to_opt_u64(nb::handle h, const char* name);
// Non-raising forms for parameters that accept several shapes.
std::optional<uint64_t> try_u64(nb::handle h);
std::optional<std::vector<uint64_t>> try_u64_list(nb::handle h);
// An int past 2^64 - 1 (whatever a parameter's own limit, nothing wider than
// 64 bits is taken): OverflowError "argument '{name}': {h} is out of the
// unsigned 64-bit range", as the metric functions word it.
void refuse_past_u64(nb::handle h, const char* name);
// The same for the items of a sequence (not a str), the first such item.
void refuse_items_past_u64(nb::handle h, const char* name);
// The refusal of `got` where a non-negative int below 2^64 (`expected`) was
// wanted: the overflow above for an int past 2^64 - 1, else type_error.
[[noreturn]] void count_error(const char* name, const char* expected, nb::handle got);

// Calls `each(item)` on the items of the sequence `h` in order while it
// answers true. False where the length or an item cannot be read (the Python
// error is cleared): the caller's refusal.
template <class Each>
bool for_each_item(nb::handle h, Each&& each) {
  const Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(h.ptr(), i));
    if (!item.is_valid()) {
      PyErr_Clear();
      return false;
    }
    if (!each(nb::handle(item))) break;
  }
  return true;
}

// Python lists of host vectors (interpreter lock held).
nb::list to_list(const std::vector<int32_t>& v);
nb::list to_list(const std::vector<int64_t>& v);
nb::list to_list(const std::vector<float>& v);
nb::list to_list(const std::vector<double>& v);

// The arguments of a method over rows of data, converted in this order:
// rows, cols (named `cols_name` in the TypeError), then the Arrow import of x.
struct RowsArgs {
  size_t rows = 0;
  size_t cols = 0;
  ArrayRef x;
};
RowsArgs rows_args(nb::handle x, nb::handle rows, nb::handle cols, const char* cols_name = "cols");

// ---- settings refused when the object is made -------------------------------------
// The fit's builders test ">= 0" and "> 0" (which NaN fails); values that pass
// those tests, or meet none, and make no model are refused by the
// constructors with the builders' form of text ("estimator '{est}': {name} =
// {v} is invalid (must be {rule})"). Each check gives the error or nothing.
using Refusal = std::optional<PyErr>;
Refusal refusal(std::string_view est, std::string_view name, double v, std::string_view rule);
// +inf passes a bound that has no upper end.
Refusal bounded(std::string_view est, std::string_view name, double v, std::string_view rule);
Refusal finite(std::string_view est, std::string_view name, double v);
Refusal tolerance(std::string_view est, double tol);
// A finite setting that float32 cannot hold, in an f32 fit: "estimator
// '{est}': {name} = {v} is outside float32's range: pass float64" (the value
// as passed). Settings are converted to the fit's width after their units.
Refusal outside_f32(std::string_view est, std::string_view name, double v);
// That refusal for a setting `passed` whose value in the data's units float32
// cannot hold (the caller has judged the converted value).
PyErr outside_f32_error(std::string_view est, std::string_view name, double passed);
// A count of 0 would silently stand for a default.
Refusal at_least_one(std::string_view est, std::string_view name, size_t v);
// The first refusal, in parameter order; refuse_first raises it.
Refusal first_refusal(std::initializer_list<Refusal> checks);
void refuse_first(std::initializer_list<Refusal> checks);

}  // namespace zorv_py::estimators::common
