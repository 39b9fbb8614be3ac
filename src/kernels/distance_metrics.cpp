/*
 * Plans and launches the Manhattan, Chebyshev and Minkowski pair kernels and the gather that drops
 * each row's own entry. A caller takes its grid from metric_dims, splits the columns into ranges
 * no longer than metric_column_range, and calls a metric's launch once per range, in ascending
 * order because later ranges continue from the values in out. The three metric binders all go
 * through run_pairs, which checks the index products before it launches; the gather makes its own
 * checks.
 */
#include "kernels/distance_metrics.hpp"

#include <algorithm>

#include "device/capability.hpp"
#include "kernels/elementwise.hpp"

namespace zorv_kernels::distance {

using zorv_device::runtime::Scalar;

// For 100 x 40 rows the grid is 7 x 3 x 1 workgroups of 16 x 16 threads, as long as the device
// limit allows 7 along one dimension.
PrimResult<LaunchDims> metric_dims(uint64_t rows_x, uint64_t rows_y) {
  // The same grid (and fold) as the distance combination map, which the pair
  // kernels decode the same way.
  auto d = zorv_kernels::elementwise::dist_combine_clamp::dims(rows_x, rows_y);
  // The error is rebuilt so that it names this family and not the combination map whose geometry
  // is borrowed.
  if (!d) return std::unexpected(PrimError::GeometryOverflow("distance_metrics", rows_x, rows_y));
  return *d;
}

// The record is recognised by its address, so a copy of MinkowskiDistInfo would get the longer
// range of the other metrics. A loop budget of 1000 gives 500 columns, or 31 for Minkowski.
uint32_t metric_column_range(const KernelDef& kernel) {
  const uint32_t budget = zorv_device::capability::loop_budget();
  // A Minkowski column runs the power's own short polynomial loops as well
  // (about 20 iterations in f64), so it gets a proportionally shorter range.
  const uint32_t per_col = (&kernel == &MinkowskiDistInfo) ? 32u : 2u;
  // The floor of 1 keeps a caller that steps by this range moving forward when the budget is below
  // per_col.
  return std::max<uint32_t>(1, budget / per_col);
}

namespace {

// Tests a * b <= UINT32_MAX by division, so the product itself cannot overflow; a == 0 is taken
// first to avoid dividing by zero. With a = 65536, b = 65535 fits and b = 65536 does not.
bool fits_u32(uint64_t a, uint64_t b) { return a == 0 || b <= UINT32_MAX / a; }

// One launch over the columns [c0, c1).
template <class F>
PrimResult<void> run_pairs(const KernelDef& k, Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out,
                           uint32_t rows_x, uint32_t rows_y, uint32_t cols, const F* p, uint32_t c0, uint32_t c1) {
  // The three products bound the flat indices into x, y and out. 100000 x 50000 rows are refused
  // even with one column, since out would need 5,000,000,000 entries.
  if (!fits_u32(rows_x, cols) || !fits_u32(rows_y, cols) || !fits_u32(rows_x, rows_y))
    return std::unexpected(PrimError::GeometryOverflow(k.name, uint64_t(rows_x) * rows_y, cols));
  // A non-null p selects the Minkowski scalar list, where the exponent sits between cols and the
  // column range as its record declares. It is read here, before the launch, so the pointer need
  // only live through this call.
  if (p)
    return c.launch(k, elem_of<F>(), count, size, {x, y, out},
                    {Scalar(rows_x), Scalar(rows_y), Scalar(cols), Scalar(*p), Scalar(c0), Scalar(c1)});
  return c.launch(k, elem_of<F>(), count, size, {x, y, out},
                  {Scalar(rows_x), Scalar(rows_y), Scalar(cols), Scalar(c0), Scalar(c1)});
}

}  // namespace

// Covers the two metrics with the same signature; Minkowski takes an extra F argument and is
// instantiated by hand.
#define ZORV_METRIC_INST(F)                                                                                 \
  template PrimResult<void> launch<F>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t, \
                                      uint32_t, uint32_t);

namespace manhattan_dist {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x,
                        uint32_t rows_y, uint32_t cols, uint32_t col_begin, uint32_t col_end) {
  // The null exponent selects the five-scalar list, which matches this record.
  return run_pairs<F>(ManhattanDistInfo, c, count, size, x, y, out, rows_x, rows_y, cols, nullptr, col_begin,
                      col_end);
}
ZORV_METRIC_INST(float)
ZORV_METRIC_INST(double)
}  // namespace manhattan_dist

namespace chebyshev_dist {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x,
                        uint32_t rows_y, uint32_t cols, uint32_t col_begin, uint32_t col_end) {
  return run_pairs<F>(ChebyshevDistInfo, c, count, size, x, y, out, rows_x, rows_y, cols, nullptr, col_begin,
                      col_end);
}
ZORV_METRIC_INST(float)
ZORV_METRIC_INST(double)
}  // namespace chebyshev_dist
#undef ZORV_METRIC_INST

namespace minkowski_dist {
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding y, Binding out, uint32_t rows_x,
                        uint32_t rows_y, uint32_t cols, F p, uint32_t col_begin, uint32_t col_end) {
  return run_pairs<F>(MinkowskiDistInfo, c, count, size, x, y, out, rows_x, rows_y, cols, &p, col_begin, col_end);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t, uint32_t,
                                        float, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, uint32_t, uint32_t,
                                         uint32_t, double, uint32_t, uint32_t);
}  // namespace minkowski_dist

namespace self_drop_gather {
// With a workgroup width of 1, the folded 1D grid counts rows directly.
LaunchDims dims(uint32_t rows) { return zorv_device::launch_dims_1d_folded(rows, 1); }

// The inputs are indexed up to rows * k1 and the outputs up to rows * k, so both products are
// checked. Halving the budget allows two iterations per slot: a budget of 1000 admits k up to 500.
// The error reports rows and k1 even when k is the cause.
template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding in_val, Binding in_idx, Binding out_val,
                        Binding out_idx, uint32_t rows, uint32_t k, uint32_t k1) {
  // One invocation walks its row's k slots: k must fit the loop budget.
  if (!fits_u32(rows, k1) || !fits_u32(rows, k) || k > zorv_device::capability::loop_budget() / 2)
    return std::unexpected(PrimError::GeometryOverflow("self_drop_gather", rows, k1));
  // F applies to the two value buffers only; the record declares both index buffers as uint.
  return c.launch(SelfDropGatherInfo, elem_of<F>(), count, size, {in_val, in_idx, out_val, out_idx},
                  {Scalar(rows), Scalar(k), Scalar(k1)});
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t,
                                         uint32_t, uint32_t);
}  // namespace self_drop_gather

}  // namespace zorv_kernels::distance
