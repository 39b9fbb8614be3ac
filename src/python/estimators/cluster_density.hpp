// DBSCAN, AgglomerativeClustering and HDBSCAN.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::cluster {

void register_dbscan(nanobind::module_& m);
void register_agglomerative_clustering(nanobind::module_& m);
void register_hdbscan(nanobind::module_& m);

}  // namespace zorv_py::estimators::cluster
