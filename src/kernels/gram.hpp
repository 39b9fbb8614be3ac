// Gram-matrix kernels (src/kernels/glsl/gram.glsl): identity records and
// launch binders. The binders check nothing; the Gram driver in
// prims/gram chooses the geometry (workgroups of exactly 64
// invocations for the partial-block kernel).
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::gram {

inline const KernelDef GramXtySharedInfo{"gram_xty_shared",
                                         "gram.glsl",
                                         {{"x", "F", Access::Read},
                                          {"y", "F", Access::Read},
                                          {"pgram", "F", Access::Write},
                                          {"pxty", "F", Access::Write}},
                                         {{"n", "uint"}, {"d", "uint"}, {"nblocks", "uint"}, {"rows_per_block", "uint"}}};

inline const KernelDef GramXtyReducePartialsInfo{"gram_xty_reduce_partials",
                                                 "gram.glsl",
                                                 {{"pgram", "F", Access::Read},
                                                  {"pxty", "F", Access::Read},
                                                  {"gram", "F", Access::Write},
                                                  {"xty", "F", Access::Write}},
                                                 {{"d", "uint"}, {"nblocks", "uint"}}};

namespace gram_xty_shared {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding pgram, Binding pxty,
                        uint32_t n, uint32_t d, uint32_t nblocks, uint32_t rows_per_block);
}

namespace gram_xty_reduce_partials {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pgram, Binding pxty, Binding gram, Binding xty,
                        uint32_t d, uint32_t nblocks);
}

}  // namespace zorv_kernels::gram
