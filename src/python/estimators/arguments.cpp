// The argument conversions, the rows arguments and the TypeErrors and
// OverflowErrors that name the parameter.
#include "python/estimators/arguments.hpp"

#include <cmath>

#include "python/interrupt.hpp"

namespace zorv_py::estimators::common {

namespace {

// A str also passes PySequence_Check and yields one-character strs, so the sequence readers below
// test for it first: "12" must not be read as two items.
bool is_str(nb::handle h) { return PyUnicode_Check(h.ptr()) != 0; }

// A NumPy boolean scalar, recognised by its type without importing NumPy.
bool is_numpy_bool(nb::handle h) {
  nb::handle t = h.type();
  if (!nb::hasattr(t, "__module__")) return false;
  std::string mod = nb::str(t.attr("__module__")).c_str();
  std::string name = nb::type_name(t).c_str();
  // The name is matched with and without its module prefix, and the module must be numpy itself,
  // so another library's type called bool does not match.
  return mod == "numpy" && (name == "bool" || name == "bool_" || name == "numpy.bool" || name == "numpy.bool_");
}
}  // namespace

// A bool is an int subclass but is described by its type, so True reads as bool and not as a
// value.
std::string describe_argument(nb::handle h) {
  // An int of the wrong range shows itself (-3, 2**70); anything else its type.
  if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) {
    nb::object r = nb::steal(PyObject_Repr(h.ptr()));
    if (r.is_valid()) return nb::str(r).c_str();
    // The repr of an int can itself fail, for example past Python's digit limit for int-to-str
    // conversion; the type name then stands in.
    PyErr_Clear();
  }
  return nb::type_name(h.type()).c_str();
}

// Does not return: callers such as to_bool and to_opt_u64 rely on that and have no fallback after
// the call.
void type_error(const char* name, const char* expected, nb::handle got) {
  errors::raise(errors::argument_type(name, expected, describe_argument(got)));
}

// Separate statements fix the order of refusals: a bad rows is reported before a bad cols, and x
// is imported only once both have converted.
RowsArgs rows_args(nb::handle x, nb::handle rows, nb::handle cols, const char* cols_name) {
  RowsArgs a;
  a.rows = to_usize(rows, "rows");
  a.cols = to_usize(cols, cols_name);
  a.x = ingress::capsule_to_array(x);
  return a;
}

double to_f64(nb::handle h, const char* name) {
  double v = PyFloat_AsDouble(h.ptr());
  // -1.0 is both the failure value and a legitimate argument, so only a pending Python error tells
  // them apart. NaN and infinities pass here.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    type_error(name, "a float", h);
  }
  return v;
}

// The ints 0 and 1 are refused, not taken by truthiness.
bool to_bool(nb::handle h, const char* name) {
  if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
  if (is_numpy_bool(h)) return PyObject_IsTrue(h.ptr()) == 1;
  type_error(name, "a bool", h);
}

std::string to_str(nb::handle h, const char* name) {
  if (!is_str(h)) type_error(name, "a str", h);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  // A str with a lone surrogate has no UTF-8 form and ends here, as the same TypeError.
  if (!p) {
    PyErr_Clear();
    type_error(name, "a str", h);
  }
  // The buffer belongs to the str, so it is copied, by length, which keeps embedded NULs.
  return std::string(p, size_t(n));
}

std::optional<double> to_opt_f64(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return to_f64(h, name);
}

std::optional<std::vector<double>> to_opt_f64_list(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  if (is_str(h) || !PySequence_Check(h.ptr())) type_error(name, "a sequence of floats", h);
  std::vector<double> out;
  const bool read = for_each_item(h, [&](nb::handle item) {
    double v = PyFloat_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      // The error describes the whole argument, not the item: [1.0, "a"] is reported as a list.
      type_error(name, "a sequence of floats", h);
    }
    out.push_back(v);
    return true;
  });
  if (!read) type_error(name, "a sequence of floats", h);
  return out;
}

std::optional<uint64_t> try_u64(nb::handle h) {
  // PyIndex_Check lets in any type with __index__, such as NumPy integers, and keeps out floats,
  // even 3.0.
  if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr())) return std::nullopt;
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
  // The failure value equals 2^64 - 1, which is a valid result, so the pending error decides. A
  // negative int fails here too.
  if (v == (unsigned long long)-1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return uint64_t(v);
}

std::optional<std::vector<uint64_t>> try_u64_list(nb::handle h) {
  if (is_str(h) || !PySequence_Check(h.ptr())) return std::nullopt;
  std::vector<uint64_t> out;
  bool all = true;
  const bool read = for_each_item(h, [&](nb::handle item) {
    auto v = try_u64(item);
    if (v) out.push_back(*v);
    // Assigns and returns at once: the first unfit item clears `all` and stops the loop. An empty
    // sequence gives an empty vector, not nullopt.
    return all = v.has_value();
  });
  if (!read || !all) return std::nullopt;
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
  // Overflow is positive from 2^63 up, so try_u64 separates the rest: 2^63 still fits and gives an
  // invalid object, 2^64 is returned. A negative int never gets this far.
  if (overflow > 0 && !try_u64(idx)) return idx;
  return {};
}
}  // namespace

void refuse_past_u64(nb::handle h, const char* name) {
  if (nb::object big = int_past_u64(h); big.is_valid())
    errors::raise(errors::u64_out_of_range(name, describe_argument(big)));
}

// An unreadable item just ends the scan without an error.
void refuse_items_past_u64(nb::handle h, const char* name) {
  if (is_str(h) || !PySequence_Check(h.ptr())) return;
  for_each_item(h, [&](nb::handle item) {
    refuse_past_u64(item, name);
    return true;
  });
}

// The overflow test must come first, since type_error does not return: 2**64 gives the
// OverflowError, -1 the TypeError.
void count_error(const char* name, const char* expected, nb::handle got) {
  refuse_past_u64(got, name);
  type_error(name, expected, got);
}

size_t to_usize(nb::handle h, const char* name) {
  auto v = try_u64(h);
  // The second test matters only where size_t is narrower than 64 bits.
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
// in place into a list allocated at its final length. A list of tens of
// millions of items takes seconds to make, so it looks for a signal as it
// goes, and Ctrl-C stops it as it stops device work.
template <class T, class Make>
nb::list make_list(const std::vector<T>& v, Make&& make) {
  PyObject* list = PyList_New(Py_ssize_t(v.size()));
  if (!list) throw nb::python_error();
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* item = make(v[i]);
    if (!item || interrupt::handler_raised_after(i + 1)) {
      // The item is null if making it failed, but a live reference if a signal handler raised.
      // Releasing the list frees the items already set; its unfilled slots are null, which list
      // deallocation accepts.
      Py_XDECREF(item);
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
// Widening to double is exact, so 0.1f appears in Python as 0.10000000149011612.
nb::list to_list(const std::vector<float>& v) {
  return make_list(v, [](float x) { return PyFloat_FromDouble(double(x)); });
}
nb::list to_list(const std::vector<double>& v) {
  return make_list(v, [](double x) { return PyFloat_FromDouble(x); });
}

}  // namespace zorv_py::estimators::common
