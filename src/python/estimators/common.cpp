#include "python/estimators/common.hpp"

#include "core/float_cast.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace zorv_py::estimators::common {

namespace {

bool is_str(nb::handle h) { return PyUnicode_Check(h.ptr()) != 0; }

// A NumPy boolean scalar, recognised by its type without importing NumPy.
bool is_numpy_bool(nb::handle h) {
  nb::handle t = h.type();
  if (!nb::hasattr(t, "__module__")) return false;
  std::string mod = nb::str(t.attr("__module__")).c_str();
  std::string name = nb::type_name(t).c_str();
  return mod == "numpy" && (name == "bool" || name == "bool_" || name == "numpy.bool" || name == "numpy.bool_");
}
}  // namespace

// ---- settings refused when the object is made -------------------------------------
Refusal refusal(std::string_view est, std::string_view name, double v, std::string_view rule) {
  return errors::build_err_to_py(zorv_algos::error::BuildError::InvalidSetting(est, name, v, rule));
}
Refusal bounded(std::string_view est, std::string_view name, double v, std::string_view rule) {
  if (v == std::numeric_limits<double>::infinity()) return refusal(est, name, v, rule);
  return std::nullopt;
}
Refusal finite(std::string_view est, std::string_view name, double v) {
  if (!std::isfinite(v)) return refusal(est, name, v, "a finite value");
  return std::nullopt;
}
PyErr outside_f32_error(std::string_view est, std::string_view name, double passed) {
  return errors::outside_float32(est, name, passed);
}

Refusal outside_f32(std::string_view est, std::string_view name, double v) {
  if (!std::isfinite(v) || std::fabs(v) <= double(std::numeric_limits<float>::max())) return std::nullopt;
  return outside_f32_error(est, name, v);
}
Refusal tolerance(std::string_view est, double tol) {
  if (!(std::isfinite(tol) && tol >= 0.0)) return refusal(est, "tol", tol, "finite and >= 0");
  return std::nullopt;
}
Refusal at_least_one(std::string_view est, std::string_view name, size_t v) {
  if (v == 0) return errors::build_err_to_py(zorv_algos::error::BuildError::InvalidCountSetting(est, name, 0, ">= 1"));
  return std::nullopt;
}
Refusal first_refusal(std::initializer_list<Refusal> checks) {
  for (const Refusal& r : checks)
    if (r) return r;
  return std::nullopt;
}
void refuse_first(std::initializer_list<Refusal> checks) {
  if (auto r = first_refusal(checks)) errors::raise(*r);
}

std::string describe_argument(nb::handle h) {
  // An int of the wrong range shows itself (-3, 2**70); anything else its type.
  if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) {
    nb::object r = nb::steal(PyObject_Repr(h.ptr()));
    if (r.is_valid()) return nb::str(r).c_str();
    PyErr_Clear();
  }
  return nb::type_name(h.type()).c_str();
}

void type_error(const char* name, const char* expected, nb::handle got) {
  errors::raise(errors::argument_type(name, expected, describe_argument(got)));
}

SharedBorrow::SharedBorrow(BorrowFlag& f) : f_(&f) {
  if (!f.try_shared()) errors::raise(errors::already_mutably_borrowed());
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& f) : f_(&f) {
  if (!f.try_exclusive()) errors::raise(errors::already_borrowed());
}

RowsArgs rows_args(nb::handle x, nb::handle rows, nb::handle cols, const char* cols_name) {
  RowsArgs a;
  a.rows = to_usize(rows, "rows");
  a.cols = to_usize(cols, cols_name);
  a.x = ingress::capsule_to_array(x);
  return a;
}

nb::object dtype_object(std::optional<Width> w) {
  if (!w) return nb::none();
  return nb::str(width_name(*w));
}

PyErr width_or_fit_error(std::string_view est, std::string_view label, std::optional<Width> have, Width want) {
  if (!have || *have == want) return errors::not_fitted(est, label);
  return errors::dtype_mismatch(est, width_name(want), width_name(*have));
}

double to_f64(nb::handle h, const char* name) {
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    type_error(name, "a float", h);
  }
  return v;
}

