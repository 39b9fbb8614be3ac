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
template <class F>
PrimResult<std::vector<F>> gaussian_host(uint64_t seed, size_t n_components, size_t n_features);
template <class F>
PrimResult<std::vector<F>> sparse_achlioptas_host(uint64_t seed, size_t n_components, size_t n_features,
                                                  double density);

template <class F>
PrimResult<DeviceArray<F>> gaussian_matrix(BufferPool& pool, uint64_t seed, size_t n_components, size_t n_features);
template <class F>
PrimResult<DeviceArray<F>> sparse_achlioptas_matrix(BufferPool& pool, uint64_t seed, size_t n_components,
                                                    size_t n_features, double density);

}  // namespace zorv_prims::rng
