// ForestInference: a forest trained elsewhere, loaded from flat per-tree
// arrays (`load_from_arrays`, with its own sequence conversion of each array),
// predicting through the forest drivers and computing TreeSHAP on the host.
// It is not a PyClass: it is made loaded, never fitted, and its queries have
// their own prologue; the query rule and the SHAP pieces are the forests'
// (trees.hpp). A regressor import holds its leaf values normalised by a power
// of two, and every prediction and SHAP value goes back to the source's units
// through the range check.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "algos/ensemble/forest_inference.hpp"
#include "device/host_parallel.hpp"
#include "python/estimators/common.hpp"
#include "python/estimators/ensemble.hpp"
#include "python/estimators/trees.hpp"
#include "python/registry.hpp"

namespace zorv_py::estimators::ensemble {

namespace ae = zorv_algos::ensemble;

namespace {

namespace fi = ae::forest_inference;

// A loaded forest in the width of its import. Not a PyClass: it is made by
// `load_from_arrays`, never fitted or refitted (so it has no unfit state, no
// is_fitted/dtype and no borrow: nothing mutates it), and a query of the
// other width gets its own text, not the fitted-width accessor text.
// A regressor import holds its leaf values normalised by a power of two
// (`scale.y`, as a fitted regressor holds its targets), so that the sums of
// its predictions and SHAP values neither overflow nor underflow in the
// width; they are scaled back to the source's units.
struct PyForestInference {
  std::variant<fi::ForestInference<float>, fi::ForestInference<double>> arm;
  size_t n_features = 0;
  size_t n_trees = 0;
  Scale scale;
  Units values;  // of the predictions and SHAP values: the source's y units for a regressor
};

// The exponent that normalises the leaf values of a regressor import for
// width F (0 for a classifier): values at split nodes are never read, and
// non-finite ones are refused by the import.
template <class F>
int leaf_value_exponent(std::span<const fi::TreeSpec> trees, fi::Kind kind) {
  if (kind != fi::Kind::Regressor) return 0;
  double largest = 0.0, smallest = 0.0;
  for (const fi::TreeSpec& t : trees)
    for (size_t i = 0; i < t.children_left.size() && i < t.value.size(); ++i) {
      const double a = std::fabs(t.value[i]);
      if (t.children_left[i] >= 0 || !std::isfinite(a) || a == 0.0) continue;
      largest = std::max(largest, a);
      smallest = smallest == 0.0 ? a : std::min(smallest, a);
    }
  return unit_exponent<F>(largest, smallest, 2);
}


// A sequence of T (int64 or float64): a contiguous buffer of that exact type
// is copied at once, any other sequence converted item by item (floats as
// common's float lists).
template <class T>
std::vector<T> to_seq(nb::handle h, const char* name) {
  constexpr bool kInt = std::is_same_v<T, int64_t>;
  const char* expected = kInt ? "a sequence of ints" : "a sequence of floats";
  if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) type_error(name, expected, h);
  if (PyObject_CheckBuffer(h.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(h.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      const std::string_view fmt = view.format ? view.format : "B";
      const bool match = view.itemsize == sizeof(T) &&
                         (kInt ? (fmt == "q" || fmt == "l" || fmt == "<q" || fmt == "<l" || fmt == "=q" || fmt == "=l")
                               : (fmt == "d" || fmt == "<d" || fmt == "=d"));
      if (match) {
        std::vector<T> out(size_t(view.len) / sizeof(T));
        if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(T));
        PyBuffer_Release(&view);
        return out;
      }
      PyBuffer_Release(&view);
    } else {
      PyErr_Clear();
    }
  }
  if constexpr (!kInt) {
    if (h.is_none()) type_error(name, expected, h);
    return *to_opt_f64_list(h, name);
  }
  if (!PySequence_Check(h.ptr())) type_error(name, expected, h);
  std::vector<T> out;
  const bool read = for_each_item(h, [&](nb::handle item) {
    int overflow = 0;
    const long long v = PyIndex_Check(item.ptr()) ? PyLong_AsLongLongAndOverflow(item.ptr(), &overflow) : -1;
    if (!PyIndex_Check(item.ptr()) || overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      type_error(name, expected, h);
    }
    out.push_back(T(v));
    return true;
  });
  if (!read) type_error(name, expected, h);
  return out;
}

nb::object load_from_arrays(nb::handle children_left_o, nb::handle children_right_o, nb::handle feature_o,
                                    nb::handle threshold_o, nb::handle value_o, nb::handle node_sample_weight_o,
                                    nb::handle node_counts_o, nb::handle n_values_o, nb::handle kind_o,
                                    nb::handle n_features_o, nb::handle dtype_o) {
  const auto children_left = to_seq<int64_t>(children_left_o, "children_left");
  const auto children_right = to_seq<int64_t>(children_right_o, "children_right");
  const auto feature = to_seq<int64_t>(feature_o, "feature");
  const auto threshold = to_seq<double>(threshold_o, "threshold");
  const auto value = to_seq<double>(value_o, "value");
  const auto weight = to_seq<double>(node_sample_weight_o, "node_sample_weight");
  const auto node_counts = try_u64_list(node_counts_o);
  if (!node_counts || PyUnicode_Check(node_counts_o.ptr())) {
    refuse_items_past_u64(node_counts_o, "node_counts");
    type_error("node_counts", "a sequence of non-negative ints", node_counts_o);
  }
  const size_t n_values = to_usize(n_values_o, "n_values");
  const std::string kind = to_str(kind_o, "kind");
  const size_t n_features = to_usize(n_features_o, "n_features");
  const std::string dtype = to_str(dtype_o, "dtype");

  fi::Kind k;
  if (kind == "regressor") {
    if (n_values != 1) errors::raise(errors::regressor_values(fi::kName));
    k = fi::Kind::Regressor;
  } else if (kind == "classifier") {
    k = fi::Kind::Classifier;
  } else {
    errors::raise(errors::unknown_choice(fi::kName, "kind", kind, "\"classifier\"/\"regressor\""));
  }
  size_t total = 0, total_values = 0;
  for (const uint64_t c : *node_counts)
    if (__builtin_add_overflow(total, c, &total)) errors::raise(errors::node_counts_overflow(fi::kName));
  if (__builtin_mul_overflow(total, n_values, &total_values)) errors::raise(errors::node_counts_overflow(fi::kName));
  auto check_len = [](const char* name, size_t have, size_t want) {
    if (have != want) errors::raise(errors::entry_count(fi::kName, name, have, want));
  };
  check_len("children_left", children_left.size(), total);
  check_len("children_right", children_right.size(), total);
  check_len("feature", feature.size(), total);
  check_len("threshold", threshold.size(), total);
  check_len("value", value.size(), total_values);
  if (!weight.empty() && weight.size() != total)
    errors::raise(errors::optional_entry_count(fi::kName, "node_sample_weight", weight.size(), total));

  using Arm = decltype(PyForestInference::arm);
  Scale scale;
  const size_t n_trees = node_counts->size();
  const Section section{fi::kName, "load_from_arrays"};
  PyResult<Arm> r = run_on_device(section, [&](BufferPool& pool) -> PyResult<Arm> {
    // The trees' arrays, cut out of the flat ones under the watch for
    // Ctrl-C: a stop is looked for between trees, about every
    // kStepsBetweenChecks values copied (a tree's mean share a step).
    std::vector<fi::TreeSpec> trees(n_trees);
    size_t o = 0;
    zorv_device::host_parallel::StopTicker stop(std::max<size_t>(total / std::max<size_t>(n_trees, 1), 1) *
                                                (6 + n_values));
    for (size_t t = 0; t < n_trees; ++t) {
      if (stop.tick()) return std::unexpected(detail::interrupted(section));
      const size_t c = (*node_counts)[t];
      fi::TreeSpec& ts = trees[t];
      ts.children_left.assign(children_left.begin() + o, children_left.begin() + o + c);
      ts.children_right.assign(children_right.begin() + o, children_right.begin() + o + c);
      ts.feature.assign(feature.begin() + o, feature.begin() + o + c);
      ts.threshold.assign(threshold.begin() + o, threshold.begin() + o + c);
      if (!weight.empty()) ts.node_sample_weight.assign(weight.begin() + o, weight.begin() + o + c);
      ts.value.assign(value.begin() + o * n_values, value.begin() + (o + c) * n_values);
      o += c;
    }
    auto build = [&]<class F>() -> PyResult<Arm> {
      scale.y = leaf_value_exponent<F>(trees, k);
      auto f = fi::ForestInference<F>::from_trees(pool, trees, k, n_values, n_features, scale.y);
      if (!f) return std::unexpected(errors::algo_err_to_py(f.error()));
      return Arm(std::move(*f));
    };
    if (dtype == "f32") return build.template operator()<float>();
    if (dtype == "f64") {
      if (auto g = capability::guard_f64()) return std::unexpected(*g);
      return build.template operator()<double>();
    }
    return std::unexpected(errors::unknown_choice(fi::kName, "dtype", dtype, "\"f32\"/\"f64\""));
  });
  // The Python object owns the import once it is made; an object that
  // cannot be made (no memory for it) leaves the import to be dropped here.
  auto made = std::make_unique<PyForestInference>(PyForestInference{
      unwrap(std::move(r)), n_features, n_trees, scale, k == fi::Kind::Regressor ? kYUnits : kNoUnits});
  nb::handle h = nb::detail::make_caster<PyForestInference*>::from_cpp(made.get(), nb::rv_policy::take_ownership,
                                                                      nullptr);
  if (!h.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    throw std::bad_alloc();
  }
  made.release();
  return nb::steal(h);
}

template <class F>
constexpr size_t arm_index() {
  return std::is_same_v<F, float> ? 0 : 1;
}

// predict_f32 / predict_f64 / predict_proba_f32 / predict_proba_f64.
template <class F, bool kProba>
nb::list fi_predict_method(const PyForestInference& self, nb::handle x, nb::handle rows, nb::handle cols) {
  const RowsArgs a = rows_args(x, rows, cols);
  constexpr bool f32 = std::is_same_v<F, float>;
  const char* method = kProba ? (f32 ? "predict_proba_f32" : "predict_proba_f64")
                              : (f32 ? "predict_f32" : "predict_f64");
  auto r = run_on_device({fi::kName, method}, [&](BufferPool& pool) -> PyResult<std::vector<F>> {
    if (self.arm.index() != arm_index<F>())
      return std::unexpected(errors::import_width(fi::kName, method, f32 ? "f32" : "f64"));
    if constexpr (std::is_same_v<F, double>)
      if (auto g = capability::guard_f64()) return std::unexpected(*g);
    const auto& f = std::get<arm_index<F>()>(self.arm);
    const size_t per_row = kProba ? f.model.n_values : 1;
    const InputRule rule = routed_query(fi::kName, self.n_features, self.scale, self.values);
    return predict_in_row_blocks<F, F>(pool, a.x, a.rows, a.cols, rule, per_row, ResultSize{method, entry_bytes<F>()},
                                       [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) {
                                         if constexpr (kProba) return f.predict_proba(p, dx, n, a.cols);
                                         else return f.predict(p, dx, n, a.cols);
                                       });
  });
  return to_list(unwrap(std::move(r)));
}

nb::list fi_class_indices_method(const PyForestInference& self, nb::handle x, nb::handle rows, nb::handle cols) {
  const RowsArgs a = rows_args(x, rows, cols);
  const auto dtype = ingress::float_dtype(a.x);
  using Indices = PyResult<std::vector<uint32_t>>;
  auto r = run_on_device({fi::kName, "predict_class_indices"}, [&](BufferPool& pool) -> Indices {
    return in_width(dtype, [&]<class F>() -> PyResult<std::vector<uint32_t>> {
      if (self.arm.index() != arm_index<F>())
        return std::unexpected(errors::query_dtype(fi::kName));
      if constexpr (std::is_same_v<F, double>)
        if (auto g = capability::guard_f64()) return std::unexpected(*g);
      const auto& f = std::get<arm_index<F>()>(self.arm);
      // Each block's probabilities, rows x n_values values of F, are read back.
      // The indices are handed out widened: both vectors and the list.
      const ResultSize result{"predict_class_indices", entry_bytes<uint32_t>(Handout::Vector) + entry_bytes<int64_t>()};
      return predict_in_row_blocks<F, uint32_t>(
          pool, a.x, a.rows, a.cols, routed_query(fi::kName, self.n_features), 1, result,
          [&](BufferPool& p, const DeviceArray<F>& dx, size_t n) { return f.predict_class_indices(p, dx, n, a.cols); },
          f.model.n_values * sizeof(F));
    });
  });
  const std::vector<uint32_t> idx = unwrap(std::move(r));
  return to_list(std::vector<int64_t>(idx.begin(), idx.end()));
}

nb::tuple fi_shap_method(const PyForestInference& self, nb::handle query, nb::handle rows, nb::handle cols) {
  const RowsArgs a = rows_args(query, rows, cols);
  const Width w = self.arm.index() == 0 ? Width::F32 : Width::F64;
  auto r = run_on_device({fi::kName, "shap_values"}, [&](BufferPool& pool) -> PyResult<ts::ShapValues> {
    return in_width(w, [&]<class F>() -> PyResult<ts::ShapValues> {
      if constexpr (std::is_same_v<F, double>)
        if (auto g = capability::guard_f64()) return std::unexpected(*g);
      if (a.cols != self.n_features)
        return std::unexpected(errors::shap_columns("query", "n_features()"));
      auto qv = shap_rows<F>(a.x, "query", fi::kName, a.rows, a.cols);
      if (!qv) return std::unexpected(qv.error());
      const auto& f = std::get<arm_index<F>()>(self.arm);
      if (auto ok = admit_shap(fi::kName, a.rows, a.cols, f.model.n_values); !ok) return std::unexpected(ok.error());
      auto res = f.shap_values(pool, shap_widened<F>(*qv), a.rows);
      if (!res) return std::unexpected(errors::algo_err_to_py(res.error()));
      if (auto ok = shap_in_units<F>(*res, self.values, self.scale, fi::kName); !ok)
        return std::unexpected(ok.error());
      return std::move(*res);
    });
  });
  return shap_tuple(unwrap(std::move(r)));
}

}  // namespace

