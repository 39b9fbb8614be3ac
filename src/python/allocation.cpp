// The module's operator new and delete over malloc and free (see
// allocation.hpp). They follow the standard's rules: new loops through the
// new-handler while malloc refuses, a zero-byte request takes one byte, the
// aligned forms round the size up to the alignment. Memory from the C++
// runtime's own operator new may be freed here and the other way round:
// both are malloc and free underneath.
#include "python/allocation.hpp"

#include "device/host_parallel.hpp"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace zorv_py::allocation {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_seen{0};
std::atomic<uint64_t> g_fail_at{0};

// The places noted while armed with note_sites on: an open-addressing table
// of place keys (0: a free slot) and the number of each place's first
// allocation, filled without allocating (the table is the module's own
// static memory; the callers are read by backtrace, which the arming warms).
std::atomic<bool> g_noting{false}, g_note_next{false};
constexpr size_t kSlots = 2 * kMostSites;
std::atomic<uint64_t> g_site_key[kSlots];
std::atomic<uint64_t> g_site_first[kSlots];
std::atomic<size_t> g_sites{0};

void note_site(uint64_t k) {
  void* frames[6];
  const int n = backtrace(frames, 6);
  // frames[0] is this function's own caller (the allocation below).
  uint64_t key = 0xcbf29ce484222325ull;
  for (int i = 1; i < n; ++i) key = (key ^ reinterpret_cast<uintptr_t>(frames[i])) * 0x100000001b3ull;
  key |= 1;
  for (size_t probe = 0; probe < kSlots; ++probe) {
    auto& slot = g_site_key[(key + probe) % kSlots];
    uint64_t cur = slot.load(std::memory_order_acquire);
    if (cur == key) return;
    if (cur == 0) {
      if (g_sites.load(std::memory_order_relaxed) >= kMostSites) return;
      if (slot.compare_exchange_strong(cur, key, std::memory_order_acq_rel)) {
        g_site_first[(key + probe) % kSlots].store(k, std::memory_order_release);
        g_sites.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (cur == key) return;
    }
  }
}

// Whether this allocation is the one the armed switch fails. A compile
// thread's allocations are not counted (host_parallel::on_background_thread).
inline bool fails_now() {
  if (!g_armed.load(std::memory_order_relaxed)) [[likely]]
    return false;
  if (zorv_device::host_parallel::on_background_thread()) return false;
  const uint64_t k = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_noting.load(std::memory_order_relaxed)) note_site(k);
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
  g_noting.store(false, std::memory_order_relaxed);
  g_seen.store(0, std::memory_order_relaxed);
  g_fail_at.store(n, std::memory_order_relaxed);
  if (n != 0 && g_note_next.load(std::memory_order_relaxed)) {
    for (size_t i = 0; i < kSlots; ++i) g_site_key[i].store(0, std::memory_order_relaxed);
    g_sites.store(0, std::memory_order_relaxed);
    void* warm[2];
    (void)backtrace(warm, 2);  // its first call loads the unwinder, which allocates
    g_noting.store(true, std::memory_order_relaxed);
  }
  g_armed.store(n != 0, std::memory_order_seq_cst);
}

uint64_t counted() { return g_seen.load(std::memory_order_relaxed); }

void note_sites(bool on) { g_note_next.store(on, std::memory_order_relaxed); }

std::vector<uint64_t> site_firsts() {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < kSlots; ++i)
    if (g_site_key[i].load(std::memory_order_acquire) != 0) out.push_back(g_site_first[i].load());
  std::sort(out.begin(), out.end());
  return out;
}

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
