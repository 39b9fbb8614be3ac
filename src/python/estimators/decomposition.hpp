// PCA, TruncatedSVD and IncrementalPCA.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::decomposition {

void register_pca(nanobind::module_& m);
void register_truncated_svd(nanobind::module_& m);
void register_incremental_pca(nanobind::module_& m);

}  // namespace zorv_py::estimators::decomposition
