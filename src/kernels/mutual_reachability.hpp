// HDBSCAN's mutual-reachability kernel (src/kernels/glsl/mutual_reachability.glsl).
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::mutual_reachability {

inline const KernelDef MutualReachabilityInfo{"mutual_reachability",
                                              "mutual_reachability.glsl",
                                              {{"d", "F", Access::Read},
                                               {"core", "F", Access::Read},
                                               {"out", "F", Access::Write}},
                                              {{"rows_x", "uint"}, {"rows_y", "uint"}, {"alpha", "F"}, {"row0", "uint"}}};

// out[i * rows_y + j] = max-in-order(d[i * rows_y + j] / alpha, core[row0 + i],
// core[j]) with strict comparisons, for the rows_x rows from row row0 that d
// and out hold (core whole). Any 2-D grid covering rows_x along x and rows_y
// along y; zorv_kernels::elementwise::dist_combine_clamp::dims gives the folded one.
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding d, Binding core, Binding out, uint32_t rows_x,
                        uint32_t rows_y, F alpha, uint32_t row0 = 0) {
  using zorv_device::runtime::Scalar;
  return c.launch(MutualReachabilityInfo, elem_of<F>(), count, size, {d, core, out},
                  {Scalar(rows_x), Scalar(rows_y), Scalar(alpha), Scalar(row0)});
}

}  // namespace zorv_kernels::mutual_reachability
