// Registration: the class object of a Spec with the declaration the tests
// read back, and the methods and accessors the classes share (`fit` on x,
// width-specific rows methods run in row blocks, accessors of fitted arrays).
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "python/estimators/fit.hpp"
#include "python/estimators/queries.hpp"
#include "python/estimators/settings.hpp"
#include "python/estimators/units.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::common {

// ---- registration: the methods and accessors the classes share --------------------------
// What a class declares on its Spec, recorded at registration so that the
// tests read the class's behaviour from the module (`_testing.declarations()`)
// instead of restating it.
struct Declaration {
  std::string name;        // the Python class
  std::string est;         // the snake-case name of its texts
  bool fits_once = false;  // a fitted object refuses a second fit
  XValues x = XValues::Finite;
  std::optional<Scaling> scaling;  // what its fit normalises (none: data as given)
  bool lists_fitted = false;       // its fitted values are checked from its list
};
void declare(Declaration d);
const std::vector<Declaration>& declarations();

template <class Spec>
Declaration declaration_of(const char* name) {
  Declaration d{name, Spec::kName, fits_once<Spec>()};
  if constexpr (requires { Spec::kXValues; }) d.x = Spec::kXValues;
  if constexpr (requires { Spec::kScaling; }) d.scaling = Spec::kScaling;
  d.lists_fitted = ListsFitted<Spec>;
  return d;
}

// A string that lives as long as the module (method names and signatures
// built at registration).
inline const char* intern(std::string s) {
  static std::deque<std::string> store;
  return store.emplace_back(std::move(s)).c_str();
}

namespace detail {
// The parameter list and result of a bound function: a function pointer, or
// an object with one (non-template) call operator.
template <class T>
struct call_signature : call_signature<decltype(&T::operator())> {};
template <class R, class... A>
struct call_signature<R (*)(A...)> {
  using type = R(A...);
};
template <class R, class C, class... A>
struct call_signature<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class R, class C, class... A>
struct call_signature<R (C::*)(A...)> {
  using type = R(A...);
};
template <class F>
using signature_of = typename call_signature<F>::type;

// A bound function's result as a Python object, converted here (inside
// bound_call) rather than by the binding layer after it: an int, a float, a
// str or an STL value the way nanobind would convert it.
template <class T>
nb::object to_object(T&& v) {
  using V = std::remove_cvref_t<T>;
  static_assert(!std::is_pointer_v<V>, "a bound function hands out a value or a Python object, not a pointer");
  if constexpr (std::is_base_of_v<nb::object, V>) {
    return std::forward<T>(v);
  } else {
    nb::handle h = nb::detail::make_caster<V>::from_cpp(std::forward<T>(v), nb::rv_policy::move, nullptr);
    if (!h.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      throw std::bad_alloc();
    }
    return nb::steal(h);
  }
}

// `fn` of signature R(A...) as a function of the same parameters that runs
// it under bound_call, naming the estimator `est` and the method `name`.
template <class Fn, class R, class... A>
auto bound_function(std::string_view est, const char* name, Fn fn, std::type_identity<R(A...)>) {
  return [est, name, fn = std::move(fn)](A... a) -> nb::object {
    return bound_call(est, name, [&]() -> nb::object {
      if constexpr (std::is_void_v<R>) {
        std::invoke(fn, std::forward<A>(a)...);
        return nb::none();
      } else {
        return to_object(std::invoke(fn, std::forward<A>(a)...));
      }
    });
  };
}
}  // namespace detail

// A class object of the module: nanobind's class_ of T whose methods, given
// with `def` and `def_static` as nanobind's are, each run under bound_call
// naming the estimator `est` and the method (state.hpp), so that no host
// allocation that fails in a call reaches Python without the module's text.
// Every method is given its text signature (nb::sig): the signature nanobind
// would derive names the wrapper's result type.
template <class T>
class BoundClass {
 public:
  using Bound = T;
  BoundClass(nb::module_& m, const char* name, const char* doc, std::string_view est)
      : cls_(m, name, doc), est_(est) {}

