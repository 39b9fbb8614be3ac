// Settings that carry the data's units, for the distance and kernel classes
// whose fits scale their data by a power of two: a setting taken into the
// units of the scaled data (in double, before any rounding to the fit's
// width), and the refusal of a setting that the fit's width cannot hold in
// those units.
#pragma once
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/format.hpp"
#include "python/estimators/common.hpp"

namespace zorv_py::estimators::setting_units {

using common::PyErr;
using common::Scale;

// v·2^(power·scale.x): a setting whose value moves like x^power, in the units
// of the data scaled by 2^scale.x. Values a fit refuses on their own (NaN,
// infinities, zero and negative ones: `valid` false) stay as given, so that
// the refusal shows the value the user passed.
inline double in_fit_units(double v, int power, const Scale& scale, bool valid = true) {
  if (!valid || !std::isfinite(v) || v == 0.0) return v;
  return std::ldexp(v, power * scale.x);
}

// The refusal of a setting (`name`, `passed` as the user gave it) whose
// value in the fit's units, `converted`, the width F cannot hold: a setting
// that float32 cannot hold as passed either gets the module's "is outside
// float32's range: pass float64" text (the value in Python's shortest form);
// one that only the data's units take past the width is the overflow of the
// data's products with it (gamma |x|^2 past the width: in the user's units
// too, the fit's arithmetic would leave it). Nothing for a value F holds, and
// for a NaN or an infinity (the fit refuses those with its own text).
// `nonzero`: a setting that divides (a bandwidth), for which a value that
// rounds to 0 in F is not held either (the underflow text where only the
// units take it there).
template <class F>
std::optional<PyErr> outside_width(std::string_view est, std::string_view name, double passed, double converted,
                                   bool nonzero = false) {
  using zorv_algos::error::AlgoError;
  if (!std::isfinite(passed)) return std::nullopt;
  constexpr double kMax = double(std::numeric_limits<F>::max());
  const bool beyond = !std::isfinite(converted) || std::fabs(converted) > kMax;
  const bool lost = nonzero && passed != 0.0 && F(converted) == F(0);
  if (!beyond && !lost) return std::nullopt;
  constexpr bool f32 = std::is_same_v<F, float>;
  const bool unheld_as_passed = f32 && (std::fabs(passed) > kMax || (lost && float(passed) == 0.0f));
  if (unheld_as_passed) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, passed);
    return errors::algo_err_to_py(AlgoError::Refused(
        est, zorv_core::format::fill("{} = {} is outside float32's range: pass float64",
                                     {std::string(name), std::string(buf, res.ptr)})));
  }
  return errors::algo_err_to_py(beyond ? AlgoError::Overflow(est, "the products of this data", f32)
                                       : AlgoError::Underflow(est, "the products of this data", f32));
}

}  // namespace zorv_py::estimators::setting_units
