// The device side of exact t-SNE: pairwise squared distances of the rows of a
// device matrix, and the exact gradient of an embedding with its Student-t
// numerators and their normaliser.
//
// Every n × n matrix lives in one storage binding and is indexed with u32
// arithmetic, so n·n·size_of(F) must fit the device's largest binding and
// n·n, n·d must stay below 2^32 (`check_pairwise_fits`). Loops longer than
// the device's per-invocation loop budget (the features of `squared_distance`,
// the points of the row sums and of the gradient) run as several launches over
// consecutive ranges, carrying the partial sums in the output: the results
// are the same bits as one launch.
#pragma once
#include "prims/prim.hpp"
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "device/pool.hpp"

namespace zorv_prims::tsne {

using device_array::DeviceArray;
using pool::BufferPool;
using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

// (max(1, ceil(a / 16)), max(1, ceil(b / 16)), 1) workgroups of 16 × 16 × 1;
// x covers a, y covers b.
using zorv_device::kmeans::launch_dims_2d;

// Refuses an n × n matrix of F that would not fit one device binding
// (BindingTooLarge naming `name`: its byte count, saturated, and the limit),
// and, as ShapeMismatch naming `name`, n·n or n·d at or past 2^32 (rows = the
// product; cols 0; len 4294967295).
template <class F>
PrimResult<void> check_pairwise_fits(std::string_view name, size_t n, size_t d);

// The n × n squared Euclidean distances between the rows of the row-major
// n × d matrix `x`, from coordinate differences (the diagonal is exactly 0 for
// finite rows; the matrix is exactly symmetric), in a new pooled array the
// caller owns. Nothing is read back. Errors, before anything is taken:
// len(x) ≠ n·d → ShapeMismatch "x" (n, d, len); then check_pairwise_fits
// naming "out".
template <class F>
PrimResult<DeviceArray<F>> squared_distance(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d);

// The kernels of one gradient: the four of the definition (distances,
// numerators, row sums, gradient), or the fused pair (numerators with their
// row sums straight from y, and the gradient a point's components at a
// time). Both give the same bits; Fused is the faster.
enum class GradientPath { Separate, Fused };

template <class F>
struct Gradient {
  DeviceArray<F> qnum;   // n × n Student-t numerators, 0 on the diagonal; pooled, the caller's
  std::vector<F> grad;   // n × d, laid out like y
  double qsum = 0.0;     // the sum of the numerators, at least 2^-52
};

// The exact t-SNE gradient of the embedding `y` (n × d) against the joint
// probabilities `p` (n × n) with `dof` degrees of freedom: launches of the
// distance, numerator and row-sum kernels, the row sums added on the host in
// f64 in row order from −0.0, then the gradient kernel; two read-backs.
// Errors, in this order, before any buffer is taken:
//   n·n overflows                    GeometryOverflow "p" (n, n)
//   n·d overflows                    GeometryOverflow "y" (n, d)
//   n < 2 or len(y) ≠ n·d            ShapeMismatch "y" (n, d, len(y))
//   len(p) ≠ n·n                     ShapeMismatch "p" (n, n, len(p))
//   d past 32 bits                   ShapeMismatch "y" (d, 0, 4294967295)
//   check_pairwise_fits              ShapeMismatch "p"
template <class F>
PrimResult<Gradient<F>> tsne_gradient(BufferPool& pool, const DeviceArray<F>& y, const DeviceArray<F>& p, size_t n,
                                      size_t d, double dof, GradientPath path = GradientPath::Fused);

}  // namespace zorv_prims::tsne
