// Helpers shared by the C++ tests.
#pragma once
#include <cstdint>
#include <vector>

#include "device/runtime.hpp"

namespace zorv_test {

inline zorv_device::runtime::Client& client() { return zorv_device::runtime::active_client(); }

// Deterministic values in [lo, hi) with full mantissas, so that any change of
// summation order shows in the low bits.
template <class F>
std::vector<F> noise(size_t n, uint64_t seed, double lo = -1.0, double hi = 1.0) {
  std::vector<F> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& x : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    x = F(lo + double(s >> 11) / double(1ull << 53) * (hi - lo));
  }
  return v;
}

}  // namespace zorv_test
