// DBSCAN's eps-neighbourhood kernel (src/kernels/glsl/dbscan.glsl).
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::dbscan {

inline const KernelDef EpsCoreCountInfo{"eps_core_count",
                                        "dbscan.glsl",
                                        {{"d2", "F", Access::Read},
                                         {"adj", "uint", Access::Write},
                                         {"count", "uint", Access::Write}},
                                        {{"eps2", "F"}, {"rows", "uint"}, {"n", "uint"}, {"row0", "uint"}}};

// One thread per row of a rows x n block of squared distances d2 whose first
// row is row `row0` of the whole n x n matrix: adj[i * n + j] = 1 when
// d2[i * n + j] <= eps2 or j = row0 + i (a row always neighbours itself),
// else 0; count[i] = the ones of row i. Runs on a plain or folded 1-D grid
// (launch_dims_1d_folded(rows, width)). One thread loops over n columns, so n
// must stay within the device's loop budget (the driver checks it).
namespace eps_core_count {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding d2, Binding adj, Binding counts, F eps2,
                        uint32_t rows, uint32_t n, uint32_t row0) {
  using zorv_device::runtime::Scalar;
  return c.launch(EpsCoreCountInfo, elem_of<F>(), count, size, {d2, adj, counts},
                  {Scalar(eps2), Scalar(rows), Scalar(n), Scalar(row0)});
}
}  // namespace eps_core_count

}  // namespace zorv_kernels::dbscan
