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
  static constexpr const char* kName = "spectral_embedding";
  static constexpr size_t kMinRows = 2;  // n_components <= rows - 1
  struct Hyper {
    size_t n_components = 2;
    std::string affinity = "nearest_neighbors";
    std::optional<double> gamma;
    size_t n_neighbors = 10;
  };
  template <class F>
  using Est = ac::spectral_embedding::SpectralEmbedding<F, Fitted>;
  static constexpr Scaling kScaling = kScaleX;
  // gamma = None is 1 / n_features in the data's units, so the estimator is
  // made with the shape.
  template <class F>
  static PyResult<ac::spectral_embedding::SpectralEmbedding<F>> make(const Hyper& h, const Scale& s, size_t,
                                                                     size_t cols) {
    auto b = ac::spectral_embedding::SpectralEmbeddingBuilder{}.affinity(h.affinity);
    b.gamma = h.gamma;
    if (h.affinity == "rbf") {
      auto g = gamma_in_fit_units<F>(kName, h.gamma ? *h.gamma : 1.0 / double(cols), s);
      if (!g) return std::unexpected(std::move(g.error()));
      b.gamma = *g;
    }
    b.n_components = h.n_components;
    b.n_neighbors = h.n_neighbors;
    return b.build<F>();
  }
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.embedding_, kNoUnits, "the embedding");
  }
};
using PySpectralEmbedding = PyClass<EmbeddingSpec>;

struct ClusteringSpec {
  static constexpr const char* kName = "spectral_clustering";
  struct Hyper {
    size_t n_clusters = 8;
    std::optional<size_t> n_components;
    std::string affinity = "rbf";
    double gamma = 1.0;
    size_t n_neighbors = 10;
    uint64_t seed = 0;
  };
  template <class F>
  using Est = ac::spectral_clustering::SpectralClustering<F, Fitted>;
  static constexpr Scaling kScaling = kScaleX;
  template <class F>
  static PyResult<ac::spectral_clustering::SpectralClustering<F>> make(const Hyper& h, const Scale& s) {
    auto b = ac::spectral_clustering::SpectralClusteringBuilder{}.affinity(h.affinity);
    b.n_clusters = h.n_clusters;
    b.n_components = h.n_components;
    b.gamma = h.gamma;
    if (h.affinity == "rbf") {
      auto g = gamma_in_fit_units<F>(kName, h.gamma, s);
      if (!g) return std::unexpected(std::move(g.error()));
      b.gamma = *g;
    }
    b.n_neighbors = h.n_neighbors;
    b.seed = h.seed;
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
  auto cls = class_of<EmbeddingSpec>(
      m, "SpectralEmbedding",
      "SpectralEmbedding(n_components=2, affinity=..., gamma=None, n_neighbors=10)\n\n"
      "Embedding through the eigenvectors of the normalised graph Laplacian of a nearest-neighbour or RBF "
      "affinity (at most 64 rows). The hyperparameters are persisted, so a second fit honours them; the "
      "precision-typed estimator is built at every fit, gamma = None meaning 1 / n_features.");
  cls.def(
      "__init__",
      [](PySpectralEmbedding* self, nb::handle n_components, nb::handle affinity, nb::handle gamma,
         nb::handle n_neighbors) {
        EmbeddingSpec::Hyper h;
        h.n_components = to_usize(n_components, "n_components");
        h.affinity = to_str(affinity, "affinity");
        h.gamma = to_opt_f64(gamma, "gamma");
        h.n_neighbors = to_usize(n_neighbors, "n_neighbors");
        new (self) PySpectralEmbedding(h);
      },
      nb::arg("n_components").none() = 2, nb::arg("affinity").none() = "nearest_neighbors",
      nb::arg("gamma").none() = nb::none(), nb::arg("n_neighbors").none() = 10,
      nb::sig("def __init__(self, n_components=2, affinity='nearest_neighbors', gamma=None, n_neighbors=10)"));
  add_fit<EmbeddingSpec>(cls, kSpectralFitDoc);
  add_array_accessors<EmbeddingSpec>(cls, "embedding", "embedding_", [](const auto& est, BufferPool& p) {
    return read_back(est.embedding_, p, "SpectralEmbedding<F, Fitted> (embedding_)");
  });
  add_state_methods(cls);
}

void register_spectral_clustering(nb::module_& m) {
  auto cls = class_of<ClusteringSpec>(
      m, "SpectralClustering",
      "SpectralClustering(n_clusters=8, n_components=None, affinity=..., gamma=1.0, n_neighbors=10, seed=0)\n\n"
      "k-means on the eigenvectors of the normalised graph Laplacian of an RBF or nearest-neighbour affinity "
      "(at most 64 rows). The hyperparameters are persisted, so a second fit honours them; the precision-typed "
      "estimator is built at every fit, n_components = None meaning n_clusters and gamma taken as given.");
  cls.def(
      "__init__",
      [](PySpectralClustering* self, nb::handle n_clusters, nb::handle n_components, nb::handle affinity,
         nb::handle gamma, nb::handle n_neighbors, nb::handle seed) {
        ClusteringSpec::Hyper h;
        h.n_clusters = to_usize(n_clusters, "n_clusters");
        h.n_components =
            n_components.is_none() ? std::nullopt : std::optional<size_t>(to_usize(n_components, "n_components"));
        h.affinity = to_str(affinity, "affinity");
        h.gamma = to_f64(gamma, "gamma");
        h.n_neighbors = to_usize(n_neighbors, "n_neighbors");
        h.seed = to_usize(seed, "seed");
        new (self) PySpectralClustering(h);
      },
      nb::arg("n_clusters").none() = 8, nb::arg("n_components").none() = nb::none(),
      nb::arg("affinity").none() = "rbf", nb::arg("gamma").none() = 1.0, nb::arg("n_neighbors").none() = 10,
      nb::arg("seed").none() = 0,
      nb::sig("def __init__(self, n_clusters=8, n_components=None, affinity='rbf', gamma=1.0, n_neighbors=10, "
              "seed=0)"));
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
