// The logging facade. Records carry a level, a target (the emitting module's
// path, e.g. "zorv_prims::reduce") and a message. The library installs
// no sink, so by default every record is dropped; a host application or a test
// may install one to see them.
#pragma once
#include <atomic>
#include <string_view>

namespace zorv_device::log {

enum class Level { Warn };

// A sink receives each record on the emitting thread; it must not call back
// into the library.
using Sink = void (*)(Level level, std::string_view target, std::string_view message);

namespace detail {
inline std::atomic<Sink>& sink_slot() {
  static std::atomic<Sink> slot{nullptr};
  return slot;
}
}  // namespace detail

// Installs `sink` (nullptr removes it) and returns the one it replaces.
inline Sink set_sink(Sink sink) { return detail::sink_slot().exchange(sink); }

// Emits one record at warning level.
inline void warn(std::string_view target, std::string_view message) {
  if (Sink s = detail::sink_slot().load(std::memory_order_acquire)) s(Level::Warn, target, message);
}

}  // namespace zorv_device::log
