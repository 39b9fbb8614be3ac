// KMeans over the k-means estimator (algos/cluster/kmeans). State, borrows,
// lock order, uploads and deferred errors come from `common`.
#include "python/estimators/cluster.hpp"

#include <cmath>
#include <limits>

#include "algos/cluster/kmeans.hpp"
#include "python/estimators/common.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::cluster {

namespace nb = nanobind;
namespace akm = zorv_algos::cluster::kmeans;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

// The one setting the builder checks before a fit, refused as it is
// converted: tol finite and >= 0.
double checked_tol(nb::handle h, const char* name, std::string_view) {
  akm::KMeansBuilder b;
  b.tol = to_f64(h, name);
  if (auto ok = b.check_settings(); !ok) errors::raise(errors::build_err_to_py(ok.error()));
  return b.tol;
}
// The seed of the k-means++ starts: None is the builder's own.
uint64_t random_state(nb::handle h, const char* name, std::string_view) {
  if (h.is_none()) return akm::KMeansBuilder{}.seed;
  auto v = try_u64(h);
  if (!v) count_error(name, "None or a non-negative int", h);
  return *v;
}

struct KMeansSpec : BuiltFromHyper {
  static constexpr const char* kClass = "KMeans";
  static constexpr const char* kName = akm::kName.data();
  static constexpr const char* kDoc = "k-means clustering by Lloyd's algorithm with k-means++ initialisation.";
  static constexpr Scaling kScaling = kScaleX;
  // The centres (and the k-means++ starts) are points of x: x's units; the
  // inertia, a sum of squared distances, their square. None of the settings
  // carries units.
  using Hyper = akm::KMeansBuilder;
  static constexpr auto kSettings = settings<Hyper>(
      arg("n_clusters", &Hyper::n_clusters), arg("max_iter", &Hyper::max_iter),
      arg("tol", &Hyper::tol).converted_by(checked_tol),
      arg("random_state", &Hyper::seed).converted_by(random_state).shown_as("None", none_object));
  template <class F>
  using Est = akm::KMeans<F, Fitted>;
  // The fit scales x to its safe band; the tolerance is relative to the
  // data's mean feature variance.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.cluster_centers_, kXUnits);
    check(e.init, kXUnits);
    if (e.inertia_) check.scalar(double(*e.inertia_), kXSquared);
  }
};

nb::list predict_labels_method(PyClass<KMeansSpec>& self, nb::handle x, nb::handle rows, nb::handle cols) {
  return to_list(query_fitted_width(
      self, x, rows, cols, "predict", [&]<class F>(const auto& est, BufferPool& pool, const QueryArgs& a) {
        // Rows are independent: blocks whose rows, labels and row norms fit one
        // storage binding, and whose distance matrix (on the paths that form
        // one) is split inside the assignment.
        return predict_in_row_blocks<F, int32_t>(
            pool, a.x, a.rows, a.cols, query_rule(KMeansSpec::kName, est.n_features, self.state.scale, kNoUnits), 1,
            a.result<int32_t>(),
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return est.predict_labels(p, dx, n, a.cols); },
            2 * sizeof(F));
      }));
}

nb::list labels_method(PyClass<KMeansSpec>& self) {
  return attribute_fitted_width(self, "labels_",
                                [](const auto& e, BufferPool& pool) { return to_list(e.labels(pool)); });
}

template <class F>
nb::list centers_method(PyClass<KMeansSpec>& self) {
  return to_list(attribute<F>(
      self, "cluster_centers_", [&](const auto& e, BufferPool& pool) -> PyResult<std::vector<F>> {
        std::vector<F> c = e.centers(pool);
        if (auto ok = unscale_checked<F>(std::span<F>(c), kXUnits, self.state.scale, 0,
                                         KMeansSpec::kName);
            !ok)
          return std::unexpected(ok.error());
        return c;
      }));
}

// The inertia is a host member of the fitted arm of width F: read under the
// shared borrow alone, never waiting for the device (another object's fit
// may hold the pool lock for seconds).
template <class F>
double inertia_method(PyClass<KMeansSpec>& self) {
  return attribute<F>(self, "inertia_", [&](const auto& e) {
    if (!e.inertia_) zorv_core::error::panic("inertia_ is Some by construction on KMeans<F, Fitted>");
    return unscale_checked(double(*e.inertia_), kXSquared, self.state.scale, 0, KMeansSpec::kName,
                           std::is_same_v<F, float>);
  });
}

}  // namespace

void register_kmeans(nb::module_& m) {
  auto cls = declared_class<KMeansSpec>(m);
  cls.def("fit", &fit_x<KMeansSpec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def fit(self, x, rows, cols)"),
          "Fits the clusters to a row-major rows x cols matrix `x` (an Arrow array of Float32 or Float64, whose "
          "width fixes the width of the fitted model). Returns None.");
  cls.def("predict_labels", &predict_labels_method, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_labels(self, x, rows, cols)"),
          "The index of the nearest fitted centre of every row of `x`, as a list of ints.");
  cls.def("cluster_centers_f32", &centers_method<float>, nb::sig("def cluster_centers_f32(self)"));
  cls.def("cluster_centers_f64", &centers_method<double>, nb::sig("def cluster_centers_f64(self)"));
  cls.def("labels_", &labels_method, nb::sig("def labels_(self)"));
  cls.def("inertia_f32", &inertia_method<float>, nb::sig("def inertia_f32(self)"));
  cls.def("inertia_f64", &inertia_method<double>, nb::sig("def inertia_f64(self)"));
  add_state_methods(cls);
}

}  // namespace zorv_py::estimators::cluster
