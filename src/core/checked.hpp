// Overflow-checked size arithmetic for shape checks.
#pragma once
#include <cstdint>
#include <optional>

namespace zorv_core::checked {

// a * b, or nothing when the product does not fit in 64 bits.
inline std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// True when a * b fits in 64 bits and equals len: the shape check of a flat
// a x b matrix, safe against a product that wraps round to len.
inline bool product_is(uint64_t a, uint64_t b, uint64_t len) {
  auto p = mul(a, b);
  return p && *p == len;
}

}  // namespace zorv_core::checked
