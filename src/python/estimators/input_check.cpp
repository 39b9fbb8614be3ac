// The input check, its instantiations, and the normalised series.
#include "python/estimators/input_check.hpp"

#include <cmath>

#include "core/float_cast.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"

namespace zorv_py::estimators::common {

namespace {

// The names of width F, and of the other width, in the texts.
template <class F>
struct WidthNames {
  // True for float. The choices below treat each other F as double, so F must be one of these two
  // widths.
  static constexpr bool kF32 = std::is_same_v<F, float>;
  static constexpr const char* numpy = kF32 ? "float32" : "float64";
  static constexpr const char* arrow = kF32 ? "Float32" : "Float64";
  static constexpr const char* other_arrow = kF32 ? "Float64" : "Float32";
  // The Arrow C data interface's format code of the other width: "g" is float64, "f" is float32.
  static constexpr const char* other_format = kF32 ? "g" : "f";
};

// The values of `a` in width F. A supported type of the other width is named
// as such; `fitted` tells whether the width came from a fitted model or from x.
template <class F>
PyResult<std::span<const F>> values_in_width(const ArrayRef& a, const char* name, bool fitted) {
  // This must come before the ingress validation: an array of the other width gets a text naming
  // both widths here, while a type that is neither float width falls through to the ingress call
  // below.
  if (a->format() == WidthNames<F>::other_format) {
    if (fitted)
      return std::unexpected(errors::width_of_model(name, WidthNames<F>::other_arrow, WidthNames<F>::numpy, WidthNames<F>::arrow));
    return std::unexpected(errors::width_of_x(name, WidthNames<F>::other_arrow, WidthNames<F>::arrow));
  }
  if constexpr (std::is_same_v<F, float>) return ingress::validated_span_f32(a);
  else return ingress::validated_span_f64(a);
}

// Reports one offending value. NaN takes precedence over infinity whatever their order: for [inf,
// NaN] the text is about NaN and the index, if asked for, is 1, not 0.
template <class F>
PyResult<void> check_finite(std::span<const F> v, std::string_view input, bool name_index) {
  const auto bad = zorv_device::host_parallel::find_non_finite<F>(v);
  if (!bad.any()) return {};
  const size_t at = bad.has_nan() ? bad.first_nan : bad.first_inf;
  return std::unexpected(errors::non_finite(input, bad.has_nan(), WidthNames<F>::numpy,
                                            name_index ? std::optional<uint64_t>(at) : std::nullopt));
}

// The values of x (the x texts) or of a target (the y texts) by `values`.
template <class F>
PyResult<void> check_by_rule(std::span<const F> v, XValues values, std::string_view est, bool target,
                             bool name_index) {
  // Routed data is neither scanned nor polled for a stop, so NaN and infinities pass through
  // unchanged.
  if (values == XValues::Routed) return {};
  if (auto ok = check_finite<F>(v, target ? "y" : "", name_index); !ok) return ok;
  // A look for a stop after each scan of the values (each a pass at memory
  // speed over what may be hundreds of megabytes).
  if (!zorv_device::interrupt::check(est)) return std::unexpected(interrupted_error(est));
  if (values == XValues::Counts) {
    const F* p = v.data();
    // The finite check has to run first: NaN < 0 is false, so a NaN would slip through this
    // predicate. Negative zero also compares false and is accepted as a count.
    const auto neg = zorv_device::host_parallel::find_first_or_stop(est, v.size(), 262144,
                                                                    [p](size_t k) { return p[k] < F(0); });
    // An empty result means the scan was stopped, while v.size() means no negative value was
    // found. Testing for the stop first keeps the dereference below valid.
    if (!neg) return std::unexpected(interrupted_error(est));
    if (*neg < v.size())
      return std::unexpected(errors::negative_counts(est, double(p[*neg])));
  }
  return {};
}

}  // namespace

template <class F>
PyResult<Checked<F>> check_input(const ArrayRef& x, const ArrayRef* y, size_t rows, size_t cols,
                                 const InputRule& rule) {
  auto xs = values_in_width<F>(x, rule.x_name, rule.fitted);
  if (!xs) return std::unexpected(xs.error());
  // Stays empty when there is no y. Its length is not compared with `rows` here.
  std::span<const F> ys;
  if (y) {
    auto v = values_in_width<F>(*y, "y", rule.fitted);
    if (!v) return std::unexpected(v.error());
    ys = *v;
  }
  const size_t len = xs->size();
  size_t want = 0;
  // The product is checked for overflow because a wrapped one could match by chance: with a 64-bit
  // size_t, 2^33 rows by 2^33 columns wraps to 0 and would agree with an empty array. Otherwise 3
  // rows by 2 columns need exactly 6 values.
  if (__builtin_mul_overflow(rows, cols, &want) || want != len)
    return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(
        zorv_core::error::PrimError::ShapeMismatch(rule.shape_name ? rule.shape_name : rule.x_name, rows, cols, len))));
  // Zero rows get their own text, but only when the rule asks for at least one row. With
  // `min_rows` 0 an empty input goes on to the column checks.
  if (rows < rule.min_rows) {
    if (rows == 0) return std::unexpected(errors::no_rows(rule.x_name));
    return std::unexpected(errors::too_few_rows(rule.est, rule.min_rows, rows));
  }
  if (cols == 0 && rows > 0) return std::unexpected(errors::no_columns(rule.x_name));
  if (rule.cols && cols != *rule.cols)
    return std::unexpected(errors::wrong_columns(rule.x_name, cols, rule.cols_of, *rule.cols));
  // The value scans come after the shape checks, so a wrong shape is refused without a pass over
  // the data.
  if (auto ok = check_by_rule<F>(*xs, rule.x, rule.est, false, false); !ok) return std::unexpected(ok.error());
  if (y)
    if (auto ok = check_by_rule<F>(ys, XValues::Finite, rule.est, true, false); !ok)
      return std::unexpected(ok.error());
  // The spans start as views of the input and are pointed at the vectors held here once data is
  // scaled. Moving a Checked keeps those views valid, since a moved vector keeps its buffer; a
  // copy's spans would still point into the source's vectors.
  Checked<F> in{*xs, ys, rows, cols};
  // Scales one input by its own exponent. With exponent 0 the span keeps viewing the input and no
  // copy is made; otherwise `own` must be filled before `v` is pointed at it.
  auto rescale = [&](std::span<const F>& v, int& k, std::vector<F>& own) -> PyResult<void> {
    const auto r = zorv_device::host_parallel::abs_range<F>(v);
    if (!zorv_device::interrupt::check(rule.est)) return std::unexpected(interrupted_error(rule.est));
    k = unit_exponent<F>(r.max_abs, r.min_nonzero, rule.scaling.degree);
    if (k == 0) return {};
    auto scaled = scaled_copy<F>(v, k, rule.est);
    if (!scaled) return std::unexpected(scaled.error());
    own = std::move(*scaled);
    v = own;
    return {};
  };
  if (rule.scaling.together && y) {
    // One exponent for x and y: the one that normalises the larger of their
    // magnitudes.
    const auto rx = zorv_device::host_parallel::abs_range<F>(in.x);
    const auto ry = zorv_device::host_parallel::abs_range<F>(in.y);
    if (!zorv_device::interrupt::check(rule.est)) return std::unexpected(interrupted_error(rule.est));
    // The smaller nonzero magnitude of the two, with 0 standing for none. A plain minimum would
    // let that 0 win: for 0 and 0.25 this loop gives 0.25.
    double small = 0.0;
    for (double v : {rx.min_nonzero, ry.min_nonzero})
      if (v > 0.0 && (small == 0.0 || v < small)) small = v;
    const int k = unit_exponent<F>(std::max(rx.max_abs, ry.max_abs), small, rule.scaling.degree);
    if (k != 0) {
      auto sx = scaled_copy<F>(in.x, k, rule.est);
      if (!sx) return std::unexpected(sx.error());
      auto sy = scaled_copy<F>(in.y, k, rule.est);
      if (!sy) return std::unexpected(sy.error());
      in.scaled_x = std::move(*sx);
      in.x = in.scaled_x;
      in.scaled_y = std::move(*sy);
      in.y = in.scaled_y;
    }
    // Both exponents are recorded even when they are 0, so x and y carry the same scale on this
    // path.
    in.scale = Scale{k, k};
    return in;
  }
  // Reached with separate exponents for x and y, and also when the rule scales them together but
  // no y was given.
  if (rule.scaling.x)
    if (auto ok = rescale(in.x, in.scale.x, in.scaled_x); !ok) return std::unexpected(ok.error());
  if (rule.scaling.y && y)
    if (auto ok = rescale(in.y, in.scale.y, in.scaled_y); !ok) return std::unexpected(ok.error());
  return in;
}

