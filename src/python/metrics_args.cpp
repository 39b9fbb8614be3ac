// Args and the conversions of one argument: how a metric call's arguments
// are bound to its parameters, and each parameter read from its Python
// object (see metrics_args.hpp).
#include "python/metrics_args.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace zorv_py::metrics {

using errors::raise;

namespace {

// ---- text helpers -----------------------------------------------------------------

std::string utf8(PyObject* str) {
  // Used only to word error messages, so it must not fail with an error of its own: a null `str`
  // or a failed encoding clears the Python exception and gives "?".
  Py_ssize_t len = 0;
  const char* s = str ? PyUnicode_AsUTF8AndSize(str, &len) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, static_cast<std::size_t>(len));
}

// PyType_GetName returns a new reference, or null on failure. utf8 copies the characters out
// before the reference is dropped, and both utf8 and Py_XDECREF accept the null.
std::string type_name(PyObject* o) {
  PyObject* name = PyType_GetName(Py_TYPE(o));
  std::string out = utf8(name);
  Py_XDECREF(name);
  return out;
}

std::string str_of(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  std::string out = utf8(s);
  Py_XDECREF(s);
  return out;
}

}  // namespace

// ---- argument binding -------------------------------------------------------------

Args::Args(const char* func, std::span<const char* const> names, std::size_t required, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames)
    : func_(func), names_(names) {
  // The arguments arrive in vectorcall layout: `args` holds the `nargs` positional values,
  // followed by one value for each name in `kwnames`. The slots keep the pointers without taking
  // references, so the caller's arguments must outlive this object. A slot left null means that no
  // argument was given.
  const std::size_t n = names.size();
  const auto given = static_cast<std::size_t>(nargs);
  // Must come before the copy below, which would otherwise write slots that belong to no
  // parameter.
  if (given > n) raise(errors::too_many_positional(func, required, n, given));
  for (std::size_t i = 0; i < given; ++i) slots_[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = checked(PyTuple_GetItem(kwnames, k));
    // Linear search for the parameter of this name; `j == n` afterwards means that none matches.
    std::size_t j = 0;
    while (j < n && PyUnicode_CompareWithASCIIString(key, names[j]) != 0) ++j;
    if (j == n) raise(errors::unexpected_keyword(func, utf8(key)));
    // The slot may have been filled by a positional argument or by an earlier keyword.
    if (slots_[j]) raise(errors::multiple_values(func, names[j]));
    // Keyword values follow the positional ones: with two positionals, the first keyword's value
    // is args[2].
    slots_[j] = args[given + static_cast<std::size_t>(k)];
  }

  // All the missing names are gathered first, so that one error can list them together.
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < required; ++i)
    if (!slots_[i]) missing.push_back(names[i]);
  if (!missing.empty()) raise(errors::missing_positional(func, missing));
}

std::vector<std::int32_t> Args::labels(std::size_t i) const { return sequence<std::int32_t>(i); }

// An absent argument gives nullopt, while an empty sequence gives an engaged, empty vector;
// callers can tell the two apart.
std::optional<std::vector<std::int32_t>> Args::opt_labels(std::size_t i) const {
  if (absent(i)) return std::nullopt;
  return sequence<std::int32_t>(i);
}

std::size_t Args::known_length(std::size_t i) const {
  // Zero stands for "length not known" as well as for an empty sequence. Nothing is raised here: a
  // str or a non-sequence is refused with a proper message when the argument is converted.
  if (absent(i) || PyUnicode_Check(slots_[i]) || !PySequence_Check(slots_[i])) return 0;
  const Py_ssize_t n = PySequence_Size(slots_[i]);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::vector<double> Args::reals(std::size_t i) const { return sequence<double>(i); }

std::optional<std::vector<double>> Args::opt_reals(std::size_t i) const {
  if (absent(i)) return std::nullopt;
  return sequence<double>(i);
}

std::int32_t Args::i32(std::size_t i, std::int32_t fallback) const {
  PyObject* o = slots_[i];
  // Only a null slot takes the fallback. An explicit None is a given value and is refused as a
  // wrong type.
  if (!o) return fallback;
  std::int32_t out = 0;
  const auto v = as_i32(o, out);
  if (v == Item::WrongType) raise(errors::argument_must_be(names_[i], "an int", type_name(o)));
  if (v == Item::OutOfRange) raise(errors::int32_out_of_range(names_[i], str_of(o)));
  return out;
}

// Accepts 0 to 2^64-1 in two steps. The signed read settles negatives and everything up to 2^63-1;
// only a positive overflow goes on to the unsigned read. So -5 is refused as negative, 2^63
// overflows the first read and succeeds in the second, and 2^64 fails both and is reported as out
// of range. There is no fallback, so the parameter should be a required one.
std::size_t Args::count(std::size_t i) const {
  PyObject* o = slots_[i];
  PyObject* index = PyNumber_Index(o);
  if (!index) {
    // Only a TypeError is reworded as "an int" expected; any other exception from the object's
    // __index__ reaches the caller as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) pending();
    PyErr_Clear();
    raise(errors::argument_must_be(names_[i], "an int", type_name(o)));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  // -1 is also a valid result, so it signals failure only with an exception set. `index` is
  // released before each exit because pending() and raise() leave the function.
  if (v == -1 && overflow == 0 && PyErr_Occurred()) {
    Py_DECREF(index);
    pending();
  }
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    Py_DECREF(index);
    raise(errors::negative_count_argument(names_[i], str_of(o)));
  }
  if (overflow == 0) {
    Py_DECREF(index);
    return static_cast<std::size_t>(v);
  }
  const unsigned long long u = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) pending();
    PyErr_Clear();
    raise(errors::u64_out_of_range(names_[i], str_of(o)));
  }
  // Guards the cast below against cutting off high bits where size_t is narrower.
  static_assert(sizeof(std::size_t) >= sizeof(unsigned long long));
  return static_cast<std::size_t>(u);
}

