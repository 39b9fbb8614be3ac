// PCA, TruncatedSVD and IncrementalPCA, over common's pattern of the classes
// fitted on x alone; IncrementalPCA adds the streaming `partial_fit`.
#include "python/estimators/decomposition.hpp"

#include "algos/decomposition/incremental_pca.hpp"
#include "algos/decomposition/pca.hpp"
#include "algos/decomposition/truncated_svd.hpp"
#include "core/float_cast.hpp"
#include "device/host_parallel.hpp"
#include "python/estimators/common.hpp"

#include <cmath>
#include <limits>

namespace zorv_py::estimators::decomposition {

namespace nb = nanobind;
namespace ad = zorv_algos::decomposition;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

struct PcaSpec : BuiltFromHyper {
  static constexpr const char* kClass = "PCA";
  static constexpr const char* kName = ad::pca::kName.data();
  static constexpr const char* kDoc = "SVD-based principal component analysis.";
  static constexpr const char* kType = "Pca<F, Fitted>";  // names the fitted type in an invariant's panic
  static constexpr size_t kMinRows = 2;
  static constexpr Scaling kScaling = kScaleX;
  using Hyper = ad::pca::PcaBuilder;
  static constexpr auto kSettings = settings<Hyper>(arg("n_components", &Hyper::n_components).without_default());
  template <class F>
  using Est = ad::pca::Pca<F, Fitted>;
  // The components and the variance ratios are unit-free; the mean and the
  // singular values carry x's units, the explained variances their square.
  // A row's projections onto the components (transform) carry x's units, and
  // so do the rows inverse_transform forms from them.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.components_);
    check(e.projection_axes_);
    check(e.mean_, kXUnits);
    check(e.explained_variance_, kXSquared);
    check(e.explained_variance_ratio_);
    check(e.singular_values_, kXUnits);
  }
};

struct TruncatedSvdSpec : BuiltFromHyper {
  static constexpr const char* kClass = "TruncatedSVD";
  static constexpr const char* kName = ad::truncated_svd::kName.data();
  static constexpr const char* kDoc = "LSA-style truncated SVD (no centring).";
  static constexpr const char* kType = "TruncatedSvd<F, Fitted>";  // names the fitted type in an invariant's panic
  static constexpr size_t kMinRows = 2;
  static constexpr Scaling kScaling = kScaleX;
  using Hyper = ad::truncated_svd::TruncatedSvdBuilder;
  static constexpr auto kSettings = settings<Hyper>(arg("n_components", &Hyper::n_components));
  template <class F>
  using Est = ad::truncated_svd::TruncatedSvd<F, Fitted>;
  // The components and the variance ratios are unit-free; the singular
  // values and a row's projections onto the components carry x's units.
  // The explained variances are kept only to form their ratios at the fit:
  // nothing reads them afterwards, so their square of the units may leave the
  // width while every answer of the model stays inside it.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.components_);
    check(e.singular_values_, kXUnits);
    check(e.explained_variance_ratio_);
  }
};

struct IncrementalPcaSpec : BuiltFromHyper {
  static constexpr const char* kClass = "IncrementalPCA";
  static constexpr const char* kName = ad::incremental_pca::kName.data();
  static constexpr const char* kDoc =
      "Streaming PCA by incremental SVD. `partial_fit` builds the fitted state from the stored "
      "hyperparameters on its first call and merges every later batch into it.";
  using Hyper = ad::incremental_pca::IncrementalPcaBuilder;
  static constexpr auto kSettings =
      settings<Hyper>(arg("n_components", &Hyper::n_components).without_default(), arg("whiten", &Hyper::whiten),
                      arg("batch_size", &Hyper::batch_size));
  // The summary is kept in the units of the normalised data: whitening then
  // acts on normalised variances, and whitened outputs carry no units.
  static constexpr Scaling kScaling = kScaleX;
  template <class F>
  using Est = ad::incremental_pca::IncrementalPCA<F, Fitted>;
  // In the user's units the summary's mean and singular values carry x's
  // units, its variances (explained and per feature) their square; the
  // components and the variance ratios are unit-free. The rows
  // inverse_transform forms carry x's units whether or not it whitens.
  // The summary (f64 whatever F) checked in the user's units against F.
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    const auto& st = e.summary();
    check(check.read(st.components));
    check(st.singular_values, kXUnits);
    check(st.explained_variance, kXSquared);
    check(st.explained_variance_ratio);
    check(st.mean, kXUnits);
    check(st.var, kXSquared);
  }
  // How transform's outputs and inverse_transform's inputs move with the
  // data's units: whitened components carry none.
  template <class F>
  static Units projected(const Est<F>& e) {
    return e.whiten ? kNoUnits : kXUnits;
  }
  template <class F>
  static PyResult<Est<F>> merge(const Hyper& h, const Est<F>* before, const MergeInput& in);
  // The components of a refused merge, and of the summary a merge replaced.
  template <class F>
  static void release(Est<F>& e, BufferPool& pool) {
    e.state->components.release(pool);
  }
};

