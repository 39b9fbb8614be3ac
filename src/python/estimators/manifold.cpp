// TSNE and UMAP. Both are fitted once: `fit` on a fitted object is refused
// (it fits once: a new object is needed), and a failed fit leaves the object
// unfit. The constructor's strings are kept verbatim and parsed where the
// class says (TSNE at construction and again at fit, UMAP at fit); UMAP's
// constructor refuses the settings no fit can use.
#include "python/estimators/manifold.hpp"

#include <string>

#include "algos/manifold/tsne.hpp"
#include "algos/manifold/umap.hpp"
#include "python/estimators/common.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::manifold {

namespace nb = nanobind;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

// The embedding accessor of width F: the pool lock taken with the interpreter
// lock held, the fitted embedding read back whole.
template <class F, class Spec>
nb::list embedding_accessor(PyClass<Spec>& self) {
  return to_list(attribute<F>(self, "embedding_", [](const auto& e, BufferPool& pool) -> PyResult<std::vector<F>> {
    return read_values(pool, *e.embedding_, "embedding_");
  }));
}

template <class P>
void add_embedding_accessors(BoundClass<P>& cls) {
  cls.def(
      "embedding_f32", [](P& self) { return embedding_accessor<float>(self); },
      nb::sig("def embedding_f32(self)"),
      "The fitted embedding of the f32 arm, rows x n_components, row-major.");
  cls.def(
      "embedding_f64", [](P& self) { return embedding_accessor<double>(self); },
      nb::sig("def embedding_f64(self)"),
      "The fitted embedding of the f64 arm, rows x n_components, row-major.");
}

// ---- TSNE --------------------------------------------------------------------------

namespace mt = zorv_algos::manifold::tsne;
constexpr const char* kTsne = mt::kName.data();

// The estimator's settings, with the option strings kept verbatim (parsed
// when the object is made and again at fit).
struct TsneUnfit : mt::Hyper {
  std::string init_option = "pca";
  std::string method = "exact";
  std::string metric = "euclidean";
};

std::expected<mt::TsneInit, PyErr> parse_tsne_init(const std::string& s) {
  if (s == "pca") return mt::TsneInit::Pca;
  if (s == "random") return mt::TsneInit::Random;
  return std::unexpected(errors::unsupported_choice(kTsne, "init", s, "\"pca\" or \"random\""));
}

// The seed: None is the estimator's own.
uint64_t tsne_seed(nb::handle h, const char* name, std::string_view) {
  return to_opt_u64(h, name).value_or(mt::Hyper{}.random_state);
}

mt::TsneBuilder tsne_builder(const TsneUnfit& h) {
  mt::TsneBuilder b;
  static_cast<mt::Hyper&>(b) = h;
  b.init = unwrap(PyResult<mt::TsneInit>(parse_tsne_init(h.init_option)));
  return b;
}

struct TsneSpec {
  static constexpr const char* kClass = "TSNE";
  static constexpr const char* kName = kTsne;
  static constexpr const char* kDoc =
      "Exact t-SNE: perplexity-calibrated affinities, a PCA or random start and two gradient "
      "phases (early exaggeration, then the main phase) with the exact gradient on the device.";
  static constexpr DocHead kDocHead = DocHead::TextSignatureQuoted;
  static constexpr bool kFitsOnce = true;
  // The embedding and KL are free of the data's units: x is normalised (an
  // embedding places rows relative to each other, whatever their units, so
  // the perplexity search and every other absolute constant act on data of
  // one scale).
  static constexpr Scaling kScaling = kScaleX;
  // An embedding places rows relative to the others.
  static constexpr size_t kMinRows = 2;
  using Hyper = TsneUnfit;
  static constexpr auto kSettings = settings<Hyper>(
      arg("n_components", &Hyper::n_components), arg("perplexity", &Hyper::perplexity),
      arg("early_exaggeration", &Hyper::early_exaggeration), arg("learning_rate", &Hyper::learning_rate),
      arg("max_iter", &Hyper::max_iter), arg("init", &Hyper::init_option),
      arg("random_state", &Hyper::random_state).converted_by(tsne_seed).shown_as("None", none_object),
      arg("method", &Hyper::method), arg("metric", &Hyper::metric));
  // The option strings offered, refused when the object is made.
  static void refuse(const Hyper& h) {
    if (auto i = parse_tsne_init(h.init_option); !i) errors::raise(i.error());
    if (h.method != "exact") errors::raise(errors::supported_only(kTsne, "method", h.method, "\"exact\""));
    if (h.metric != "euclidean")
      errors::raise(errors::unsupported_choice(kTsne, "metric", h.metric, "\"euclidean\""));
  }
  template <class F>
  using Est = mt::Tsne<F, Fitted>;
  // The builder of the kept values, read with the interpreter lock held; the
  // init string the constructor let through is parsed again (its refusal is
  // the constructor's ValueError, raised here).
  static zorv_algos::error::BuildResult<mt::TsneBuilder> parse(const Hyper& h) { return tsne_builder(h); }
  template <class F>
  static auto make(const Hyper&, const mt::TsneBuilder& b, const Scale&) {
    return b.build<F>();
  }
  // The embedding and its divergence carry no units.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.embedding_);
    check.scalar(e.kl_divergence_);
  }
};