  template <class Fn, class... Extra>
  BoundClass& def(const char* name, Fn&& fn, const Extra&... extra) {
    cls_.def(name, bound(name, std::forward<Fn>(fn)), extra...);
    return *this;
  }
  template <class Fn, class... Extra>
  BoundClass& def_static(const char* name, Fn&& fn, const Extra&... extra) {
    cls_.def_static(name, bound(name, std::forward<Fn>(fn)), extra...);
    return *this;
  }

 private:
  template <class Fn>
  auto bound(const char* name, Fn&& fn) {
    using F = std::decay_t<Fn>;
    return detail::bound_function(est_, intern(name), F(std::forward<Fn>(fn)),
                                  std::type_identity<detail::signature_of<F>>{});
  }
  nb::class_<T> cls_;
  std::string_view est_;
};

// The class object of a Spec's class.
template <class Spec>
using Class = BoundClass<PyClass<Spec>>;

// The class object of Spec, registered in the module's `__all__`, with
// `is_fitted` and `dtype` registered by `add_state_methods` where the
// class's order puts them.
template <class Spec>
Class<Spec> class_of(nb::module_& m, const char* name, const char* doc) {
  Class<Spec> cls(m, name, doc, Spec::kName);
  registry::append_all(m, name);
  declare(declaration_of<Spec>(name));
  return cls;
}

// ---- a class from its declared settings ----------------------------------------------
// A Spec that declares its settings (settings.hpp) states, besides the
// vocabulary of class_template.hpp:
//   kClass      the Python class name;
//   kDoc        the class doc after its signature line;
//   kSettings   the settings in parameter order (settings<Hyper>(arg(...), ...));
//   defaults()  the Hyper a new object starts from, where the Hyper's own
//               default members are not the constructor's defaults;
//   refuse(h)   a check of the converted settings together, after theirs
//               (raises its refusal).
// Its class object, `__init__`, signature texts and construction refusals
// come from these.

template <class Spec>
typename Spec::Hyper spec_defaults() {
  if constexpr (requires { Spec::defaults(); }) return Spec::defaults();
  else return typename Spec::Hyper{};
}

// The fitted estimator's type as invariant panics name it.
template <class Spec>
const char* spec_type() {
  if constexpr (requires { Spec::kType; }) {
    return Spec::kType;
  } else {
    static const std::string t = std::string(Spec::kClass) + "<F, Fitted>";
    return t.c_str();
  }
}

namespace detail {
template <size_t>
struct AnyHandle {
  using type = nb::handle;
};
// The nb::arg of setting I: None accepted, with its default unless it has none.
template <class Spec, size_t I>
auto init_arg(const typename Spec::Hyper& d) {
  constexpr const auto& s = std::get<I>(Spec::kSettings.items);
  if constexpr (s.required) return nb::arg(s.name).none();
  else if constexpr (s.object != nullptr) return nb::arg(s.name).none() = s.object();
  else return nb::arg(s.name).none() = value_object(d.*s.field);
}
template <class Spec, size_t... I>
void add_init(Class<Spec>& cls, std::index_sequence<I...>) {
  using P = PyClass<Spec>;
  const typename Spec::Hyper d = spec_defaults<Spec>();
  const std::string args = settings_text(Spec::kSettings, d, StrShown::Quoted);
  const char* sig = intern("def __init__(self" + (args.empty() ? "" : ", " + args) + ")");
  cls.def(
      "__init__",
      [](P* self, typename AnyHandle<I>::type... a) {
        const nb::handle given[] = {a..., nb::handle()};
        typename Spec::Hyper h = hyper_of(Spec::kSettings, spec_defaults<Spec>(), given, Spec::kName);
        if constexpr (requires { Spec::refuse(h); }) Spec::refuse(h);
        new (self) P(std::move(h));
      },
      init_arg<Spec, I>(d)..., nb::sig(sig));
}
}  // namespace detail

// How a class doc opens: with its signature line (a str's default shown as
// "..."), or with a text signature ("--" line after it, which Python takes
// off the doc) whose str defaults are shown as "..." or in double quotes.
enum class DocHead { Line, TextSignature, TextSignatureQuoted };

