// KernelRidge and KernelDensity. Each object keeps its constructor's
// hyperparameters for its whole life beside the three-arm state; every fit
// (the first or a later one) builds its estimator from them. Kernel and rule
// names are checked at fit, before any device work; the KernelRidge
// constructor refuses the settings that would make no model.
#include "python/estimators/kernel.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "algos/density/kernel_density.hpp"
#include "algos/kernel_ridge/kernel_ridge.hpp"
#include "core/format.hpp"
#include "prims/cholesky.hpp"
#include "prims/kernel_sums.hpp"
#include "python/estimators/common.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::kernel {

namespace nb = nanobind;
namespace kr = zorv_algos::kernel_ridge;
namespace kd = zorv_algos::density::kernel_density;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

// Each class's texts name it by its Spec's kName; the option-string texts
// give its class name ("KernelRidge: unknown kernel ...").


// ---- KernelRidge ------------------------------------------------------------------

struct RidgeHyper {
  std::string kernel = "linear";
  double alpha = 1.0;
  std::optional<double> gamma;
  double degree = 3.0;
  double coef0 = 1.0;
};

std::optional<uint8_t> ridge_kernel_code(const std::string& k) {
  if (k == "linear") return kr::kLinear;
  if (k == "rbf") return kr::kRbf;
  if (k == "poly" || k == "polynomial") return kr::kPoly;
  if (k == "sigmoid") return kr::kSigmoid;
  return std::nullopt;
}

// The one-workgroup solve holds the whole system: at most 64 training rows.
constexpr size_t kRidgeMaxRows = zorv_prims::cholesky::kWorkgroup;

// Units: x and y each scaled by their own power of two. The RBF, polynomial
// and sigmoid kernels are unit-free when gamma moves like x^-2 (coef0 and
// degree carry none), and so are alpha and K; the linear kernel x.x' moves
// like x^2, and so must alpha. The dual coefficients solve (K + alpha I) c =
// y: power 1 in y, less K's power in x; the predictions K(x', x) c move like
// y.
int kernel_power(uint8_t kernel) { return kernel == kr::kLinear ? 2 : 0; }

