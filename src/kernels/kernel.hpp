// What every kernel family header uses of the kernel layer: identity records,
// bindings, launch geometry and the error type of launches.
#pragma once
#include "device/runtime.hpp"

namespace zorv_kernels {

using zorv_device::runtime::Access;
using zorv_device::runtime::Binding;
using zorv_device::runtime::Client;
using zorv_device::runtime::Define;
using zorv_device::runtime::Dim3;
using zorv_device::runtime::ElemType;
using zorv_device::runtime::KernelDef;
using zorv_device::runtime::Scalar;
using zorv_device::runtime::elem_of;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

}  // namespace zorv_kernels
