// DBSCAN, AgglomerativeClustering and HDBSCAN, fitted through common's
// fit_spec; their builders validate after the input check (a ValueError
// with the builder's text), except for the HDBSCAN settings no fit can use,
// which the constructor refuses.
#include "python/estimators/cluster.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "algos/cluster/agglomerative.hpp"
#include "algos/cluster/dbscan.hpp"
#include "algos/cluster/hdbscan/hdbscan.hpp"
#include "python/estimators/common.hpp"

namespace zorv_py::estimators::cluster {

namespace nb = nanobind;
namespace ac = zorv_algos::cluster;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {


// A distance setting (power 1) in the units of the scaled data. It stays a
// 64-bit float whatever the width; one that doubles cannot hold there
// reaches every distance all the same, as the largest double does.
double distance_in_fit_units(double v, const Scale& s) {
  const double c = in_fit_units(v, 1, s, v > 0.0);
  return std::isinf(c) && std::isfinite(v) ? std::numeric_limits<double>::max() : c;
}

// ---- DBSCAN ------------------------------------------------------------------------

struct DbscanSpec {
  static constexpr const char* kClass = "DBSCAN";
  static constexpr const char* kName = ac::dbscan::kName.data();
  static constexpr const char* kDoc =
      "Density-based clustering: rows with at least min_samples rows (themselves included) within distance eps "
      "are core points; clusters are the connected core points and the rows within eps of them, the rest is "
      "noise (-1). eps stays a 64-bit float whatever the input's float width. No predict: the results are "
      "labels_ and core_sample_indices_.";
  using Hyper = ac::dbscan::DbscanBuilder;
  static constexpr auto kSettings = settings<Hyper>(arg("eps", &Hyper::eps), arg("min_samples", &Hyper::min_samples));
  template <class F>
  using Est = ac::dbscan::DBSCAN<F, Fitted>;
  // Distances have power 1 in x, and so has eps.
  static constexpr Scaling kScaling = kScaleX;
  template <class F>
  static auto make(Hyper h, const Scale& s) {
    h.eps = distance_in_fit_units(h.eps, s);
    return h.build<F>();
  }
  // The labels and core rows are counts; eps is the setting.
  template <class F>
  static void fitted(const Est<F>&, FittedCheck<F>&) {}
};
using PyDBSCAN = PyClass<DbscanSpec>;

// ---- AgglomerativeClustering -----------------------------------------------------------

// The metric named by `m`, or the refusal of one not offered.
PyResult<ac::agglomerative::AgglomerativeMetric> agglomerative_metric(const std::string& m) {
  using M = ac::agglomerative::AgglomerativeMetric;
  if (m == "euclidean" || m == "l2") return M::Euclidean;
  if (m == "manhattan" || m == "l1" || m == "cityblock") return M::Manhattan;
  if (m == "cosine") return M::Cosine;
  return std::unexpected(errors::unsupported_choice(
      ac::agglomerative::kName, "metric", m,
      "one of \"euclidean\"/\"l2\", \"manhattan\"/\"l1\"/\"cityblock\", \"cosine\""));
}

struct AgglomerativeSpec {
  static constexpr const char* kClass = "AgglomerativeClustering";
  static constexpr const char* kName = ac::agglomerative::kName.data();
  static constexpr const char* kDoc =
      "Hierarchical clustering with single linkage, the only linkage offered, under the euclidean (l2), "
      "manhattan (l1, cityblock) or cosine metric. Offers fit with labels_ and children_.";
  static constexpr size_t kMinRows = 2;
  struct Hyper {
    size_t n_clusters = 2;
    std::string metric = "euclidean";
  };
  static constexpr auto kSettings = settings<Hyper>(arg("n_clusters", &Hyper::n_clusters), arg("metric", &Hyper::metric));
  // The metric is read when the object is made.
  static void refuse(const Hyper& h) { unwrap(agglomerative_metric(h.metric)); }
  using Options = ac::agglomerative::AgglomerativeMetric;
  template <class F>
  using Est = ac::agglomerative::AgglomerativeClustering<F, Fitted>;
  // Every metric offered is a distance of power 1 in x, or unit-free (cosine):
  // the tree and its cut do not depend on the units.
  static constexpr Scaling kScaling = kScaleX;
  // The labels and the merge tree are counts and node ids.
  template <class F>
  static void fitted(const Est<F>&, FittedCheck<F>&) {}
  static PyResult<Options> parse(const Hyper& h) { return agglomerative_metric(h.metric); }
  template <class F>
  static auto make(const Hyper& h, const Options& metric, const Scale&) {
    ac::agglomerative::AgglomerativeClusteringBuilder b;
    b.n_clusters = h.n_clusters;
    b.metric = metric;
    return b.build<F>();
  }
};
using PyAgglomerative = PyClass<AgglomerativeSpec>;

// ---- HDBSCAN -----------------------------------------------------------------------------

struct HdbscanSpec {
  static constexpr const char* kClass = "HDBSCAN";
  static constexpr const char* kName = ac::hdbscan::kName.data();
  static constexpr const char* kDoc =
      "Hierarchical density-based clustering. Offers labels only: fit and labels_ (with membership probabilities "
      "and GLOSH outlier scores), no standalone predict. An object fits once.";
  static constexpr bool kFitsOnce = true;
  struct Hyper {
    size_t min_cluster_size = 5;
    std::optional<size_t> min_samples;
    double cluster_selection_epsilon = 0.0;
    std::string cluster_selection_method = "eom";
    std::string metric = "euclidean";
    double alpha = 1.0;
    size_t max_cluster_size = 0;
  };
  static constexpr auto kSettings = settings<Hyper>(
      arg("min_cluster_size", &Hyper::min_cluster_size), arg("min_samples", &Hyper::min_samples),
      arg("cluster_selection_epsilon", &Hyper::cluster_selection_epsilon),
      arg("cluster_selection_method", &Hyper::cluster_selection_method), arg("metric", &Hyper::metric),
      arg("alpha", &Hyper::alpha), arg("max_cluster_size", &Hyper::max_cluster_size));
  // The settings the builder checks before a fit (alpha and the epsilon) are
  // refused when the object is made.
  static void refuse(const Hyper& h) {
    ac::hdbscan::HdbscanBuilder settings;
    settings.alpha = h.alpha;
    settings.cluster_selection_epsilon = h.cluster_selection_epsilon;
    if (auto ok = settings.check_settings(); !ok) errors::raise(errors::build_err_to_py(ok.error()));
  }
  template <class F>
  using Est = ac::hdbscan::Hdbscan<F, Fitted>;
  // Distances, core distances and cluster_selection_epsilon have power 1 in
  // x (the lambdas -1); alpha divides distances and is unit-free. The
  // probabilities and outlier scores are ratios of lambdas. The merge tree
  // (linkage_rows) is the fit's own working record, read by nothing after it:
  // a merge at +inf (a row whose core distance passed the width) is how the
  // tree holds a row alone, and the labels it gives are right.
  static constexpr Scaling kScaling = kScaleX;
  // The cluster centroids and medoids are points of x.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.probabilities_, kNoUnits, "the membership probabilities");
    check(e.outlier_scores_, kNoUnits, "the outlier scores");
    check(e.centroids, kXUnits, "the cluster centres");
    check(e.medoids, kXUnits, "the cluster medoids");
  }
  // The builder of the kept values, the option strings read.
  using Options = ac::hdbscan::HdbscanBuilder;
  static PyResult<Options> parse(const Hyper& h) {
    uint8_t method;
    if (h.cluster_selection_method == "eom") method = 0;
    else if (h.cluster_selection_method == "leaf") method = 1;
    else
      return std::unexpected(errors::unsupported_choice(kName, "cluster_selection_method",
                                                        h.cluster_selection_method, "\"eom\" or \"leaf\""));
    if (h.metric != "euclidean")
      return std::unexpected(errors::unsupported_choice(kName, "metric", h.metric, "\"euclidean\""));
    ac::hdbscan::HdbscanBuilder b;
    b.min_cluster_size = h.min_cluster_size;
    b.min_samples = h.min_samples;
    b.cluster_selection_epsilon = h.cluster_selection_epsilon;
    b.cluster_selection_method = method;
    b.metric = ac::hdbscan::Metric::Euclidean;
    b.alpha = h.alpha;
    b.max_cluster_size = h.max_cluster_size;
    return b;
  }
  template <class F>
  static auto make(const Hyper&, const Options& b, const Scale& s) {
    ac::hdbscan::HdbscanBuilder scaled = b;
    scaled.cluster_selection_epsilon = distance_in_fit_units(b.cluster_selection_epsilon, s);
    return scaled.build<F>();
  }
};
using PyHDBSCAN = PyClass<HdbscanSpec>;

constexpr const char* kHdbscanInvariant = "HDBSCAN<F, Fitted>";

std::vector<int32_t> hdbscan_labels(PyHDBSCAN& self) {
  return attribute_fitted_width(
      self, "labels_", [](const auto& e, BufferPool& pool) { return read_back(e.labels_, pool, kHdbscanInvariant); });
}

// A width-F reader of a fitted F array (None when the estimator holds none).
template <class F, class Get>
nb::object hdbscan_reader(PyHDBSCAN& self, const char* attr, Get&& get) {
  auto v = attribute<F>(self, attr, [&](const auto& e, BufferPool& pool) -> PyResult<std::optional<std::vector<F>>> {
    const auto& a = get(e);
    if (!a) return std::optional<std::vector<F>>();
    auto v = read_values(pool, *a, attr);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::vector<F>>(std::move(*v));
  });
  if (!v) return nb::none();
  return to_list(*v);
}

}  // namespace