struct KernelRidgeSpec {
  static constexpr const char* kClass = "KernelRidge";
  static constexpr const char* kName = kr::kName.data();
  static constexpr const char* kDoc =
      "Kernel ridge regression with the linear, rbf, poly (polynomial) or sigmoid kernel, on at most 64 training "
      "rows.";
  using Hyper = RidgeHyper;
  // The settings the fit would accept but that make no model, refused when
  // the object is made: an alpha that is NaN or +inf (a negative one is the
  // builder's, at fit), a degree or coef0 that is not finite. gamma is
  // checked at fit, where an absent one is resolved.
  static constexpr auto kSettings =
      settings<Hyper>(arg("kernel", &Hyper::kernel), arg("alpha", &Hyper::alpha, kNonNegativeNotNan),
                      arg("gamma", &Hyper::gamma), arg("degree", &Hyper::degree, kFiniteValue),
                      arg("coef0", &Hyper::coef0, kFiniteValue));
  template <class F>
  using Est = kr::KernelRidge<F, Fitted>;
  static constexpr Scaling kScaling = kScaleXY;
  // The predictions K(x', x) c move like y (kYUnits).
  // The training rows are the input's copy; the settings are the user's.
  template <class F>
  static Units coef_units(const Est<F>& e) {
    return Units{.x = -kernel_power(e.kernel), .y = 1};
  }
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.dual_coef_, coef_units(e), "the coefficients");
  }
  // The kernel's code.
  using Options = uint8_t;
  static PyResult<Options> parse(const Hyper& h) {
    const auto code = ridge_kernel_code(h.kernel);
    if (!code)
      return std::unexpected(
          errors::unknown_option(kClass, "kernel", h.kernel, "one of linear/rbf/poly/sigmoid"));
    return *code;
  }
  template <class F>
  static Refusal limits(const Hyper&, size_t rows, size_t) {
    if (rows <= kRidgeMaxRows) return std::nullopt;
    return errors::fits_at_most(kName, kRidgeMaxRows, "training rows", rows);
  }
  // The settings in the units of the scaled data, in double; gamma absent is
  // 1 / n_features in the data's units (hence the column count).
  template <class F>
  static PyResult<kr::KernelRidge<F>> make(const Hyper& h, const Options& kernel, const Scale& s, size_t,
                                           size_t cols) {
    kr::KernelRidgeBuilder c;
    c.kernel = kernel;
    const Units alpha_units{.x = kernel_power(kernel)};
    const FitSetting alpha = setting_in_fit_units<F>(kName, "alpha", h.alpha, alpha_units, s, {}, h.alpha > 0.0);
    c.alpha = alpha.value;
    c.gamma = h.gamma;
    c.degree = h.degree;
    c.coef0 = h.coef0;
    // The linear kernel reads no gamma, but the fit checks a given one (as
    // the user passed it).
    const bool reads_gamma = kernel != kr::kLinear;
    const double g = h.gamma ? *h.gamma : 1.0 / double(cols);
    const FitSetting gamma =
        setting_in_fit_units<F>(kName, "gamma", g, reads_gamma ? kPerXSquared : kNoUnits, s, {}, g > 0.0);
    if (reads_gamma) c.gamma = gamma.value;
    if (auto refused = first_refusal({alpha.refusal, gamma.refusal,
                                      setting_in_fit_units<F>(kName, "degree", h.degree, kNoUnits, s).refusal,
                                      setting_in_fit_units<F>(kName, "coef0", h.coef0, kNoUnits, s).refusal}))
      return std::unexpected(std::move(*refused));
    auto e = c.template build<F>();
    if (!e) return std::unexpected(errors::build_err_to_py(e.error()));
    return std::move(*e);
  }
};
using PyKernelRidge = PyClass<KernelRidgeSpec>;

// `fit(x, y, rows, cols, n_targets=1)`: n_targets is converted (and checked)
// but not used: the targets a row are len(y) / rows.
void ridge_fit(PyKernelRidge& self, nb::handle x, nb::handle y, nb::handle rows, nb::handle cols,
               nb::handle n_targets_o) {
  fit_spec(self, x, &y, rows, cols, [&] { (void)to_usize(n_targets_o, "n_targets"); });
}

template <class F>
nb::list ridge_predict(PyKernelRidge& self, nb::handle x, nb::handle rows, nb::handle cols) {
  return to_list(query<F>(self, x, rows, cols, "predict", [&](const auto& est, BufferPool& pool, const QueryArgs& a) {
    // Each block's product with the training rows (rows x n, rows padded to
    // the row sums' stride) must fit a storage binding.
    const size_t n = zorv_prims::kernel_sums::row_stride(est.fit_shape_.first);
    InputRule rule = query_rule(KernelRidgeSpec::kName, est.fit_shape_.second, self.state.scale, kYUnits);
    rule.shape_name = "x_test";
    return predict_in_row_blocks<F, F>(
        pool, a.x, a.rows, a.cols, rule, est.n_targets_, a.result<F>(),
        [&](BufferPool& p, const DeviceArray<F>& dx, size_t block) { return est.predict(p, dx, block, a.cols); },
        n * sizeof(F));
  }));
}

template <class F>
nb::list ridge_dual_coef(PyKernelRidge& self) {
  return to_list(attribute<F>(self, "dual_coef_", [&](const auto& est, BufferPool& pool) -> PyResult<std::vector<F>> {
    auto read = read_values(pool, *est.dual_coef_, KernelRidgeSpec::kName);
    if (!read) return read;
    std::vector<F> v = std::move(*read);
    if (auto ok = unscale_checked<F>(std::span<F>(v), KernelRidgeSpec::coef_units(est), self.state.scale, 0,
                                     KernelRidgeSpec::kName, "the coefficients");
        !ok)
      return std::unexpected(ok.error());
    return v;
  }));
}

