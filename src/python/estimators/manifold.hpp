// TSNE and UMAP.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::manifold {

void register_umap(nanobind::module_& m);
void register_tsne(nanobind::module_& m);

}  // namespace zorv_py::estimators::manifold
