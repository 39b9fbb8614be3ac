/*
 * Hands a result vector to pyarrow through the Arrow C data interface: the vector is exported into
 * two structures on the stack, and pyarrow imports them by address.
 */
#include "python/egress.hpp"

#include "device/arrow.hpp"

namespace nb = nanobind;

namespace zorv_py::egress {

template <class T>
static nb::object to_pyarrow(std::vector<T> v, const char* format) {
  // Zeroed, so both release pointers start out null.
  ArrowArray array{};
  ArrowSchema schema{};
  zorv_device::arrow::export_vector(std::move(v), format, &array, &schema);
  nb::object array_cls;
  try {
    array_cls = nb::module_::import_("pyarrow").attr("Array");
    nb::object out = array_cls.attr("_import_from_c")(nb::int_(reinterpret_cast<uintptr_t>(&array)),
                                                      nb::int_(reinterpret_cast<uintptr_t>(&schema)));
    // pyarrow moved both structures; release anything it left behind.
    if (array.release) array.release(&array);
    if (schema.release) schema.release(&schema);
    return out;
  } catch (...) {
    // A failed import can leave either structure unconsumed; a null release means its contents
    // have already moved on.
    if (array.release) array.release(&array);
    if (schema.release) schema.release(&schema);
    throw;
  }
}

// "f", "g" and "i" are Arrow's format codes for float32, float64 and int32.
nb::object f32_vec_to_pyarrow(std::vector<float> v) { return to_pyarrow(std::move(v), "f"); }
nb::object f64_vec_to_pyarrow(std::vector<double> v) { return to_pyarrow(std::move(v), "g"); }
nb::object i32_vec_to_pyarrow(std::vector<int32_t> v) { return to_pyarrow(std::move(v), "i"); }

}  // namespace zorv_py::egress
