// Units and range: a fit that may normalise its data by a power of two
// (`Scaling`), the exponents it took the data by (`Scale`), how each value
// moves with the data's units (`Units`), the exponent that normalises a set
// of values, settings taken into the fit's units with their range judged,
// and results brought back to the user's units and judged against the
// width (the overflow and underflow refusals). Every estimator family
// states the units of its settings and results here and leaves the
// arithmetic to these functions.
#pragma once
#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/errors.hpp"

namespace zorv_py::estimators::common {

using errors::PyErr;

// ---- units: data normalised by a power of two ----------------------------------
// A class whose problem maps exactly onto itself under a change of the data's
// units declares what it may scale (`Spec::kScaling`): its fit then sees its
// input multiplied by the power of two that puts the largest magnitude in
// [1, 2) (exact, as LAPACK's drivers scale), the settings that carry units
// converted with it (in double, before any rounding to the width), and every
// result is scaled back by the power its units carry. The absolute constants
// inside an algorithm (tolerances, floors, clamps, search starts) then act on
// normalised data, which makes the answer free of the data's units. The other
// classes see the data as given.
//
// The words of this section, one a concept:
//   Scaling          what a class's fit may normalise (its Spec's kScaling);
//   Scale            the exponents a fit took its data by: the fit's units;
//   Units            how one value moves with the data's units;
//   unit_exponent    the exponent that normalises a set of values;
//   in_fit_units     a setting, or a query's input, taken into the fit's units;
//   unscale_checked, unscale_in_width, range_scaled, FittedCheck
//                    values brought back to the user's units and judged
//                    against the width (the overflow and underflow refusals);
//   outside_width    a setting the width cannot hold in the fit's units.

// The exponents the fit multiplied its data by: x·2^x and y·2^y.
struct Scale {
  int x = 0;
  int y = 0;
};

// How a result moves with the data's units: a value of the fit on scaled
// data is the value on the user's data times 2^(x·Scale::x + y·Scale::y).
// `log_density`: a log density of the x space, shifted by cols·Scale::x·ln 2.
// `neg_inf`: -inf is a meaning here (the log of a zero density or
// probability), not an overflow. `pos_inf`: +inf is a meaning (an
// information criterion of a sample too short for it).
struct Units {
  int x = 0;
  int y = 0;
  bool log_density = false;
  bool neg_inf = false;
  bool pos_inf = false;
};
// Each distinct unit a class states, named once:
// a value free of the data's units (a count, a probability, a ratio, a
// unit-free coefficient or embedding);
inline constexpr Units kNoUnits{};
// a point, a length or a distance in x (means, centres, projections,
// singular values, a bandwidth);
inline constexpr Units kXUnits{.x = 1};
// a product of two of them (variances, covariances, inertia);
inline constexpr Units kXSquared{.x = 2};
// the inverse of such a product (a precision);
inline constexpr Units kPerXSquared{.x = -2};
// a value of the targets or the series (predictions, intercepts, leaf
// values, forecasts);
inline constexpr Units kYUnits{.y = 1};
// the square of one (an innovation variance);
inline constexpr Units kYSquared{.y = 2};
// a change of y per unit of x (regression coefficients);
inline constexpr Units kYPerX{.x = -1, .y = 1};
// the log of a probability (-inf: a probability of 0);
inline constexpr Units kLogProbability{.neg_inf = true};
// a log density (-inf: a density of 0);
inline constexpr Units kLogDensity{.log_density = true, .neg_inf = true};
// the log of a value with units that is never 0, judged finite as it is;
inline constexpr Units kLogValue{.log_density = true};
// a value free of units for which both infinities are meanings (a log of
// odds, a cut above or below every finite value);
inline constexpr Units kBothInfinities{.neg_inf = true, .pos_inf = true};
// an information criterion, -2 times a log likelihood plus a penalty (+inf:
// a sample too short for it).
inline constexpr Units kInformationCriterion{.log_density = true, .pos_inf = true};

// Which inputs a fit may scale, and the highest power of a value its sums
// form (2 for squares and products, 4 where squares are squared). `together`:
// x and y take one exponent (the problem mixes their units, as a penalty on
// coefficients measured against the residual does).
struct Scaling {
  bool x = false;
  bool y = false;
  int degree = 2;
  bool together = false;
};
inline constexpr Scaling kNoScaling{};
inline constexpr Scaling kScaleX{.x = true};
inline constexpr Scaling kScaleXY{.x = true, .y = true};
inline constexpr Scaling kScaleTogether{.x = true, .y = true, .together = true};

// The exponent k (0 for none) that normalises values with largest magnitude
// `max_abs` and smallest non-zero magnitude `min_nonzero` for width F: the
// largest lands in [1, 2), raised where the smallest would leave the band in
// which sums of the given degree stay clear of the subnormals; 0 where the
// values span more than that band holds (they are taken as given).
template <class F>
int unit_exponent(double max_abs, double min_nonzero, int degree);

// v·2^k, value by value (exact unless a value leaves the width).
template <class F>
std::vector<F> scaled_copy(std::span<const F> v, int k);

// The check of a value in the user's units against width F: finite (or an
// infinity that `units` says is a meaning), and not a non-zero value below
// the smallest normal number unless it is noise below the rounding of the
// largest value it came with (`scale_of`: that largest magnitude, in the same
// units).
enum class Range { Ok, Overflow, Underflow };
template <class F>
Range range_of(double v, const Units& units, double scale_of = 0.0);
// The range in width F of v·2^shift, a value computed on normalised data
// taken to the user's units, judged on its exponent before any rounding (a
// double product would turn a value below double's subnormals into 0, which
// passes); `largest`: the largest magnitude v came with, in v's units.
template <class F>
Range range_scaled(double v, int shift, const Units& units, double largest = 0.0);

// The refusal of estimator `est` in width F for a value out of range.
PyErr range_error(Range r, bool f32, std::string_view est, std::string_view what);

// A result of width F scaled back to the user's units (in place), then
// checked: NaN or an infinity left (but those `units` allows) is the overflow
// refusal of estimator `est`, a non-zero value that falls below the width's
// normal numbers (but noise below the rounding of the largest value) the
// underflow refusal. `cols` is the x space's dimension (for a log density).
template <class F>
std::expected<void, PyErr> unscale_checked(std::span<F> v, const Units& units, const Scale& scale, size_t cols,
                                           std::string_view est, std::string_view what = "the products of this data");
// Host results of any floating type T computed on normalised data (an f32
// fit's values kept in double), judged against width F and brought back to
// the user's units in place (not log densities); a value out of range leaves
// v as it was and is the range refusal.
template <class F, class T>
std::expected<void, PyErr> unscale_in_width(std::span<T> v, const Units& units, const Scale& scale,
                                            std::string_view est, std::string_view what);
// The same for one scalar, returned as a Python float (`f32` names the
// width in the refusal).
std::expected<double, PyErr> unscale_checked(double v, const Units& units, const Scale& scale, size_t cols,
                                             std::string_view est, bool f32,
                                             std::string_view what = "the products of this data");

// A setting that moves like x^power, in the units of the data scaled by
// 2^scale.x (in double, before any rounding to the fit's width). Values a fit
// refuses on their own (NaN, infinities, zero and negative ones: `valid`
// false) stay as given, so that the refusal shows the value the user passed.
inline double in_fit_units(double v, int power, const Scale& scale, bool valid = true) {
  if (!valid || !std::isfinite(v) || v == 0.0) return v;
  return std::ldexp(v, power * scale.x);
}

// The refusal of a setting (`name`, `passed` as the user gave it) whose value
// in the fit's units, `converted`, width F cannot hold: one that float32
// cannot hold as passed either gets the "is outside float32's range: pass
// float64" text; one that only the data's units take past the width is the
// overflow of the data's products with it. Nothing for a value F holds, and
// for a NaN or an infinity (the fit refuses those with its own text).
// `nonzero`: a setting that divides (a bandwidth), for which a value that
// rounds to 0 in F is not held either (the underflow text where only the
// units take it there).
template <class F>
std::optional<PyErr> outside_width(std::string_view est, std::string_view name, double passed, double converted,
                                   bool nonzero = false);

}  // namespace zorv_py::estimators::common