void register_dbscan(nb::module_& m) {
  auto cls = declared_class<DbscanSpec>(m);
  add_fit<DbscanSpec>(cls, kFitDoc);
  cls.def(
      "labels_",
      [](PyDBSCAN& self) {
        return to_list(attribute_fitted_width(self, "labels_", [](const auto& e, BufferPool& pool) {
          return read_back(e.labels_, pool, "DBSCAN<F, Fitted> (labels_)");
        }));
      },
      nb::sig("def labels_(self)"), "The label of every fitted row; -1 is noise.");
  cls.def(
      "core_sample_indices_",
      [](PyDBSCAN& self) {
        return to_list(attribute_fitted_width(self, "core_sample_indices_", [](const auto& e, BufferPool& pool) {
          return read_back(e.core_sample_indices_, pool, "DBSCAN<F, Fitted> (core_sample_indices_)");
        }));
      },
      nb::sig("def core_sample_indices_(self)"), "The core rows, ascending.");
  add_state_methods(cls);
}

void register_agglomerative_clustering(nb::module_& m) {
  auto cls = declared_class<AgglomerativeSpec>(m);
  add_fit<AgglomerativeSpec>(cls, kFitDoc);
  cls.def(
      "labels_",
      [](PyAgglomerative& self) {
        return to_list(attribute_fitted_width(self, "labels_", [](const auto& e, BufferPool& pool) {
          return read_back(e.labels_, pool, "AgglomerativeClustering<F, Fitted> (labels_)");
        }));
      },
      nb::sig("def labels_(self)"), "The flat cluster of every fitted row.");
  cls.def(
      "children_",
      [](PyAgglomerative& self) {
        std::vector<int64_t> flat = attribute_fitted_width(self, "children_", [](const auto& e) {
          if (!e.children_)
            zorv_core::error::panic("children_ is Some by construction on AgglomerativeClustering<F, Fitted>");
          std::vector<int64_t> v;
          for (const auto& row : *e.children_) v.insert(v.end(), row.begin(), row.end());
          return v;
        });
        return to_list(flat);
      },
      nb::sig("def children_(self)"),
      "The merge tree flattened row-major, 2 * (n - 1) node ids (rows are 0..n-1, merge k makes node n + k); "
      "the pure-Python layer reshapes it to (n - 1) x 2.");
  cls.def(
      "n_leaves_",
      [](PyAgglomerative& self) {
        return attribute_fitted_width(self, "n_leaves_", [](const auto& e) { return e.n_leaves_; });
      },
      nb::sig("def n_leaves_(self)"), "The number of fitted rows.");
  cls.def(
      "n_connected_components_",
      [](PyAgglomerative& self) {
        return attribute_fitted_width(self, "n_connected_components_", [](const auto&) { return size_t(1); });
      },
      nb::sig("def n_connected_components_(self)"), "Always 1: the fit is unstructured (no connectivity graph).");
  add_state_methods(cls);
}