// The summary `st`, kept in units x·2^from, brought to units x·2^to, each
// value by its units (a power of two: exact in f64 but where a value leaves
// f64, where it is negligible beside the data that asks for the new units).
// The components stay shared.
zorv_prims::incremental_svd::IncrementalSvdState in_units(const zorv_prims::incremental_svd::IncrementalSvdState& st,
                                                          int from, int to) {
  using Spec = IncrementalPcaSpec;
  auto out = st;
  const Scale was{.x = from}, now{.x = to};
  rescaled<double>(out.mean, kXUnits, was, now);
  rescaled<double>(out.singular_values, kXUnits, was, now);
  rescaled<double>(out.var, kXSquared, was, now);
  rescaled<double>(out.explained_variance, kXSquared, was, now);
  return out;
}

// The streaming merge of one batch (partial_fit). The merge reads the
// summary without changing it, so a refusal anywhere leaves the object as
// it was; the merged state then passes the Spec's list (every value inside
// the width in the user's units) before it replaces the summary.
//
// The first batch fixes the units the summary is kept in (the data
// normalised); later batches must have the columns of the first and are
// taken in those units, unless a batch would stand past the width's safe
// band there: the summary then moves to the units that normalise that batch
// (its smaller values lose only what lies below the rounding of the new
// batch's).
template <class F>
PyResult<IncrementalPcaSpec::Est<F>> IncrementalPcaSpec::merge(const Hyper& h, const Est<F>* before,
                                                             const MergeInput& m) {
  using zorv_prims::incremental_svd::IncrementalSvdState;
  InputRule rule = spec_fit_rule<IncrementalPcaSpec>();
  if (before) {
    rule.cols = before->n_features;
    rule.scaling = kNoScaling;
  }
  auto in = check_input<F>(m.x, nullptr, m.rows, m.cols, rule);
  if (!in) return std::unexpected(in.error());
  Scale& scale = m.scale;
  std::optional<IncrementalSvdState> moved;  // the summary in new units, when it moves
  if (!before) {
    scale = in->scale;
  } else {
    const Scale kept = scale;
    const auto range = zorv_device::host_parallel::abs_range<F>(in->x);
    const int k = batch_exponent<F>(range.max_abs, range.min_nonzero, kept.x, kScaling.degree);
    if (k != kept.x) {
      moved = in_units(before->summary(), kept.x, k);
      scale.x = k;
    }
    if (auto ok = in_fit_units(*in, scale, kName); !ok) return std::unexpected(ok.error());
    // A batch that the summary's units take past the width.
    if (auto past = left_width<F>(in->x, kName)) return std::unexpected(std::move(*past));
  }
  auto dx = upload_values<F>(m.pool, in->x);
  if (!dx) return std::unexpected(dx.error());
  zorv_algos::error::AlgoResult<Est<F>> merged = [&]() {
    if (before)
      return ad::incremental_pca::with_batch(*before, moved ? &*moved : &before->summary(), m.pool, *dx, m.rows,
                                             m.cols);
    const auto unfit = make<F>(h, scale);
    return ad::incremental_pca::with_batch(unfit, nullptr, m.pool, *dx, m.rows, m.cols);
  }();
  dx->release(m.pool);
  moved.reset();  // its components are the summary's own
  if (!merged) return std::unexpected(errors::algo_err_to_py(merged.error()));
  return std::move(*merged);
}

// What the columns of an inverse transform's input are.
constexpr const char* kComponentsText = "the model has {} components";

// The transform shared by PCA and TruncatedSVD.
template <class Spec>
void add_transform(Class<Spec>& cls, const char* doc32) {
  // An empty input transforms to an empty output.
  add_rows_methods<Spec>(
      cls, RowsInput{.name = "transform", .min_rows = 0, .out = kXUnits},
      [](const auto& est, BufferPool& p, const auto& dx, size_t n, size_t c) { return est.transform(p, dx, n, c); },
      [](const auto& est) { return est.n_components; }, [](const auto& est) { return est.n_features; }, doc32);
}

// ---- IncrementalPCA: the summary and its rows methods ---------------------------------

