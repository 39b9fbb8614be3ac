// PCA, TruncatedSVD and IncrementalPCA over the family pattern of
// decomposition.hpp; IncrementalPCA adds the streaming `partial_fit`.
#include "python/estimators/decomposition.hpp"

#include "algos/decomposition/incremental_pca.hpp"
#include "algos/decomposition/pca.hpp"
#include "algos/decomposition/truncated_svd.hpp"
#include "core/float_cast.hpp"

namespace zorv_py::estimators::decomposition {

namespace nb = nanobind;
namespace ad = zorv_algos::decomposition;
using namespace family;
using zorv_algos::typestate::Fitted;

namespace {

struct PcaSpec {
  static constexpr const char* kName = "pca";
  static constexpr size_t kMinRows = 2;
  static constexpr Scaling kScaling = kScaleX;
  struct Hyper {
    size_t n_components = 2;
  };
  template <class F>
  using Est = ad::pca::Pca<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h) {
    ad::pca::PcaBuilder b;
    b.n_components = h.n_components;
    return b.build<F>();
  }
  template <class U, class F>
  static auto fit(U u, BufferPool& p, const DeviceArray<F>& x, const DeviceArray<F>* y, size_t r, size_t c) {
    return ad::pca::fit<F>(std::move(u), p, x, y, r, c);
  }
};

struct TruncatedSvdSpec {
  static constexpr const char* kName = "truncated_svd";
  static constexpr size_t kMinRows = 2;
  static constexpr Scaling kScaling = kScaleX;
  struct Hyper {
    size_t n_components = 2;
  };
  template <class F>
  using Est = ad::truncated_svd::TruncatedSvd<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h) {
    ad::truncated_svd::TruncatedSvdBuilder b;
    b.n_components = h.n_components;
    return b.build<F>();
  }
  template <class U, class F>
  static auto fit(U u, BufferPool& p, const DeviceArray<F>& x, const DeviceArray<F>* y, size_t r, size_t c) {
    return ad::truncated_svd::fit<F>(std::move(u), p, x, y, r, c);
  }
};

struct IncrementalPcaSpec {
  static constexpr const char* kName = "incremental_pca";
  struct Hyper {
    size_t n_components = 2;
    bool whiten = false;
    std::optional<size_t> batch_size;
  };
  // Whitened outputs carry no units; the others those of x.
  static Scaling scaling(const Hyper& h) { return h.whiten ? kNoScaling : kScaleX; }
  template <class F>
  using Est = ad::incremental_pca::IncrementalPCA<F, Fitted>;
  template <class F>
  static auto make(const Hyper& h) {
    ad::incremental_pca::IncrementalPcaBuilder b;
    b.n_components = h.n_components;
    b.whiten = h.whiten;
    b.batch_size = h.batch_size;
    return b.build<F>();
  }
  template <class U, class F>
  static auto fit(U u, BufferPool& p, const DeviceArray<F>& x, const DeviceArray<F>* y, size_t r, size_t c) {
    return ad::incremental_pca::fit<F>(std::move(u), p, x, y, r, c);
  }
};

// What the columns of an inverse transform's input are.
constexpr const char* kComponentsText = "the model has {} components";

using PyPCA = PyEst<PcaSpec>;
using PyTruncatedSVD = PyEst<TruncatedSvdSpec>;
using PyIncrementalPCA = PyEst<IncrementalPcaSpec>;

// The transform shared by PCA and TruncatedSVD.
template <class Spec>
void add_transform(nb::class_<PyEst<Spec>>& cls, const char* doc32) {
  // An empty input transforms to an empty output.
  add_rows_methods<Spec>(
      cls, RowsInput{.name = "transform", .min_rows = 0, .out = {1}},
      [](const auto& est, BufferPool& p, const auto& dx, size_t n, size_t c) { return est.transform(p, dx, n, c); },
      [](const auto& est) { return est.n_components; }, [](const auto& est) { return est.n_features; }, doc32);
}

// ---- IncrementalPCA: partial_fit -----------------------------------------------------