void register_hdbscan(nb::module_& m) {
  auto cls = declared_class<HdbscanSpec>(m);
  add_fit<HdbscanSpec>(cls,
                              "Fits on the row-major rows x cols matrix `x` (an Arrow Float32 or Float64 array; "
                              "unsupervised, no y). A fitted object refuses a second fit.");
  cls.def(
      "fit_predict",
      [](PyHDBSCAN& self, nb::handle x, nb::handle rows, nb::handle cols) {
        fit_spec(self, x, nullptr, rows, cols);
        return to_list(hdbscan_labels(self));
      },
      nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
      nb::sig("def fit_predict(self, x, rows, cols)"),
      "Fits and returns the fitted labels (i32, noise -1); the object moves to the fitted state, so later "
      "readers see the same fit.");
  cls.def(
      "labels_", [](PyHDBSCAN& self) { return to_list(hdbscan_labels(self)); }, nb::sig("def labels_(self)"),
      "The fitted labels (noise -1), of either width.");
  auto prob = [](const auto& e) -> const auto& { return e.probabilities_; };
  auto score = [](const auto& e) -> const auto& { return e.outlier_scores_; };
  cls.def(
      "probabilities_f32", [prob](PyHDBSCAN& self) { return hdbscan_reader<float>(self, "probabilities_", prob); },
      nb::sig("def probabilities_f32(self)"), "Per-point membership probabilities of an f32 fit (length n).");
  cls.def(
      "probabilities_f64",
      [prob](PyHDBSCAN& self) { return hdbscan_reader<double>(self, "probabilities_", prob); },
      nb::sig("def probabilities_f64(self)"), "Per-point membership probabilities of an f64 fit (length n).");
  cls.def(
      "outlier_scores_f32",
      [score](PyHDBSCAN& self) { return hdbscan_reader<float>(self, "outlier_scores_", score); },
      nb::sig("def outlier_scores_f32(self)"), "Per-point GLOSH outlier scores of an f32 fit (length n).");
  cls.def(
      "outlier_scores_f64",
      [score](PyHDBSCAN& self) { return hdbscan_reader<double>(self, "outlier_scores_", score); },
      nb::sig("def outlier_scores_f64(self)"), "Per-point GLOSH outlier scores of an f64 fit (length n).");
  add_state_methods(cls);
}

}  // namespace zorv_py::estimators::cluster
