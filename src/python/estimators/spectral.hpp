// SpectralEmbedding and SpectralClustering.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::spectral {

// Each call adds one class to `m`, complete with its fit, result accessor and state methods.
void register_spectral_embedding(nanobind::module_& m);
void register_spectral_clustering(nanobind::module_& m);

}  // namespace zorv_py::estimators::spectral