// The streaming merge of one batch. Every failure leaves the object as it
// was: the guard, the width rules and the merge's own checks run before
// anything changes, and a merge that fails keeps the summary it was given.
void partial_fit_method(PyIncrementalPCA& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  ExclusiveBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  const auto dtype = ingress::float_dtype(xa);
  auto& st = self.state;
  PyResult<void> r = run_on_device([&](BufferPool& pool) -> PyResult<void> {
    auto go = [&]<class F>() -> PyResult<void> {
      constexpr size_t kArm = std::is_same_v<F, float> ? 1 : 2;
      if constexpr (std::is_same_v<F, double>)
        if (auto g = capability::guard_f64()) return std::unexpected(*g);
      if (st.is_fitted() && st.v.index() != kArm)
        return std::unexpected(errors::dtype_mismatch_in_stream(IncrementalPcaSpec::kName));
      // Later batches must have the columns of the first.
      // The first batch fixes the units the summary is kept in; later
      // batches are taken in them.
      InputRule rule = fit_rule<IncrementalPcaSpec>(self.hyper);
      const auto* before = std::get_if<kArm>(&st.v);
      if (before) {
        rule.cols = before->n_features;
        rule.scaling = kNoScaling;
      }
      auto in = check_input<F>(xa, nullptr, rows, cols, rule);
      if (!in) return std::unexpected(in.error());
      if (before) take_in_units(*in, st.scale);
      if (!before) st.scale = in->scale;
      auto dx = upload_values<F>(pool, in->x);
      if (!dx) return std::unexpected(dx.error());
      using Est = IncrementalPcaSpec::Est<F>;
      zorv_algos::error::AlgoResult<Est> merged = [&]() {
        if (auto* fitted = std::get_if<kArm>(&st.v)) return ad::incremental_pca::merge_batch(std::move(*fitted), pool, *dx, rows, cols);
        auto unfit = IncrementalPcaSpec::make<F>(self.hyper);
        return ad::incremental_pca::merge_batch(std::move(unfit), pool, *dx, rows, cols);
      }();
      dx->release(pool);
      if (!merged) return std::unexpected(errors::algo_err_to_py(merged.error()));
      st.v.template emplace<kArm>(std::move(*merged));
      return {};
    };
    return dtype == ingress::FloatDtype::F32 ? go.template operator()<float>() : go.template operator()<double>();
  });
  unwrap(std::move(r));
}

// An accessor of one of the summary's host vectors, rounded to the width.
template <std::vector<double> zorv_prims::incremental_svd::IncrementalSvdState::*Member>
auto summary_reader() {
  return [](const auto& est, BufferPool&) {
    using F = typename decltype(est.components(std::declval<BufferPool&>()))::value_type;
    return PyResult<std::vector<F>>(ad::shared::narrow<F>(est.summary().*Member));
  };
}

}  // namespace

void register_pca(nb::module_& m) {
  auto cls = make_class<PcaSpec>(m, "PCA", "PCA(n_components)\n\nSVD-based principal component analysis.");
  cls.def(
      "__init__",
      [](PyPCA* self, nb::handle n_components) {
        PcaSpec::Hyper h{to_usize(n_components, "n_components")};
        new (self) PyPCA(h);
      },
      nb::arg("n_components").none(), nb::sig("def __init__(self, n_components)"));
  add_fit<PcaSpec>(cls, kFitDoc);
  add_transform<PcaSpec>(cls, "`transform(x)` → `rows × n_components` host floats.");
  add_rows_methods<PcaSpec>(
      cls, RowsInput{"inverse_transform", "z", "k", kComponentsText, 0, {1}},
      [](const auto& est, BufferPool& p, const auto& dz, size_t n, size_t k) {
        return est.inverse_transform(p, dz, n, k);
      },
      [](const auto& est) { return est.n_features; }, [](const auto& est) { return est.n_components; },
      "`inverse_transform(z)` (PCA only) — `z` is `rows × n_components`; returns\n`rows × n_features` host floats.");
  constexpr const char* kType = "Pca<F, Fitted>";
  add_array_accessors<PcaSpec>(cls, "components", "components_",
                               [](const auto& est, BufferPool& p) { return read_back(est.components_, p, kType); });
  add_array_accessors<PcaSpec>(
      cls, "mean", "mean_", [](const auto& est, BufferPool& p) { return read_back(est.mean_, p, kType); }, {1});
  add_array_accessors<PcaSpec>(
      cls, "explained_variance", "explained_variance_",
      [](const auto& est, BufferPool& p) { return read_back(est.explained_variance_, p, kType); }, {2});
  add_array_accessors<PcaSpec>(
      cls, "explained_variance_ratio", "explained_variance_ratio_",
      [](const auto& est, BufferPool& p) { return read_back(est.explained_variance_ratio_, p, kType); });
  add_state_queries<PcaSpec>(cls);
}

