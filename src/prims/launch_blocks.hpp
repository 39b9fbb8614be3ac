// Elementwise maps in launch blocks (device/launch_blocks.hpp): each block
// is sized afresh from the kernel's measured device time, and its elements
// are computed exactly as in one launch over all of them, so the results do
// not depend on the blocks.
#pragma once
#include <algorithm>
#include <cstdint>

#include "device/launch_blocks.hpp"
#include "device/runtime.hpp"
#include "kernels/elementwise.hpp"

namespace zorv_prims::launch_blocks {

// A one-dimensional map of n elements (elementwise.hpp's geometry, a
// launch's work its invocations, one an element) in blocks of whole
// workgroups within the kernel's launch budget: step(begin, count, dims)
// launches the elements [begin, begin + count) on `dims`. `prim` names a
// block's refused geometry.
template <class Step>
zorv_core::error::PrimResult<void> for_map_blocks(zorv_device::runtime::Client& c,
                                                  const zorv_device::runtime::KernelDef& kernel,
                                                  zorv_device::runtime::ElemType elem, uint64_t n, const char* prim,
                                                  Step&& step) {
  namespace ew = zorv_kernels::elementwise;
  return zorv_device::for_blocks(
      c, {.kernel = kernel, .elem = elem, .items = n, .work = zorv_device::per_item(1.0), .granule = ew::kMapWidth},
      [&](const zorv_device::Block& b) -> zorv_core::error::PrimResult<void> {
        ZORV_TRY(auto dims, ew::map_dims(b.count, prim));
        return step(b.first, b.count, dims);
      });
}

}  // namespace zorv_prims::launch_blocks
