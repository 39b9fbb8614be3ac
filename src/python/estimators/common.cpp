// The settings the constructors refuse when an object is made (declared in
// arguments.hpp). The rest of the estimator machinery is defined beside the
// header that declares it.
#include "python/estimators/arguments.hpp"

#include <cmath>
#include <limits>

namespace zorv_py::estimators::common {

// ---- settings refused when the object is made -------------------------------------
Refusal refusal(std::string_view est, std::string_view name, double v, std::string_view rule) {
  return errors::build_err_to_py(zorv_algos::error::BuildError::InvalidSetting(est, name, v, rule));
}
Refusal bounded(std::string_view est, std::string_view name, double v, std::string_view rule) {
  if (v == std::numeric_limits<double>::infinity()) return refusal(est, name, v, rule);
  return std::nullopt;
}
Refusal finite(std::string_view est, std::string_view name, double v) {
  if (!std::isfinite(v)) return refusal(est, name, v, "a finite value");
  return std::nullopt;
}
PyErr outside_f32_error(std::string_view est, std::string_view name, double passed) {
  return errors::outside_float32(est, name, passed);
}

Refusal outside_f32(std::string_view est, std::string_view name, double v) {
  if (!std::isfinite(v) || std::fabs(v) <= double(std::numeric_limits<float>::max())) return std::nullopt;
  return outside_f32_error(est, name, v);
}
Refusal tolerance(std::string_view est, double tol) {
  if (!(std::isfinite(tol) && tol >= 0.0)) return refusal(est, "tol", tol, "finite and >= 0");
  return std::nullopt;
}
Refusal at_least_one(std::string_view est, std::string_view name, size_t v) {
  if (v == 0) return errors::build_err_to_py(zorv_algos::error::BuildError::InvalidCountSetting(est, name, 0, ">= 1"));
  return std::nullopt;
}
Refusal first_refusal(std::initializer_list<Refusal> checks) {
  for (const Refusal& r : checks)
    if (r) return r;
  return std::nullopt;
}
void refuse_first(std::initializer_list<Refusal> checks) {
  if (auto r = first_refusal(checks)) errors::raise(*r);
}

}  // namespace zorv_py::estimators::common
