// Jacobi eigen-sweep kernels (src/kernels/glsl/jacobi_eig.glsl): identity
// records and launch binders. One workgroup of n threads runs the whole
// cyclic Jacobi iteration of one symmetric matrix of order n ≤ 64. The
// binders check nothing: the driver (prims/eig) validates first.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::jacobi_eig {

// Workgroup shared memory of each form, in elements of F: two 64 × 64 tiles
// and the 64-entry reduction array; the A tile and the reduction array; the
// reduction array alone.
inline constexpr uint64_t kSharedElemsFull = 2 * 4096 + 64;
inline constexpr uint64_t kSharedElemsSpillV = 4096 + 64;
inline constexpr uint64_t kSharedElemsSpillBoth = 64;

// Where the tiles live.
enum class TilePlacement : uint8_t {
  Shared,     // both tiles in shared memory (jacobi_eig_sweep)
  SpillV,     // A shared, V in the work buffer (jacobi_eig_sweep_spill)
  SpillBoth,  // both in the work buffer (jacobi_eig_sweep_spill)
};

// The placement for elements of `elem_bytes` bytes under `max_shared` bytes
// of workgroup shared memory: the first form that fits.
constexpr TilePlacement choose_placement(size_t elem_bytes, size_t max_shared) {
  if (kSharedElemsFull * elem_bytes <= max_shared) return TilePlacement::Shared;
  if (kSharedElemsSpillV * elem_bytes <= max_shared) return TilePlacement::SpillV;
  return TilePlacement::SpillBoth;
}

// Elements of the work buffer the placement needs for order n (0 when shared).
constexpr uint64_t work_elems(TilePlacement t, uint64_t n) {
  return t == TilePlacement::Shared ? 0 : (t == TilePlacement::SpillV ? n * n : 2 * n * n);
}

inline const KernelDef JacobiEigSweepInfo{"jacobi_eig_sweep",
                                          "jacobi_eig.glsl",
                                          {{"a_in", "F", Access::Read},
                                           {"w_out", "F", Access::Write},
                                           {"v_out", "F", Access::Write},
                                           {"info_out", "F", Access::Write}},
                                          {{"n", "uint"}, {"skip_thr", "F"}, {"conv_thr", "F"}, {"max_sweeps", "uint"}}};

inline const KernelDef JacobiEigSweepSpillInfo{"jacobi_eig_sweep_spill",
                                               "jacobi_eig.glsl",
                                               {{"a_in", "F", Access::Read},
                                                {"w_out", "F", Access::Write},
                                                {"v_out", "F", Access::Write},
                                                {"info_out", "F", Access::Write},
                                                {"work", "F", Access::ReadWrite}},
                                               {{"n", "uint"},
                                                {"skip_thr", "F"},
                                                {"conv_thr", "F"},
                                                {"max_sweeps", "uint"}}};

namespace jacobi_eig_sweep {
// count (1, 1, 1), size (n, 1, 1).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding w_out, Binding v_out,
                        Binding info_out, uint32_t n, F skip_thr, F conv_thr, uint32_t max_sweeps);
}  // namespace jacobi_eig_sweep

namespace jacobi_eig_sweep_spill {
// As jacobi_eig_sweep, with the spilled tiles in `work` (work_elems(placement,
// n) elements); `placement` is SpillV or SpillBoth.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding a_in, Binding w_out, Binding v_out,
                        Binding info_out, Binding work, uint32_t n, F skip_thr, F conv_thr, uint32_t max_sweeps,
                        TilePlacement placement);
}  // namespace jacobi_eig_sweep_spill

}  // namespace zorv_kernels::jacobi_eig