void register_forest_inference(nb::module_& m) {
  using P = PyForestInference;
  BoundClass<P> cls(m, "ForestInference",
                    "ForestInference\n\n"
                    "A forest trained elsewhere, loaded from flat per-tree arrays, with batched inference on the "
                    "device. Construct it with ForestInference.load_from_arrays (a companion function of the "
                    "Python package extracts the arrays from a trained model); its predictions mirror those of "
                    "the native random-forest classes.",
                    fi::kName);
  registry::append_all(m, "ForestInference");
  cls.def_static("load_from_arrays", &load_from_arrays, nb::arg("children_left").none(),
                 nb::arg("children_right").none(), nb::arg("feature").none(), nb::arg("threshold").none(),
                 nb::arg("value").none(), nb::arg("node_sample_weight").none(), nb::arg("node_counts").none(),
                 nb::arg("n_values").none(), nb::arg("kind").none(), nb::arg("n_features").none(),
                 nb::arg("dtype").none(),
                 nb::sig("def load_from_arrays(children_left, children_right, feature, threshold, value, "
                         "node_sample_weight, node_counts, n_values, kind, n_features, dtype)"),
                 "load_from_arrays(children_left, children_right, feature, threshold, value, node_sample_weight, "
                 "node_counts, n_values, kind, n_features, dtype)\n\n"
                 "Imports a forest from flattened per-tree arrays: node_counts[t] is tree t's node count and the "
                 "per-node arrays are the trees' arrays concatenated in tree order (child indices stay within "
                 "their own tree, a negative left child marks a leaf, a row goes left when x <= threshold); value "
                 "holds n_values entries per node, row-major; node_sample_weight is the per-node weighted sample "
                 "count (the cover of shap_values) or empty. kind is \"classifier\" (n_values = the number of "
                 "classes) or \"regressor\" (n_values = 1); dtype (\"f32\"/\"f64\") picks the device width.");
  cls.def("n_trees", [](const P& self) { return self.n_trees; }, nb::sig("def n_trees(self)"),
          "n_trees(self)\n\nTrees in the imported forest.");
  cls.def("n_features", [](const P& self) { return self.n_features; }, nb::sig("def n_features(self)"),
          "n_features(self)\n\nThe declared feature count.");
  cls.def("predict_f32", &fi_predict_method<float, false>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_f32(self, x, rows, cols)"),
          "predict_f32(self, x, rows, cols)\n\nRegressor predictions, f32 arm.");
  cls.def("predict_f64", &fi_predict_method<double, false>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_f64(self, x, rows, cols)"),
          "predict_f64(self, x, rows, cols)\n\nRegressor predictions, f64 arm.");
  cls.def("predict_proba_f32", &fi_predict_method<float, true>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f32(self, x, rows, cols)"),
          "predict_proba_f32(self, x, rows, cols)\n\nClassifier probabilities, f32 arm (`rows x n_classes`, "
          "flattened).");
  cls.def("predict_proba_f64", &fi_predict_method<double, true>, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_proba_f64(self, x, rows, cols)"),
          "predict_proba_f64(self, x, rows, cols)\n\nClassifier probabilities, f64 arm.");
  cls.def("predict_class_indices", &fi_class_indices_method, nb::arg("x").none(), nb::arg("rows").none(),
          nb::arg("cols").none(), nb::sig("def predict_class_indices(self, x, rows, cols)"),
          "predict_class_indices(self, x, rows, cols)\n\nClassifier argmax class indices (positions 0 .. "
          "n_values - 1 along the value axis; the first of equal largest probabilities), for `x` of the imported "
          "width; the Python package maps them onto the source model's class labels.");
  cls.def("shap_values", &fi_shap_method, nb::arg("query").none(), nb::arg("rows").none(), nb::arg("cols").none(),
          nb::sig("def shap_values(self, query, rows, cols)"),
          "shap_values(self, query, rows, cols)\n\nPath-dependent TreeSHAP of the query rows (row-major rows x "
          "cols Arrow array of the imported width, cols = n_features()) with the imported node_sample_weight as "
          "the cover. Returns a tuple (phi, expected_value): phi flattened rows x n_features x n_values (row q, "
          "feature f, output k at (q*n_features + f)*n_values + k) and the n_values expected values. Fails when "
          "the import carried no node_sample_weight.");
}

}  // namespace zorv_py::estimators::ensemble
