#include "device/pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

#include "device/capability.hpp"

namespace zorv_device::pool {

PrimResult<BufferHandle> BufferPool::acquire(size_t bytes) {
  auto it = free_.find(bytes);
  BufferHandle h;
  // A cached buffer past the binding limit now in force (a test may have
  // lowered it) is not handed out: the allocation below refuses the size.
  if (it != free_.end() && !it->second.empty() && bytes <= capability::max_binding_bytes()) {
    h = std::move(it->second.back());
    it->second.pop_back();
    hits++;
  } else {
    misses++;
    auto made = client_->create_empty(bytes);
    if (!made && made.error().kind() == PrimError::Kind::OutOfMemory && free_total() > 0) {
      // The memory the cache holds is given back for this buffer.
      drop_free();
      made = client_->create_empty(bytes);
    }
    if (!made) return std::unexpected(std::move(made).error());
    h = std::move(*made);
  }
  h->count_out(live_, bytes);
  peak_bytes = std::max(peak_bytes, live_bytes());
  return h;
}

void BufferPool::release(BufferHandle handle, size_t bytes) {
  if (!handle) return;
  handle->count_in();
  // A buffer the cache has no host memory to keep is not kept: it goes with
  // its last handle (a batch that still uses it holds one). Release is called
  // as owners unwind, so it never throws.
  try {
    free_[bytes].push_back(std::move(handle));
  } catch (const std::bad_alloc&) {
  }
}

void BufferPool::reset() {
  free_.clear();
  live_ = std::make_shared<std::atomic<uint64_t>>(0);
  misses = hits = peak_bytes = readbacks = 0;
}

void BufferPool::drop_free() { free_.clear(); }

size_t BufferPool::free_count(size_t bytes) const {
  auto it = free_.find(bytes);
  return it == free_.end() ? 0 : it->second.size();
}

size_t BufferPool::free_total() const {
  size_t n = 0;
  for (auto& [_, v] : free_) n += v.size();
  return n;
}

uint64_t BufferPool::free_bytes() const {
  uint64_t n = 0;
  for (auto& [bytes, v] : free_) n += uint64_t(bytes) * v.size();
  return n;
}

namespace {
struct Global {
  std::timed_mutex mutex;
  std::atomic<bool> poisoned{false};
  BufferPool pool;
  explicit Global(Client& c) : pool(c) {}
};
Global* g_global = nullptr;
std::once_flag g_once;

Global& global() {
  std::call_once(g_once, [] { g_global = new Global(runtime::active_client()); });
  return *g_global;
}
}  // namespace

BufferPool& global_pool_unlocked() { return global().pool; }

bool global_pool_poisoned() { return global().poisoned.load(); }

PoolGuard::PoolGuard(BufferPool* pool, std::timed_mutex* m)
    : pool_(pool), mutex_(m), uncaught_(std::uncaught_exceptions()) {}

PoolGuard::PoolGuard(PoolGuard&& o) noexcept : pool_(o.pool_), mutex_(o.mutex_), uncaught_(o.uncaught_) {
  o.mutex_ = nullptr;
}

PoolGuard::~PoolGuard() {
  if (!mutex_) return;
  if (std::uncaught_exceptions() > uncaught_) global().poisoned = true;
  mutex_->unlock();
}

PoolGuard lock_global_pool() {
  Global& g = global();
  g.mutex.lock();
  if (g.poisoned.load()) g.pool.reset();
  return PoolGuard(&g.pool, &g.mutex);
}

std::optional<PoolGuard> try_lock_global_pool() {
  Global& g = global();
  if (!g.mutex.try_lock()) return std::nullopt;
  if (g.poisoned.load()) g.pool.reset();
  return PoolGuard(&g.pool, &g.mutex);
}

std::optional<PoolGuard> lock_global_pool_for(std::chrono::milliseconds wait) {
  Global& g = global();
  if (!g.mutex.try_lock_for(wait)) return std::nullopt;
  if (g.poisoned.load()) g.pool.reset();
  return PoolGuard(&g.pool, &g.mutex);
}

}  // namespace zorv_device::pool
