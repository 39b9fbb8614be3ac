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
//   cd_update        r += Σ_k delta[k]·x_k, k ascending (the changes of one
//                    sweep), one row per invocation, cols ≤ 64
// cd_dot and cd_gap_partials run one workgroup of kGroup invocations per
// chunk (per block of kGapBlock sums and chunk for the gap, gap_groups), on a
// folded grid; no invocation loops more than 4096 / 4 + 64 times.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::coordinate {

inline constexpr uint32_t kGroup = 256;
inline constexpr uint32_t kChunkRows = 16 * kGroup;

// Chunks of `rows` rows (at least one).
inline constexpr uint64_t chunks(uint64_t rows) { return rows == 0 ? 1 : (rows + kChunkRows - 1) / kChunkRows; }
// Extended columns (‖r‖², rᵀy, then x_jᵀr) per workgroup of cd_gap_partials,
// and its workgroups for `count` chunks of `cols` columns.
inline constexpr uint64_t kGapBlock = 64;
inline constexpr uint64_t gap_groups_of_chunks(uint64_t count, uint64_t cols) {
  return (cols + 2 + kGapBlock - 1) / kGapBlock * count;
}
inline constexpr uint64_t gap_groups(uint64_t rows, uint64_t cols) { return gap_groups_of_chunks(chunks(rows), cols); }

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
                                          {"nchunks", "uint"},
                                          {"chunk0", "uint"},
                                          {"count", "uint"}}};

inline const KernelDef CdUpdateInfo{"cd_update",
                                    "coordinate.glsl",
                                    {{"x", "F", Access::Read}, {"r", "F", Access::ReadWrite}, {"delta", "F", Access::Read}},
                                    {{"rows", "uint"}, {"cols", "uint"}}};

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
// ‖r‖², rᵀy, then x_0ᵀr … x_{cols−1}ᵀr, each as nchunks chunk sums. The
// launch writes the sums of the chunks [chunk0, chunk0 + chunk_count) on a
// grid of gap_groups_of_chunks(chunk_count, cols) workgroups.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding y, Binding partial,
                        PendingUpdate<F> upd, uint32_t rows, uint32_t cols, uint32_t chunk0, uint32_t chunk_count);
}

namespace cd_update {
// A folded 1-D grid covering `rows` invocations; `delta` holds cols values.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding r, Binding delta, uint32_t rows,
                        uint32_t cols);
}

}  // namespace zorv_kernels::coordinate
