// The exact-size buffer cache through which every driver allocates device
// memory, and the process-wide pool behind the one lock that serialises all
// device work.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "device/runtime.hpp"

namespace zorv_device::pool {

using runtime::BufferHandle;
using runtime::Client;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

class BufferPool {
 public:
  explicit BufferPool(Client& client) : client_(&client) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  Client& client() const { return *client_; }

  // A buffer of exactly `bytes` bytes: the most recently released one of that
  // size, else a new allocation. Contents are unspecified. Sizes over the
  // device's largest storage binding fail with GeometryOverflow. A new
  // allocation the device has no memory for is tried once more after the
  // cached buffers are dropped (drop_free), and fails with OutOfMemory when
  // that does not make room.
  PrimResult<BufferHandle> acquire(size_t bytes);
  // Returns a buffer to its size class; `bytes` is the size it was acquired with.
  void release(BufferHandle handle, size_t bytes);
  // Drops every cached buffer and zeroes the counters.
  void reset();
  // Drops every cached buffer (its memory goes back to the device once no
  // queued work uses it); the counters stay.
  void drop_free();

  uint64_t misses = 0;
  uint64_t hits = 0;
  uint64_t peak_bytes = 0;  // the highest live_bytes() an acquire reached
  uint64_t readbacks = 0;
  // Bytes of the buffers this pool handed out that are alive and not back in
  // it: an acquire counts a buffer out, and it is counted in again when it is
  // released or destroyed elsewhere (a fitted object's arrays, when the
  // object goes; see Buffer::count_out), so the count comes back to its old
  // value after any work that keeps nothing.
  uint64_t live_bytes() const { return live_->load(std::memory_order_relaxed); }

  size_t free_count(size_t bytes) const;
  size_t free_total() const;
  // Bytes of the cached buffers.
  uint64_t free_bytes() const;

 private:
  Client* client_;
  std::unordered_map<size_t, std::vector<BufferHandle>> free_;
  // The count of live_bytes(), shared with the buffers out of the pool; a
  // reset starts a new one, so that buffers handed out before it come off
  // the old count.
  std::shared_ptr<std::atomic<uint64_t>> live_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// The guard of the global pool. A holder that leaves by unwinding (a panic)
// marks the lock poisoned; every later lock then resets the pool first.
class PoolGuard {
 public:
  PoolGuard(PoolGuard&& other) noexcept;
  PoolGuard& operator=(PoolGuard&&) = delete;
  ~PoolGuard();
  BufferPool& operator*() const { return *pool_; }
  BufferPool* operator->() const { return pool_; }
  BufferPool& pool() const { return *pool_; }

 private:
  friend PoolGuard lock_global_pool();
  friend std::optional<PoolGuard> try_lock_global_pool();
  friend std::optional<PoolGuard> lock_global_pool_for(std::chrono::milliseconds wait);
  PoolGuard(BufferPool* pool, std::timed_mutex* m);
  BufferPool* pool_;
  std::timed_mutex* mutex_;
  int uncaught_;
};

// Creates the global pool on first use (with the active client).
BufferPool& global_pool_unlocked();
PoolGuard lock_global_pool();
// The guard when the lock is free now, else nothing (without waiting).
std::optional<PoolGuard> try_lock_global_pool();
// The guard once the lock is free, waiting at most `wait` for it.
std::optional<PoolGuard> lock_global_pool_for(std::chrono::milliseconds wait);
bool global_pool_poisoned();

}  // namespace zorv_device::pool