bool to_bool(nb::handle h, const char* name) {
  if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
  if (is_numpy_bool(h)) return PyObject_IsTrue(h.ptr()) == 1;
  type_error(name, "a bool", h);
}

std::string to_str(nb::handle h, const char* name) {
  if (!is_str(h)) type_error(name, "a str", h);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!p) {
    PyErr_Clear();
    type_error(name, "a str", h);
  }
  return std::string(p, size_t(n));
}

std::optional<double> to_opt_f64(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return to_f64(h, name);
}

std::optional<std::vector<double>> to_opt_f64_list(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  if (is_str(h) || !PySequence_Check(h.ptr())) type_error(name, "a sequence of floats", h);
  Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) {
    PyErr_Clear();
    type_error(name, "a sequence of floats", h);
  }
  std::vector<double> out;
  out.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(h.ptr(), i));
    if (!item.is_valid()) {
      PyErr_Clear();
      type_error(name, "a sequence of floats", h);
    }
    double v = PyFloat_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      type_error(name, "a sequence of floats", h);
    }
    out.push_back(v);
  }
  return out;
}

std::optional<uint64_t> try_u64(nb::handle h) {
  if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr())) return std::nullopt;
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
  if (v == (unsigned long long)-1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return uint64_t(v);
}

std::optional<std::vector<uint64_t>> try_u64_list(nb::handle h) {
  if (is_str(h) || !PySequence_Check(h.ptr())) return std::nullopt;
  Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<uint64_t> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(h.ptr(), i));
    if (!item.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto v = try_u64(item);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

namespace {
// `h` as an int when it is one past 2^64 - 1, else an invalid object.
nb::object int_past_u64(nb::handle h) {
  if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr())) return {};
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) {
    PyErr_Clear();
    return {};
  }
  int overflow = 0;
  (void)PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (PyErr_Occurred()) PyErr_Clear();
  if (overflow > 0 && !try_u64(idx)) return idx;
  return {};
}
}  // namespace

void refuse_past_u64(nb::handle h, const char* name) {
  if (nb::object big = int_past_u64(h); big.is_valid())
    errors::raise(errors::u64_out_of_range(name, describe_argument(big)));
}

void refuse_items_past_u64(nb::handle h, const char* name) {
  if (is_str(h) || !PySequence_Check(h.ptr())) return;
  const Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) PyErr_Clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(h.ptr(), i));
    if (!item.is_valid()) {
      PyErr_Clear();
      return;
    }
    refuse_past_u64(item, name);
  }
}

void count_error(const char* name, const char* expected, nb::handle got) {
  refuse_past_u64(got, name);
  type_error(name, expected, got);
}

size_t to_usize(nb::handle h, const char* name) {
  auto v = try_u64(h);
  if (!v || *v > std::numeric_limits<size_t>::max()) count_error(name, "a non-negative int", h);
  return size_t(*v);
}

std::optional<size_t> to_opt_usize(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return to_usize(h, name);
}

std::optional<uint64_t> to_opt_u64(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  auto v = try_u64(h);
  if (!v) count_error(name, "a non-negative int", h);
  return *v;
}

namespace {
// A list of v.size() items made by `make(value)` (a new reference each), set
// in place into a list allocated at its final length.
template <class T, class Make>
nb::list make_list(const std::vector<T>& v, Make&& make) {
  PyObject* list = PyList_New(Py_ssize_t(v.size()));
  if (!list) throw nb::python_error();
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* item = make(v[i]);
    if (!item) {
      Py_DECREF(list);
      throw nb::python_error();
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), item);  // steals item
  }
  return nb::steal<nb::list>(list);
}
}  // namespace

nb::list to_list(const std::vector<int32_t>& v) {
  return make_list(v, [](int32_t x) { return PyLong_FromLong(long(x)); });
}
nb::list to_list(const std::vector<int64_t>& v) {
  return make_list(v, [](int64_t x) { return PyLong_FromLongLong((long long)x); });
}
nb::list to_list(const std::vector<float>& v) {
  return make_list(v, [](float x) { return PyFloat_FromDouble(double(x)); });
}
nb::list to_list(const std::vector<double>& v) {
  return make_list(v, [](double x) { return PyFloat_FromDouble(x); });
}

}  // namespace zorv_py::estimators::common

