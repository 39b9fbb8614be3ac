// Environment switches. Lookups consult a per-thread override map first (tests
// use it to force paths and lower reported device limits on this thread), then
// the process environment.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv_device::abflag {

// The switch's value: the override if one is set on this thread, else the
// environment variable; absent when unset or not valid UTF-8.
std::optional<std::string> var(std::string_view name);

// The process environment's value alone, for the switches that are read
// from it directly and never through the overrides: absent when unset or
// not valid UTF-8.
std::optional<std::string> env(std::string_view name);

// True exactly when the value is the one-character text "1".
bool is_on(std::string_view name);

// Per-thread overrides. A value of std::nullopt marks the switch as unset on
// this thread even when the environment has it.
void set_override(std::string_view name, std::optional<std::string> value);
void clear_override(std::string_view name);
void clear_overrides();

// A device limit lowered by a per-thread override (never by the environment):
// the smaller of `actual` and the override's number when one is set.
uint64_t limit_override(std::string_view name, uint64_t actual);

// RAII override for tests.
class ScopedOverride {
 public:
  ScopedOverride(std::string_view name, std::optional<std::string> value);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::string name_;
  bool had_;
  std::optional<std::string> old_;
};

}  // namespace zorv_device::abflag