// ---- UMAP --------------------------------------------------------------------------

namespace mu = zorv_algos::manifold::umap;
constexpr const char* kUmap = mu::kName.data();

// The estimator's hyperparameters, with the metric and init strings kept
// verbatim (parsed at fit).
struct UmapUnfit : mu::Hyper {
  std::string metric_option = "euclidean";
  std::string init_option = "spectral";
};

// The builder of the stored values, `metric` and `init` parsed (ValueError
// for anything but "euclidean" and "spectral" / "random").
mu::UmapBuilder umap_builder(const UmapUnfit& u) {
  if (u.metric_option != "euclidean")
    errors::raise(errors::unsupported_choice(kUmap, "metric", u.metric_option, "\"euclidean\""));
  mu::UmapBuilder b;
  static_cast<mu::Hyper&>(b) = u;
  b.metric = mu::Euclidean;
  if (u.init_option == "spectral") b.init = mu::Init::Spectral;
  else if (u.init_option == "random") b.init = mu::Init::Random;
  else
    errors::raise(errors::unsupported_choice(kUmap, "init", u.init_option, "\"spectral\" or \"random\""));
  return b;
}

struct UmapSpec {
  static constexpr const char* kClass = "UMAP";
  static constexpr const char* kName = kUmap;
  static constexpr const char* kDoc =
      "The UMAP manifold-learning estimator: a fuzzy k-nearest-neighbour graph of the rows laid out "
      "in n_components dimensions by attraction along its edges and repulsion from sampled "
      "vertices; new rows are embedded against the fitted layout.";
  static constexpr DocHead kDocHead = DocHead::TextSignature;
  static constexpr bool kFitsOnce = true;
  // x is normalised: the neighbour graph's bandwidths and every other
  // absolute constant act on data of one scale.
  static constexpr Scaling kScaling = kScaleX;
  // An embedding places rows relative to the others.
  static constexpr size_t kMinRows = 2;
  using Hyper = UmapUnfit;
  static constexpr auto kSettings = settings<Hyper>(
      arg("n_neighbors", &Hyper::n_neighbors), arg("n_components", &Hyper::n_components),
      arg("min_dist", &Hyper::min_dist), arg("spread", &Hyper::spread), arg("metric", &Hyper::metric_option),
      arg("n_epochs", &Hyper::n_epochs), arg("init", &Hyper::init_option), arg("random_state", &Hyper::random_state),
      arg("learning_rate", &Hyper::learning_rate), arg("set_op_mix_ratio", &Hyper::set_op_mix_ratio),
      arg("local_connectivity", &Hyper::local_connectivity), arg("repulsion_strength", &Hyper::repulsion_strength),
      arg("negative_sample_rate", &Hyper::negative_sample_rate), arg("a", &Hyper::a), arg("b", &Hyper::b));
  // The estimator's own checks of the numbers, when the object is made.
  static void refuse(const Hyper& h) {
    if (auto ok = mu::check_settings(h); !ok) errors::raise(errors::build_err_to_py(ok.error()));
  }
  template <class F>
  using Est = mu::Umap<F, Fitted>;
  // The builder of the stored values, read with the interpreter lock held
  // (the refusals of `metric` and `init` are ValueErrors raised here: their
  // texts are the class's own).
  static zorv_algos::error::BuildResult<mu::UmapBuilder> parse(const Hyper& u) { return umap_builder(u); }
  template <class F>
  static auto make(const Hyper&, const mu::UmapBuilder& b, const Scale&) {
    return b.build<F>();
  }
  // The estimator's fit takes no y.
  template <class F, class U>
  static auto fit(U u, const FitInput<F>& in) {
    return mu::fit<F>(std::move(u), in.pool, *in.x, in.in.rows, in.in.cols);
  }
  // The embedding carries no units. The kept training rows are the checked
  // input normalised by a power of two: in the user's units they are the
  // input itself.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.embedding_);
  }
};

template <class F>
nb::list umap_fit_transform(PyClass<UmapSpec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  SharedBorrow borrow(self.flag);
  const size_t rows = to_usize(rows_o, "rows");
  const size_t cols = to_usize(cols_o, "cols");
  ArrayRef xa = ingress::capsule_to_array(x);
  if (self.state.is_fitted()) errors::raise(errors::already_fitted(kUmap));
  auto b = UmapSpec::parse(self.hyper);
  if (!b) errors::raise(errors::build_err_to_py(b.error()));
  // The method fixes the width: x of the other width is named as such.
  constexpr bool f32 = std::is_same_v<F, float>;
  if (ingress::float_dtype(xa) != (f32 ? ingress::FloatDtype::F32 : ingress::FloatDtype::F64))
    errors::raise(f32 ? errors::width_of_method("x", "Float64", "fit_transform_f32", "Float32")
                      : errors::width_of_method("x", "Float32", "fit_transform_f64", "Float64"));
  // The fit sequence and the check of every fitted value, as `fit` runs
  // them; the fitted estimator is then dropped (the object does not change).
  const char* method = f32 ? "fit_transform_f32" : "fit_transform_f64";
  auto r = run_on_device({kUmap, method}, [&](BufferPool& pool) -> PyResult<std::vector<F>> {
    Scale scale;
    auto f = spec_sequence<UmapSpec, F>(pool, xa, nullptr, rows, cols, self.hyper, *b, scale);
    if (!f) return std::unexpected(f.error());
    if (auto bad = check_fitted<UmapSpec, F>(*f, pool, scale)) return std::unexpected(std::move(*bad));
    auto read = read_values(pool, *f->embedding_, kUmap);
    if (!read) return std::unexpected(read.error());
    std::vector<F> e = std::move(*read);
    if (auto ok = unscale_checked<F>(std::span<F>(e), kNoUnits, Scale{}, 0, kUmap); !ok)
      return std::unexpected(ok.error());
    return e;
  });
  return to_list(unwrap(std::move(r)));
}

