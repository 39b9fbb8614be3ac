// SpectralEmbedding and SpectralClustering, fitted through common's fit
// sequence. The hyperparameters are kept with the object and the
// precision-typed estimator is built anew at every fit, once the input's
// width is known; the estimators run every check inside their fit.
#include "python/estimators/spectral.hpp"

#include "algos/cluster/spectral_clustering.hpp"
#include "algos/cluster/spectral_embedding.hpp"
#include "python/estimators/common.hpp"

namespace zorv_py::estimators::spectral {

namespace nb = nanobind;
namespace ac = zorv_algos::cluster;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

// The RBF affinity exp(-gamma |x_i - x_j|^2) is unit-free when gamma moves
// like x^-2; the connectivity of the nearest neighbours is unit-free as it
// is. The embedding (eigenvectors over the degree scale) and the labels
// carry no units.
//
// gamma `g` (in the data's units) in the units of the scaled data, or the
// refusal of one the width cannot hold there. Only the RBF affinity reads
// gamma.
template <class F>
PyResult<double> gamma_in_fit_units(std::string_view est, double g, const Scale& s) {
  const FitSetting c = setting_in_fit_units<F>(est, "gamma", g, kPerXSquared, s, {}, g > 0.0);
  if (c.refusal) return std::unexpected(*c.refusal);
  return c.value;
}

struct EmbeddingSpec {
  static constexpr const char* kClass = "SpectralEmbedding";
  static constexpr const char* kName = ac::spectral_embedding::kName.data();
  static constexpr const char* kDoc =
      "Embedding through the eigenvectors of the normalised graph Laplacian of a nearest-neighbour or RBF "
      "affinity (at most 64 rows). The hyperparameters are persisted, so a second fit honours them; the "
      "precision-typed estimator is built at every fit, gamma = None meaning 1 / n_features.";
  static constexpr size_t kMinRows = 2;  // n_components <= rows - 1
  using Hyper = ac::spectral_embedding::SpectralEmbeddingBuilder;
  static constexpr auto kSettings =
      settings<Hyper>(arg("n_components", &Hyper::n_components), arg("affinity", &Hyper::affinity_),
                      arg("gamma", &Hyper::gamma), arg("n_neighbors", &Hyper::n_neighbors));
  template <class F>
  using Est = ac::spectral_embedding::SpectralEmbedding<F, Fitted>;
  static constexpr Scaling kScaling = kScaleX;
  // gamma = None is 1 / n_features in the data's units, so the estimator is
  // made with the shape.
  template <class F>
  static PyResult<ac::spectral_embedding::SpectralEmbedding<F>> make(const Hyper& h, const Scale& s, size_t,
                                                                     size_t cols) {
    Hyper b = h;
    if (h.affinity_ == "rbf") {
      auto g = gamma_in_fit_units<F>(kName, h.gamma ? *h.gamma : 1.0 / double(cols), s);
      if (!g) return std::unexpected(std::move(g.error()));
      b.gamma = *g;
    }
    return b.build<F>();
  }
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.embedding_, kNoUnits, "the embedding");
  }
};
using PySpectralEmbedding = PyClass<EmbeddingSpec>;

struct ClusteringSpec {
  static constexpr const char* kClass = "SpectralClustering";
  static constexpr const char* kName = ac::spectral_clustering::kName.data();
  static constexpr const char* kDoc =
      "k-means on the eigenvectors of the normalised graph Laplacian of an RBF or nearest-neighbour affinity "
      "(at most 64 rows). The hyperparameters are persisted, so a second fit honours them; the precision-typed "
      "estimator is built at every fit, n_components = None meaning n_clusters and gamma taken as given.";
  using Hyper = ac::spectral_clustering::SpectralClusteringBuilder;
  static constexpr auto kSettings = settings<Hyper>(
      arg("n_clusters", &Hyper::n_clusters), arg("n_components", &Hyper::n_components),
      arg("affinity", &Hyper::affinity_), arg("gamma", &Hyper::gamma), arg("n_neighbors", &Hyper::n_neighbors),
      arg("seed", &Hyper::seed));
  template <class F>
  using Est = ac::spectral_clustering::SpectralClustering<F, Fitted>;
  static constexpr Scaling kScaling = kScaleX;
  template <class F>
  static PyResult<ac::spectral_clustering::SpectralClustering<F>> make(const Hyper& h, const Scale& s) {
    Hyper b = h;
    if (h.affinity_ == "rbf") {
      auto g = gamma_in_fit_units<F>(kName, h.gamma, s);
      if (!g) return std::unexpected(std::move(g.error()));
      b.gamma = *g;
    }
    return b.build<F>();
  }
  // The labels are counts.
  template <class F>
  static void fitted(const Est<F>&, FittedCheck<F>&) {}
};
using PySpectralClustering = PyClass<ClusteringSpec>;

constexpr const char* kSpectralFitDoc =
    "Fits on the row-major rows x cols matrix `x` (an Arrow Float32 or Float64 array; unsupervised, no y), with "
    "the hyperparameters given to the constructor. Runs with the interpreter lock released; float64 is refused "
    "on a device without float64 support.";

}  // namespace

void register_spectral_embedding(nb::module_& m) {
  auto cls = declared_class<EmbeddingSpec>(m);
  add_fit<EmbeddingSpec>(cls, kSpectralFitDoc);
  add_array_accessors<EmbeddingSpec>(cls, "embedding", "embedding_", [](const auto& est, BufferPool& p) {
    return read_back(est.embedding_, p, "SpectralEmbedding<F, Fitted> (embedding_)");
  });
  add_state_methods(cls);
}

void register_spectral_clustering(nb::module_& m) {
  auto cls = declared_class<ClusteringSpec>(m);
  add_fit<ClusteringSpec>(cls, kSpectralFitDoc);
  cls.def(
      "labels_",
      [](PySpectralClustering& self) {
        return to_list(attribute_fitted_width(self, "labels_", [](const auto& e, BufferPool& pool) {
          return read_back(e.labels_, pool, "SpectralClustering<F, Fitted> (labels_)");
        }));
      },
      nb::sig("def labels_(self)"), "The cluster label of every fitted row, from either width.");
  add_state_methods(cls);
}

}  // namespace zorv_py::estimators::spectral
