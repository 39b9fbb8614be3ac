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

// Kernels that read some bindings as 4-vectors of F (compile-time option
// VEC = 4, binding type KV): the type KV stands for, and a binding of F
// elements as one of 4-vectors (offset and length in vectors; the caller
// keeps both multiples of 4).
template <class F>
const char* vector_type(bool vec4) {
  if constexpr (sizeof(F) == 8) return vec4 ? "dvec4" : "double";
  else return vec4 ? "vec4" : "float";
}
inline Binding in_vec4(Binding b) {
  b.offset /= 4;
  b.len /= 4;
  return b;
}

}  // namespace zorv_kernels
