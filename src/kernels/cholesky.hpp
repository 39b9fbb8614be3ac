// Cholesky kernels (src/kernels/glsl/cholesky.glsl): identity records and
// launch binders. cholesky_solve runs on one workgroup and factors, then
// solves the first `solved` right-hand sides; cholesky_solve_rhs solves
// further right-hand sides from the factor in l_out. The binders check
// nothing: the driver (prims/cholesky) validates the geometry and
// plans the split first.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::cholesky {

// Shared memory of the kernels with the factor in shared memory, in elements.
inline constexpr uint64_t kSharedElems = 4096;

// Loop iterations one invocation of cholesky_solve runs in its factor phase
// for order n on a workgroup of at least n − 1 invocations (bookkeeping
// included), and one right-hand side's two triangular passes.
inline constexpr uint64_t factor_loop_cost(uint64_t n) { return n * n + 4 * n + 16; }
inline constexpr uint64_t solve_loop_cost(uint64_t n) { return n * (n + 1) + 3 * n + 4; }

inline const KernelDef CholeskySolveInfo{"cholesky_solve",
                                         "cholesky.glsl",
                                         {{"a_in", "F", Access::Read},
                                          {"b_in", "F", Access::Read},
                                          {"x_out", "F", Access::ReadWrite},
                                          {"l_out", "F", Access::ReadWrite},
                                          {"info_out", "F", Access::Write}},
                                         {{"n", "uint"}, {"rhs", "uint"}, {"solved", "uint"}}};

inline const KernelDef CholeskySolveRhsInfo{"cholesky_solve_rhs",
                                            "cholesky.glsl",
                                            {{"b_in", "F", Access::Read},
                                             {"x_out", "F", Access::ReadWrite},
                                             {"l_out", "F", Access::Read},
                                             {"info_out", "F", Access::Read}},
                                            {{"n", "uint"}, {"rhs", "uint"}, {"r0", "uint"}, {"count", "uint"}}};

namespace cholesky_solve {
// factor_shared: keep L in the 64 × 64 shared array (the device must offer
// 4,096 elements of F of workgroup shared memory); otherwise L is read back
// from l_out. solved ≤ rhs: the right-hand sides [0, solved) are solved.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding b_in, Binding x_out,
                        Binding l_out, Binding info_out, uint32_t n, uint32_t rhs, uint32_t solved,
                        bool factor_shared = true);
}

namespace cholesky_solve_rhs {
// Right-hand sides [r0, r0 + count) on a folded 1-D grid covering count
// invocations.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding b_in, Binding x_out, Binding l_out,
                        Binding info_out, uint32_t n, uint32_t rhs, uint32_t r0, uint32_t n_solved,
                        bool factor_shared = true);
}

}  // namespace zorv_kernels::cholesky