// A summary accessor of width F: the summary's f64 values brought back to the
// user's units (by `units`) before they are rounded to F, so that a summary
// kept in units far from the user's still reads as the values it stands for.
template <class F, std::vector<double> zorv_prims::incremental_svd::IncrementalSvdState::*Member>
nb::list summary_values(PyClass<IncrementalPcaSpec>& self, const char* attr, const Units& units) {
  return to_list(attribute<F>(self, attr, [&](const auto& est, BufferPool&) -> PyResult<std::vector<F>> {
    std::vector<double> v = est.summary().*Member;
    rescaled<double>(v, units, self.state.scale, Scale{});
    std::vector<F> out = ad::shared::narrow<F>(v);
    if (auto ok = unscale_checked<F>(std::span<F>(out), kNoUnits, Scale{}, 0, IncrementalPcaSpec::kName); !ok)
      return std::unexpected(ok.error());
    return out;
  }));
}

template <std::vector<double> zorv_prims::incremental_svd::IncrementalSvdState::*Member>
void add_summary_accessors(Class<IncrementalPcaSpec>& cls, const char* name, const char* attr,
                           Units units = {}) {
  const char* n32 = intern(std::string(name) + "_f32");
  const char* n64 = intern(std::string(name) + "_f64");
  cls.def(
      n32,
      [attr, units](PyClass<IncrementalPcaSpec>& self) { return summary_values<float, Member>(self, attr, units); },
      nb::sig(intern(std::string("def ") + n32 + "(self)")));
  cls.def(
      n64,
      [attr, units](PyClass<IncrementalPcaSpec>& self) { return summary_values<double, Member>(self, attr, units); },
      nb::sig(intern(std::string("def ") + n64 + "(self)")));
}

// IncrementalPCA's transform (`inverse` false) and inverse_transform in width
// F: as the family's rows methods, with the units of the projected values
// read from the fitted estimator (none when it whitens). A whitened input of
// inverse_transform is taken as given and only its output scaled back.
template <class F, bool kInverse>
nb::list ipca_rows(PyClass<IncrementalPcaSpec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o) {
  const RowsInput in = kInverse ? RowsInput{"inverse_transform", "z", "k", kComponentsText, 1, kXUnits}
                                : RowsInput{.name = "transform"};
  return to_list(query<F>(
      self, x, rows_o, cols_o, in.name,
      [&](const auto& est, BufferPool& pool, const QueryArgs& a) -> PyResult<std::vector<F>> {
        const Units projected = IncrementalPcaSpec::projected(est);
        const bool as_given = kInverse && projected.x == 0;
        InputRule rule = query_rule(IncrementalPcaSpec::kName, kInverse ? est.n_components : est.n_features,
                                    as_given ? Scale{} : self.state.scale, kInverse ? (as_given ? kNoUnits : in.out)
                                                                                     : projected);
        rule.x_name = in.x_name;
        rule.cols_of = in.cols_of;
        rule.min_rows = in.min_rows;
        const size_t out_per_row = kInverse ? est.n_features : est.n_components;
        auto out = predict_in_row_blocks<F, F>(pool, a.x, a.rows, a.cols, rule, out_per_row, a.result<F>(),
                                               [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) {
                                                 if constexpr (kInverse) return est.inverse_transform(p, dx, n, a.cols);
                                                 else return est.transform(p, dx, n, a.cols);
                                               });
        if (out && as_given)
          if (auto ok = unscale_checked<F>(std::span<F>(*out), in.out, self.state.scale, 0, IncrementalPcaSpec::kName);
              !ok)
            return std::unexpected(ok.error());
        return out;
      },
      in.cols_name));
}

template <bool kInverse>
void add_ipca_rows(Class<IncrementalPcaSpec>& cls) {
  const char* base = kInverse ? "inverse_transform" : "transform";
  const char* x_name = kInverse ? "z" : "x";
  const char* cols_name = kInverse ? "k" : "cols";
  const char* n32 = intern(std::string(base) + "_f32");
  const char* n64 = intern(std::string(base) + "_f64");
  const std::string args = std::string("(self, ") + x_name + ", rows, " + cols_name + ")";
  cls.def(n32, &ipca_rows<float, kInverse>, nb::arg(x_name).none(), nb::arg("rows").none(), nb::arg(cols_name).none(),
          nb::sig(intern("def " + std::string(n32) + args)));
  cls.def(n64, &ipca_rows<double, kInverse>, nb::arg(x_name).none(), nb::arg("rows").none(),
          nb::arg(cols_name).none(), nb::sig(intern("def " + std::string(n64) + args)));
}

}  // namespace