std::string Args::text(std::size_t i, const char* fallback) const {
  PyObject* o = slots_[i];
  if (!o) return fallback;
  if (!PyUnicode_Check(o)) raise(errors::argument_must_be(names_[i], "str", type_name(o)));
  Py_ssize_t len = 0;
  // Unlike utf8 above, a failure here is the caller's error (a lone surrogate, for instance) and
  // is passed on. The explicit length keeps embedded null characters.
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) pending();
  return std::string(s, static_cast<std::size_t>(len));
}

double Args::real(std::size_t i, double fallback) const {
  PyObject* o = slots_[i];
  if (!o) return fallback;
  double v = 0.0;
  const auto r = as_f64(o, v);
  if (r == Item::WrongType) raise(errors::argument_must_be(names_[i], "a real number", type_name(o)));
  if (r == Item::OutOfRange) raise(errors::too_large_for_float(names_[i]));
  return v;
}

bool Args::flag(std::size_t i, bool fallback) const {
  PyObject* o = slots_[i];
  if (!o) return fallback;
  // Strictly True or False: 1, 0 and None are refused. bool cannot be subclassed, so comparing
  // with Py_True is enough.
  if (!PyBool_Check(o)) raise(errors::argument_must_be(names_[i], "bool", type_name(o)));
  return o == Py_True;
}

Args::Item Args::as_i32(PyObject* o, std::int32_t& out) {
  // PyNumber_Index takes ints and objects with __index__ but refuses floats, so 3.0 is a wrong
  // type rather than being truncated to 3. `out` is written only when the result is Ok.
  PyObject* index = PyNumber_Index(o);
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) pending();
    PyErr_Clear();
    return Item::WrongType;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (v == -1 && overflow == 0 && PyErr_Occurred()) pending();
  // On overflow `v` is -1, which would pass the range test, so the overflow flag has to be tested
  // too. 2147483647 passes; 2147483648 is out of range.
  if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max())
    return Item::OutOfRange;
  out = static_cast<std::int32_t>(v);
  return Item::Ok;
}

Args::Item Args::as_f64(PyObject* o, double& out) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 is both a real value and the failure mark. A TypeError means the object is no number, an
  // OverflowError an int too large for a double, such as 10**400; other exceptions are passed on.
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return Item::WrongType;
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return Item::OutOfRange;
    }
    pending();
  }
  out = v;
  return Item::Ok;
}

// Converts one item; `at` is its position and serves only the error messages. Exact floats and
// ints take a short path without further calls into Python code. An exact int outside int32 falls
// through to as_i32, which classifies it for the message below.
template <typename T>
T Args::item_value(PyObject* item, std::string_view param, std::size_t at) {
  constexpr bool kReal = std::is_same_v<T, double>;
  T v{};
  Item r;
  if constexpr (kReal) {
    if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
    r = as_f64(item, v);
  } else {
    if (PyLong_CheckExact(item)) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow == 0 && std::in_range<std::int32_t>(x)) return static_cast<std::int32_t>(x);
    }
    r = as_i32(item, v);
  }
  if (r != Item::Ok) {
    if (r == Item::WrongType)
      raise(errors::item_must_be(param, at, kReal ? "a real number" : "an int", type_name(item)));
    raise(kReal ? errors::item_too_large_for_float(param, at) : errors::item_int32_out_of_range(param, at));
  }
  return v;
}

