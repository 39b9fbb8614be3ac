// The centred-projection kernel (src/kernels/glsl/centred_projection.glsl):
// identity record, launch binder and geometry.
//
// centred_projection writes the rows × nc matrix y[i·nc + j] =
// Σ_k (x[i·cols + k] − mean[k]) · axes[j·cols + k] in one pass over x: the
// differences rounded to F, every sum accumulated from 0 by fused
// multiply-adds in ascending k — the values of centring x explicitly and
// taking the matrix product of the centred rows with the axes transposed,
// wherever that product runs unsplit along k. It reads the axes as `ct`, the
// transposed axis matrix padded with zero columns (`padded_axes`).
#pragma once
#include <cstdint>
#include <vector>

#include "device/launch.hpp"
#include "kernels/kernel.hpp"

namespace zorv_kernels::centred_projection {

inline const KernelDef CentredProjectionInfo{"centred_projection",
                                             "centred_projection.glsl",
                                             {{"x", "KV", Access::Read},
                                              {"mean", "KV", Access::Read},
                                              {"ct", "CV", Access::Read},
                                              {"y", "F", Access::Write}},
                                             {{"rows", "uint"}, {"cols", "uint"}, {"nc", "uint"}, {"ncp", "uint"}}};

// Outputs per row and rows per invocation for nc axes: up to 16 outputs, all
// of a row's where nc ≤ 16 (nc rounded up to a multiple of 4), so that x is
// read once; 8 rows (at most 32 4-vector accumulators).
uint32_t block_width(uint32_t nc);
uint32_t block_rows(uint32_t nc);
// The padded width ncp of `ct`: nc rounded up to a multiple of block_width(nc).
uint32_t padded_width(uint32_t nc);

// `ct` for the nc × cols row-major axis matrix `axes`: cols × ncp, row-major,
// entry (k, j) = axes[j·cols + k] for j < nc, else 0.
template <class F>
std::vector<F> padded_axes(const std::vector<F>& axes, uint32_t nc, uint32_t cols);

// Workgroups of 64 invocations along the row blocks, one grid row per block
// of outputs, folded into z past the device's per-dimension limit; rows ·
// padded_width(nc) and rows · max(cols, nc) must fit in 32 bits, else
// GeometryOverflow "centred_projection".
PrimResult<zorv_device::LaunchDims> dims(uint64_t rows, uint64_t cols, uint32_t nc);

// x: rows × cols (F), mean: cols, ct: padded_axes (cols × padded_width(nc)),
// y: rows × nc. The binder reads x and mean as 4-vectors where cols and their
// offsets are multiples of 4. It checks nothing else; use `dims`.
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding mean, Binding ct, Binding y,
                        uint32_t rows, uint32_t cols, uint32_t nc);

}  // namespace zorv_kernels::centred_projection
