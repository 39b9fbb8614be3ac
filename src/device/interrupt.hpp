// Stopping long device work on request (Ctrl-C): the launch path and the long
// host loops ask `requested()` between their steps; the answer comes from a
// probe that the Python floor installs (it looks for a pending signal), asked
// at most every kProbeInterval of work and only on a thread whose work is
// watched. Once the probe has said stop, every check of the watched work
// answers stop, on any thread, until the watch ends, so the work unwinds
// through its ordinary error paths (PrimError::Interrupted).
#pragma once
#include <chrono>
#include <string_view>

#include "core/error.hpp"

namespace zorv_device::interrupt {

using zorv_core::error::PrimResult;

// How often, at most, a watched thread asks the probe.
inline constexpr std::chrono::milliseconds kProbeInterval{100};

// True when the work should stop. Called on a watched thread only.
using Probe = bool (*)();
void set_probe(Probe probe);

// Watches the calling thread's work for its scope: its checks may ask the
// probe (the first time kProbeInterval after the watch began). The end of the
// outermost watch clears the stop, so that the next work starts afresh; a
// watch opened inside another (work started by a signal handler that the
// probe ran) leaves the outer one watching when it ends.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  bool outer_;
};

// Whether the watched work should stop. Costs an atomic load where no watch
// is due to probe, so it may be called between any two steps.
bool requested();

// requested() as an error value naming the step that stopped.
PrimResult<void> check(std::string_view where);

// check(), asking the probe now whenever the watch has one, however recently
// it was asked: for the last look before work becomes a result that cannot
// be taken back (a fit made the object's state).
PrimResult<void> check_now(std::string_view where);

}  // namespace zorv_device::interrupt