// ---- KernelDensity ------------------------------------------------------------------

struct DensityHyper {
  std::string kernel = "gaussian";
  double bandwidth = 1.0;
  std::string bandwidth_rule = "numeric";
};

std::optional<uint8_t> density_kernel_code(const std::string& k) {
  if (k == "gaussian") return kd::kGaussian;
  if (k == "tophat") return kd::kTophat;
  if (k == "epanechnikov") return kd::kEpanechnikov;
  if (k == "exponential") return kd::kExponential;
  if (k == "linear") return kd::kLinear;
  if (k == "cosine") return kd::kCosine;
  return std::nullopt;
}

std::optional<uint8_t> rule_code(const std::string& r) {
  if (r == "numeric") return kd::kRuleNumeric;
  if (r == "scott") return kd::kRuleScott;
  if (r == "silverman") return kd::kRuleSilverman;
  return std::nullopt;
}

// Units: the densities are those of x in its units (a log density moves by
// -cols ln 2 per factor 2 of x); the bandwidth has power 1 in x. scikit-learn's
// rules give a bandwidth of n^(-1 / (d + 4)) (scott) or (n (d + 2) / 4)^(-1 /
// (d + 4)) (silverman) in the data's units, from the shape alone: the rule is
// resolved there and the bandwidth taken into the units of the scaled data
// like a numeric one.
struct KernelDensitySpec {
  static constexpr const char* kClass = "KernelDensity";
  static constexpr const char* kName = kd::kName.data();
  static constexpr const char* kDoc =
      "Kernel density estimation with the gaussian, tophat, epanechnikov, exponential, linear or cosine kernel; the "
      "bandwidth is numeric or by the scott or silverman rule.";
  using Hyper = DensityHyper;
  static constexpr auto kSettings = settings<Hyper>(
      arg("kernel", &Hyper::kernel), arg("bandwidth", &Hyper::bandwidth), arg("bandwidth_rule", &Hyper::bandwidth_rule));
  template <class F>
  using Est = kd::KernelDensity<F, Fitted>;
  static constexpr Scaling kScaling = kScaleX;
  // The bandwidth is a distance in x; the scores are log densities of x
  // (kLogDensity).
  // The training rows are the input's copy, the bandwidth the user's (or its
  // rule's, a number near 1) in double.
  template <class F>
  static void fitted(const Est<F>&, FittedCheck<F>&) {}
  // The kernel's and the bandwidth rule's codes.
  struct Options {
    uint8_t kernel = 0;
    uint8_t rule = 0;
  };
  static PyResult<Options> parse(const Hyper& h) {
    const auto code = density_kernel_code(h.kernel);
    if (!code)
      return std::unexpected(errors::unknown_option(kClass, "kernel", h.kernel,
                                                    "one of gaussian/tophat/epanechnikov/exponential/linear/cosine"));
    const auto rule = rule_code(h.bandwidth_rule);
    if (!rule)
      return std::unexpected(errors::unknown_option(kClass, "bandwidth rule", h.bandwidth_rule,
                                                    "a numeric value, 'scott', or 'silverman'"));
    return Options{*code, *rule};
  }
  // The bandwidth in the data's units (a rule's from the shape), then in
  // those of the scaled data; one the fit refuses stays as it is, so its text
  // shows it.
  template <class F>
  static PyResult<kd::KernelDensity<F>> make(const Hyper& hy, const Options& o, const Scale& s, size_t rows,
                                             size_t cols) {
    const double h = kd::resolve_bandwidth(o.rule, hy.bandwidth, rows, cols);
    kd::KernelDensityBuilder scaled;
    scaled.kernel = o.kernel;
    scaled.bandwidth_rule = kd::kRuleNumeric;
    const FitSetting bandwidth =
        setting_in_fit_units<F>(kName, "bandwidth", h, kXUnits, s, {.nonzero = true}, h > 0.0);
    if (bandwidth.refusal) return std::unexpected(*bandwidth.refusal);
    scaled.bandwidth = bandwidth.value;
    return scaled.template build<F>();
  }
};
using PyKernelDensity = PyClass<KernelDensitySpec>;


