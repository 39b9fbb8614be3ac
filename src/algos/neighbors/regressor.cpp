/*
 * Fitting copies the training rows and targets into device arrays that the model then holds.
 * Predicting searches those rows for each query row's k nearest, and a second kernel averages the
 * targets at the row numbers found, so only the search's distances come back to the host. The k
 * must have been checked against this same model's fitted rows.
 */
#include "algos/neighbors/regressor.hpp"

#include "algos/device_copy.hpp"

#include "prims/knn.hpp"

namespace zorv_algos::neighbors::regressor {

using zorv_core::error::PrimError;
using zorv_device::device_array::ScopedArray;
namespace pk = zorv_prims::knn;

template <class F, class S>
AlgoResult<DeviceArray<F>> KNeighborsRegressor<F, S>::predict(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                              size_t cols, CheckedK k) const
  requires std::same_as<S, Fitted>
{
  // The mean gathers the targets by the row numbers on the device: they stay
  // there.
  ZORV_TRY(auto found,
           neighbor_indices<F>(pool, x_train ? &*x_train : nullptr, fit_shape, x, rows, cols, k, IndicesOn::Device));
  // The row numbers are this caller's to release. The scope holds them through the gather and
  // covers the error return as well as the normal one.
  const ScopedArray<uint32_t> idx(pool, std::move(found.device_indices));
  // The search has already refused a model without fit_shape, so it can be dereferenced; y_reg_
  // relies on fit having set it. With k = 3, targets 1, 2 and 6 predict 3.
  auto mean = pk::knn_regress_mean_gather<F>(pool, *y_reg_, idx.get(), rows, k.value(), fit_shape->n_samples);
  if (!mean) return std::unexpected(AlgoError(mean.error()));
  return std::move(*mean);
}

template <class F>
AlgoResult<KNeighborsRegressor<F, Fitted>> fit(KNeighborsRegressor<F, Unfit> est, BufferPool& pool,
                                               const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                               size_t cols) {
  // This also refuses a null y, which is dereferenced below.
  ZORV_CHECK(check_fit_xy<F>(kName, x, y, rows, cols));
  KNeighborsRegressor<F, Fitted> out;
  out.n_neighbors = est.n_neighbors;
  ZORV_TRY(out.x_train, device_copy::copy_of<F>(pool, x));
  auto y_own = device_copy::copy_of<F>(pool, *y);
  if (!y_own) {
    // The copy of x already exists when the copy of y fails, so it goes back to the pool before
    // out is dropped.
    out.x_train->release(pool);
    return std::unexpected(AlgoError(y_own.error()));
  }
  out.y_reg_ = std::move(*y_own);
  out.fit_shape = FitShape{rows, cols};
  return out;
}

// The templates are defined in this source file, so other sources can link only the element types
// instantiated here.
template struct KNeighborsRegressor<float, Fitted>;
template struct KNeighborsRegressor<double, Fitted>;
template AlgoResult<KNeighborsRegressor<float, Fitted>> fit<float>(KNeighborsRegressor<float, Unfit>, BufferPool&,
                                                                   const DeviceArray<float>&, const DeviceArray<float>*,
                                                                   size_t, size_t);
template AlgoResult<KNeighborsRegressor<double, Fitted>> fit<double>(KNeighborsRegressor<double, Unfit>, BufferPool&,
                                                                     const DeviceArray<double>&,
                                                                     const DeviceArray<double>*, size_t, size_t);

}  // namespace zorv_algos::neighbors::regressor
