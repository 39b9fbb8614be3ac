// Seeded host random matrices (SplitMix64 stream, Box-Muller normals) uploaded
// to the device, for the random projections.
#pragma once
#include "prims/prim.hpp"
#include <cstdint>

#include "device/device_array.hpp"

namespace zorv_prims::rng {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimResult;

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next_u64() {
    state_ += 0x9e3779b97f4a7c15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double next_f64() { return double(next_u64() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

// Host forms (row-major n_components x n_features), used by the device forms.
// Entries in flat row-major order from one SplitMix64 stream started at
// `seed`, all arithmetic in double and each entry rounded to F once.
// Gaussian: Box-Muller pairs (cosine, then sine; the last sine dropped for an
// odd count) of two consecutive draws, scaled by 1/sqrt(n_components).
// Sparse: one draw u per entry: +s when u < density/2, -s when u < density,
// else 0, with s = sqrt((1/density)/n_components).
// Errors: ShapeMismatch "n_components" / "n_features" for a zero dimension,
// "density" (0, 1, 0) for a density outside (0, 1] (NaN and inf included),
// GeometryOverflow "rng" when the entry count overflows.
template <class F>
PrimResult<std::vector<F>> gaussian_host(uint64_t seed, size_t n_components, size_t n_features);
template <class F>
PrimResult<std::vector<F>> sparse_achlioptas_host(uint64_t seed, size_t n_components, size_t n_features,
                                                  double density);

// Device forms: the host matrix uploaded. Besides the host forms' checks, a
// matrix larger than one storage binding of the device
// (capability::max_binding_bytes()) is refused with GeometryOverflow
// "gaussian_matrix" / "sparse_achlioptas_matrix" (n_components, n_features)
// before anything is drawn.
template <class F>
PrimResult<DeviceArray<F>> gaussian_matrix(BufferPool& pool, uint64_t seed, size_t n_components, size_t n_features);
template <class F>
PrimResult<DeviceArray<F>> sparse_achlioptas_matrix(BufferPool& pool, uint64_t seed, size_t n_components,
                                                    size_t n_features, double density);

}  // namespace zorv_prims::rng
