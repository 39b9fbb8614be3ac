// Squared-Euclidean distance matrices between the rows of two row-major
// matrices x (rows_x × cols) and y (rows_y × cols): entry (i, j) at
// i·rows_y + j.
//
// Two entry points share one set of argument checks, made in this order
// before anything is taken from the pool or launched (a given `out` is
// dropped on failure, not pooled):
//   rows_x·cols overflows or ≠ len(x)  → ShapeMismatch "x" (rows_x, cols, len(x))
//   rows_y·cols_y likewise for y       → ShapeMismatch "y" (rows_y, cols_y, len(y))
//   cols ≠ cols_y                      → DimensionMismatch "cols" (cols, cols_y)
//   out given with len ≠ rows_x·rows_y → ShapeMismatch "out" (rows_x, rows_y, len(out))
//
//  - `distance_with_ynorm`: the norm form max(|x_i|² + |y_j|² − 2·x_i·y_j, 0)
//    from one matrix product, the row sums of squares and a combine that sets
//    negative values to 0 (a NaN stays NaN); optionally square-rooted in
//    place. The norms of y may come from the caller (`ynorm`, rows_y values,
//    never released here).
//  - `distance_direct`: every entry summed directly from the differences,
//    (x − y)·(x − y) one feature at a time in ascending order from 0, by one of
//    five kernels chosen by the device type, its shared memory and four
//    switches (see `choose_direct_kernel`). All five give identical bits.
//
// Results are `out` when given, else a new pooled array of rows_x·rows_y
// elements that the caller owns and releases with its byte size. Launches are
// queued and not awaited (the norm form's row reductions read nothing back).
// Grids past the device's per-dimension workgroup limit are folded, and
// feature loops longer than the device's loop budget run as several launches
// over consecutive feature slices, so any shape whose indices fit in 32 bits
// is covered.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "device/launch.hpp"

