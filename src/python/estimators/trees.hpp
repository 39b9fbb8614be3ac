// What the tree-ensemble classes (ensemble.cpp) and ForestInference
// (forest_inference.cpp) share: the query rule of a forest, which routes NaN
// and infinities down the trees, and the SHAP inputs and results (rows widened
// to f64, values brought back to the user's units and judged, the returned
// tuple).
#pragma once
#include <string_view>
#include <vector>

#include "algos/ensemble/tree_shap.hpp"
#include "python/estimators/common.hpp"

namespace zorv_py::estimators::ensemble {

namespace nb = nanobind;
using namespace common;
namespace ts = zorv_algos::ensemble::tree_shap;

// A query of a fitted forest: NaN and infinities are routed by the trees.
inline InputRule routed_query(std::string_view est, size_t cols) { return query_rule(est, cols, XValues::Routed); }
// The same for results that move by `out` with the units the model's data
// was scaled by.
inline InputRule routed_query(std::string_view est, size_t cols, const Scale& scale, const Units& out) {
  InputRule r = query_rule(est, cols, scale, out);
  r.x = XValues::Routed;
  return r;
}

// The rows of a SHAP input (`name`, rows x cols of the fitted width F),
// checked: NaN and infinities walk the trees as in a prediction; no rows is
// an empty input. The attributions read them widened to f64 (shap_widened).
template <class F>
PyResult<std::span<const F>> shap_rows(const ArrayRef& a, const char* name, std::string_view est, size_t rows,
                                       size_t cols) {
  InputRule rule{est, XValues::Routed, name};
  rule.min_rows = 0;
  rule.fitted = true;
  auto in = check_input<F>(a, nullptr, rows, cols, rule);
  if (!in) return std::unexpected(in.error());
  return in->x;
}

// Checked SHAP rows as f64 values, f32 widened exactly.
template <class F>
std::vector<double> shap_widened(std::span<const F> rows) {
  return std::vector<double>(rows.begin(), rows.end());
}

// The attributions of `rows` query rows judged by their size before any is
// computed: rows x n_features x n_outputs values of f64 handed out as a list.
inline PyResult<void> admit_shap(std::string_view est, size_t rows, size_t n_features, size_t n_outputs) {
  return admit_result(est, ResultSize{"shap_values", entry_bytes<double>()}, {rows, n_features, n_outputs});
}

inline nb::tuple shap_tuple(const ts::ShapValues& v) { return nb::make_tuple(to_list(v.phi), to_list(v.expected_value)); }

// SHAP values and expected values, computed in f64 on the model's values,
// brought back to the user's units (`units`, the model's `scale`) and judged
// against the model's width F, as a prediction is: each array by its own
// largest value.
template <class F>
PyResult<void> shap_in_units(ts::ShapValues& v, const Units& units, const Scale& scale, std::string_view est) {
  if (auto ok = unscale_then_check<F>(v.phi, units, scale, est); !ok) return ok;
  return unscale_then_check<F>(v.expected_value, units, scale, est);
}

}  // namespace zorv_py::estimators::ensemble
