// The column-sum fold kernel (src/kernels/glsl/colmean.glsl): identity record
// and launch binder.
//
// One pass of `column_sum_fold` turns cur_len rows of d columns into nblocks =
// ceil(cur_len / B) rows of block sums (B = the workgroup width, 256 as the
// centring driver launches it, a power of two at most 256):
//   output[b * d + j] = sum of input[i * d + j] for i in [b * B, min((b + 1) * B, cur_len)),
// added along a fixed pairwise tree in F, and divided by n (the row count of
// the whole matrix) when is_final is 1. Launch contract: workgroups (B, 1, 1);
// grid (X, C, Z) with C the number of columns reached (gl_WorkGroupID.y is the
// column, relative to the binding offsets) and X * Z >= nblocks (block b = z *
// X + x; surplus workgroups do nothing); `output` a buffer distinct from
// `input`. The binder checks nothing beyond the kernel layer, which refuses a
// grid over the device limits with GeometryOverflow.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::colmean {

inline const KernelDef ColumnSumFoldInfo{"column_sum_fold",
                                         "colmean.glsl",
                                         {{"input", "F", Access::Read}, {"output", "F", Access::Write}},
                                         {{"d", "uint"}, {"cur_len", "uint"}, {"nblocks", "uint"},
                                          {"is_final", "uint"}, {"n", "uint"}}};

namespace column_sum_fold {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding input, Binding output, uint32_t d,
                        uint32_t cur_len, uint32_t nblocks, uint32_t is_final, uint32_t n);
}

}  // namespace zorv_kernels::colmean
