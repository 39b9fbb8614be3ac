// Helpers shared by the C++ tests.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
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

// Sets (or, with nullptr, clears) a process environment variable for one
// scope: for the switches read from the environment directly.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zorv_test