// The values come back unscaled, as a view of the array's own memory, so `a` must outlive the
// returned span.
template <class F>
PyResult<std::span<const F>> check_values(const ArrayRef& a, const char* name, XValues values, bool fitted,
                                          bool target, bool name_index) {
  auto v = values_in_width<F>(a, name, fitted);
  if (!v) return std::unexpected(v.error());
  if (auto ok = check_by_rule<F>(*v, values, "", target, name_index); !ok) return std::unexpected(ok.error());
  return *v;
}

// The template bodies live in this source file, so other translation units can link only against
// the widths instantiated here.
template PyResult<Checked<float>> check_input<float>(const ArrayRef&, const ArrayRef*, size_t, size_t,
                                                     const InputRule&);
template PyResult<Checked<double>> check_input<double>(const ArrayRef&, const ArrayRef*, size_t, size_t,
                                                       const InputRule&);

template PyResult<std::span<const float>> check_values<float>(const ArrayRef&, const char*, XValues, bool, bool,
                                                              bool);
template PyResult<std::span<const double>> check_values<double>(const ArrayRef&, const char*, XValues, bool, bool,
                                                                bool);

// Widens to double first, so the range and the exponent are those of the double values even for
// float input. `scale` is overwritten, and a caller needs it to undo the factor: with exponent -3
// a value of 12 becomes 1.5.
template <class F>
std::vector<double> normalised_series(std::span<const F> values, Scale& scale) {
  std::vector<double> y = zorv_core::float_cast::to_f64_vec<F>(values);
  const auto range = zorv_device::host_parallel::abs_range<double>(y);
  scale = Scale{0, unit_exponent<double>(range.max_abs, range.min_nonzero, 2)};
  if (scale.y != 0)
    for (double& v : y) v = std::ldexp(v, scale.y);
  return y;
}
template std::vector<double> normalised_series<float>(std::span<const float>, Scale&);
template std::vector<double> normalised_series<double>(std::span<const double>, Scale&);

}  // namespace zorv_py::estimators::common
