// GaussianRandomProjection, SparseRandomProjection and the module function
// johnson_lindenstrauss_min_dim.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::projection {

void register_gaussian_random_projection(nanobind::module_& m);
void register_sparse_random_projection(nanobind::module_& m);
void register_johnson_lindenstrauss_min_dim(nanobind::module_& m);

}  // namespace zorv_py::estimators::projection
