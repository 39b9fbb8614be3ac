/*
 * Turns an imported Arrow array into a typed span over the producer's own buffer, or the error of
 * the first check that fails; nothing is copied, so the span must not outlive the ImportedArray.
 */
#include "device/bridge.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace zorv_device::bridge {

// format() is not consulted: the caller must choose the T that matches the array's element type.
template <class T>
static std::expected<std::span<const T>, BridgeError> validate(const arrow::ImportedArray& a) {
  if (a.offset() != 0) return std::unexpected(BridgeError::NonZeroOffset(uint64_t(a.offset())));
  // A plain span cannot carry the validity bitmap, so one null is enough to refuse.
  if (int64_t n = a.null_count(); n != 0) return std::unexpected(BridgeError::Nulls(uint64_t(n)));
  const void* v = a.values();
  // Precedes the pointer checks because an empty array may come without a values buffer.
  if (a.length() == 0) return std::span<const T>();
  if (!v) return std::unexpected(BridgeError::Layout("values buffer is missing"));
  auto addr = reinterpret_cast<uintptr_t>(v);
  // Address 0x1004 passes for float (4100 % 4 = 0) but not for double (4100 % 8 = 4).
  if (addr % sizeof(T) != 0)
    return std::unexpected(BridgeError::Layout("values start at address 0x" + [&] {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)addr);
      return std::string(buf);
    }() + ", not a multiple of " + std::to_string(sizeof(T)) + " bytes"));
  return std::span<const T>(static_cast<const T*>(v), size_t(a.length()));
}

std::expected<std::span<const float>, BridgeError> validate_f32(const arrow::ImportedArray& a) {
  return validate<float>(a);
}
std::expected<std::span<const double>, BridgeError> validate_f64(const arrow::ImportedArray& a) {
  return validate<double>(a);
}

}  // namespace zorv_device::bridge
