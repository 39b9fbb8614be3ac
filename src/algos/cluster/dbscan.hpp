// DBSCAN: density clustering of the rows of an n x d matrix. A row with at
// least `min_samples` rows (itself included) within Euclidean distance `eps`
// is a core point; clusters are the connected groups of core points plus the
// non-core rows within eps of them, everything else is noise (-1). The device
// computes the eps-neighbourhoods as bit rows straight from the points
// (prims/dbscan, no distance matrix); the host expands the clusters from them.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "algos/error.hpp"
#include "algos/typestate.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_algos::cluster::dbscan {

using error::AlgoResult;
using error::BuildResult;
using typestate::Fitted;
using typestate::Unfit;
using zorv_device::device_array::DeviceArray;
using zorv_device::pool::BufferPool;

inline constexpr std::string_view kName = "dbscan";

template <class F, class S = Unfit>
struct DBSCAN {
  // Filled by fit: one label per row (-1 noise, clusters 0, 1, ... in the
  // order of their lowest core row), and the core rows in ascending order.
  std::optional<DeviceArray<int32_t>> labels_;
  std::optional<DeviceArray<int32_t>> core_sample_indices_;
  double eps = 0.5;
  size_t min_samples = 5;
};

struct DbscanBuilder {
  double eps = 0.5;
  size_t min_samples = 5;

  // eps NaN, infinite or negative (-0 passes): InvalidEps; min_samples 0:
  // InvalidMinSamples.
  template <class F>
  BuildResult<DBSCAN<F>> build() const;
};

// Fits on x (rows x cols). Errors, before any device work:
//   rows = 0, cols = 0 or len(x) != rows * cols   ShapeMismatch "x"
//   rows, then cols, past 32 bits                 Refused (the limit and the count)
//   eps not finite or negative, min_samples 0     InvalidEps / InvalidMinSamples
//   the host n x n bit table past the host bound  HostMemoryExceeded
//   rows past the eps step's bound (65,535)       GeometryOverflow "eps_core_count"
// and the distance driver's. Border rows take the lowest cluster among the
// core rows within eps of them.
template <class F>
AlgoResult<DBSCAN<F, Fitted>> fit(DBSCAN<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                  const DeviceArray<F>* unused_y, size_t rows, size_t cols);

}  // namespace zorv_algos::cluster::dbscan