namespace zorv_py::estimators::common {

size_t rows_per_block(size_t row_bytes, size_t max_rows) {
  const uint64_t limit = zorv_device::capability::max_binding_bytes();
  const uint64_t by_binding = row_bytes == 0 ? UINT64_MAX : limit / row_bytes;
  return std::max<size_t>(1, size_t(std::min<uint64_t>(by_binding, max_rows)));
}

RowBlocks plan_row_blocks(size_t rows, size_t row_bytes, size_t max_rows) {
  const size_t most = rows_per_block(row_bytes, max_rows);
  const size_t count = rows <= most ? 1 : rows / most + (rows % most != 0);
  return RowBlocks{count, rows};
}

}  // namespace zorv_py::estimators::common

// ---- the input check ----------------------------------------------------------------

namespace zorv_py::estimators::common {

namespace {

template <class F>
constexpr const char* numpy_dtype() {
  return std::is_same_v<F, float> ? "float32" : "float64";
}
template <class F>
constexpr const char* arrow_name() {
  return std::is_same_v<F, float> ? "Float32" : "Float64";
}
template <class F>
constexpr const char* other_arrow_name() {
  return std::is_same_v<F, float> ? "Float64" : "Float32";
}
template <class F>
constexpr const char* other_format() {
  return std::is_same_v<F, float> ? "g" : "f";
}

// The values of `a` in width F. A supported type of the other width is named
// as such; `fitted` tells whether the width came from a fitted model or from x.
template <class F>
PyResult<std::span<const F>> values_in_width(const ArrayRef& a, const char* name, bool fitted) {
  if (a->format() == other_format<F>()) {
    if (fitted)
      return std::unexpected(errors::width_of_model(name, other_arrow_name<F>(), numpy_dtype<F>(), arrow_name<F>()));
    return std::unexpected(errors::width_of_x(name, other_arrow_name<F>(), arrow_name<F>()));
  }
  if constexpr (std::is_same_v<F, float>) return ingress::validated_span_f32(a);
  else return ingress::validated_span_f64(a);
}

template <class F>
PyResult<void> check_finite(std::span<const F> v, std::string_view input, bool name_index) {
  const auto bad = zorv_device::host_parallel::find_non_finite<F>(v);
  if (!bad.any()) return {};
  const size_t at = bad.has_nan() ? bad.first_nan : bad.first_inf;
  return std::unexpected(errors::non_finite(input, bad.has_nan(), numpy_dtype<F>(),
                                            name_index ? std::optional<uint64_t>(at) : std::nullopt));
}

// The values of x (the x texts) or of a target (the y texts) by `values`.
template <class F>
PyResult<void> check_by_rule(std::span<const F> v, XValues values, std::string_view est, bool target,
                             bool name_index) {
  if (values == XValues::Routed) return {};
  if (auto ok = check_finite<F>(v, target ? "y" : "", name_index); !ok) return ok;
  if (values == XValues::Counts) {
    const F* p = v.data();
    const size_t neg = zorv_device::host_parallel::find_first(v.size(), 262144, [p](size_t k) { return p[k] < F(0); });
    if (neg < v.size())
      return std::unexpected(errors::negative_counts(est, double(p[neg])));
  }
  return {};
}

}  // namespace

template <class F>
PyResult<Checked<F>> check_input(const ArrayRef& x, const ArrayRef* y, size_t rows, size_t cols,
                                 const InputRule& rule) {
  auto xs = values_in_width<F>(x, rule.x_name, rule.fitted);
  if (!xs) return std::unexpected(xs.error());
  std::span<const F> ys;
  if (y) {
    auto v = values_in_width<F>(*y, "y", rule.fitted);
    if (!v) return std::unexpected(v.error());
    ys = *v;
  }
  const size_t len = xs->size();
  size_t want = 0;
  if (__builtin_mul_overflow(rows, cols, &want) || want != len)
    return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(
        zorv_core::error::PrimError::ShapeMismatch(rule.shape_name ? rule.shape_name : rule.x_name, rows, cols, len))));
  if (rows < rule.min_rows) {
    if (rows == 0) return std::unexpected(errors::no_rows(rule.x_name));
    return std::unexpected(errors::too_few_rows(rule.est, rule.min_rows, rows));
  }
  if (cols == 0 && rows > 0) return std::unexpected(errors::no_columns(rule.x_name));
  if (rule.cols && cols != *rule.cols)
    return std::unexpected(errors::wrong_columns(rule.x_name, cols, rule.cols_of, *rule.cols));
  if (auto ok = check_by_rule<F>(*xs, rule.x, rule.est, false, false); !ok) return std::unexpected(ok.error());
  if (y)
    if (auto ok = check_by_rule<F>(ys, XValues::Finite, rule.est, true, false); !ok)
      return std::unexpected(ok.error());
  Checked<F> in{*xs, ys, rows, cols};
  auto rescale = [&](std::span<const F>& v, int& k, std::vector<F>& own) {
    const auto r = zorv_device::host_parallel::abs_range<F>(v);
    k = unit_exponent<F>(r.max_abs, r.min_nonzero, rule.scaling.degree);
    if (k == 0) return;
    own = scaled_copy<F>(v, k);
    v = own;
  };
  if (rule.scaling.together && y) {
    // One exponent for x and y: the one that normalises the larger of their
    // magnitudes.
    const auto rx = zorv_device::host_parallel::abs_range<F>(in.x);
    const auto ry = zorv_device::host_parallel::abs_range<F>(in.y);
    double small = 0.0;
    for (double v : {rx.min_nonzero, ry.min_nonzero})
      if (v > 0.0 && (small == 0.0 || v < small)) small = v;
    const int k = unit_exponent<F>(std::max(rx.max_abs, ry.max_abs), small, rule.scaling.degree);
    if (k != 0) {
      in.scaled_x = scaled_copy<F>(in.x, k);
      in.x = in.scaled_x;
      in.scaled_y = scaled_copy<F>(in.y, k);
      in.y = in.scaled_y;
    }
    in.scale = Scale{k, k};
    return in;
  }
  if (rule.scaling.x) rescale(in.x, in.scale.x, in.scaled_x);
  if (rule.scaling.y && y) rescale(in.y, in.scale.y, in.scaled_y);
  return in;
}

