/*
 * Takes arrays in through the Arrow C data interface and hands vectors out through it. An
 * ImportedArray owns the two structures it was built from and releases them when destroyed, while
 * export_vector makes an array whose release callback frees the vector. In both directions a null
 * release pointer means that nothing is left to free.
 */
#include "device/arrow.hpp"

#include <cstring>

namespace zorv_device::arrow {

// Moves both structures: the copies own the data, and nulling the sources' release keeps it from
// being freed twice. check_structure has to run before this, as it would report the emptied
// sources as released.
ImportedArray::ImportedArray(ArrowArray* array, ArrowSchema* schema) {
  array_ = *array;
  array->release = nullptr;
  schema_ = *schema;
  schema->release = nullptr;
  format_ = schema_.format ? schema_.format : "";
}

ImportedArray::~ImportedArray() {
  if (array_.release) array_.release(&array_);
  if (schema_.release) schema_.release(&schema_);
}

int64_t ImportedArray::null_count() const {
  // A negative count means that it was not computed, so the validity bits are counted below.
  // Without a bitmap the result is 0.
  if (array_.null_count >= 0) return array_.null_count;
  if (array_.n_buffers < 1 || !array_.buffers || !array_.buffers[0]) return 0;
  const uint8_t* bits = static_cast<const uint8_t*>(array_.buffers[0]);
  int64_t nulls = 0;
  // Bits run from the lowest of each byte, and a set bit means valid: i = 10 tests byte 1 with
  // mask 4.
  for (int64_t i = array_.offset; i < array_.offset + array_.length; ++i)
    if (!(bits[i >> 3] & (1u << (i & 7)))) ++nulls;
  return nulls;
}

// Returns the start of the buffer; the array's offset is not applied.
const void* ImportedArray::values() const {
  if (array_.n_buffers < 2 || !array_.buffers) return nullptr;
  return array_.buffers[1];
}

std::string ImportedArray::type_name() const { return type_name_of_format(format_); }

std::string type_name_of_format(const std::string& f) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"n", "Null"},     {"b", "Boolean"},   {"c", "Int8"},        {"C", "UInt8"},     {"s", "Int16"},
      {"S", "UInt16"},   {"i", "Int32"},     {"I", "UInt32"},      {"l", "Int64"},     {"L", "UInt64"},
      {"e", "Float16"},  {"f", "Float32"},   {"g", "Float64"},     {"z", "Binary"},    {"Z", "LargeBinary"},
      {"u", "Utf8"},     {"U", "LargeUtf8"}, {"vu", "Utf8View"},   {"vz", "BinaryView"}, {"tdD", "Date32"},
      {"tdm", "Date64"}, {"tts", "Time32(Second)"}, {"ttm", "Time32(Millisecond)"},
      {"ttu", "Time64(Microsecond)"}, {"ttn", "Time64(Nanosecond)"}, {"+l", "List"}, {"+L", "LargeList"},
      {"+s", "Struct"},  {"+m", "Map"},
  };
  for (auto& [k, v] : kNames)
    if (f == k) return v;
  // Formats with parameters are matched by prefix, after the exact names: "d:10,2" becomes
  // Decimal128(10,2).
  if (f.rfind("d:", 0) == 0) return "Decimal128(" + f.substr(2) + ")";
  if (f.rfind("w:", 0) == 0) return "FixedSizeBinary(" + f.substr(2) + ")";
  if (f.rfind("ts", 0) == 0) return "Timestamp";
  if (f.rfind("tD", 0) == 0) return "Duration";
  if (f.rfind("+w:", 0) == 0) return "FixedSizeList";
  if (f.rfind("+u", 0) == 0) return "Union";
  return f.empty() ? "Unknown" : f;
}

std::string check_structure(const ArrowArray& a, const ArrowSchema& s) {
  if (!a.release) return "the array structure is released";
  if (!s.release) return "the schema structure is released";
  // Must come before the std::string below, which cannot be built from a null pointer.
  if (!s.format) return "the schema has no format string";
  if (a.length < 0 || a.offset < 0) return "negative length or offset";
  std::string f = s.format;
  if (f == "f" || f == "g" || f == "i" || f == "l" || f == "e" || f == "c" || f == "C" || f == "s" || f == "S" ||
      f == "I" || f == "L" || f == "b") {
    if (a.n_buffers != 2) return "a primitive array must have 2 buffers, found " + std::to_string(a.n_buffers);
    if (!a.buffers) return "the array has no buffer list";
    if (a.length > 0 && !a.buffers[1]) return "the values buffer is missing";
  }
  return {};
}

namespace {
template <class T>
struct Owned {
  std::vector<T> values;
  const void* buffers[2];
};

template <class T>
void release_array(ArrowArray* a) {
  delete static_cast<Owned<T>*>(a->private_data);
  a->release = nullptr;
}

void release_schema(ArrowSchema* s) { s->release = nullptr; }
}  // namespace

template <class T>
void export_vector(std::vector<T> values, const char* format, ArrowArray* out, ArrowSchema* schema) {
  // On the heap so that the values and the buffer list outlive this call; release_array of the
  // same T deletes it through private_data.
  auto* owned = new Owned<T>{std::move(values), {nullptr, nullptr}};
  // data() of an empty vector may be null, so another non-null address is used; with length 0
  // there is no element to read.
  owned->buffers[1] = owned->values.empty() ? static_cast<const void*>(owned) : owned->values.data();
  out->length = int64_t(owned->values.size());
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = 2;
  out->n_children = 0;
  out->buffers = owned->buffers;
  out->children = nullptr;
  out->dictionary = nullptr;
  out->release = &release_array<T>;
  out->private_data = owned;
  std::memset(schema, 0, sizeof *schema);
  // Only the pointer is stored and release_schema frees nothing, so format has to outlive the
  // schema, as a string literal does.
  schema->format = format;
  schema->name = "";
  schema->flags = ARROW_FLAG_NULLABLE;
  schema->release = &release_schema;
}

// The template's body is in this source file, so another element type needs its own line here to
// link from elsewhere.
template void export_vector<float>(std::vector<float>, const char*, ArrowArray*, ArrowSchema*);
template void export_vector<double>(std::vector<double>, const char*, ArrowArray*, ArrowSchema*);
template void export_vector<int32_t>(std::vector<int32_t>, const char*, ArrowArray*, ArrowSchema*);

}  // namespace zorv_device::arrow