template <class F>
nb::list umap_transform(PyClass<UmapSpec>& self, nb::handle x, nb::handle rows, nb::handle cols) {
  return to_list(query<F>(
      self, x, rows, cols, "transform",
      [&](const auto& est, BufferPool& pool, const QueryArgs& a) -> PyResult<std::vector<F>> {
        if constexpr (std::is_same_v<F, double>)
          if (auto g = capability::guard_f64()) return std::unexpected(*g);
        auto in = check_input<F>(a.x, nullptr, a.rows, a.cols, query_rule(kUmap, est.n_features_in_));
        if (!in) return std::unexpected(in.error());
        if (auto ok = admit_result(kUmap, a.result<F>(), {a.rows, est.n_components}); !ok)
          return std::unexpected(ok.error());
        // New rows are taken in the units the layout was fitted in.
        if (auto ok = in_fit_units(*in, self.state.scale, kUmap); !ok) return std::unexpected(ok.error());
        auto dx = upload_values<F>(pool, in->x);
        if (!dx) return std::unexpected(dx.error());
        auto out = mu::transform_new_points<F>(pool, est, *dx, a.rows, a.cols);
        dx->release(pool);
        if (!out) return std::unexpected(errors::algo_err_to_py(out.error()));
        pool.readbacks++;
        if (auto ok = unscale_checked<F>(std::span<F>(*out), kNoUnits, Scale{}, 0, kUmap); !ok)
          return std::unexpected(ok.error());
        return std::move(*out);
      }));
}

}  // namespace

void register_umap(nb::module_& m) {
  auto cls = declared_class<UmapSpec>(m);
  cls.def("fit", &fit_x<UmapSpec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def fit(self, x, rows, cols)"),
          "Fits on x (rows x cols, row-major; unsupervised). The hyperparameters are validated before the fit; the "
          "interpreter lock is released; float64 is refused on devices without it; the fitted estimator is stored "
          "in the arm of its width. A fitted object cannot be fitted again.");
  cls.def("transform_f32", &umap_transform<float>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def transform_f32(self, x, rows, cols)"),
          "Embeds rows x cols new points against the fitted estimator and returns the rows x n_components "
          "embedding, row-major. The unfit or other-width state gives the not-fitted error; the fit-time feature "
          "count is enforced.");
  cls.def("transform_f64", &umap_transform<double>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def transform_f64(self, x, rows, cols)"),
          "The f64 twin of transform_f32; the float64 guard applies before the upload.");
  cls.def("fit_transform_f32", &umap_fit_transform<float>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def fit_transform_f32(self, x, rows, cols)"),
          "Fits to x and returns the embedding in one call; the object does not change (call `fit`, then "
          "`embedding_f32`, to keep the estimator).");
  cls.def("fit_transform_f64", &umap_fit_transform<double>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def fit_transform_f64(self, x, rows, cols)"),
          "The f64 twin of fit_transform_f32; the float64 guard applies before the upload.");
  add_embedding_accessors(cls);
  add_state_methods(cls);
}

void register_tsne(nb::module_& m) {
  auto cls = declared_class<TsneSpec>(m);
  cls.def("fit", &fit_x<TsneSpec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def fit(self, x, rows, cols)"),
          "Fits the embedding of the row-major rows x cols matrix `x` (an Arrow Float32 or Float64 array). Runs "
          "with the interpreter lock released; float64 is refused on a device without float64 support. A fitted "
          "object cannot be fitted again.");
  add_embedding_accessors(cls);
  cls.def(
      "kl_divergence_",
      [](PyClass<TsneSpec>& self) {
        return attribute_fitted_width(self, "kl_divergence_", [](const auto& e) { return e.kl_divergence_; });
      },
      nb::sig("def kl_divergence_(self)"), "The Kullback-Leibler divergence of the final embedding.");
  cls.def(
      "n_iter_",
      [](PyClass<TsneSpec>& self) {
        return attribute_fitted_width(self, "n_iter_", [](const auto& e) { return e.n_iter_; });
      },
      nb::sig("def n_iter_(self)"), "The index of the last iteration run (999 for a complete run of 1000).");
  add_state_methods(cls);
}

}  // namespace zorv_py::estimators::manifold
