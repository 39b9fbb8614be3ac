// Launch geometry: workgroup counts and sizes of 1-D, folded 1-D and 2-D
// launches.
#pragma once
#include <cstdint>

#include "device/runtime.hpp"

namespace zorv_device {

using runtime::Dim3;

struct LaunchDims {
  Dim3 count;
  Dim3 size;
};

inline uint32_t div_ceil(uint32_t n, uint32_t d) { return n / d + (n % d != 0 ? 1u : 0u); }

// max(1, ceil(n / block)) workgroups in x.
LaunchDims launch_dims_1d(uint32_t n, uint32_t block);

// The same workgroup count spread over x and y, each at most the device's
// per-dimension limit (65,535 on every real device). Kernels launched this way
// compute their linear workgroup index as wg.y * num_wg.x + wg.x and bound-check it.
LaunchDims launch_dims_1d_folded(uint32_t n, uint32_t block);

}  // namespace zorv_device

namespace zorv_device::kmeans {
// (ceil(a / 16), ceil(b / 16)) workgroups of 16 x 16; x covers a, y covers b.
LaunchDims launch_dims_2d(uint32_t a, uint32_t b);
}  // namespace zorv_device::kmeans