template <class Spec>
std::string class_doc() {
  constexpr DocHead head = [] {
    if constexpr (requires { Spec::kDocHead; }) return Spec::kDocHead;
    else return DocHead::Line;
  }();
  const StrShown str = head == DocHead::TextSignatureQuoted ? StrShown::DoubleQuoted : StrShown::Elided;
  const std::string line =
      std::string(Spec::kClass) + "(" + settings_text(Spec::kSettings, spec_defaults<Spec>(), str) + ")";
  return line + (head == DocHead::Line ? "\n\n" : "\n--\n\n") + Spec::kDoc;
}

// The class object of a Spec with declared settings: its doc is
// `class_doc`, and its `__init__` converts each argument in order, then
// refuses the first setting that breaks its rule.
template <class Spec>
Class<Spec> declared_class(nb::module_& m) {
  auto cls = class_of<Spec>(m, Spec::kClass, intern(class_doc<Spec>()));
  detail::add_init<Spec>(cls, std::make_index_sequence<Spec::kSettings.size>{});
  return cls;
}

// The pattern of the classes fitted on x alone (decomposition, covariance,
// projection, clustering): a `fit` on `x`, width-specific rows methods run in
// row blocks, and accessors that read a fitted array back under the pool lock.

// How a rows method reads its input: the method's name and those of its
// arguments, what the input's columns are (`cols_of`, with the count the
// fitted model expects) and the fewest rows it takes.
struct RowsInput {
  const char* name;
  const char* x_name = "x";
  const char* cols_name = "cols";
  const char* cols_of = "the model was fitted on {}";
  size_t min_rows = 1;
  Units out{};  // how the outputs move with the data's units
};

// A width-F method `in.name` computing rows of output from rows of input
// (`rows` × `cols` values in x): the arm is checked first (as `query` does),
// then x is checked
// (against `in_cols(est)` columns), the rows x out_per_row(est) result judged
// by its size, and x run through `op(est, pool, x_block, n, cols)` in row
// blocks that fit the device, each with `out_per_row(est)` outputs.
template <class Spec, class F, class Op, class OutPerRow, class InCols>
nb::list rows_method(PyClass<Spec>& self, nb::handle x, nb::handle rows_o, nb::handle cols_o, const RowsInput& in,
                     Op&& op, OutPerRow&& out_per_row, InCols&& in_cols) {
  return to_list(query<F>(
      self, x, rows_o, cols_o, in.name,
      [&](const auto& est, BufferPool& pool, const QueryArgs& a) -> PyResult<std::vector<F>> {
        InputRule rule = query_rule(Spec::kName, in_cols(est), self.state.scale, in.out);
        rule.x_name = in.x_name;
        rule.cols_of = in.cols_of;
        rule.min_rows = in.min_rows;
        return predict_in_row_blocks<F, F>(
            pool, a.x, a.rows, a.cols, rule, out_per_row(est), a.result<F>(),
            [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return op(est, p, dx, n, a.cols); });
      },
      in.cols_name));
}

// A width-F accessor of a fitted array: `get(est, pool)` (-> PyResult of a
// host vector) read under the pool lock and brought back to the user's units
// (`units`); a NaN or an infinity in it is the overflow refusal.
template <class Spec, class F, class Get>
nb::list array_accessor(PyClass<Spec>& self, const char* attr, Get&& get, const Units& units) {
  return to_list(attribute<F>(self, attr, [&](const auto& est, BufferPool& pool) -> PyResult<std::vector<F>> {
    auto v = get(est, pool);
    if (!v) return v;
    if (auto ok = unscale_checked<F>(std::span<F>(*v), units, self.state.scale, 0, Spec::kName); !ok)
      return std::unexpected(ok.error());
    return v;
  }));
}

