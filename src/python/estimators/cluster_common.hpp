// What the clustering classes (DBSCAN, AgglomerativeClustering, HDBSCAN,
// SpectralClustering) share besides common's fit: their integer labels read
// back under the pool lock from either fitted width.
#pragma once
#include <vector>

#include "python/estimators/decomposition.hpp"

namespace zorv_py::estimators::cluster_common {

namespace nb = nanobind;
using namespace family;

// A fitted device array read back under the pool lock (interpreter lock
// held): `get(est)` -> the optional array of either width's estimator; the
// not-fitted error with `label` when unfit.
template <class T, class Spec, class Get>
std::vector<T> read_fitted(PyClass<Spec>& self, const char* label, const char* invariant, Get&& get) {
  SharedBorrow borrow(self.flag);
  PyResult<std::vector<T>> r = [&]() -> PyResult<std::vector<T>> {
    auto guard = zorv_device::pool::lock_global_pool();
    const auto w = self.state.width();
    if (!w) return std::unexpected(errors::not_fitted(Spec::kName, label));
    return in_width(*w, [&]<class F>() { return read_back(get(*self.template fitted<F>()), *guard, invariant); });
  }();
  return unwrap(std::move(r));
}

}  // namespace zorv_py::estimators::cluster_common
