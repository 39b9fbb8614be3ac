/*
 * Turns a Python object into an imported Arrow array and then into typed values, in two stages.
 * capsule_to_array obtains the two C structures, from the object's capsules or from pyarrow's
 * export, and both routes end in import_structs, which checks them before wrapping them in a
 * shared ArrayRef. The validated functions later take that ArrayRef, match its format against the
 * wanted width, validate it, and either return the host span or upload it through the pool. The
 * first stage raises Python exceptions directly, while the second hands errors back as values.
 */
#include "python/ingress.hpp"

#include <nanobind/stl/string.h>

#include "device/bridge.hpp"

namespace nb = nanobind;

namespace zorv_py::ingress {

using errors::PyErr;
using zorv_device::arrow::ImportedArray;

namespace {

// Takes over both structures: a failed check releases them here, before the raise, because by then
// no capsule or exporter will. The pointers refer to locals of capsule_to_array, so they are valid
// only during this call.
ArrayRef import_structs(ArrowArray* array, ArrowSchema* schema) {
  std::string problem = zorv_device::arrow::check_structure(*array, *schema);
  if (!problem.empty()) {
    // A null release callback marks a structure that is already released, so it must not be
    // called.
    if (array->release) array->release(array);
    if (schema->release) schema->release(schema);
    errors::raise(errors::arrow_import_failed(problem));
  }
  return std::make_shared<ImportedArray>(array, schema);
}

void check_capsule(nb::handle cap, const char* expected) {
  const char* name = PyCapsule_GetName(cap.ptr());
  if (!name) {
    // A null name can come with a pending Python error, which has to be cleared before another
    // exception is raised.
    PyErr_Clear();
    errors::raise(errors::capsule_without_name());
  }
  if (std::string(name) != expected)
    errors::raise(errors::capsule_name(expected, name));
}

// The text of a string attribute, or "?" when it is missing or not a string.
std::string attr_text(nb::handle obj, const char* name) {
  nb::object v = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
  if (!v.is_valid()) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t n = 0;
  // The conversion fails for text that UTF-8 cannot encode, such as a lone surrogate; that error
  // is cleared and gives "?" too. The bytes belong to v, hence the copy into a string on return.
  const char* s = PyUnicode_Check(v.ptr()) ? PyUnicode_AsUTF8AndSize(v.ptr(), &n) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, size_t(n));
}

}  // namespace

ArrayRef capsule_to_array(nb::handle obj) {
  PyObject* method = PyObject_GetAttrString(obj.ptr(), "__arrow_c_array__");
  if (method) {
    nb::object m = nb::steal(method);
    nb::object result = m();
    // The order matters: the items are read only once the result is known to be a tuple of two.
    bool pair = PyTuple_Check(result.ptr()) && PyTuple_Size(result.ptr()) == 2 &&
                PyCapsule_CheckExact(PyTuple_GetItem(result.ptr(), 0)) &&
                PyCapsule_CheckExact(PyTuple_GetItem(result.ptr(), 1));
    if (!pair)
      errors::raise(errors::capsule_pair());
    // Both handles are borrowed from result, which keeps the capsules alive until the structures
    // have been moved out.
    nb::handle schema_cap = PyTuple_GetItem(result.ptr(), 0);
    nb::handle array_cap = PyTuple_GetItem(result.ptr(), 1);
    check_capsule(schema_cap, "arrow_schema");
    check_capsule(array_cap, "arrow_array");
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_cap.ptr(), "arrow_schema"));
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_cap.ptr(), "arrow_array"));
    if (!schema || !array) throw nb::python_error();
    // The array is moved out of its capsule (the capsule keeps a released
    // structure); the schema is copied out the same way so that its release
    // callback runs exactly once, from our side.
    ArrowSchema schema_copy = *schema;
    ArrowArray array_copy = *array;
    // Checked before the originals are marked released, so on this error the capsules still own
    // whatever they hold.
    if (!schema_copy.release || !array_copy.release)
      errors::raise(errors::arrow_import_failed("capsule holds a released structure"));
    array->release = nullptr;
    schema->release = nullptr;
    return import_structs(&array_copy, &schema_copy);
  }
  // Only a missing attribute leads to the pyarrow route; an error of another kind raised by the
  // lookup is passed on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  nb::module_ pa = nb::module_::import_("pyarrow");
  nb::object array_cls = pa.attr("Array");
  if (!PyObject_IsInstance(obj.ptr(), array_cls.ptr())) {
    nb::handle t = (PyObject*)Py_TYPE(obj.ptr());
    std::string cls_mod = attr_text(array_cls, "__module__");
    std::string cls_name = attr_text(array_cls, "__name__");
    std::string obj_mod = attr_text(t, "__module__");
    std::string obj_name = attr_text(t, "__name__");
    errors::raise(errors::not_an_array(cls_mod, cls_name, obj_mod, obj_name));
  }
  ArrowArray array{};
  ArrowSchema schema{};
  // The exporter fills the two locals through their addresses, passed as Python integers.
  obj.attr("_export_to_c")(nb::int_(reinterpret_cast<uintptr_t>(&array)),
                           nb::int_(reinterpret_cast<uintptr_t>(&schema)));
  return import_structs(&array, &schema);
}

