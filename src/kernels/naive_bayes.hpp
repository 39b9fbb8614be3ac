// Naive-Bayes device step (src/kernels/glsl/naive_bayes.glsl): the identity
// record and driver of the score product.
#pragma once
#include <cstdint>

#include "backend/device_array.hpp"
#include "kernels/kernel.hpp"

namespace zorv_kernels::naive_bayes {

using zorv_backend::device_array::DeviceArray;
using zorv_backend::pool::BufferPool;

inline const KernelDef NbMatmulBtInfo{
    "nb_matmul_bt",
    "naive_bayes.glsl",
    {{"a", "F", Access::Read}, {"b", "F", Access::Read}, {"out_prod", "F", Access::Write}},
    {{"rows", "uint"}, {"k", "uint"}, {"n", "uint"}}};

// a (m x k) times b transposed (b stored n x k): a new pooled m x n array.
// ShapeMismatch {"lhs", ...} / {"rhs", ...} for wrongly sized operands.
template <class F>
PrimResult<DeviceArray<F>> matmul_bt(BufferPool& pool, const DeviceArray<F>& a, size_t m, size_t k,
                                     const DeviceArray<F>& b, size_t n);

}  // namespace zorv_kernels::naive_bayes
