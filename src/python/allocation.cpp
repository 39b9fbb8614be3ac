// The module's operator new and delete over malloc and free (see
// allocation.hpp). They follow the standard's rules: new loops through the
// new-handler while malloc refuses, a zero-byte request takes one byte, the
// aligned forms round the size up to the alignment. Memory from the C++
// runtime's own operator new may be freed here and the other way round:
// both are malloc and free underneath.
#include "python/allocation.hpp"

#include "device/host_parallel.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zorv_py::allocation {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_seen{0};
std::atomic<uint64_t> g_fail_at{0};

// Whether this allocation is the one the armed switch fails. A compile
// thread's allocations are not counted (host_parallel::on_background_thread).
inline bool fails_now() {
  if (!g_armed.load(std::memory_order_relaxed)) [[likely]]
    return false;
  if (zorv_device::host_parallel::on_background_thread()) return false;
  const uint64_t k = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  return k == g_fail_at.load(std::memory_order_relaxed);
}

void* plain(std::size_t n) {
  if (fails_now()) throw std::bad_alloc();
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* aligned(std::size_t n, std::align_val_t al) {
  if (fails_now()) throw std::bad_alloc();
  const std::size_t a = std::size_t(al);
  // aligned_alloc takes a size that is a multiple of the alignment.
  std::size_t size = n == 0 ? a : (n + a - 1) / a * a;
  if (size < n) throw std::bad_alloc();
  for (;;) {
    if (void* p = std::aligned_alloc(a, size)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

template <class Alloc>
void* or_null(Alloc&& alloc) noexcept {
  try {
    return alloc();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void fail_nth(uint64_t n) {
  g_armed.store(false, std::memory_order_relaxed);
  g_seen.store(0, std::memory_order_relaxed);
  g_fail_at.store(n, std::memory_order_relaxed);
  g_armed.store(n != 0, std::memory_order_seq_cst);
}

uint64_t counted() { return g_seen.load(std::memory_order_relaxed); }

}  // namespace zorv_py::allocation

namespace za = zorv_py::allocation;

void* operator new(std::size_t n) { return za::plain(n); }
void* operator new[](std::size_t n) { return za::plain(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return za::or_null([n] { return za::plain(n); });
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return za::or_null([n] { return za::plain(n); });
}
void* operator new(std::size_t n, std::align_val_t a) { return za::aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return za::aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return za::or_null([n, a] { return za::aligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return za::or_null([n, a] { return za::aligned(n, a); });
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