// Arrow's format strings are "f" for float32 and "g" for float64; others, such as "e" for half
// floats, are refused rather than converted.
FloatDtype float_dtype(const ArrayRef& a) {
  if (a->format() == "f") return FloatDtype::F32;
  if (a->format() == "g") return FloatDtype::F64;
  errors::raise(errors::unsupported_dtype(a->type_name()));
}

// The returned pointer is borrowed from the ArrayRef, so it must not outlive it.
std::expected<const ImportedArray*, PyErr> as_f32(const ArrayRef& a) {
  if (a->format() != "f") return std::unexpected(errors::unsupported_dtype(a->type_name()));
  return a.get();
}

std::expected<const ImportedArray*, PyErr> as_f64(const ArrayRef& a) {
  if (a->format() != "g") return std::unexpected(errors::unsupported_dtype(a->type_name()));
  return a.get();
}

// The width check comes first, so validate only sees an array of its own type. The span owns
// nothing: the caller keeps the array alive while using it.
template <class T, class AsFn, class ValidateFn>
static std::expected<std::span<const T>, PyErr> validated_span(const ArrayRef& a, AsFn as, ValidateFn validate) {
  auto typed = as(a);
  if (!typed) return std::unexpected(typed.error());
  auto slice = validate(**typed);
  if (!slice) return std::unexpected(errors::bridge_err_to_py(slice.error()));
  return *slice;
}

template <class T, class AsFn, class ValidateFn>
static std::expected<DeviceArray<T>, PyErr> validated(const ArrayRef& a, BufferPool& pool, AsFn as, ValidateFn validate) {
  auto slice = validated_span<T>(a, as, validate);
  if (!slice) return std::unexpected(slice.error());
  auto dev = DeviceArray<T>::from_host(pool, *slice);
  // A failed upload is wrapped as an AlgoError to go through the same translation to a Python
  // error as algorithm failures.
  if (!dev) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(dev.error())));
  return std::move(*dev);
}

// The element type, the width check and the validator must agree on one width here and in the
// three functions below.
std::expected<DeviceArray<float>, PyErr> validated_f32(const ArrayRef& a, BufferPool& pool) {
  return validated<float>(a, pool, as_f32, zorv_device::bridge::validate_f32);
}

std::expected<DeviceArray<double>, PyErr> validated_f64(const ArrayRef& a, BufferPool& pool) {
  return validated<double>(a, pool, as_f64, zorv_device::bridge::validate_f64);
}

std::expected<std::span<const float>, PyErr> validated_span_f32(const ArrayRef& a) {
  return validated_span<float>(a, as_f32, zorv_device::bridge::validate_f32);
}

std::expected<std::span<const double>, PyErr> validated_span_f64(const ArrayRef& a) {
  return validated_span<double>(a, as_f64, zorv_device::bridge::validate_f64);
}

}  // namespace zorv_py::ingress
