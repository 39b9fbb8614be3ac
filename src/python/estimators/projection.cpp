// GaussianRandomProjection and SparseRandomProjection, over common's pattern
// of the classes fitted on x alone, and johnson_lindenstrauss_min_dim, a host function.
// The fit reads only the shape of x and draws unit-free components; the
// transform is linear in each row of x, so each row is normalised by its own
// power of two and its answer moved back by the same power.
#include "python/estimators/projection.hpp"

#include "algos/projection/gaussian.hpp"
#include "algos/projection/sparse.hpp"
#include "device/host_parallel.hpp"
#include "python/estimators/common.hpp"

namespace zorv_py::estimators::projection {

namespace nb = nanobind;
namespace ap = zorv_algos::projection;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

const char* kShapeFitDoc =
    "Fits on the shape of the row-major rows x cols matrix `x` (an Arrow Float32 or Float64 array): settles "
    "the output dimension and draws the projection matrix from the seed. Runs with the interpreter lock "
    "released; float64 is refused on a device without float64 support.";

// The settings both classes open with.
template <class H>
inline constexpr auto kProjectionSettings =
    settings<H>(arg("n_components", &H::n_components), arg("eps", &H::eps), arg("seed", &H::seed));

struct GaussianSpec : BuiltFromHyper {
  static constexpr const char* kClass = "GaussianRandomProjection";
  static constexpr const char* kName = ap::gaussian::kName.data();
  static constexpr const char* kDoc = "Random projection by a dense matrix of N(0, 1/n_components) entries.";
  using Hyper = ap::gaussian::GaussianRandomProjectionBuilder;
  static constexpr auto kSettings = kProjectionSettings<Hyper>;
  template <class F>
  using Est = ap::gaussian::GaussianRandomProjection<F, Fitted>;
  // The components are unit-free draws: a row's projections carry x's units.
  // The fit reads only the shape: x is checked but never uploaded, so inputs
  // larger than a device binding fit.
  static constexpr Upload kUpload = Upload::None;
  template <class F, class U>
  static auto fit(U u, const FitInput<F>& in) {
    return ap::gaussian::fit_shape<F>(std::move(u), in.pool, in.in.x.size(), in.in.rows, in.in.cols);
  }
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.components(), kNoUnits);
  }
};

struct SparseSpec : BuiltFromHyper {
  static constexpr const char* kClass = "SparseRandomProjection";
  static constexpr const char* kName = ap::sparse::kName.data();
  static constexpr const char* kDoc =
      "Random projection by an Achlioptas matrix (entries +s, -s or 0), stored dense.";
  using Hyper = ap::sparse::SparseRandomProjectionBuilder;
  static constexpr auto kSettings =
      join(kProjectionSettings<Hyper>, settings<Hyper>(arg("density", &Hyper::density)));
  template <class F>
  using Est = ap::sparse::SparseRandomProjection<F, Fitted>;
  // The components (and their density) are unit-free: a row's projections
  // carry x's units.
  // The fit reads only the shape: x is checked but never uploaded, so inputs
  // larger than a device binding fit.
  static constexpr Upload kUpload = Upload::None;
  template <class F, class U>
  static auto fit(U u, const FitInput<F>& in) {
    return ap::sparse::fit_shape<F>(std::move(u), in.pool, in.in.x.size(), in.in.rows, in.in.cols);
  }
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check(e.components(), kNoUnits);
    check.scalar(e.density_, kNoUnits);
  }
};

