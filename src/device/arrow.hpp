// The Arrow C data interface (structures as the Arrow format defines them) and
// the module's small host-side array type built on it: an imported array that
// keeps the producer's buffers alive, and an owned array that exports a host
// vector without copying.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};
struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
#endif
}

namespace zorv_device::arrow {

// An imported array. Moves the C structures in (the sources are left
// released, as the interface prescribes) and calls their release callbacks
// when the last handle goes away.
class ImportedArray {
 public:
  ImportedArray(ArrowArray* array, ArrowSchema* schema);
  ~ImportedArray();
  ImportedArray(const ImportedArray&) = delete;
  ImportedArray& operator=(const ImportedArray&) = delete;

  const std::string& format() const { return format_; }
  int64_t length() const { return array_.length; }
  int64_t offset() const { return array_.offset; }
  // The null count, counted from the validity bitmap when the producer left it unknown.
  int64_t null_count() const;
  const void* values() const;   // the values buffer (buffers[1]) of a primitive array
  int64_t n_buffers() const { return array_.n_buffers; }

  // The Arrow type's name as the bridge's messages show it (Float32, Int64, Utf8, ...).
  std::string type_name() const;

 private:
  ArrowArray array_{};
  ArrowSchema schema_{};
  std::string format_;
};

using ArrayRef = std::shared_ptr<ImportedArray>;

// Validates the structure of an imported C array enough to read it safely
// (buffer count for the type, non-negative length and offset); returns an
// error text on failure.
std::string check_structure(const ArrowArray& array, const ArrowSchema& schema);

std::string type_name_of_format(const std::string& format);

// Exports a host vector as a primitive array (format "f", "g" or "i") without
// copying: the array's private data owns the vector.
template <class T>
void export_vector(std::vector<T> values, const char* format, ArrowArray* out_array, ArrowSchema* out_schema);

}  // namespace zorv_device::arrow
