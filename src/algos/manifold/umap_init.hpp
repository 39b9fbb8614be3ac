// UMAP's curve parameters and initial layouts: the damped Gauss-Newton fit of
// a and b, the random and spectral starting layouts, and the rescaling with
// small Gaussian noise applied to either. Host arithmetic is f64.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "algos/cluster/spectral.hpp"
#include "algos/error.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "prims/eig.hpp"
#include "prims/laplacian.hpp"

namespace zorv_algos::manifold::umap_init {

using zorv_algos::error::AlgoError;
using zorv_algos::error::AlgoResult;
using zorv_device::device_array::DeviceArray;
using zorv_device::device_array::ScopedArray;
using zorv_device::pool::BufferPool;

// (a, b) of the curve 1 / (1 + a·x^(2b)) fitted by Levenberg-Marquardt least
// squares over 300 points of [0, 3·spread] to 1 below min_dist and
// exp(−(x − min_dist) / spread) beyond. Fails only when 200 outer iterations
// do not converge ("umap_fit_ab").
AlgoResult<std::pair<double, double>> fit_ab(double min_dist, double spread);

// Scales `coords` so that the largest absolute value becomes `max_coord` (not
// when it is 0), then adds Box-Muller noise of standard deviation `noise`
// from a SplitMix64 stream started at `seed`, pairwise (cosine, then sine).
void noisy_scale_coords(std::span<double> coords, uint64_t seed, double max_coord, double noise);

// Moves and scales each of the nc columns of the n × nc `coords` onto
// [0, side]: its least value to 0, its largest to `side` (a column of one
// value to 0).
void box_coords(std::span<double> coords, size_t n, size_t nc, double side);

// n·nc values u·20 − 10 from the SplitMix64 stream started at `seed`, each
// rounded to F (so that an f32 layout holds f32 values).
template <class F>
std::vector<double> random_init(size_t n, size_t nc, uint64_t seed);

// The spectral layout of the n × n affinity `graph` for n ≤ 64 (Laplacian,
// eigenvectors, recover without the first and without normalisation); the
// random layout beyond, without reading the graph.
template <class F>
AlgoResult<std::vector<double>> spectral_init(BufferPool& pool, const DeviceArray<F>& graph, size_t n, size_t nc,
                                              uint64_t seed) {
  if (n > zorv_prims::eig::kMaxOrder) return random_init<F>(n, nc, seed);
  auto lap = zorv_prims::laplacian::laplacian<F>(pool, graph, n);
  if (!lap) return std::unexpected(AlgoError(lap.error()));
  ScopedArray<F> l(pool, std::move(lap->first)), dd(pool, std::move(lap->second));
  ZORV_TRY(const auto ddh, dd.read("umap spectral layout"));
  dd.take().release(pool);
  auto ev = zorv_prims::eig::eig<F>(pool, l.get(), n);
  if (!ev) return std::unexpected(AlgoError(ev.error()));
  ScopedArray<F> vals(pool, std::move(ev->values)), vecs(pool, std::move(ev->vectors));
  ZORV_TRY(const auto vh, vecs.read("umap spectral layout"));
  const auto lay = zorv_algos::cluster::spectral::recover<F>(std::vector<double>(vh.begin(), vh.end()),
                                                             std::vector<double>(ddh.begin(), ddh.end()), n, nc, true, false);
  return std::vector<double>(lay.begin(), lay.end());
}

}  // namespace zorv_algos::manifold::umap_init