template <class F>
PyResult<std::span<const F>> check_values(const ArrayRef& a, const char* name, XValues values, bool fitted,
                                          bool target, bool name_index) {
  auto v = values_in_width<F>(a, name, fitted);
  if (!v) return std::unexpected(v.error());
  if (auto ok = check_by_rule<F>(*v, values, "", target, name_index); !ok) return std::unexpected(ok.error());
  return *v;
}




namespace {
std::vector<Declaration>& declared() {
  static std::vector<Declaration> all;
  return all;
}
}  // namespace
void declare(Declaration d) { declared().push_back(std::move(d)); }
const std::vector<Declaration>& declarations() { return declared(); }


template PyResult<Checked<float>> check_input<float>(const ArrayRef&, const ArrayRef*, size_t, size_t,
                                                     const InputRule&);
template PyResult<Checked<double>> check_input<double>(const ArrayRef&, const ArrayRef*, size_t, size_t,
                                                       const InputRule&);
template <class F>
std::vector<double> normalised_series(std::span<const F> values, Scale& scale) {
  std::vector<double> y = zorv_core::float_cast::to_f64_vec<F>(values);
  const auto range = zorv_device::host_parallel::abs_range<double>(y);
  scale = Scale{0, unit_exponent<double>(range.max_abs, range.min_nonzero, 2)};
  if (scale.y != 0)
    for (double& v : y) v = std::ldexp(v, scale.y);
  return y;
}
template std::vector<double> normalised_series<float>(std::span<const float>, Scale&);
template std::vector<double> normalised_series<double>(std::span<const double>, Scale&);

template PyResult<std::span<const float>> check_values<float>(const ArrayRef&, const char*, XValues, bool, bool,
                                                              bool);
template PyResult<std::span<const double>> check_values<double>(const ArrayRef&, const char*, XValues, bool, bool,
                                                                bool);

}  // namespace zorv_py::estimators::common
