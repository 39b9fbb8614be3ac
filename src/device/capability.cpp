#include "device/capability.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/abflag.hpp"
#include "device/runtime.hpp"

namespace zorv_device::capability {

namespace {
const runtime::DeviceProps& props() { return runtime::default_props(); }

bool hidden(const char* name) {
  // Only the per-thread override map can hide a feature; the check goes
  // through var() with the override present, so the environment is not read.
  return abflag::limit_override(name, 1) == 0;
}

// Parses an optional "+" and ASCII digits into a non-zero u32.
std::optional<uint32_t> parse_units(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return uint32_t(v);
}
}  // namespace

bool feature_enabled(uint8_t kind) {
  if (kind != kKindF64) return false;
  if (hidden(kOverrideF64)) return false;
  return props().f64;
}

bool plane_supported() {
  if (hidden(kOverrideSubgroup)) return false;
  return props().subgroup;
}

uint32_t active_plane_width() {
  return uint32_t(abflag::limit_override(kOverrideSubgroupWidth, props().subgroup_size));
}

size_t active_max_shared_memory() {
  return size_t(abflag::limit_override(kOverrideMaxShared, props().max_shared_memory));
}

uint32_t gather_launch_width() { return 256; }

uint32_t max_workgroups_per_dim() {
  return uint32_t(abflag::limit_override(kOverrideMaxWorkgroups, props().max_workgroups[0]));
}

uint32_t loop_budget() { return uint32_t(abflag::limit_override(kOverrideLoopBudget, props().loop_budget)); }

uint64_t max_binding_bytes() { return abflag::limit_override(kOverrideMaxBinding, props().max_binding); }

uint32_t cpu_launch_units() {
  if (auto v = abflag::var("ZORV_CPU_UNITS")) {
    if (auto n = parse_units(*v)) return *n;
  }
  static uint32_t detected = [] {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 8u;
    uint32_t m = uint32_t(n);
    return m == 0 ? 1u : m;
  }();
  return detected;
}

}  // namespace zorv_device::capability
