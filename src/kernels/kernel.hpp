// What every kernel family header uses of the kernel layer: identity records,
// bindings, launch geometry and the error type of launches.
#pragma once
#include "backend/runtime.hpp"

namespace zorv_kernels {

using zorv_backend::runtime::Access;
using zorv_backend::runtime::Binding;
using zorv_backend::runtime::Client;
using zorv_backend::runtime::Define;
using zorv_backend::runtime::Dim3;
using zorv_backend::runtime::ElemType;
using zorv_backend::runtime::KernelDef;
using zorv_backend::runtime::Scalar;
using zorv_backend::runtime::elem_of;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

}  // namespace zorv_kernels
