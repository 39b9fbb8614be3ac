// The constructor settings of a class, each declared once: its Python name,
// the field of the Spec's Hyper that keeps it (whose default member value, or
// the Spec's `defaults()`, is its default), how the argument is converted,
// the range rule refused when the object is made, and how it moves with the
// data's units where the fit takes it there. From that one list come the
// `__init__` (conversions in parameter order, then the refusals in parameter
// order), its `nb::arg`s and text signature, the signature line that opens
// the class doc, and the settings taken into the fit's units.
#pragma once
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/estimators/arguments.hpp"
#include "python/estimators/units.hpp"

namespace zorv_py::estimators::common {

// The construction refusal of a setting, in the builders' wording
// (arguments.hpp's checks): +inf past an open bound ("finite and >= 0",
// "finite and > 0"), a value that is not finite, a tolerance that is not
// finite or negative, a count of 0.
struct Rule {
  enum class Kind { None, Bounded, NotNanBounded, Finite, Tolerance, AtLeastOne } kind = Kind::None;
  const char* text = nullptr;  // the bound's rule
};
inline constexpr Rule kNonNegative{Rule::Kind::Bounded, "finite and >= 0"};
// The same, NaN refused too (where the builder's own test would not refuse it).
inline constexpr Rule kNonNegativeNotNan{Rule::Kind::NotNanBounded, "finite and >= 0"};
inline constexpr Rule kPositive{Rule::Kind::Bounded, "finite and > 0"};
inline constexpr Rule kFiniteValue{Rule::Kind::Finite};
inline constexpr Rule kTolerance{Rule::Kind::Tolerance};
inline constexpr Rule kAtLeastOne{Rule::Kind::AtLeastOne};

template <class T>
Refusal judge_rule(const Rule& r, std::string_view est, std::string_view name, const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    switch (r.kind) {
      case Rule::Kind::Bounded: return bounded(est, name, v, r.text);
      case Rule::Kind::NotNanBounded: return std::isnan(v) ? refusal(est, name, v, r.text) : bounded(est, name, v, r.text);
      case Rule::Kind::Finite: return finite(est, name, v);
      case Rule::Kind::Tolerance: return tolerance(est, v);
      default: return std::nullopt;
    }
  } else if constexpr (std::is_same_v<T, size_t>) {
    if (r.kind == Rule::Kind::AtLeastOne) return at_least_one(est, name, v);
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

// How a setting moves with the data's units, where the fit takes it there
// (setting_in_fit_units).
struct InUnits {
  Units units;
  SettingRange range;
};

// The conversion of an argument named `name` of estimator `est` (raising
// its TypeError, or a refusal of a value no conversion should pass on).
template <class T>
using Convert = T (*)(nb::handle, const char* name, std::string_view est);
// The default object of an argument whose default is not its value's own.
using DefaultObject = nb::object (*)();
inline nb::object none_object() { return nb::none(); }
inline nb::object ellipsis_object() { return nb::ellipsis(); }

// The types converted without a Convert of their own.
template <class T>
inline constexpr bool kConvertedByType =
    std::is_same_v<T, double> || std::is_same_v<T, bool> || std::is_same_v<T, size_t> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<double>> ||
    std::is_same_v<T, std::optional<size_t>> || std::is_same_v<T, std::optional<std::vector<double>>>;

template <class T>
  requires kConvertedByType<T>
T convert_by_type(nb::handle h, const char* name) {
  if constexpr (std::is_same_v<T, double>) return to_f64(h, name);
  else if constexpr (std::is_same_v<T, bool>) return to_bool(h, name);
  else if constexpr (std::is_same_v<T, size_t>) return to_usize(h, name);
  else if constexpr (std::is_same_v<T, std::string>) return to_str(h, name);
  else if constexpr (std::is_same_v<T, std::optional<double>>) return to_opt_f64(h, name);
  else if constexpr (std::is_same_v<T, std::optional<size_t>>) return to_opt_usize(h, name);
  else return to_opt_f64_list(h, name);
}

// One setting: Python name, the Hyper field `H::*field`, and the rest above.
template <class H, class T>
struct Setting {
  const char* name;
  T H::* field;
  Rule rule{};
  std::optional<InUnits> units{};
  Convert<T> convert = nullptr;  // null: by the field's type
  const char* shown = nullptr;   // the default as texts show it, where not the value's own
  DefaultObject object = nullptr;  // with that text, the default object
  bool required = false;         // no default: the argument must be passed

  constexpr Setting(const char* n, T H::* f, Rule r = {}) : name(n), field(f), rule(r) {}
  // The same setting of a base's field, as one of the derived Hyper's.
  template <class B>
    requires(!std::is_same_v<B, H> && std::is_base_of_v<B, H>)
  constexpr Setting(const Setting<B, T>& s)
      : name(s.name), field(static_cast<T H::*>(s.field)), rule(s.rule), units(s.units), convert(s.convert),
        shown(s.shown), object(s.object), required(s.required) {}

  constexpr Setting in_units(const Units& u, const SettingRange& r = {}) const {
    Setting s = *this;
    s.units = InUnits{u, r};
    return s;
  }
  constexpr Setting converted_by(Convert<T> c) const {
    Setting s = *this;
    s.convert = c;
    return s;
  }
  constexpr Setting shown_as(const char* text, DefaultObject o) const {
    Setting s = *this;
    s.shown = text;
    s.object = o;
    return s;
  }
  constexpr Setting without_default() const {
    Setting s = *this;
    s.required = true;
    return s;
  }
  T from(nb::handle h, std::string_view est) const {
    if constexpr (kConvertedByType<T>)
      if (!convert) return convert_by_type<T>(h, name);
    return convert(h, name, est);
  }
};

// A setting of the Hyper (or a base of it) that holds field `f`.
template <class B, class T>
constexpr Setting<B, T> arg(const char* name, T B::* f, Rule rule = {}) {
  return Setting<B, T>(name, f, rule);
}

// A class's settings in parameter order.
template <class H, class... T>
struct SettingList {
  using Hyper = H;
  std::tuple<Setting<H, T>...> items;
  static constexpr size_t size = sizeof...(T);
  template <class Fn>
  constexpr void each(Fn&& fn) const {
    each_in(fn, std::index_sequence_for<T...>{});
  }
  template <class Fn, size_t... I>
  constexpr void each_in(Fn& fn, std::index_sequence<I...>) const {
    (fn(std::get<I>(items)), ...);
  }
};
template <class H, class... B, class... T>
constexpr SettingList<H, T...> settings(const Setting<B, T>&... s) {
  return {std::tuple<Setting<H, T>...>(Setting<H, T>(s)...)};
}
// Lists joined in order (settings shared by two classes around one of their own).
template <class H, class... A, class... B>
constexpr SettingList<H, A..., B...> join(const SettingList<H, A...>& a, const SettingList<H, B...>& b) {
  return {std::tuple_cat(a.items, b.items)};
}
template <class H, class... A, class... B, class... C>
constexpr auto join(const SettingList<H, A...>& a, const SettingList<H, B...>& b, const SettingList<H, C...>& c) {
  return join(join(a, b), c);
}

// ---- the texts -------------------------------------------------------------------------
// A default as the signature shows it: True/False, an integer, a quoted str,
// None, and a float in its shortest round-trip digits, fixed ("1.0", "0.25")
// unless a negative power of ten is shorter in exponent form ("1e-4").
std::string float_text(double v);
template <class T>
std::string value_text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
  else if constexpr (std::is_same_v<T, double>) return float_text(v);
  else if constexpr (std::is_same_v<T, std::string>) return "'" + v + "'";
  else if constexpr (requires { v.has_value(); }) return v ? value_text(*v) : std::string("None");
  else if constexpr (std::is_integral_v<T>) return std::to_string(v);
  else return {};  // a setting of another type is shown_as its text
}
// The default as a Python object, for nb::arg.
template <class T>
nb::object value_object(const T& v) {
  if constexpr (requires { v.has_value(); }) return v ? value_object(*v) : nb::none();
  else if constexpr (std::is_same_v<T, std::vector<double>>) return to_list(v);
  else if constexpr (std::is_same_v<T, std::string>) return nb::str(v.data(), v.size());
  else if constexpr (std::is_same_v<T, bool>) return nb::bool_(v);
  else if constexpr (std::is_same_v<T, double>) return nb::float_(v);
  else return nb::int_(v);
}

// How a text shows a str's default: quoted as Python does ('x', the
// signature), as "..." (the class docs), or in double quotes.
enum class StrShown { Quoted, Elided, DoubleQuoted };

// "name=default" of each setting, joined by ", ".
template <class List>
std::string settings_text(const List& list, const typename List::Hyper& defaults, StrShown str) {
  std::string out;
  list.each([&](const auto& s) {
    if (!out.empty()) out += ", ";
    out += s.name;
    if (s.required) return;
    using T = std::remove_cvref_t<decltype(defaults.*s.field)>;
    out += "=";
    if (s.shown) out += s.shown;
    else if constexpr (std::is_same_v<T, std::string>)
      out += str == StrShown::Elided ? std::string("...")
             : str == StrShown::DoubleQuoted ? "\"" + defaults.*s.field + "\""
                                             : value_text(defaults.*s.field);
    else out += value_text(defaults.*s.field);
  });
  return out;
}

// ---- construction and the fit's units --------------------------------------------------

// The Hyper of the given arguments (one handle a setting, in list order):
// every argument converted in order, then the refusals judged in order (the
// first one raised).
template <class List>
typename List::Hyper hyper_of(const List& list, typename List::Hyper h, const nb::handle* given, std::string_view est) {
  size_t i = 0;
  list.each([&](const auto& s) { h.*s.field = s.from(given[i++], est); });
  Refusal first;
  list.each([&](const auto& s) {
    if (!first) first = judge_rule(s.rule, est, s.name, h.*s.field);
  });
  if (first) errors::raise(*first);
  return h;
}

// The settings that move with the data's units, taken from `passed` into
// the units of data scaled by `scale` in `out` (double, before any rounding
// to F), and the first range refusal of the converted values, in order.
template <class F, class List, class H>
Refusal settings_in_fit_units(const List& list, std::string_view est, const H& passed, const Scale& scale, H& out) {
  Refusal first;
  list.each([&](const auto& s) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(passed.*s.field)>, double>) {
      if (!s.units) return;
      const FitSetting v =
          setting_in_fit_units<F>(est, s.name, passed.*s.field, s.units->units, scale, s.units->range);
      out.*s.field = v.value;
      if (!first) first = v.refusal;
    }
  });
  return first;
}

// The `make` of a Spec whose Hyper is its builder, with no setting in the
// data's units: the builder's own build.
struct BuiltFromHyper {
  template <class F, class H>
  static auto make(const H& h, const Scale&) {
    H b = h;
    return std::move(b).template build<F>();
  }
};

}  // namespace zorv_py::estimators::common