void register_truncated_svd(nb::module_& m) {
  auto cls = make_class<TruncatedSvdSpec>(m, "TruncatedSVD",
                                          "TruncatedSVD(n_components=2)\n\nLSA-style truncated SVD (no centring).");
  cls.def(
      "__init__",
      [](PyTruncatedSVD* self, nb::handle n_components) {
        TruncatedSvdSpec::Hyper h{to_usize(n_components, "n_components")};
        new (self) PyTruncatedSVD(h);
      },
      nb::arg("n_components").none() = 2, nb::sig("def __init__(self, n_components=2)"));
  add_fit<TruncatedSvdSpec>(cls, nullptr);
  add_transform<TruncatedSvdSpec>(cls, nullptr);
  constexpr const char* kType = "TruncatedSvd<F, Fitted>";
  add_array_accessors<TruncatedSvdSpec>(
      cls, "components", "components_",
      [](const auto& est, BufferPool& p) { return read_back(est.components_, p, kType); });
  add_array_accessors<TruncatedSvdSpec>(
      cls, "singular_values", "singular_values_",
      [](const auto& est, BufferPool& p) { return read_back(est.singular_values_, p, kType); }, {1});
  add_array_accessors<TruncatedSvdSpec>(
      cls, "explained_variance_ratio", "explained_variance_ratio_",
      [](const auto& est, BufferPool& p) { return read_back(est.explained_variance_ratio_, p, kType); });
  add_state_queries<TruncatedSvdSpec>(cls);
}

void register_incremental_pca(nb::module_& m) {
  using State = zorv_prims::incremental_svd::IncrementalSvdState;
  auto cls = make_class<IncrementalPcaSpec>(
      m, "IncrementalPCA",
      "IncrementalPCA(n_components, whiten=False, batch_size=None)\n\n"
      "Streaming PCA by incremental SVD. `partial_fit` builds the fitted state from the stored "
      "hyperparameters on its first call and merges every later batch into it.");
  cls.def(
      "__init__",
      [](PyIncrementalPCA* self, nb::handle n_components, nb::handle whiten, nb::handle batch_size) {
        IncrementalPcaSpec::Hyper h;
        h.n_components = to_usize(n_components, "n_components");
        h.whiten = to_bool(whiten, "whiten");
        if (!batch_size.is_none()) h.batch_size = to_usize(batch_size, "batch_size");
        new (self) PyIncrementalPCA(h);
      },
      nb::arg("n_components").none(), nb::arg("whiten").none() = false, nb::arg("batch_size").none() = nb::none(),
      nb::sig("def __init__(self, n_components, whiten=False, batch_size=None)"));
  add_fit<IncrementalPcaSpec>(
      cls,
      "One-shot fit on the row-major rows x cols matrix `x`: resets the state and merges the row batches "
      "internally, with the interpreter lock released; float64 is refused on a device without float64 support.");
  cls.def("partial_fit", &partial_fit_method, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def partial_fit(self, x, rows, cols)"),
          "Merges one batch. The first call builds the estimator from the stored hyperparameters; later calls "
          "merge into the fitted state. A batch that fails leaves the state as it was.");
  add_rows_methods<IncrementalPcaSpec>(
      cls, RowsInput{.name = "transform", .out = {1}},
      [](const auto& est, BufferPool& p, const auto& dx, size_t n, size_t c) { return est.transform(p, dx, n, c); },
      [](const auto& est) { return est.n_components; }, [](const auto& est) { return est.n_features; });
  add_rows_methods<IncrementalPcaSpec>(
      cls, RowsInput{"inverse_transform", "z", "k", kComponentsText, 1, {1}},
      [](const auto& est, BufferPool& p, const auto& dz, size_t n, size_t k) {
        return est.inverse_transform(p, dz, n, k);
      },
      [](const auto& est) { return est.n_features; }, [](const auto& est) { return est.n_components; });
  add_array_accessors<IncrementalPcaSpec>(cls, "components", "components_", [](const auto& est, BufferPool& p) {
    using F = typename decltype(est.components(p))::value_type;
    return PyResult<std::vector<F>>(est.components(p));
  });
  add_array_accessors<IncrementalPcaSpec>(cls, "explained_variance", "explained_variance_",
                                          summary_reader<&State::explained_variance>(), {2});
  add_array_accessors<IncrementalPcaSpec>(cls, "explained_variance_ratio", "explained_variance_ratio_",
                                          summary_reader<&State::explained_variance_ratio>());
  add_array_accessors<IncrementalPcaSpec>(cls, "singular_values", "singular_values_",
                                          summary_reader<&State::singular_values>(), {1});
  add_array_accessors<IncrementalPcaSpec>(cls, "mean", "mean_", summary_reader<&State::mean>(), {1});
  add_array_accessors<IncrementalPcaSpec>(cls, "var", "var_", summary_reader<&State::var>(), {2});
  cls.def(
      "n_samples_seen",
      [](PyIncrementalPCA& self) -> size_t {
        SharedBorrow borrow(self.flag);
        if (auto* e = self.state.f32()) return e->summary().n_samples_seen;
        if (auto* e = self.state.f64()) return e->summary().n_samples_seen;
        return 0;
      },
      nb::sig("def n_samples_seen(self)"),
      "The total number of samples merged so far, as a plain integer (0 before the first batch).");
  add_state_queries<IncrementalPcaSpec>(cls);
}

}  // namespace zorv_py::estimators::decomposition
