/*
 * Workers and the watched thread meet in one stop flag: ask() reads it first, and only a watched
 * thread goes on to call the probe and set it. Each watched thread keeps its own next probe time,
 * and the outermost Watch clears the flag when it ends.
 */
#include "device/interrupt.hpp"

#include <atomic>

namespace zorv_device::interrupt {

namespace {
using Clock = std::chrono::steady_clock;

std::atomic<Probe> g_probe{nullptr};
// Set once the probe has said stop; read by every thread of the work.
std::atomic<bool> g_stop{false};
thread_local bool t_watched = false;
thread_local Clock::time_point t_next_probe{};
}  // namespace

void set_probe(Probe probe) { g_probe.store(probe); }

Watch::Watch() : outer_(!t_watched) {
  t_watched = true;
  if (outer_) t_next_probe = Clock::now() + kProbeInterval;
}

Watch::~Watch() {
  if (!outer_) return;
  t_watched = false;
  g_stop.store(false, std::memory_order_relaxed);
}

namespace {
bool ask(bool now) {
  // Tested before t_watched, so that worker threads, which hold no watch, still see the stop.
  if (g_stop.load(std::memory_order_relaxed)) return true;
  if (!t_watched) return false;
  const Clock::time_point at = Clock::now();
  if (!now && at < t_next_probe) return false;
  // Moved on before the probe runs, so an unforced check made inside the probe within the interval
  // returns false instead of calling it again.
  t_next_probe = at + kProbeInterval;
  const Probe probe = g_probe.load(std::memory_order_relaxed);
  if (!probe || !probe()) return false;
  g_stop.store(true, std::memory_order_relaxed);
  return true;
}
}  // namespace

bool requested() { return ask(false); }

PrimResult<void> check(std::string_view where) {
  if (ask(false)) return std::unexpected(zorv_core::error::PrimError::Interrupted(where));
  return {};
}

PrimResult<void> check_now(std::string_view where) {
  if (ask(true)) return std::unexpected(zorv_core::error::PrimError::Interrupted(where));
  return {};
}

}  // namespace zorv_device::interrupt
