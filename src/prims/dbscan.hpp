// DBSCAN's eps-neighbourhood step on the device: flags and counts of every
// row of a dense n x n squared-distance matrix, read back into a host record.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::dbscan {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

// Core flags, neighbour counts and the dense row-major n x n eps-adjacency
// (0 or 1). Rows are independent: row i says what row i of the distances
// says, except that a row always neighbours itself.
struct EpsCoreMask {
  std::vector<bool> is_core;
  std::vector<uint32_t> counts;
  std::vector<uint32_t> adjacency;

  // Every j (ascending) whose flag in row i is set, i itself included. i must
  // be below n.
  std::vector<size_t> neighbors(size_t i) const;
};

// true where counts[i] >= min_samples (compared in 64 bits: a min_samples
// past the 32-bit counts makes no row core).
std::vector<bool> core_flags_from_counts(std::span<const uint32_t> counts, uint64_t min_samples);

// Largest n the eps step accepts: one invocation walks a whole row, within
// the device's loop budget and 32-bit flat indices.
size_t max_rows();

// Rows per block when the n x n distances and flags of elements of
// `elem_bytes` bytes do not fit one storage binding: the most rows whose
// rows x n values of either table fit (at least 1).
size_t rows_per_block(size_t n, size_t elem_bytes);

// Flags d2[i * n + j] <= eps^2 (eps squared in f64, then rounded to F; +inf
// when the square passes F's range) and the diagonal, counts them per row and
// marks the rows with at least min_samples flags as core points. Takes `d2`
// over: its buffer goes back to the pool, on success and on failure. Errors,
// before anything is launched: ShapeMismatch "d2" (n, n, len) when
// len(d2) != n * n; PastIndexLimit "n" when n does not fit in 32 bits;
// Refused "eps_core_count" naming the row limit when n passes max_rows();
// BindingTooLarge "eps_core_count" when the flag table or the
// distances do not fit one device binding. n = 0 gives
// an empty record without touching the device.
template <class F>
PrimResult<EpsCoreMask> eps_core_mask(BufferPool& pool, DeviceArray<F> d2, size_t n, double eps,
                                      uint64_t min_samples);

// The eps-neighbourhoods of n points as bit rows over the points in the
// order `order` (position k holds row order[k]; position[order[k]] = k): bit
// l % 32 of word l / 32 of position k (words = ceil(n / 32) words per
// position) is set when the rows at positions k and l lie within eps of each
// other, a row always neighbouring itself. A position's neighbours are read
// off its words in ascending order without scanning n flags.
struct EpsNeighbourBits {
  size_t n = 0;
  size_t words = 0;
  std::vector<uint32_t> bits;  // n x words, by position
  std::vector<uint32_t> order;
  std::vector<uint32_t> position;
  std::vector<uint32_t> counts;  // by row
  std::vector<bool> is_core;     // by row
  size_t tile_pairs_skipped = 0;  // 32 x 32 tile pairs left uncomputed by their bounds

  // Whether rows i and j (in the caller's numbering) are neighbours.
  bool test(size_t i, size_t j) const {
    const size_t k = position[i], l = position[j];
    return (bits[k * words + l / 32] >> (l % 32)) & 1u;
  }
  std::span<const uint32_t> row_at(size_t k) const { return {bits.data() + k * words, words}; }
};

// The neighbourhoods straight from the n x d rows of x, with no distance
// matrix on the device. The rows are put in a spatial order first (recursive
// halving along the widest feature into runs of 32), so that the bounding
// boxes of most pairs of 32-row tiles lie further than eps apart: those pairs
// are not computed at all. For the others, the squared distance of two rows
// is summed from the coordinate differences in ascending feature order (so it
// is exactly symmetric and does not depend on the order), compared with
// eps^2 (squared in f64, rounded to F, +inf past F's range) and packed into
// bits. Only the upper triangle of tiles is computed; the host fills the rest
// by transposing. Rows go in blocks whose bits fit one device binding, and
// column quads in launches within the loop budget; the result depends on
// neither split. Where even one column quad of all features passes the loop
// budget, blocks of norm-form distances (in the given order) are flagged by
// eps_core_count instead. counts and is_core as in eps_core_mask. Errors:
// ShapeMismatch "x" (n, d, len) for a wrong length or an empty shape, the n
// checks of eps_core_mask (flag table aside), then the launch errors.
template <class F>
PrimResult<EpsNeighbourBits> eps_neighbour_bits(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                                double eps, uint64_t min_samples);

// Words of the bit table of n rows: n * ceil(n / 32).
uint64_t bit_table_words(size_t n);

}  // namespace zorv_prims::dbscan
