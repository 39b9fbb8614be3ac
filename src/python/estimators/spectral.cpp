// SpectralEmbedding and SpectralClustering over the clustering class pattern
// of cluster_common.hpp. The hyperparameters are kept with the object and the
// precision-typed estimator is built anew at every fit, once the input's
// width is known; the estimators run every check inside their fit.
#include "python/estimators/spectral.hpp"

#include "algos/cluster/spectral_embedding.hpp"
#include "python/estimators/cluster_common.hpp"

namespace zorv_py::estimators::spectral {

namespace nb = nanobind;
namespace ac = zorv_algos::cluster;
using namespace family;
using namespace cluster_common;
using zorv_algos::typestate::Fitted;

namespace {

template <class T>
using NoBuildError = std::expected<T, zorv_algos::error::BuildError>;

struct EmbeddingSpec {
  static constexpr const char* kName = "spectral_embedding";
  struct Hyper {
    size_t n_components = 2;
    std::string affinity = "nearest_neighbors";
    std::optional<double> gamma;
    size_t n_neighbors = 10;
  };
  template <class F>
  using Est = ac::spectral_embedding::SpectralEmbedding<F, Fitted>;
  static Hyper parse(const Hyper& h) { return h; }
  template <class F>
  static NoBuildError<ac::spectral_embedding::SpectralEmbedding<F>> build(const Hyper& h) {
    auto b = ac::spectral_embedding::SpectralEmbeddingBuilder{}.affinity(h.affinity);
    b.gamma = h.gamma;
    b.n_components = h.n_components;
    b.n_neighbors = h.n_neighbors;
    return b.build<F>();
  }
  template <class U, class F>
  static auto fit(U u, BufferPool& p, const DeviceArray<F>& x, const DeviceArray<F>* y, size_t r, size_t c) {
    return ac::spectral_embedding::fit<F>(std::move(u), p, x, y, r, c);
  }
};
using PySpectralEmbedding = PyEst<EmbeddingSpec>;

constexpr const char* kSpectralFitDoc =
    "Fits on the row-major rows x cols matrix `x` (an Arrow Float32 or Float64 array; unsupervised, no y), with "
    "the hyperparameters given to the constructor. Runs with the interpreter lock released; float64 is refused "
    "on a device without float64 support.";

}  // namespace

void register_spectral_embedding(nb::module_& m) {
  auto cls = make_class<EmbeddingSpec>(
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
        new (self) PySpectralEmbedding{h, {h}, {}};
      },
      nb::arg("n_components").none() = 2, nb::arg("affinity").none() = "nearest_neighbors",
      nb::arg("gamma").none() = nb::none(), nb::arg("n_neighbors").none() = 10,
      nb::sig("def __init__(self, n_components=2, affinity='nearest_neighbors', gamma=None, n_neighbors=10)"));
  add_fit_method<EmbeddingSpec>(cls, kSpectralFitDoc);
  add_array_accessors<EmbeddingSpec>(cls, "embedding", "embedding_", [](const auto& est, BufferPool& p) {
    return read_back(est.embedding_, p, "SpectralEmbedding<F, Fitted> (embedding_)");
  });
  add_state_queries<EmbeddingSpec>(cls);
}

}  // namespace zorv_py::estimators::spectral
