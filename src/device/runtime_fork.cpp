// Detection of a fork after the client was opened: the child's copy of the
// client belongs to the parent's device, so the child refuses device work and
// leaves the buffers it inherited alone.
#include <pthread.h>

#include "device/runtime_impl.hpp"

namespace zorv_device::runtime {

namespace {

// Set in a child process made by fork() after the client was opened: the
// copied client belongs to the parent's device, whose driver threads do not
// exist in the child.
bool g_inherited = false;

}  // namespace

void detail::watch_for_fork() {
  pthread_atfork(nullptr, nullptr, [] { g_inherited = true; });
}

bool opened_before_fork() { return g_inherited; }

}  // namespace zorv_device::runtime
