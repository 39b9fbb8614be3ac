// Coordinate-descent kernels (src/kernels/glsl/coordinate.glsl): identity
// records and launch binders. The binders check nothing; the driver in
// prims/coordinate_descent validates shapes and chooses the geometry.
//
//   col_dot        out[0] = x_jᵀ·r (one invocation, sequential in F; a range
//                  of rows per launch)
//   residual_axpy  r += factor·x_j (one row per invocation, folded 1-D grid)
//   enet_gap       gap_out[0] = duality gap of w for the elastic-net problem
//                  (one invocation, sequential in F; a range of its
//                  (cols + 1)·(rows + 1) steps per launch)
// The overloads without a range run the whole loop in one launch, for loops
// within the device's per-invocation loop budget.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::coordinate {

inline const KernelDef ColDotInfo{"col_dot",
                                  "coordinate.glsl",
                                  {{"x", "F", Access::Read}, {"r", "F", Access::Read}, {"out", "F", Access::ReadWrite}},
                                  {{"cols", "uint"}, {"j", "uint"}, {"i0", "uint"}, {"i1", "uint"}}};

inline const KernelDef ResidualAxpyInfo{"residual_axpy",
                                        "coordinate.glsl",
                                        {{"x", "F", Access::Read}, {"r", "F", Access::ReadWrite}},
                                        {{"factor", "F"}, {"rows", "uint"}, {"cols", "uint"}, {"j", "uint"}}};

inline const KernelDef EnetGapInfo{"enet_gap",
                                   "coordinate.glsl",
                                   {{"x", "F", Access::Read},
                                    {"r", "F", Access::Read},
                                    {"y", "F", Access::Read},
                                    {"w", "F", Access::Read},
                                    {"gap_out", "F", Access::Write},
                                    {"state", "F", Access::ReadWrite}},
                                   {{"rows", "uint"},
                                    {"cols", "uint"},
                                    {"l1_reg", "F"},
                                    {"l2_reg", "F"},
                                    {"c0", "uint"},
                                    {"i0", "uint"},
                                    {"steps", "uint"}}};

// Elements of enet_gap's state buffer.
inline constexpr uint32_t kGapStateElems = 8;

namespace col_dot {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding out, uint32_t rows,
                        uint32_t cols, uint32_t j);
// The rows [i0, i1) only, resuming from out[0] when i0 > 0.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding out, uint32_t cols,
                        uint32_t j, uint32_t i0, uint32_t i1);
}

namespace residual_axpy {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, F factor, uint32_t rows,
                        uint32_t cols, uint32_t j);
}

namespace enet_gap {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding y, Binding w,
                        Binding gap_out, uint32_t rows, uint32_t cols, F l1_reg, F l2_reg);
// `steps` steps of the walk from pass c0, step i0, through `state`
// (kGapStateElems elements; see the kernel).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding y, Binding w,
                        Binding gap_out, Binding state, uint32_t rows, uint32_t cols, F l1_reg, F l2_reg, uint32_t c0,
                        uint32_t i0, uint32_t steps);
}

}  // namespace zorv_kernels::coordinate
