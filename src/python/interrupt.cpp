#include "python/interrupt.hpp"

#include <atomic>

#include <pthread.h>

#include <nanobind/nanobind.h>

#include "device/interrupt.hpp"

namespace nb = nanobind;

namespace zorv_py::interrupt {

namespace {

// Python's main thread, the only one whose checks run signal handlers.
std::atomic<unsigned long> g_main{0};

// The exception a handler raised, until the call's boundary raises it. Only
// the main thread keeps, takes or drops it, with the interpreter lock held.
#if PY_VERSION_HEX >= 0x030C0000
PyObject* g_kept = nullptr;
void keep() { g_kept = PyErr_GetRaisedException(); }
void restore() { PyErr_SetRaisedException(g_kept); }
void drop() { Py_XDECREF(g_kept); }
#else
PyObject *g_kept = nullptr, *g_value = nullptr, *g_trace = nullptr;
void keep() { PyErr_Fetch(&g_kept, &g_value, &g_trace); }
void restore() { PyErr_Restore(g_kept, g_value, g_trace); }
void drop() {
  Py_XDECREF(g_kept);
  Py_XDECREF(g_value);
  Py_XDECREF(g_trace);
}
#endif

bool on_main_thread() { return PyThread_get_thread_ident() == g_main.load(std::memory_order_relaxed); }

bool probe() {
  if (!on_main_thread()) return false;
  const PyGILState_STATE gil = PyGILState_Ensure();
  bool stop = false;
  if (PyErr_CheckSignals() != 0) {
    drop();
    keep();
    stop = true;
  }
  PyGILState_Release(gil);
  return stop;
}

}  // namespace

void install() {
  g_main = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  // In a child made by fork() the forking thread is the main thread.
  pthread_atfork(nullptr, nullptr, [] { g_main = PyThread_get_thread_ident(); });
  zorv_device::interrupt::set_probe(&probe);
}

bool signalled() { return probe(); }

bool handler_raised_after(std::size_t done, std::size_t step) {
  return done / kItemsPerLook != (done - step) / kItemsPerLook && PyErr_CheckSignals() != 0;
}

void discard_kept() {
  if (!on_main_thread()) return;
  drop();
  g_kept = nullptr;
#if PY_VERSION_HEX < 0x030C0000
  g_value = g_trace = nullptr;
#endif
}

void raise_kept() {
  if (!on_main_thread() || !g_kept) return;
  restore();
  g_kept = nullptr;
#if PY_VERSION_HEX < 0x030C0000
  g_value = g_trace = nullptr;
#endif
  throw nb::python_error();
}

}  // namespace zorv_py::interrupt
