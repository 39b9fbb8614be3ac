// The checked host values a fit's device inputs were uploaded from
// (`HostInput`), and the values of a device array on the host: those the
// caller holds, else one read-back (`host_values`, seen through
// `HostValues`; `read_host_values` where the read-back may wait for queued
// device work and should look for a stop). The module's input check holds x and y on the host before
// it uploads them; a fit handed them reads them in place instead of reading
// the device arrays back.
#pragma once
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "device/device_array.hpp"

namespace zorv_algos {

// The host values x and y were uploaded from, each empty where the caller
// holds none (a fit then reads the device array back).
template <class F>
struct HostInput {
  std::span<const F> x;
  std::span<const F> y;
};

// Host values seen through a span: someone else's memory, or a vector held
// here (moving keeps the span valid; copying is not offered).
template <class T>
class HostValues {
 public:
  explicit HostValues(std::span<const T> view) : view_(view) {}
  explicit HostValues(std::vector<T> owned) : owned_(std::move(owned)), view_(owned_) {}
  HostValues(HostValues&&) noexcept = default;
  HostValues& operator=(HostValues&&) noexcept = default;
  HostValues(const HostValues&) = delete;
  HostValues& operator=(const HostValues&) = delete;
  std::span<const T> span() const { return view_; }
  // A copy of the values the caller may change.
  std::vector<T> copy() const { return std::vector<T>(view_.begin(), view_.end()); }

 private:
  std::vector<T> owned_;
  std::span<const T> view_;
};

// The values of a device array on the host: `known` when the caller holds
// exactly those values already (the array was uploaded from there), else the
// array read back once.
template <class T>
HostValues<T> host_values(const zorv_device::pool::BufferPool& pool, const zorv_device::device_array::DeviceArray<T>& a,
                          std::span<const T> known = {}) {
  if (known.size() == a.len && (known.data() != nullptr || a.len == 0)) return HostValues<T>(known);
  return HostValues<T>(a.to_host(pool));
}

// host_values whose read-back, where one is needed, first waits for the
// device in slices that look for a request to stop (DeviceArray::read):
// Interrupted naming `where` when the work was asked to stop meanwhile.
template <class T>
zorv_core::error::PrimResult<HostValues<T>> read_host_values(const zorv_device::pool::BufferPool& pool,
                                                             const zorv_device::device_array::DeviceArray<T>& a,
                                                             std::span<const T> known = {},
                                                             std::string_view where = "host_values") {
  if (known.size() == a.len && (known.data() != nullptr || a.len == 0)) return HostValues<T>(known);
  ZORV_TRY(std::vector<T> v, a.read(pool, where));
  return HostValues<T>(std::move(v));
}

}  // namespace zorv_algos