// A fitted device array read back whole, for `array_accessor`.
template <class F>
PyResult<std::vector<F>> read_back(const std::optional<DeviceArray<F>>& a, BufferPool& pool, const char* est_type) {
  if (!a) zorv_core::error::panic(std::string("fitted attribute is Some by construction on ") + est_type);
  return read_values(pool, *a, est_type);
}

// The text most `fit` methods of the classes fitted on x alone carry.
inline constexpr const char* kFitDoc =
    "Fits on the row-major rows x cols matrix `x` (an Arrow Float32 or Float64 array; unsupervised). Runs with "
    "the interpreter lock released; float64 is refused on a device without float64 support.";

// Registers `fit(x, rows, cols)`: a fresh estimator from the kept
// hyperparameters, fitted in the width of x by `fit_spec` (the state changes
// only on success), with `doc` after its text signature when given.
template <class Spec>
  requires EstimatorSpec<Spec>
void add_fit(Class<Spec>& cls, const char* doc) {
  auto fit = &fit_x<Spec>;
  if (doc)
    cls.def("fit", fit, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
            nb::sig("def fit(self, x, rows, cols)"), doc);
  else
    cls.def("fit", fit, nb::arg("x").none(), nb::arg("rows").none(), nb::arg("cols").none(),
            nb::sig("def fit(self, x, rows, cols)"));
}

// Registers the f32 and f64 forms of an accessor `name` + "_f32" / "_f64";
// `get` is a generic callable (est, pool) -> PyResult of a host vector, the
// labels are `attr` with the width, and `units` how the values move with the
// data's units.
template <class Spec, class Get>
void add_array_accessors(Class<Spec>& cls, const char* name, const char* attr, Get get,
                         Units units = {}) {
  using P = PyClass<Spec>;
  const char* n32 = intern(std::string(name) + "_f32");
  const char* n64 = intern(std::string(name) + "_f64");
  cls.def(
      n32,
      [attr, get, units](P& self) { return array_accessor<Spec, float>(self, attr, get, units); },
      nb::sig(intern(std::string("def ") + n32 + "(self)")));
  cls.def(
      n64,
      [attr, get, units](P& self) { return array_accessor<Spec, double>(self, attr, get, units); },
      nb::sig(intern(std::string("def ") + n64 + "(self)")));
}

// Registers the f32 and f64 forms of a rows method `in.name` with arguments
// (x, rows, <cols_name>); `op`, `out_per_row` and `in_cols` (the columns the
// fitted estimator expects) are generic callables.
template <class Spec, class Op, class OutPerRow, class InCols>
void add_rows_methods(Class<Spec>& cls, const RowsInput& in, Op op, OutPerRow out_per_row,
                      InCols in_cols, const char* doc32 = nullptr) {
  using P = PyClass<Spec>;
  const char* n32 = intern(std::string(in.name) + "_f32");
  const char* n64 = intern(std::string(in.name) + "_f64");
  const std::string args = std::string("(self, ") + in.x_name + ", rows, " + in.cols_name + ")";
  auto m32 = [in, op, out_per_row, in_cols](P& self, nb::handle x, nb::handle r, nb::handle c) {
    return rows_method<Spec, float>(self, x, r, c, in, op, out_per_row, in_cols);
  };
  auto m64 = [in, op, out_per_row, in_cols](P& self, nb::handle x, nb::handle r, nb::handle c) {
    return rows_method<Spec, double>(self, x, r, c, in, op, out_per_row, in_cols);
  };
  const char* s32 = intern("def " + std::string(n32) + args);
  const char* s64 = intern("def " + std::string(n64) + args);
  if (doc32)
    cls.def(n32, m32, nb::arg(in.x_name).none(), nb::arg("rows").none(), nb::arg(in.cols_name).none(), nb::sig(s32),
            doc32);
  else
    cls.def(n32, m32, nb::arg(in.x_name).none(), nb::arg("rows").none(), nb::arg(in.cols_name).none(), nb::sig(s32));
  cls.def(n64, m64, nb::arg(in.x_name).none(), nb::arg("rows").none(), nb::arg(in.cols_name).none(), nb::sig(s64));
}

}  // namespace zorv_py::estimators::common
