// The host-driver floor. Drivers stand directly on the device layer (client,
// buffers, pool, capability queries, launch geometry) and name its parts
// unqualified.
#pragma once
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "device/pool.hpp"
#include "device/runtime.hpp"

namespace zorv_prims {
using namespace zorv_device;
}  // namespace zorv_prims
