// EmpiricalCovariance and LedoitWolf, over common's pattern of the classes
// fitted on x alone. Their accessors return the estimators' cached host
// copies: the first call reads the device array back, later ones do not.
// Both problems map onto themselves under a change of units x -> s x (the
// covariance moves by s^2, the location by s, the precision by s^-2, the
// shrinkage not at all): x is normalised by a power of two and every fitted
// value is judged, and read, in the user's units.
#include "python/estimators/covariance.hpp"

#include "algos/covariance/empirical_covariance.hpp"
#include "algos/covariance/ledoit_wolf.hpp"
#include "python/estimators/common.hpp"

namespace zorv_py::estimators::covariance {

namespace nb = nanobind;
namespace ac = zorv_algos::covariance;
using namespace common;
using zorv_algos::typestate::Fitted;

namespace {

// A fitted array's host copy (read back into its cache on first use, counted
// as a read-back).
template <class F>
const std::vector<F>& cached(const zorv_algos::covariance::HostCache<F>& cache, const DeviceArray<F>& a,
                             BufferPool& pool) {
  if (!cache.filled()) pool.readbacks++;
  return cache.get(pool, a);
}

// The covariance (products of x, kXSquared) and the location (a point of x,
// kXUnits), which both classes hold.
template <class Est, class F>
void check_common(const Est& e, FittedCheck<F>& check) {
  check(cached(e.covariance_cache, *e.covariance_, check.pool()), kXSquared);
  check(cached(e.location_cache, *e.location_, check.pool()), kXUnits);
}

struct EmpiricalSpec : BuiltFromHyper {
  static constexpr const char* kClass = "EmpiricalCovariance";
  static constexpr const char* kName = ac::kEmpiricalName.data();
  static constexpr const char* kDoc = "Maximum-likelihood covariance estimate (divisor n, ddof = 0).";
  static constexpr Scaling kScaling = kScaleX;
  using Hyper = ac::EmpiricalCovarianceBuilder;
  static constexpr auto kSettings = settings<Hyper>(arg("store_precision", &Hyper::store_precision),
                                                    arg("assume_centered", &Hyper::assume_centered));
  template <class F>
  using Est = ac::EmpiricalCovariance<F, Fitted>;
  // The precision is the covariance's inverse.
  static constexpr Units kPrecision = kPerXSquared;
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check_common(e, check);
    if (e.precision_)
      check(cached(e.precision_cache, *e.precision_, check.pool()), kPrecision);
  }
};

struct LedoitWolfSpec : BuiltFromHyper {
  static constexpr const char* kClass = "LedoitWolf";
  static constexpr const char* kName = ac::kLedoitWolfName.data();
  static constexpr const char* kDoc = "Ledoit-Wolf shrinkage covariance estimate.";
  // The shrinkage sums squares of squares.
  static constexpr Scaling kScaling{.x = true, .degree = 4};
  using Hyper = ac::LedoitWolfBuilder;
  static constexpr auto kSettings = settings<Hyper>(arg("assume_centered", &Hyper::assume_centered));
  template <class F>
  using Est = ac::LedoitWolf<F, Fitted>;
  template <class F>
  static void fitted(const Est<F>& e, FittedCheck<F>& check) {
    check_common(e, check);
    check.scalar(*e.shrinkage_, kNoUnits);
  }
};

// covariance_ and location_, common to both classes.
template <class Spec>
void add_common_accessors(Class<Spec>& cls) {
  add_array_accessors<Spec>(cls, "covariance", "covariance_", [](const auto& est, BufferPool& p) {
    using V = std::remove_cvref_t<decltype(est.covariance(p))>;
    return PyResult<V>(est.covariance(p));
  }, kXSquared);
  add_array_accessors<Spec>(cls, "location", "location_", [](const auto& est, BufferPool& p) {
    using V = std::remove_cvref_t<decltype(est.location(p))>;
    return PyResult<V>(est.location(p));
  }, kXUnits);
}

}  // namespace

void register_empirical_covariance(nb::module_& m) {
  auto cls = declared_class<EmpiricalSpec>(m);
  add_fit<EmpiricalSpec>(cls, kFitDoc);
  add_common_accessors<EmpiricalSpec>(cls);
  add_array_accessors<EmpiricalSpec>(cls, "precision", "precision_", [](const auto& est, BufferPool& p) {
    using V = typename decltype(est.precision(p))::value_type;
    // A fitted object made without the precision says so, not that it is unfitted.
    if (!est.store_precision)
      return PyResult<V>(std::unexpected(errors::no_precision(EmpiricalSpec::kName)));
    auto r = est.precision(p);
    if (!r) return PyResult<V>(std::unexpected(errors::algo_err_to_py(r.error())));
    return PyResult<V>(std::move(*r));
  }, EmpiricalSpec::kPrecision);
  add_state_methods(cls);
}

void register_ledoit_wolf(nb::module_& m) {
  auto cls = declared_class<LedoitWolfSpec>(m);
  add_fit<LedoitWolfSpec>(cls, kFitDoc);
  add_common_accessors<LedoitWolfSpec>(cls);
  cls.def(
      "shrinkage_",
      [](PyClass<LedoitWolfSpec>& self) {
        return attribute_fitted_width(self, "shrinkage_", [](const auto& e) { return e.shrinkage(); });
      },
      nb::sig("def shrinkage_(self)"),
      "The shrinkage coefficient: one f64 scalar, without a dtype suffix, since the estimator keeps it in f64 "
      "for both element types.");
  add_state_methods(cls);
}

}  // namespace zorv_py::estimators::covariance
