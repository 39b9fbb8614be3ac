// Row sums over a query x training product (src/kernels/glsl/kernel_sums.glsl):
// per query row, the sum of a kernel-density profile of the pair distances,
// or the kernel-weighted sums of kernel ridge prediction, without a distance
// or kernel-value matrix. Identity records and launch binders; the binders
// check nothing beyond what the kernel layer checks.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::kernel_sums {

// Largest workgroup width (the shared partials hold this many values).
inline constexpr uint32_t kMaxWidth = 256;

// Bindings: xy (rows x ld product, ld = 4 * ceil(n / 4), as 4-wide vectors),
// qn (rows query norms), yn (ld training norms, as 4-wide vectors), acc
// (the rows' sums at 0, their shifts from `shifts` on, so that a block of
// rows binds acc from its first row and names the shifts of the whole); j0,
// j1 count groups of four columns.
// Compile-time options KS_KERNEL (the kernel-density code, 0 to 5) and
// KS_DIRECT (xy holds the squared distances; qn and yn are bound but not
// read). One workgroup per row, a power-of-two width of at most 256.
inline const KernelDef KdeRowSumsInfo{"kde_row_sums",
                                      "kernel_sums.glsl",
                                      {{"xy", "ZV", Access::Read},
                                       {"qn", "F", Access::Read},
                                       {"yn", "ZV", Access::Read},
                                       {"acc", "F", Access::ReadWrite}},
                                      {{"h", "F"},
                                       {"rows", "uint"},
                                       {"n", "uint"},
                                       {"j0", "uint"},
                                       {"j1", "uint"},
                                       {"shifts", "uint"}}};

// Bindings: q (m x d queries, read for their norms under the RBF kernel), xy
// (m x ld product, ld = 4 * ceil(n / 4), as 4-wide vectors), yn (n training
// norms, RBF), w (n x t weights), out (m x t).
// Compile-time option KS_KIND (0 linear, 1 RBF, 2 polynomial, 3 sigmoid).
// One invocation per query row, folded 1-D grid.
inline const KernelDef KernelRowSumsInfo{"kernel_row_sums",
                                         "kernel_sums.glsl",
                                         {{"q", "F", Access::Read},
                                          {"xy", "ZV", Access::Read},
                                          {"yn", "F", Access::Read},
                                          {"w", "F", Access::Read},
                                          {"out", "F", Access::ReadWrite}},
                                         {{"gamma", "F"},
                                          {"degree", "F"},
                                          {"coef0", "F"},
                                          {"m", "uint"},
                                          {"d", "uint"},
                                          {"n", "uint"},
                                          {"t", "uint"},
                                          {"j0", "uint"},
                                          {"j1", "uint"}}};

// Width of kernel_row_sums workgroups.
inline constexpr uint32_t kRowWidth = 256;

// The work units of one row of a launch over `cols` columns (kde_row_sums)
// or training rows for `t` targets (kernel_row_sums), those their launch
// blocks are measured in.
inline double kde_row_work(uint64_t cols) { return double(cols); }
inline double kernel_row_work(uint64_t cols, uint64_t t) { return double(cols) * double(t + 4); }

namespace kde_row_sums {
// Column groups [j0, j1).
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding xy, Binding qn, Binding yn, Binding acc,
                        uint8_t kernel, F h, uint32_t rows, uint32_t n, uint32_t j0, uint32_t j1, uint32_t shifts,
                        bool direct = false);
}  // namespace kde_row_sums

namespace kernel_row_sums {
// Training rows [j0, j1).
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding q, Binding xy, Binding yn, Binding w, Binding out,
                        uint8_t kind, F gamma, F degree, F coef0, uint32_t m, uint32_t d, uint32_t n, uint32_t t,
                        uint32_t j0, uint32_t j1);
}  // namespace kernel_row_sums

}  // namespace zorv_kernels::kernel_sums