void register_pca(nb::module_& m) {
  auto cls = declared_class<PcaSpec>(m);
  add_fit<PcaSpec>(cls, kFitDoc);
  add_transform<PcaSpec>(cls, "`transform(x)` → `rows × n_components` host floats.");
  add_rows_methods<PcaSpec>(
      cls, RowsInput{"inverse_transform", "z", "k", kComponentsText, 0, kXUnits},
      [](const auto& est, BufferPool& p, const auto& dz, size_t n, size_t k) {
        return est.inverse_transform(p, dz, n, k);
      },
      [](const auto& est) { return est.n_features; }, [](const auto& est) { return est.n_components; },
      "`inverse_transform(z)` (PCA only) — `z` is `rows × n_components`; returns\n`rows × n_features` host floats.");
  add_array_accessors<PcaSpec>(cls, "components", "components_", [](const auto& est, BufferPool& p) {
    return read_back(est.components_, p, PcaSpec::kType);
  });
  add_array_accessors<PcaSpec>(
      cls, "mean", "mean_", [](const auto& est, BufferPool& p) { return read_back(est.mean_, p, PcaSpec::kType); },
      kXUnits);
  add_array_accessors<PcaSpec>(
      cls, "explained_variance", "explained_variance_",
      [](const auto& est, BufferPool& p) { return read_back(est.explained_variance_, p, PcaSpec::kType); },
      kXSquared);
  add_array_accessors<PcaSpec>(
      cls, "explained_variance_ratio", "explained_variance_ratio_",
      [](const auto& est, BufferPool& p) { return read_back(est.explained_variance_ratio_, p, PcaSpec::kType); });
  add_state_methods(cls);
}

void register_truncated_svd(nb::module_& m) {
  auto cls = declared_class<TruncatedSvdSpec>(m);
  add_fit<TruncatedSvdSpec>(cls, nullptr);
  add_transform<TruncatedSvdSpec>(cls, nullptr);
  add_array_accessors<TruncatedSvdSpec>(
      cls, "components", "components_",
      [](const auto& est, BufferPool& p) { return read_back(est.components_, p, TruncatedSvdSpec::kType); });
  add_array_accessors<TruncatedSvdSpec>(
      cls, "singular_values", "singular_values_",
      [](const auto& est, BufferPool& p) { return read_back(est.singular_values_, p, TruncatedSvdSpec::kType); },
      kXUnits);
  add_array_accessors<TruncatedSvdSpec>(
      cls, "explained_variance_ratio", "explained_variance_ratio_",
      [](const auto& est, BufferPool& p) {
        return read_back(est.explained_variance_ratio_, p, TruncatedSvdSpec::kType);
      });
  add_state_methods(cls);
}

void register_incremental_pca(nb::module_& m) {
  using State = zorv_prims::incremental_svd::IncrementalSvdState;
  auto cls = declared_class<IncrementalPcaSpec>(m);
  add_fit<IncrementalPcaSpec>(
      cls,
      "One-shot fit on the row-major rows x cols matrix `x`: resets the state and merges the row batches "
      "internally, with the interpreter lock released; float64 is refused on a device without float64 support.");
  cls.def("partial_fit", &merge_spec<IncrementalPcaSpec>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def partial_fit(self, x, rows, cols)"),
          "Merges one batch. The first call builds the estimator from the stored hyperparameters; later calls "
          "merge into the fitted state. A batch that fails leaves the state as it was.");
  add_ipca_rows<false>(cls);
  add_ipca_rows<true>(cls);
  add_array_accessors<IncrementalPcaSpec>(cls, "components", "components_", [](const auto& est, BufferPool& p) {
    using F = typename decltype(est.components(p))::value_type;
    return PyResult<std::vector<F>>(est.components(p));
  });
  add_summary_accessors<&State::explained_variance>(cls, "explained_variance", "explained_variance_",
                                                    kXSquared);
  add_summary_accessors<&State::explained_variance_ratio>(cls, "explained_variance_ratio", "explained_variance_ratio_");
  add_summary_accessors<&State::singular_values>(cls, "singular_values", "singular_values_",
                                                 kXUnits);
  add_summary_accessors<&State::mean>(cls, "mean", "mean_", kXUnits);
  add_summary_accessors<&State::var>(cls, "var", "var_", kXSquared);
  cls.def(
      "n_samples_seen",
      [](PyClass<IncrementalPcaSpec>& self) -> size_t {
        SharedBorrow borrow(self.flag);
        if (auto* e = self.state.f32()) return e->summary().n_samples_seen;
        if (auto* e = self.state.f64()) return e->summary().n_samples_seen;
        return 0;
      },
      nb::sig("def n_samples_seen(self)"),
      "The total number of samples merged so far, as a plain integer (0 before the first batch).");
  add_state_methods(cls);
}

}  // namespace zorv_py::estimators::decomposition
