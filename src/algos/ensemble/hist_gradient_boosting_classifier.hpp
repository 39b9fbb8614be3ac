// Histogram gradient-boosting classifier: integer class labels taken in on
// the host, logistic boosting for two classes and softmax boosting (one tree
// per class and iteration) for more, trees grown level-wise on the device;
// probabilities from the raw scores on the device, labels as each row's
// first largest probability.
#pragma once
#include <optional>
#include <vector>

#include "algos/ensemble/boosting_common.hpp"
#include "algos/host_input.hpp"
#include "algos/typestate.hpp"

namespace zorv_algos::ensemble::hist_gradient_boosting_classifier {

namespace hgb = zorv_prims::hist_gradient_boosting;
using typestate::Fitted;
using typestate::Unfit;

inline constexpr std::string_view kName = "hist_gradient_boosting_classifier";

template <class F, class S = Unfit>
struct HistGradientBoostingClassifier {
  std::optional<hgb::HgbModel<F>> model_;
  std::vector<int32_t> classes_;
  BoostHyper hyper;
  size_t n_classes = 0;

  // rows · n_classes probabilities, row-major, columns in the order of classes_.
  AlgoResult<DeviceArray<F>> predict_proba(BufferPool& pool, const DeviceArray<F>& x, size_t rows, size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_CHECK(check_x(x, rows, cols));
    ZORV_TRY(auto p, hgb::hgb_predict_proba<F>(pool, *model_, x, rows, cols));
    return p;
  }

  AlgoResult<DeviceArray<int32_t>> predict_labels(BufferPool& pool, const DeviceArray<F>& x, size_t rows,
                                                  size_t cols) const
    requires std::same_as<S, Fitted>
  {
    ZORV_TRY(auto p, predict_proba(pool, x, rows, cols));
    return labels_from_proba<F>(pool, std::move(p), rows, classes_);
  }
};

struct HistGradientBoostingClassifierBuilder : BoostHyper {
  template <class F>
  BuildResult<HistGradientBoostingClassifier<F>> build() const {
    ZORV_CHECK(check(kName));
    HistGradientBoostingClassifier<F> est;
    est.hyper = *this;
    return est;
  }
};

// `host` holds the values that `y` was uploaded from where the caller has
// them (HostInput); otherwise the labels are read back.
template <class F>
AlgoResult<HistGradientBoostingClassifier<F, Fitted>> fit(HistGradientBoostingClassifier<F, Unfit> est,
                                                          BufferPool& pool, const DeviceArray<F>& x,
                                                          const DeviceArray<F>* y, size_t rows, size_t cols,
                                                          const HostInput<F>& host = {}) {
  ZORV_CHECK(check_fit_data(kName, x, y, rows, cols));
  ZORV_TRY(const auto yh, read_host_values(pool, *y, host.y, "read_back"));
  ZORV_TRY(Labels lab, ingest_labels<F>(kName, yh.span()));
  auto model = hgb::hgb_fit_class<F>(pool, x, rows, cols, lab.y_idx, lab.classes.size(), est.hyper.params());
  if (!model) return std::unexpected(boost_refusal(kName, std::move(model).error(), est.hyper));
  HistGradientBoostingClassifier<F, Fitted> out;
  out.model_ = std::move(*model);
  out.n_classes = lab.classes.size();
  out.classes_ = std::move(lab.classes);
  out.hyper = est.hyper;
  return out;
}

}  // namespace zorv_algos::ensemble::hist_gradient_boosting_classifier
