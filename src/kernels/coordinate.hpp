// Coordinate-descent kernels (src/kernels/glsl/coordinate.glsl): identity
// records and launch binders. The binders check nothing; the driver in
// prims/coordinate_descent validates shapes and chooses the geometry.
//
//   cd_dot           partial[chunk] = x_jᵀ·r over one chunk of kChunkRows
//                    rows, after applying the pending residual update
//                    r += factor·x_{j_upd} (upd = 1) in place
//   cd_gap_partials  the per-chunk sums of the duality gap (‖r‖², rᵀy and
//                    every x_cᵀr) for the residual with the pending update,
//                    which it does not write
// One workgroup of kGroup invocations per chunk (per pass and chunk for the
// gap), on a folded grid; each invocation loops a fixed 24 times.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::coordinate {

inline constexpr uint32_t kGroup = 256;
inline constexpr uint32_t kChunkRows = 16 * kGroup;

// Chunks of `rows` rows (at least one).
inline constexpr uint64_t chunks(uint64_t rows) { return rows == 0 ? 1 : (rows + kChunkRows - 1) / kChunkRows; }

inline const KernelDef CdDotInfo{"cd_dot",
                                 "coordinate.glsl",
                                 {{"x", "F", Access::Read}, {"r", "F", Access::ReadWrite}, {"partial", "F", Access::Write}},
                                 {{"factor", "F"},
                                  {"rows", "uint"},
                                  {"cols", "uint"},
                                  {"j_upd", "uint"},
                                  {"upd", "uint"},
                                  {"j_dot", "uint"}}};

inline const KernelDef CdGapPartialsInfo{"cd_gap_partials",
                                         "coordinate.glsl",
                                         {{"x", "F", Access::Read},
                                          {"r", "F", Access::Read},
                                          {"y", "F", Access::Read},
                                          {"partial", "F", Access::Write}},
                                         {{"factor", "F"},
                                          {"rows", "uint"},
                                          {"cols", "uint"},
                                          {"j_upd", "uint"},
                                          {"upd", "uint"},
                                          {"nchunks", "uint"}}};

// The residual update a launch applies first: r += factor·x_j when present.
template <class F>
struct PendingUpdate {
  bool present = false;
  uint32_t j = 0;
  F factor = F(0);
};

namespace cd_dot {
// `partial` holds chunks(rows) elements.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding partial,
                        PendingUpdate<F> upd, uint32_t rows, uint32_t cols, uint32_t j_dot);
}

namespace cd_gap_partials {
// `partial` holds (cols + 2)·nchunks elements, nchunks = chunks(rows):
// ‖r‖², rᵀy, then x_0ᵀr … x_{cols−1}ᵀr, each as nchunks chunk sums.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding y, Binding partial,
                        PendingUpdate<F> upd, uint32_t rows, uint32_t cols);
}

}  // namespace zorv_kernels::coordinate
