// Names the manifold estimators (t-SNE, UMAP) share from the floors below.
#pragma once
#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "core/error.hpp"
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

}  // namespace zorv_algos::manifold
