// The clustering classes of the module.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::cluster {

void register_kmeans(nanobind::module_& m);
// In cluster_density.cpp.
void register_dbscan(nanobind::module_& m);
void register_agglomerative_clustering(nanobind::module_& m);
void register_hdbscan(nanobind::module_& m);

}  // namespace zorv_py::estimators::cluster