namespace zorv_prims::distance {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// (max(1, ceil(a / 16)), max(1, ceil(b / 16)), 1) workgroups of 16 × 16 × 1.
LaunchDims launch_dims_2d(uint32_t a, uint32_t b);
// (max(1, ceil(a / block)), max(1, ceil(b / block)), 1) workgroups of
// 16 × 16 × 1 whatever the block. block = 0 is a caller bug and panics.
LaunchDims launch_dims_blocked(uint32_t a, uint32_t b, uint32_t block);

// The switches, read afresh at every call: true exactly when the value is "1".
bool untiled_distance_forced();  // ZORV_DIST_UNTILED
bool tiled_1x1_forced();         // ZORV_DIST_TILED1X1
bool rb2_forced();               // ZORV_DIST_RB2
bool shared_tiles_forced();      // ZORV_DIST_TILES
bool combine_elems_forced();     // ZORV_DIST_COMBINE_ELEMS

// Whether the norm form combines eight entries per invocation
// (dist_combine_clamp_rows): on CPU devices unless ZORV_DIST_COMBINE_ELEMS.
// Both combines give the same bits.
bool combine_rows_selected();

enum class DirectKernel : uint8_t { Untiled, Tiled, Rb2, Rb4, Reg };

// A grid of blocks_x × blocks_y workgroups of 16 × 16, folded into z where a
// dimension passes the device's per-dimension limit; the kernels decode block
// x as (z mod rz)·Nx + wg.x and block y as (z / rz)·Ny + wg.y, with
// rz = max(1, ceil(blocks_x / Nx)) computed there as here (grid_block in
// grid2d.glsl). Without a fold this is exactly the plain grid
// (max(1, blocks_x), max(1, blocks_y), 1). A grid that cannot be folded within
// the limit gives GeometryOverflow `name` (blocks_x, blocks_y).
PrimResult<LaunchDims> folded_grid(uint64_t blocks_x, uint64_t blocks_y, const char* name);

// The kernel `distance_direct` runs for elements of `elem_bytes` bytes. On a
// CPU device it is the register kernel (no shared memory, no barriers: both
// cost more than they save there) unless ZORV_DIST_TILES forces the choice
// below, which every other device makes. The tier is the largest kernel whose two shared tiles fit the device's maximum
// workgroup shared memory (f64: 32,768 / 8,192 / 4,096 bytes for the 4×4,
// 2×2 and 16×16 kernels; f32 half of that). ZORV_DIST_UNTILED forces the
// untiled kernel; otherwise ZORV_DIST_TILED1X1 caps the choice at the 16×16
// kernel, then ZORV_DIST_RB2 at the 2×2 one. A switch never picks a kernel
// the tier does not allow; each is read only when the ones before it did not
// decide.
DirectKernel choose_direct_kernel(size_t elem_bytes);

// Features one launch of `kernel` may cover under the device's loop budget
// (a positive multiple of the kernel's chunk length).
uint64_t direct_slice_features(DirectKernel kernel);

// The direct form. After the shared checks, each of rows_x, rows_y, cols (in
// this order) above 4,294,967,295 gives ShapeMismatch named after it (rows =
// the value, cols = 0, len = 4294967295); then rows_x·cols, rows_y·cols or
// rows_x·rows_y at or above 2^32 (unaddressable by the kernels) gives
// GeometryOverflow "distance_direct". Empty shapes are accepted: zero rows
// give an empty result, zero columns a matrix of zeros.
template <class F>
PrimResult<DeviceArray<F>> distance_direct(BufferPool& pool, const DeviceArray<F>& x, size_t rows_x, size_t cols,
                                           const DeviceArray<F>& y, size_t rows_y, size_t cols_y,
                                           std::optional<DeviceArray<F>> out = std::nullopt);

// The direct form for the rows row0 .. row0 + rows_x - 1 of x (a view: x
// holds at least (row0 + rows_x)·cols elements, else ShapeMismatch "x" with
// rows row0 + rows_x); nothing is copied. Otherwise as distance_direct, whose
// results it gives for those rows.
template <class F>
PrimResult<DeviceArray<F>> distance_direct_rows(BufferPool& pool, const DeviceArray<F>& x, size_t row0,
                                                size_t rows_x, size_t cols, const DeviceArray<F>& y, size_t rows_y,
                                                size_t cols_y, std::optional<DeviceArray<F>> out = std::nullopt);

// max(xnorm_i + ynorm_j - 2·xy_ij, 0) of the rows_x × rows_y product `xy`
// into `out` (a NaN stays NaN), by dist_combine_clamp_rows (`rows_form`) or
// dist_combine_clamp, in blocks of rows within the kernel's launch budget
// (the same bits as one launch). The whole grid's geometry is the caller's
// to check first; queued, not awaited.
template <class F>
PrimResult<void> combine_norm_form(runtime::Client& c, const runtime::Binding& xy, const runtime::Binding& xnorm,
                                   const runtime::Binding& ynorm, const runtime::Binding& out, uint64_t rows_x,
                                   uint64_t rows_y, bool rows_form);

// The norm form. After the shared checks: a given `ynorm` must hold rows_y
// values, else ShapeMismatch "ynorm" (rows_y, 1, len(ynorm)); rows_x·rows_y at
// or above 2^32 gives GeometryOverflow "dist_combine_clamp". rows_x = 0 or
// cols = 0, or rows_y = 0 without `ynorm`, fail with the row reduction's
// ShapeMismatch "input"; like every failure here, before anything is launched.
// Temporaries (product and norms) go back to the pool before returning.
template <class F>
PrimResult<DeviceArray<F>> distance_with_ynorm(BufferPool& pool, const DeviceArray<F>& x, size_t rows_x, size_t cols,
                                               const DeviceArray<F>& y, size_t rows_y, size_t cols_y, bool sqrt,
                                               std::optional<DeviceArray<F>> out = std::nullopt,
                                               const DeviceArray<F>* ynorm = nullptr);

}  // namespace zorv_prims::distance
