// Kernel-density row sums (src/kernels/glsl/kernel_sums.glsl): per query row
// of a query x training product, the sum of a kernel-density profile of the
// pair distances, without a distance matrix. Identity record and launch
// binder; the binder checks nothing beyond what the kernel layer checks.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::kernel_sums {

// Largest workgroup width (the shared partials hold this many values).
inline constexpr uint32_t kMaxWidth = 256;

// Bindings: xy (rows x n product), qn (rows query norms), yn (n training
// norms), acc (2 * rows: sums, then shifts). Compile-time option KS_KERNEL
// (the kernel-density code, 0 to 5). One workgroup per row, a power-of-two
// width of at most 256.
inline const KernelDef KdeRowSumsInfo{"kde_row_sums",
                                      "kernel_sums.glsl",
                                      {{"xy", "F", Access::Read},
                                       {"qn", "F", Access::Read},
                                       {"yn", "F", Access::Read},
                                       {"acc", "F", Access::ReadWrite}},
                                      {{"h", "F"},
                                       {"rows", "uint"},
                                       {"n", "uint"},
                                       {"j0", "uint"},
                                       {"j1", "uint"},
                                       {"phase", "uint"}}};

namespace kde_row_sums {
// Columns [j0, j1) of phase 0 (shifts) or 1 (sums).
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding xy, Binding qn, Binding yn, Binding acc,
                        uint8_t kernel, F h, uint32_t rows, uint32_t n, uint32_t j0, uint32_t j1, uint32_t phase);
}  // namespace kde_row_sums

}  // namespace zorv_kernels::kernel_sums
