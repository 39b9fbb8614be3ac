// The extension module `zorv._zorv`: probes the device once at import, then
// registers the module's surface in its fixed order.
#include <nanobind/nanobind.h>

#include "device/capability.hpp"
#include "device/runtime.hpp"
#include "python/errors.hpp"
#include "python/interrupt.hpp"
#include "python/panic.hpp"
#include "python/registry.hpp"
#include "python/estimators/cluster.hpp"
#include "python/estimators/covariance.hpp"
#include "python/estimators/decomposition.hpp"
#include "python/estimators/ensemble.hpp"
#include "python/estimators/kernel.hpp"
#include "python/estimators/linear.hpp"
#include "python/estimators/manifold.hpp"
#include "python/estimators/naive_bayes.hpp"
#include "python/estimators/neighbors.hpp"
#include "python/estimators/projection.hpp"
#include "python/estimators/spectral.hpp"
#include "python/estimators/timeseries.hpp"

#if __has_include("python/metrics.hpp")
#include "python/metrics.hpp"
#define ZORV_HAVE_METRICS 1
#endif

// The module entry below calls nanobind's initialisation internals directly.
#if NB_VERSION_MAJOR != 3 || NB_VERSION_MINOR != 1
#error "the _zorv module entry is written against nanobind 3.1"
#endif

namespace nb = nanobind;

namespace zorv_py {

void register_testing(nb::module_& m);

namespace {

bool backend_supports_f64() {
  return zorv_device::capability::feature_enabled(zorv_device::capability::kKindF64);
}

void module_body(nb::module_& m) {
  // Driver probe: a device is opened and closed again (the client itself is
  // opened at the first device use, so that a child forked from a process
  // that has only imported the module opens a device of its own); a missing
  // loader or device becomes the import's ImportError.
  if (!zorv_device::runtime::probe_device()) errors::raise(errors::no_runtime());
  panic::install(m);
  interrupt::install();
  register_testing(m);

  m.def("backend_supports_f64", &backend_supports_f64, nb::sig("def backend_supports_f64() -> bool"),
        "Whether float64 compute is supported on the device back end.\n\n"
        "The pure-Python layer calls this to choose the default float width (float32 when float64 is not "
        "supported).");
  registry::append_all(m, "backend_supports_f64");

  // The surface in its fixed registration order (the numbers are the places
  // in `__all__`, 1 being backend_supports_f64).
  estimators::linear::register_linear_regression(m);
  estimators::linear::register_ridge(m);
  estimators::linear::register_lasso(m);
  estimators::linear::register_elastic_net(m);
  estimators::linear::register_logistic_regression(m);
  estimators::cluster::register_kmeans(m);
  estimators::cluster::register_dbscan(m);
  estimators::decomposition::register_pca(m);
  estimators::decomposition::register_truncated_svd(m);
  estimators::neighbors::register_nearest_neighbors(m);
  estimators::neighbors::register_kneighbors_classifier(m);
  estimators::neighbors::register_kneighbors_regressor(m);
  estimators::covariance::register_empirical_covariance(m);
  estimators::covariance::register_ledoit_wolf(m);
  estimators::decomposition::register_incremental_pca(m);
  estimators::projection::register_gaussian_random_projection(m);
  estimators::projection::register_sparse_random_projection(m);
  estimators::projection::register_johnson_lindenstrauss_min_dim(m);
  estimators::kernel::register_kernel_ridge(m);
  estimators::kernel::register_kernel_density(m);
  estimators::spectral::register_spectral_embedding(m);
  estimators::spectral::register_spectral_clustering(m);
  estimators::linear::register_mbsgd_classifier(m);
  estimators::linear::register_mbsgd_regressor(m);
  estimators::linear::register_linear_svc(m);
  estimators::linear::register_linear_svr(m);
  // 28-32: the naive-Bayes family
  estimators::naive_bayes::register_gaussian_nb(m);
  estimators::naive_bayes::register_multinomial_nb(m);
  estimators::naive_bayes::register_bernoulli_nb(m);
  estimators::naive_bayes::register_complement_nb(m);
  estimators::naive_bayes::register_categorical_nb(m);
  estimators::manifold::register_umap(m);
  estimators::manifold::register_tsne(m);
  estimators::cluster::register_hdbscan(m);
  estimators::cluster::register_agglomerative_clustering(m);
  // 37 RandomForestClassifier
  estimators::ensemble::register_random_forest_classifier(m);
  estimators::ensemble::register_forest_inference(m);
  estimators::timeseries::register_arima(m);
  estimators::timeseries::register_auto_arima(m);
  // 41 RandomForestRegressor
  estimators::ensemble::register_random_forest_regressor(m);
  estimators::ensemble::register_hist_gradient_boosting_classifier(m);
  estimators::ensemble::register_hist_gradient_boosting_regressor(m);
  // 44-58: the metric functions

#ifdef ZORV_HAVE_METRICS
  metrics::register_functions(m);
#endif
}

}  // namespace
}  // namespace zorv_py

// Module entry, written out instead of NB_MODULE so that the probe's
// ImportError reaches Python as it is (NB_MODULE would chain a generic
// ImportError in front of it). Multi-phase initialisation with one execution
// step.
static int zorv_exec(PyObject* m) {
  if (!PyModule_Check(m)) {
    PyErr_SetString(PyExc_TypeError, "the _zorv execution step expects a module object");
    return -1;
  }
  nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
  if (!nanobind::detail::internals) return -1;
  try {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.doc() =
        "The `_zorv` extension module, built against the stable ABI of Python 3.12 (a version-specific build "
        "on older interpreters), a submodule of the pure-Python `zorv` package. At import it runs the driver "
        "probe and, on success, registers the low-level surface.";
    zorv_py::module_body(mod);
    return 0;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const zorv_core::error::Panic& e) {
    PyObject* t = zorv_py::panic::exception_type();
    PyErr_SetString(t ? t : PyExc_RuntimeError, e.message.c_str());
  } catch (const nb::builtin_exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

static PyObject* zorv_module_def = nullptr;

extern "C" NB_EXPORT PyObject* PyInit__zorv(void) {
  nanobind::detail::init_singletons();
  if (!nanobind::detail::nb_backend_init("_zorv")) return nullptr;
  if (!zorv_module_def)
    zorv_module_def = NB_CALL(module_new)("_zorv", nullptr, (void*)zorv_exec, NB_ABI_MINOR_TAG);
  return zorv_module_def;
}
