// The module's own operator new and delete (every form), and a test switch
// that makes one of its host allocations fail on purpose. The replacements
// are local to the module (src/python/module.map keeps their symbols out of
// its export table), so they serve the module's code alone: its library,
// nanobind and the shader compiler linked into it. The C++ runtime's own
// compiled code, the interpreter and the Vulkan driver keep theirs.
//
// Unarmed, an allocation costs one relaxed atomic load over malloc. Armed, it
// counts the module's allocations on every thread (the host workers' too)
// from the moment of arming, and the n-th of them fails as an allocation the
// system refused does: std::bad_alloc, or a null pointer from the nothrow
// forms. Only that one fails; counting goes on until the switch is disarmed.
// A kernel compile's thread is left alone (host_parallel::Background: the
// shader compiler does not unwind from a failed allocation in every path).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv_py::allocation {

// Arms the switch so that the n-th allocation from now fails (n >= 1), or
// disarms it (n = 0); the count starts again from 0 either way.
void fail_nth(uint64_t n);

// The allocations counted since the switch was last armed (0 once disarmed).
uint64_t counted();

// With `on`, the next arming also notes the places in the code that
// allocate: an allocation's place is the chain of its few innermost callers,
// so that a container's growth in two functions counts as two places. The
// first allocation of each place is remembered by its number (as fail_nth
// counts them), up to kMostSites places. Off (the default), nothing is noted.
inline constexpr size_t kMostSites = 4096;
void note_sites(bool on);

// The number of the first allocation of each place noted since the last
// arming, ascending.
std::vector<uint64_t> site_firsts();

}  // namespace zorv_py::allocation
