// Random-forest classifier: integer class labels taken in on the host, the
// forest grown on the device (Gini-type split scores, class shares in the
// leaves), probabilities as the mean of the reached leaves' class shares and
// labels as their first largest entry.
#pragma once
#include <optional>
#include <vector>

#include "algos/ensemble/forest_common.hpp"
#include "algos/host_input.hpp"
#include "algos/ensemble/tree_shap.hpp"
#include "algos/typestate.hpp"

namespace zorv_algos::ensemble::random_forest_classifier {

namespace rf = zorv_prims::random_forest;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "random_forest_classifier";

template <class F, class S = Unfit>
struct RandomForestClassifier {
  ForestHyper hyper;
  std::optional<rf::RfModel<F>> model_;
  std::vector<F> feature_importances_;
  std::optional<F> oob_score_;
  std::vector<int32_t> classes_;
  size_t n_classes = 0;

  // rows · n_classes probabilities, row-major, columns in the order of classes_.
  AlgoResult<DeviceArray<F>> predict_proba(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_CHECK(check_x(x, rows, cols));
    ZORV_TRY(auto p, rf::rf_predict_proba<F>(pool, *model_, x, rows, cols));
    return p;
  }

  // TreeSHAP of the query rows with the cover counted from the rows of
  // x_train (both f64, row-major over the fitted features).
  tree_shap::ShapValues shap_values(BufferPool& pool, std::span<const double> x_train, size_t n_train,
                                    std::span<const double> query, size_t n_query) const
    requires std::same_as<S, Fitted>
  {
    return tree_shap::native_forest_shap_values<F>(pool, *model_, x_train, n_train, query, n_query);
  }

  // The class of the first largest probability of each row.
  AlgoResult<DeviceArray<int32_t>> predict_labels(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                  size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_TRY(auto p, predict_proba(pool, x, rows, cols));
    return labels_from_proba<F>(pool, std::move(p), rows, classes_);
  }
};

struct RandomForestClassifierBuilder : ForestHyper {
  template <class F>
  BuildResult<RandomForestClassifier<F>> build() const {
    ZORV_CHECK(check(kName));
    RandomForestClassifier<F> est;
    est.hyper = *this;
    return est;
  }
};

// `host` holds the values that `y` was uploaded from where the caller has
// them (HostInput); otherwise the labels are read back.
template <class F>
AlgoResult<RandomForestClassifier<F, Fitted>> fit(RandomForestClassifier<F, Unfit> est, BufferPool& pool,
                                                  const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                                  size_t cols, const HostInput<F>& host = {}) {
  ZORV_CHECK(check_fit_data(kName, x, y, rows, cols));
  ZORV_CHECK(est.hyper.check_columns(kName, cols));
  ZORV_TRY(const auto yh, read_host_values(pool, *y, host.y, "read_back"));
  ZORV_TRY(Labels lab, ingest_labels<F>(kName, yh.span()));
  auto res = rf::rf_fit_class<F>(pool, x, rows, cols, lab.y_idx, lab.classes.size(), est.hyper.params(cols));
  if (!res) return std::unexpected(forest_refusal(kName, std::move(res).error(), est.hyper, rows));
  RandomForestClassifier<F, Fitted> out;
  out.hyper = est.hyper;
  out.model_ = std::move(res->model);
  out.feature_importances_ = std::move(res->importances);
  out.oob_score_ = res->oob_score;
  out.n_classes = lab.classes.size();
  out.classes_ = std::move(lab.classes);
  return out;
}

}  // namespace zorv_algos::ensemble::random_forest_classifier
