// One-sided Jacobi SVD kernel (src/kernels/glsl/jacobi_svd.glsl): identity
// record and launch binder. One workgroup of `cols` invocations performs the
// sweeps; the binder checks nothing, the driver (prims/svd) validates
// the geometry first.
//
// Software Vulkan implementations (lavapipe) silently end every loop of an
// invocation once it has made 65,535 loop iterations in total, which a whole
// decomposition of a 256 × 64 matrix exceeds within two sweeps. The binder
// therefore queues the sweeps as a chain of launches, each within a budget of
// loop iterations (sweeps_per_launch); every later launch resumes from the
// working matrix, V and status the previous one left, and a launch after
// convergence does nothing but rewrite them. The results are those of one
// uninterrupted run.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::jacobi_svd {

// Shared memory of the kernel with V in its 64 × 64 tile, in elements of F
// (the tile and the 64-entry reduction array).
inline constexpr uint64_t kSharedElems = 4096 + 64;

inline const KernelDef JacobiSvdSweepInfo{"jacobi_svd_sweep",
                                          "jacobi_svd.glsl",
                                          {{"a_in", "F", Access::Read},
                                           {"a_out", "F", Access::ReadWrite},
                                           {"v_out", "F", Access::ReadWrite},
                                           {"info_out", "F", Access::ReadWrite}},
                                          {{"rows", "uint"},
                                           {"cols", "uint"},
                                           {"scale", "F"},
                                           {"skip_rel", "F"},
                                           {"skip_floor", "F"},
                                           {"max_sweeps", "uint"},
                                           {"resume", "uint"},
                                           {"sweep_end", "uint"}}};

// Elements of the status record info_out: sweeps performed, pairs of the
// last sweep not settled by the skip test (0 once converged), and the
// off-diagonal norm of the Gram matrix of the rotated columns, measured only
// when the sweeps ran out unsettled (else 0).
inline constexpr uint32_t kStatusElems = 3;

// Sweeps one launch of a rows × cols problem may run: an upper bound of the
// loop iterations of one invocation (setup, sweeps, the final measure,
// write-back) kept within nine tenths of the device's loop budget
// (capability::loop_budget()); at least 1.
uint32_t sweeps_per_launch(uint32_t rows, uint32_t cols);

namespace jacobi_svd_sweep {
// Queues the chain of launches for max_sweeps sweeps (one launch when
// max_sweeps ≤ sweeps_per_launch; one launch also for max_sweeps = 0, which
// only sets up, measures and writes back). The setup multiplies A by
// `scale`; a pair is rotated when |γ| > max(skip_rel·√α·√β, skip_floor) and
// settled when |γ| is at most that bound; the sweeps stop after the first
// sweep that settles every pair. info_out holds kStatusElems elements.
// `v_shared`: keep V in the shared tile (the device must offer kSharedElems
// elements of F of workgroup shared memory); otherwise V is rotated in v_out
// itself.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding a_out, Binding v_out,
                        Binding info_out, uint32_t rows, uint32_t cols, F scale, F skip_rel, F skip_floor,
                        uint32_t max_sweeps, bool v_shared = true);
}  // namespace jacobi_svd_sweep

}  // namespace zorv_kernels::jacobi_svd
