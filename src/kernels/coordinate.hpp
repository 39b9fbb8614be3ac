// Coordinate-descent kernels (src/kernels/glsl/coordinate.glsl): identity
// records and launch binders. The binders check nothing; the driver in
// backend/prims/coordinate_descent validates shapes and chooses the geometry.
//
//   col_dot        out[0] = x_jᵀ·r (one invocation, sequential in F)
//   residual_axpy  r += factor·x_j (one row per invocation, folded 1-D grid)
//   enet_gap       gap_out[0] = duality gap of w for the elastic-net problem
//                  (one invocation, sequential in F)
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::coordinate {

inline const KernelDef ColDotInfo{"col_dot",
                                  "coordinate.glsl",
                                  {{"x", "F", Access::Read}, {"r", "F", Access::Read}, {"out", "F", Access::Write}},
                                  {{"rows", "uint"}, {"cols", "uint"}, {"j", "uint"}}};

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
                                    {"gap_out", "F", Access::Write}},
                                   {{"rows", "uint"}, {"cols", "uint"}, {"l1_reg", "F"}, {"l2_reg", "F"}}};

namespace col_dot {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding out, uint32_t rows,
                        uint32_t cols, uint32_t j);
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
}

}  // namespace zorv_kernels::coordinate
