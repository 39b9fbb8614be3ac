// A flat device array: a buffer handle and an element count. Shapes are
// carried by the callers.
#pragma once
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "device/pool.hpp"

namespace zorv_device::device_array {

using pool::BufferPool;
using runtime::Binding;
using runtime::BufferHandle;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// Byte size of n elements of T, or GeometryOverflow when it does not fit.
template <class T>
PrimResult<size_t> byte_size(size_t n) {
  if (n > SIZE_MAX / sizeof(T)) return std::unexpected(PrimError::GeometryOverflow("device_array", n, sizeof(T)));
  return n * sizeof(T);
}

template <class T>
struct DeviceArray {
  BufferHandle handle;
  size_t len = 0;

  size_t bytes() const { return len * sizeof(T); }

  // A pooled buffer of `len` elements with unspecified contents.
  static PrimResult<DeviceArray> empty(BufferPool& pool, size_t len) {
    ZORV_TRY(size_t b, byte_size<T>(len));
    ZORV_TRY(auto h, pool.acquire(b));
    return DeviceArray{std::move(h), len};
  }

  // A pooled buffer of exactly the slice's byte size holding a copy of it.
  static PrimResult<DeviceArray> from_host(BufferPool& pool, std::span<const T> host) {
    ZORV_TRY(auto a, empty(pool, host.size()));
    pool.client().write(a.handle, 0, std::as_bytes(host));
    return a;
  }

  // The whole array read back; an empty array does not touch the device.
  std::vector<T> to_host(const BufferPool& pool) const {
    std::vector<T> out(len);
    if (len == 0) return out;
    pool.client().read_into(handle, 0, std::as_writable_bytes(std::span<T>(out)));
    return out;
  }

  // The whole array read back once the device has settled (Client::settle):
  // Interrupted, naming `where`, when the work was asked to stop while the
  // device still ran what was queued before the read. Work that may have
  // queued long device time reads its results this way.
  PrimResult<std::vector<T>> read(const BufferPool& pool, std::string_view where = "read_back") const {
    if (len > 0) ZORV_CHECK(pool.client().settle(where));
    return to_host(pool);
  }

  // The array as a whole-length kernel binding, or a sub-range of it.
  Binding bind() const { return Binding{handle, 0, len}; }
  Binding bind(size_t offset, size_t count) const { return Binding{handle, offset, count}; }

  // Gives the buffer back to the pool; the array is empty afterwards.
  void release(BufferPool& pool) {
    if (handle) pool.release(std::move(handle), bytes());
    handle.reset();
    len = 0;
  }
};

// A pooled array that goes back to its pool when it leaves scope.
template <class T>
class ScopedArray {
 public:
  ScopedArray(BufferPool& pool, DeviceArray<T> a) : pool_(&pool), a_(std::move(a)) {}
  ScopedArray(ScopedArray&& o) noexcept : pool_(o.pool_), a_(std::move(o.a_)) { o.a_.handle.reset(); }
  ScopedArray& operator=(ScopedArray&& o) noexcept {
    if (this != &o) {
      a_.release(*pool_);
      pool_ = o.pool_;
      a_ = std::move(o.a_);
      o.a_.handle.reset();
    }
    return *this;
  }
  ~ScopedArray() {
    if (a_.handle) a_.release(*pool_);
  }
  static PrimResult<ScopedArray> empty(BufferPool& pool, size_t len) {
    ZORV_TRY(auto a, DeviceArray<T>::empty(pool, len));
    return ScopedArray(pool, std::move(a));
  }
  static PrimResult<ScopedArray> from_host(BufferPool& pool, std::span<const T> host) {
    ZORV_TRY(auto a, DeviceArray<T>::from_host(pool, host));
    return ScopedArray(pool, std::move(a));
  }
  const DeviceArray<T>& get() const { return a_; }
  DeviceArray<T>& get() { return a_; }
  const DeviceArray<T>* operator->() const { return &a_; }
  Binding bind() const { return a_.bind(); }
  Binding bind(size_t offset, size_t count) const { return a_.bind(offset, count); }
  size_t len() const { return a_.len; }
  std::vector<T> to_host() const { return a_.to_host(*pool_); }
  PrimResult<std::vector<T>> read(std::string_view where = "read_back") const { return a_.read(*pool_, where); }
  // Hands the array out of the scope (it is no longer released here).
  DeviceArray<T> take() {
    DeviceArray<T> out = std::move(a_);
    a_.handle.reset();
    a_.len = 0;
    return out;
  }

 private:
  BufferPool* pool_;
  DeviceArray<T> a_;
};

}  // namespace zorv_device::device_array
