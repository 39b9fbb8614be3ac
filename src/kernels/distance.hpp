// Squared-Euclidean distance kernels (src/kernels/glsl/distance.glsl): their
// identity records, launch binders and the facts drivers plan with.
//
// All five kernels take x (rows_x × cols), y (rows_y × cols), out
// (rows_x × rows_y), all row-major, then the u32 scalars rows_x, rows_y, cols
// and the feature slice k_begin, k_end: a launch adds the terms of features
// k_begin .. min(k_end, cols) − 1 to out[i·rows_y + j], starting from 0 when
// k_begin is 0 and from the value already in out otherwise (so consecutive
// slices give the result of one launch, bit for bit). The binders default to
// the whole feature range. They check nothing beyond the kernel layer's own
// checks (a grid over the device limits is refused with GeometryOverflow) and
// do not wait.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::distance {

namespace detail {
inline constexpr const char* kFile = "distance.glsl";
}

#define ZORV_DIST_INFO(var, name)                                                                          \
  inline const KernelDef var{name,                                                                         \
                             detail::kFile,                                                                \
                             {{"x", "F", Access::Read}, {"y", "F", Access::Read}, {"out", "F", Access::ReadWrite}}, \
                             {{"rows_x", "uint"},                                                          \
                              {"rows_y", "uint"},                                                          \
                              {"cols", "uint"},                                                            \
                              {"k_begin", "uint"},                                                         \
                              {"k_end", "uint"}}};
ZORV_DIST_INFO(EuclideanSqDistInfo, "euclidean_sq_dist")
ZORV_DIST_INFO(EuclideanSqDistTiledInfo, "euclidean_sq_dist_tiled")
ZORV_DIST_INFO(EuclideanSqDistRbInfo, "euclidean_sq_dist_rb")
ZORV_DIST_INFO(EuclideanSqDistRb4Info, "euclidean_sq_dist_rb4")
#undef ZORV_DIST_INFO
// The register kernel for CPU devices reads x and y as elements of type KV
// (F, or 4-vectors of F with the option VEC = 4) and writes out as elements
// of type OV (F, or 4-vectors with OUTV = 4).
inline const KernelDef EuclideanSqDistRegInfo{
    "euclidean_sq_dist_reg",
    detail::kFile,
    {{"x", "KV", Access::Read}, {"y", "KV", Access::Read}, {"out", "OV", Access::ReadWrite}},
    {{"rows_x", "uint"}, {"rows_y", "uint"}, {"cols", "uint"}, {"k_begin", "uint"}, {"k_end", "uint"}}};

// What each kernel needs and costs, for the driver's choice and its feature
// slicing.
struct KernelShape {
  uint32_t block;            // output rows and columns per workgroup (16 × 16 threads)
  uint32_t shared_elems;     // elements of F in its two shared tiles together
  uint32_t chunk;            // features per pass of its feature loop (k_begin must be a multiple)
  uint32_t iters_per_chunk;  // loop iterations one invocation runs per pass, at most
};
inline constexpr KernelShape kUntiledShape{16, 0, 1, 1};
inline constexpr KernelShape kTiledShape{16, 2 * 256, 16, 1 + 16};
inline constexpr KernelShape kRb2Shape{32, 2 * 512, 16, 1 + 16};
inline constexpr KernelShape kRb4Shape{64, 2 * 2048, 32, 1 + 8 + 32};
// One iteration per 4 features (the feature tail of at most 3 iterations and
// the fixed loops are left to the driver's margin).
inline constexpr KernelShape kRegShape{64, 0, 4, 1};

// k_end that means "up to cols".
inline constexpr uint32_t kAllFeatures = UINT32_MAX;

// The work units of one output row of a launch: rows_y entries, each summing
// `features` terms and stored once.
inline double pair_work(uint64_t rows_y, uint64_t features) { return double(rows_y) * double(features + 4); }

#define ZORV_DIST_LAUNCH(ns)                                                                                    \
  namespace ns {                                                                                               \
  template <class F>                                                                                           \
  PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x, \
                          uint32_t rows_y, uint32_t cols, uint32_t k_begin = 0, uint32_t k_end = kAllFeatures);      \
  }
// One thread per entry; grid x over the rows of x, y over the rows of y.
ZORV_DIST_LAUNCH(euclidean_sq_dist)
// 16 × 16 shared tiles; grid x over blocks of 16 rows of y, y over rows of x.
ZORV_DIST_LAUNCH(euclidean_sq_dist_tiled)
// 2 × 2 register blocks, 32 × 32 per workgroup; grid as the tiled kernel.
ZORV_DIST_LAUNCH(euclidean_sq_dist_rb)
// 4 × 4 register blocks, 64 × 64 per workgroup; grid as the tiled kernel.
ZORV_DIST_LAUNCH(euclidean_sq_dist_rb4)
#undef ZORV_DIST_LAUNCH
// 4 × 4 register blocks read straight from the buffers, 64 × 64 per workgroup
// of 16 × 16, no shared memory; grid as the tiled kernel. vec = 4 reads four
// features per load: cols, k_begin, k_end (unless past cols) and the offsets
// of x and y must then be multiples of 4 (a caller bug otherwise: panics).
// Where rows_y and the offset of out are multiples of 4, each thread stores
// four adjacent entries as one 4-vector (the same bits).
namespace euclidean_sq_dist_reg {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x,
                        uint32_t rows_y, uint32_t cols, uint32_t k_begin = 0, uint32_t k_end = kAllFeatures,
                        uint32_t vec = 1);
}

}  // namespace zorv_kernels::distance