// Reads a one-dimensional buffer of native numbers without creating a Python object per item.
// nullopt is not an error: it sends the caller to the item-wise path, which either handles the
// object or words the refusal.
template <typename T>
std::optional<std::vector<T>> Args::buffer_values(PyObject* o, std::string_view param) {
  if (!PyObject_CheckBuffer(o)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Releases the view on every way out, including the early returns and an exception thrown while
  // reading.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // The buffer protocol defines a null format as unsigned bytes. '@' marks native layout and is
  // the only prefix removed; a format such as "<i" still has two characters and is left to the
  // item-wise path.
  const char* f = view.format ? view.format : "B";
  if (*f == '@') ++f;
  // f[0] is tested before f[1] so that an empty format is not read past its end. It also keeps the
  // terminator from strchr below, which would count it as found.
  if (view.ndim != 1 || f[0] == '\0' || f[1] != '\0') return std::nullopt;
  const char code = f[0];
  const bool is_float = code == 'f' || code == 'd';
  if (!is_float && !std::strchr("bBhHiIlLqQnN", code)) return std::nullopt;
  if constexpr (!std::is_same_v<T, double>) {
    if (is_float) return std::nullopt;  // each item refused: the item-wise path words it
  }
  const auto n = static_cast<std::size_t>(view.shape[0]);
  const Py_ssize_t stride = view.strides[0];
  // `buf` points to the first logical item, and the stride may be negative, as in a reversed view,
  // so offsets are computed in signed arithmetic.
  const auto* base = static_cast<const char*>(view.buf);
  // The values are read a step of kItemsPerLook items at a time, each step
  // appended to the vector (so that no pass fills the whole vector before
  // it is read), with a look for a signal after each step, as the reading
  // of a list looks.
  std::vector<T> out;
  out.reserve(n);
  auto read = [&]<class S>() {
    for (std::size_t b = 0; b < n; b += interrupt::kItemsPerLook) {
      const std::size_t e = std::min(n, b + interrupt::kItemsPerLook);
      out.resize(e);
      for (std::size_t k = b; k < e; ++k) {
        S raw;
        // Copied by bytes because an item in a strided buffer need not be aligned for S.
        std::memcpy(&raw, base + Py_ssize_t(k) * stride, sizeof(S));
        if constexpr (std::is_same_v<T, double>) {
          out[k] = static_cast<double>(raw);
        } else {
          // in_range compares by value across signedness, so an unsigned 4294967295 is refused
          // rather than wrapping to -1.
          if (!std::in_range<std::int32_t>(raw)) raise(errors::item_int32_out_of_range(param, k));
          out[k] = static_cast<std::int32_t>(raw);
        }
      }
      if (interrupt::handler_raised_after(e, e - b)) pending();
    }
  };
  switch (code) {
    case 'b': read.template operator()<signed char>(); break;
    case 'B': read.template operator()<unsigned char>(); break;
    case 'h': read.template operator()<short>(); break;
    case 'H': read.template operator()<unsigned short>(); break;
    case 'i': read.template operator()<int>(); break;
    case 'I': read.template operator()<unsigned int>(); break;
    case 'l': read.template operator()<long>(); break;
    case 'L': read.template operator()<unsigned long>(); break;
    case 'q': read.template operator()<long long>(); break;
    case 'Q': read.template operator()<unsigned long long>(); break;
    case 'n': read.template operator()<Py_ssize_t>(); break;
    case 'N': read.template operator()<std::size_t>(); break;
    // The constexpr test keeps the int32 version from instantiating a float read, for which
    // in_range would not compile. Float codes have already returned in that version.
    case 'f': if constexpr (std::is_same_v<T, double>) read.template operator()<float>(); break;
    case 'd': if constexpr (std::is_same_v<T, double>) read.template operator()<double>(); break;
  }
  return out;
}

// Wraps the whole conversion so that running out of memory is reported with the function's and the
// parameter's name.
template <typename T>
std::vector<T> Args::sequence(std::size_t i) const {
  return out_of_memory_as([&] { return errors::argument_out_of_memory(func_, names_[i]); },
                          [&] { return sequence_items<T>(i); });
}

template <typename T>
std::vector<T> Args::sequence_items(std::size_t i) const {
  PyObject* o = slots_[i];
  const std::string_view param = names_[i];
  // A str is a sequence to Python, but never a vector of labels or values.
  if (PyUnicode_Check(o)) raise(errors::str_as_sequence(param));
  // Sets, dicts and generators are refused here, although they could be iterated.
  if (!PySequence_Check(o)) raise(errors::not_a_sequence(param, type_name(o)));
  std::vector<T> out;
  // Lists and tuples are read item by item in place (a list's length is
  // looked at again after every item, as its iterator does).
  const bool list = PyList_CheckExact(o), tuple = PyTuple_CheckExact(o);
  if (list || tuple) {
    out.reserve(static_cast<std::size_t>(list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)));
    for (Py_ssize_t k = 0; k < (list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++k) {
      // The macros return borrowed references. Converting an item can run its __index__ or
      // __float__, which may remove it from the list, so a reference is held for the duration of
      // the step.
      Ref item{list ? PyList_GET_ITEM(o, k) : PyTuple_GET_ITEM(o, k)};
      Py_INCREF(item.p);
      out.push_back(item_value<T>(item.p, param, out.size()));
      if (interrupt::handler_raised_after(out.size())) pending();
    }
    return out;
  }
  if (auto values = buffer_values<T>(o, param)) return std::move(*values);

  // The length only sizes the reservation; the iterator decides how many items are read. A failing
  // __len__ is therefore cleared rather than reported.
  const Py_ssize_t hint = PySequence_Size(o);
  if (hint < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(hint));

  Ref it{checked(PyObject_GetIter(o))};
  while (true) {
    Ref item{PyIter_Next(it.p)};
    if (!item.p) break;
    out.push_back(item_value<T>(item.p, param, out.size()));
    if (interrupt::handler_raised_after(out.size())) pending();
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) pending();
  return out;
}

}  // namespace zorv_py::metrics
