// Cholesky kernel (src/kernels/glsl/cholesky.glsl): identity record and
// launch binder. One workgroup; only invocation 0 computes. The binder checks
// nothing: the driver (backend/prims/cholesky) validates the geometry first.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::cholesky {

// Shared memory of the kernel with the factor in shared memory, in elements.
inline constexpr uint64_t kSharedElems = 4096;

inline const KernelDef CholeskySolveInfo{"cholesky_solve",
                                         "cholesky.glsl",
                                         {{"a_in", "F", Access::Read},
                                          {"b_in", "F", Access::Read},
                                          {"x_out", "F", Access::ReadWrite},
                                          {"l_out", "F", Access::ReadWrite},
                                          {"info_out", "F", Access::Write}},
                                         {{"n", "uint"}, {"rhs", "uint"}}};

namespace cholesky_solve {
// factor_shared: keep L in the 64 × 64 shared array (the device must offer
// 4,096 elements of F of workgroup shared memory); otherwise L is read back
// from l_out.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding b_in, Binding x_out,
                        Binding l_out, Binding info_out, uint32_t n, uint32_t rhs, bool factor_shared = true);
}

}  // namespace zorv_kernels::cholesky