template <class F>
nb::list density_score(PyKernelDensity& self, nb::handle q, nb::handle rows, nb::handle cols) {
  return to_list(query<F>(self, q, rows, cols, "score_samples", [&](const auto& est, BufferPool& pool,
                                                                     const QueryArgs& a) {
    // The estimator slices its products itself; blocks here keep the query
    // upload and the per-row sums and shifts within a binding.
    InputRule rule = query_rule(KernelDensitySpec::kName, est.fit_shape_.second, self.state.scale, kLogDensity);
    rule.shape_name = "q";
    return predict_in_row_blocks<F, F>(
        pool, a.x, a.rows, a.cols, rule, 1, a.result<F>(),
        [&](BufferPool& p, const DeviceArray<F>& dq, size_t block) { return est.score_samples(p, dq, block, a.cols); },
        2 * sizeof(F));
  }));
}

// A double in both widths: the user's value (or its rule's), in range as a
// double.
double density_bandwidth(PyKernelDensity& self) {
  return attribute_fitted_width(self, "bandwidth_", [&](const auto& e) {
    return unscale_checked(e.bandwidth_, kXUnits, self.state.scale, 0, KernelDensitySpec::kName, false);
  });
}

}  // namespace

void register_kernel_ridge(nb::module_& m) {
  auto cls = declared_class<KernelRidgeSpec>(m);
  cls.def("fit", &ridge_fit, nb::arg("x").none(), nb::arg("y").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::arg("n_targets").none() = 1, nb::sig("def fit(self, x, y, rows, cols, n_targets=1)"),
          "Fits to the row-major rows x cols matrix `x` and its targets `y` (rows x t values, row-major; Arrow "
          "arrays of one float width). Returns None.");
  cls.def("predict_f32", &ridge_predict<float>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_f32(self, x, rows, cols)"));
  cls.def("predict_f64", &ridge_predict<double>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def predict_f64(self, x, rows, cols)"));
  cls.def("dual_coef_f32", &ridge_dual_coef<float>, nb::sig("def dual_coef_f32(self)"));
  cls.def("dual_coef_f64", &ridge_dual_coef<double>, nb::sig("def dual_coef_f64(self)"));
  add_state_methods(cls);
}

void register_kernel_density(nb::module_& m) {
  auto cls = declared_class<KernelDensitySpec>(m);
  cls.def("fit", &fit_x<KernelDensitySpec>, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def fit(self, x, rows, cols)"),
          "Fits to the row-major rows x cols matrix `x` (an Arrow array, Float32 or Float64). Returns None.");
  for (const char* name : {"score_samples_f32", "log_density_f32"})
    cls.def(name, &density_score<float>, nb::arg("q").none(), nb::arg("rows").none(), nb::arg("cols").none(),
            nb::sig(name[0] == 's' ? "def score_samples_f32(self, q, rows, cols)"
                                   : "def log_density_f32(self, q, rows, cols)"));
  for (const char* name : {"score_samples_f64", "log_density_f64"})
    cls.def(name, &density_score<double>, nb::arg("q").none(), nb::arg("rows").none(), nb::arg("cols").none(),
            nb::sig(name[0] == 's' ? "def score_samples_f64(self, q, rows, cols)"
                                   : "def log_density_f64(self, q, rows, cols)"));
  cls.def("bandwidth_", &density_bandwidth, nb::sig("def bandwidth_(self)"));
  add_state_methods(cls);
}

}  // namespace zorv_py::estimators::kernel
