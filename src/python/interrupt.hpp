// Ctrl-C in long device work. The compute methods run with the interpreter
// lock released, so a signal only sets Python's flag; the probe installed
// here (asked by the device floor's checks, see device/interrupt.hpp, on
// Python's main thread only, the one that runs signal handlers) takes the
// interpreter lock and runs the pending handlers. When a handler raises
// (KeyboardInterrupt, or whatever the user's handler raises), the exception
// is kept and the work unwinds; the call's boundary raises it once the pool
// lock is given back. A handler that returns lets the work go on.
#pragma once
#include <cstddef>

namespace zorv_py::interrupt {

// Items a loop that holds the interpreter lock (a list made or read item by
// item, a buffer read in place) handles between two looks for a signal: at
// most about 30 ms of work.
inline constexpr std::size_t kItemsPerLook = std::size_t(1) << 20;

// After `done` items, the last `step` of them just handled: whether a look
// was due in that step and a signal handler raised when it ran (its
// exception then pending, for the caller to throw). Interpreter lock held.
bool handler_raised_after(std::size_t done, std::size_t step = 1);

// Installs the probe (at import).
void install();

// Looks for a pending signal now, as the probe does (interpreter lock
// released; takes it for the look): true when a handler raised, its
// exception kept for raise_kept(). On Python's main thread only; elsewhere
// false.
bool signalled();

// Drops an exception kept by an earlier call that ended by another path (a
// panic). Interpreter lock held.
void discard_kept();

// Raises the kept exception, if any. Interpreter lock held.
void raise_kept();

}  // namespace zorv_py::interrupt
