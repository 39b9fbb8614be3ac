// DBSCAN's eps-neighbourhood kernels: the flags of a distance matrix
// (src/kernels/glsl/dbscan.glsl) and the bit rows straight from the points
// (src/kernels/glsl/distance.glsl, beside the distance kernels it shares its
// sums with).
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

inline const KernelDef EpsNeighbourBitsInfo{"eps_neighbour_bits",
                                           "distance.glsl",
                                           {{"x", "KV", Access::Read},
                                            {"y", "KV", Access::Read},
                                            {"tile_mask", "uint", Access::Read},
                                            {"bits", "uint", Access::ReadWrite}},
                                           {{"eps2", "F"},
                                            {"n", "uint"},
                                            {"cols", "uint"},
                                            {"rows", "uint"},
                                            {"row0", "uint"},
                                            {"words", "uint"},
                                            {"q_begin", "uint"},
                                            {"q_end", "uint"}}};

// Bit rows of the eps-neighbourhoods of rows row0 .. row0 + rows - 1 of the
// n x cols points x: bit j % 32 of bits[(i - row0) * words + j / 32] is set
// when the squared distance of rows i and j (summed from the coordinate
// differences) is at most eps2, or j = i. Only words at or right of each
// row's diagonal 32 x 32 tile are written; the others are left as they are.
// Words of tile pairs (I, J) (rows 32I .., columns 32J ..) whose bit J % 32
// of word I * ceil(words / 32) + J / 32 of tile_mask is clear are written as
// 0 without computing.
// row0 must be a multiple of 64. Each launch computes column quads q_begin ..
// q_end - 1 of every word (8 quads of 4 columns; q_begin > 0 adds to the
// stored word), so one invocation loops (q_end - q_begin) * ceil(cols / 4)
// times, plus 3 per quad with vec = 1. Workgroups of 16 x 16, grid
// (ceil(words / 16), ceil(rows / 64)) folded as the distance kernels fold it.
// vec = 4 reads four features per load: cols and the offset of x must then be
// multiples of 4 (a caller bug otherwise: panics).
namespace eps_neighbour_bits {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding tile_mask, Binding bits, F eps2,
                        uint32_t n, uint32_t cols, uint32_t rows, uint32_t row0, uint32_t words,
                        uint32_t q_begin, uint32_t q_end, uint32_t vec);
}  // namespace eps_neighbour_bits

// The work units of a launch (those its launch blocks are measured in) over
// `rows` rows of `words` words that computes `pairs` pairs of rows of `cols`
// features (those of its open tile pairs) in `quads` of each word's 8 column
// quads: each pair's feature terms, test and store, and each word's write.
inline double bits_work(uint64_t pairs, uint64_t rows, uint64_t words, uint64_t cols, uint32_t quads) {
  return double(pairs) * double(cols + 4) * double(quads) / 8.0 + double(rows) * double(words);
}

}  // namespace zorv_kernels::dbscan