// x · Rᵀ in width F, in row blocks that keep x and the answer within one
// storage binding. The answer of a row is linear in that row alone: each row
// is multiplied by the power of two that puts its largest magnitude in
// [1, 2) (kept as given where its values span more than the width's band),
// so that its sums of products stay clear of the subnormals and of overflow
// in any units, and its answer goes back by the same power; a value that
// leaves the width in the user's units (past the largest finite, or below
// the normal numbers and not noise under the rounding of its row's largest
// answer) is the range refusal and nothing is returned. The host passes over
// the rows (the normalisation, the read-back, the move back and the appends)
// look for a request to stop as they go.
template <class Spec, class F>
PyResult<std::vector<F>> transform_rows(const typename Spec::template Est<F>& est, BufferPool& pool,
                                        const QueryArgs& a) {
  auto in = check_input<F>(a.x, nullptr, a.rows, a.cols, query_rule(Spec::kName, est.n_features));
  if (!in) return std::unexpected(in.error());
  const size_t rows = a.rows, cols = a.cols, out_cols = est.n_components_;
  if (auto ok = admit_result(Spec::kName, a.result<F>(), {rows, out_cols}); !ok) return std::unexpected(ok.error());
  auto saturating = [](size_t n, size_t each) { return n > SIZE_MAX / each ? SIZE_MAX : n * each; };
  const RowBlocks blocks =
      plan_row_blocks(rows, std::max(saturating(cols, sizeof(F)), saturating(out_cols, sizeof(F))));
  std::vector<F> out;
  out.reserve(saturating(rows, out_cols));
  std::vector<F> scaled;
  std::vector<int> exponents;
  for (size_t b = 0; b < blocks.count; ++b) {
    const size_t r0 = blocks.begin(b), n = blocks.size(b);
    const F* src = in->x.data() + r0 * cols;
    scaled.resize(n * cols);
    exponents.assign(n, 0);
    // A row's normalisation reads and writes its values twice.
    auto normalised = zorv_device::host_parallel::for_ranges_or_stop(
        Spec::kName, n, std::max<size_t>(1, 65536 / cols), 2 * cols, [&](size_t i0, size_t i1) {
          for (size_t i = i0; i < i1; ++i)
            exponents[i] = normalised_into<F>(std::span<const F>(src + i * cols, cols),
                                              std::span<F>(scaled).subspan(i * cols, cols), 2);
        });
    if (!normalised) return std::unexpected(interrupted_error(Spec::kName));
    auto dx = upload_values<F>(pool, std::span<const F>(scaled));
    if (!dx) return std::unexpected(dx.error());
    auto y = est.transform(pool, *dx, n, cols);
    dx->release(pool);
    if (!y) return std::unexpected(errors::algo_err_to_py(y.error()));
    pool.readbacks++;
    auto h = read_values(pool, *y, Spec::kName);
    y->release(pool);
    if (!h) return std::unexpected(h.error());
    if (auto ok = unscale_rows_in_width<F>(*h, out_cols, exponents, kXUnits, Spec::kName, kProductsOfData); !ok)
      return std::unexpected(ok.error());
    if (blocks.count == 1) return std::move(*h);
    if (auto ok = detail::append_or_stop<F>(out, *h, Spec::kName); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// What both classes share: fit, the transforms, components_, n_components_
// and the state queries.
template <class Spec>
void add_projection_methods(Class<Spec>& cls) {
  using P = PyClass<Spec>;
  add_fit<Spec>(cls, kShapeFitDoc);
  cls.def(
      "transform_f32",
      [](P& self, nb::handle x, nb::handle rows, nb::handle cols) {
        return to_list(query<float>(self, x, rows, cols, "transform",
                                 [](const auto& est, BufferPool& pool, const QueryArgs& a) {
                                   return transform_rows<Spec, float>(est, pool, a);
                                 }));
      },
      nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
      nb::sig("def transform_f32(self, x, rows, cols)"));
  cls.def(
      "transform_f64",
      [](P& self, nb::handle x, nb::handle rows, nb::handle cols) {
        return to_list(query<double>(self, x, rows, cols, "transform",
                                 [](const auto& est, BufferPool& pool, const QueryArgs& a) {
                                   return transform_rows<Spec, double>(est, pool, a);
                                 }));
      },
      nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
      nb::sig("def transform_f64(self, x, rows, cols)"));
  add_array_accessors<Spec>(cls, "components", "components_", [](const auto& est, BufferPool& p) {
    return read_values(p, est.components(), Spec::kName);
  });
  cls.def(
      "n_components_",
      [](P& self) -> size_t {
        return attribute_fitted_width(self, "n_components_", [](const auto& e) { return e.n_components_; });
      },
      nb::sig("def n_components_(self)"));
  add_state_methods(cls);
}

}  // namespace

void register_gaussian_random_projection(nb::module_& m) {
  auto cls = declared_class<GaussianSpec>(m);
  add_projection_methods<GaussianSpec>(cls);
}

void register_sparse_random_projection(nb::module_& m) {
  using P = PyClass<SparseSpec>;
  auto cls = declared_class<SparseSpec>(m);
  add_projection_methods<SparseSpec>(cls);
  cls.def(
      "density_",
      [](P& self) -> double {
        return attribute_fitted_width(self, "density_", [](const auto& e) { return e.density_; });
      },
      nb::sig("def density_(self)"));
}

void register_johnson_lindenstrauss_min_dim(nb::module_& m) {
  m.def(
      "johnson_lindenstrauss_min_dim",
      [](nb::handle n_samples, nb::handle eps) -> uint64_t {
        const double n = to_f64(n_samples, "n_samples");
        const double e = to_f64(eps, "eps");
        // A count of samples (fractions taken as they are): NaN and negative
        // values are refused, not answered with 0.
        if (!(n >= 0.0))
          errors::raise(errors::build_err_to_py(
              zorv_algos::error::BuildError::InvalidSetting(ap::kEpsName, "n_samples", n, ">= 0")));
        if (!ap::eps_is_valid(e))
          errors::raise(errors::algo_err_to_py(zorv_algos::error::AlgoError::EpsOutOfUnitInterval(ap::kEpsName, e)));
        auto bound = ap::johnson_lindenstrauss_min_dim(n, e);
        if (!bound) errors::raise(errors::algo_err_to_py(std::move(bound).error()));
        return *bound;
      },
      nb::arg("n_samples").none(), nb::arg("eps").none(), nb::sig("def johnson_lindenstrauss_min_dim(n_samples, eps)"),
      "The smallest output dimension that keeps pairwise distances of n_samples points within a factor "
      "(1 +- eps) by the Johnson-Lindenstrauss lemma: floor(4 ln(n_samples) / (eps^2/2 - eps^3/3)).");
  registry::append_all(m, "johnson_lindenstrauss_min_dim");
}

}  // namespace zorv_py::estimators::projection
