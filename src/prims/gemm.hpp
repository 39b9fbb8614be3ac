// General matrix products on the device: C = op(A) · op(B) in f32 or f64.
//
// Two entry points:
//  - `gemm`: the product of two whole row-major arrays, either of them read
//    transposed in place (no transposed copy is ever made), into a new pooled
//    array or into a caller's array.
//  - `gemm_view`: the product of two strided views (offset, shape, row and
//    column strides in elements) into an output view with unit column stride;
//    callers use it for sub-blocks of larger matrices.
//
// Both queue their launches and return without waiting; later launches and
// read-backs on the same client see the finished product.
//
// Kernel choice (the `ZORV_GEMM_PATH` switch, looked up through abflag::var,
// forces one: "naive", "tiled" or "register"):
//  - naive: one invocation per output element. Used for thin results (fewer
//    than 4 rows or columns, such as matrix-vector products), small products
//    (m·n·k ≤ 65,536), and on devices that can run neither tiled kernel.
//  - register: register blocking and no shared memory, on CPU devices
//    (DeviceKind::Cpu) with subgroups. A CPU device pays every buffer load
//    per invocation and per vector component, and hands values between
//    invocations at a similar price, so operands are read in the widest
//    groups their layout allows: views whose contiguous dimension, offset and
//    other stride are multiples of 8 (f32) or 4 (f64; 8 along k) are read 32
//    bytes at a time by invocations that each compute their own block of 32
//    rows × 16 f32 or 8 f64 columns: as texels, which the device gathers with
//    vector loads, where it has texel bindings (ZORV_GEMM_TEXEL = "0" turns
//    this off), else (f32 only, on devices with f64; ZORV_GEMM_F32X8 = "0"
//    turns this off) through 64-bit words. An operand read k-row by k-row
//    (op(B) along j, op(A) along i) of a large product is first packed into
//    panels that the product reads front to back (ZORV_GEMM_PACK = "0" never,
//    "1" always). Other views aligned to 4 are read as 4-wide vectors,
//    anything else one element at a time, by subgroups sharing op(A) through
//    broadcasts.
//  - tiled: 64 × 64 shared-memory tiles, on every other device.
// Products with few output tiles and a long k are split along k into slices
// whose partial results go to a pooled scratch buffer and are then added in
// slice order, so results are the same from run to run on one device.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>

#include "device/device_array.hpp"
#include "device/pool.hpp"

namespace zorv_prims::gemm {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// A matrix view into a flat array: element (r, c) at
// offset + r·row_stride + c·col_stride.
struct MatView {
  size_t offset = 0;
  size_t rows = 0, cols = 0;
  size_t row_stride = 0, col_stride = 1;

  // A contiguous row-major rows × cols matrix starting at `offset`.
  static MatView row_major(size_t rows, size_t cols, size_t offset = 0) { return {offset, rows, cols, cols, 1}; }
  // The same elements read as the transposed matrix (shape and strides swapped).
  MatView transposed() const { return {offset, cols, rows, col_stride, row_stride}; }
  // Largest element index the view touches (meaningless for an empty view).
  size_t last_index() const { return offset + (rows - 1) * row_stride + (cols - 1) * col_stride; }
};

enum class Path { Naive, Tiled, Register };

// The kernel `gemm_view` uses for an m × n × k product of element size
// `elem_bytes` on the active device (after the ZORV_GEMM_PATH switch).
Path choose_path(size_t m, size_t n, size_t k, size_t elem_bytes);

// op(A) · op(B) of whole arrays. `a` holds op(A) (m × k) row-major, or A
// (k × m) when `trans_a`; `b` holds op(B) (k2 × n), or B (n × k2) when
// `trans_b`. Checks, in order (the first failure is returned, nothing is
// launched, and a given `out` is dropped, not pooled):
//   len(a) ≠ m·k (or m·k overflows)   → ShapeMismatch "lhs" (m, k, len(a))
//   len(b) ≠ k2·n (or k2·n overflows) → ShapeMismatch "rhs" (k2, n, len(b))
//   k ≠ k2                            → DimensionMismatch "k" (k, k2)
//   out given with len ≠ m·n          → ShapeMismatch "out" (m, n, len(out))
// The result is `out` when given (its contents are overwritten), else a new
// pooled array of m·n elements that the caller owns. A result larger than a
// device binding, or a grid the device cannot hold, is GeometryOverflow.
// Zero-sized dimensions are accepted: m·n = 0 launches nothing, k = 0 gives
// zeros.
template <class F>
PrimResult<DeviceArray<F>> gemm(BufferPool& pool, const DeviceArray<F>& a, size_t m, size_t k,
                                const DeviceArray<F>& b, size_t k2, size_t n, bool trans_a, bool trans_b,
                                std::optional<DeviceArray<F>> out = std::nullopt);

// c(view vc) = op(A)(view va) · op(B)(view vb). va is m × k, vb must be
// k × n (else DimensionMismatch "k"), vc must be m × n (else DimensionMismatch
// "rows" or "cols") with column stride 1 (else ShapeMismatch "out"). A view
// that reaches past its array is ShapeMismatch "lhs", "rhs" or "out" (rows,
// cols, array length). The output view must not overlap the inputs. Only the
// elements of the output view are written.
template <class F>
PrimResult<void> gemm_view(BufferPool& pool, const DeviceArray<F>& a, const MatView& va, const DeviceArray<F>& b,
                           const MatView& vb, const DeviceArray<F>& c, const MatView& vc);

}  // namespace zorv_prims::gemm
