// Names the manifold estimators (t-SNE, UMAP) share from the floors below.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::manifold {

using zorv_algos::error::AlgoError;
using zorv_algos::error::AlgoResult;
using zorv_algos::error::BuildError;
using zorv_algos::error::BuildResult;
using zorv_algos::typestate::Fitted;
using zorv_algos::typestate::Unfit;
using zorv_core::error::PrimError;
using zorv_device::device_array::DeviceArray;
using zorv_device::device_array::ScopedArray;
using zorv_device::pool::BufferPool;

// An embedding of n rows × nc values of F lives in one storage binding: a
// count of components whose layout one binding cannot hold is refused by
// its count, naming estimator `est`, before anything is sized from it.
template <class F>
AlgoResult<void> check_layout_fits(std::string_view est, size_t n, size_t nc) {
  const uint64_t most = zorv_device::capability::max_binding_bytes() / (uint64_t(n) * sizeof(F));
  if (nc <= most) return {};
  namespace fmt = zorv_core::format;
  return std::unexpected(AlgoError::PastOneBinding(est, "n_components", nc, most,
                                                   fmt::fill("the components of {} rows", {fmt::count(n)})));
}

}  // namespace zorv_algos::manifold
