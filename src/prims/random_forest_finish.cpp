// The finish of a forest fit on the host: the mean decrease of impurity from
// the levels' splits, and the out-of-bag score (each training row predicted
// by the trees whose bootstrap left it out, then scored by accuracy or R²).
#include <algorithm>
#include <cmath>
#include <functional>

#include "core/float_cast.hpp"
#include "core/format.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "device/log.hpp"
#include "prims/random_forest.hpp"

namespace zorv_prims::random_forest {

std::vector<double> importances_of(const std::vector<RfLevelSplits>& levels, size_t n_trees, size_t d) {
  std::vector<double> imp(d, 0.0), per(d);
  size_t used = 0;
  for (size_t t = 0; t < n_trees; ++t) {
    std::fill(per.begin(), per.end(), 0.0);
    for (const RfLevelSplits& lv : levels)
      for (size_t i = t * lv.slots; i < (t + 1) * lv.slots; ++i)
        if (lv.decrease[i] != 0.0) per[uint32_t(lv.feature[i])] += lv.decrease[i];
    double total = 0.0;
    for (double v : per) total += v;
    if (total > 0.0) {
      for (size_t f = 0; f < d; ++f) imp[f] += per[f] / total;
      ++used;
    }
  }
  if (used > 0) {
    for (double& v : imp) v /= double(used);
    double g = 0.0;
    for (double v : imp) g += v;
    if (g > 0.0)
      for (double& v : imp) v /= g;
  }
  return imp;
}

namespace {

// Per training row: the class with the most summed share (or the mean
// value) over the trees whose bootstrap left it out, UINT32_MAX (NaN) when
// no tree left it out.
struct OobRows {
  std::vector<uint32_t> pred_class;
  std::vector<double> pred_value;
};

// The rows' leaves in blocks of rows that fit one binding and whose one
// tree's lookups fit a launch (predict_leaves launches blocks of whole
// trees), each block's leaves read back and its rows shared out among the
// host workers, which look for a stop as they go. `counts` are the trees'
// bootstrap counts, `dist` the leaves' payload widened.
template <class F>
PrimResult<OobRows> oob_predictions(BufferPool& pool, const RfModel<F>& m, const DeviceArray<F>& x, size_t n,
                                    bool cls, const std::vector<uint32_t>& counts, const std::vector<double>& dist) {
  const size_t T = m.n_trees, TN = m.total_nodes, K = m.n_values, d = m.n_features;
  OobRows out{std::vector<uint32_t>(cls ? n : 0, UINT32_MAX), std::vector<double>(cls ? 0 : n, std::nan(""))};
  std::vector<uint32_t>& pred_class = out.pred_class;
  std::vector<double>& pred_value = out.pred_value;
  const BlockPlan plan{.kernel = zorv_kernels::tree::RfPredictLeafInfo,
                       .elem = runtime::elem_of<F>(),
                       .items = n,
                       .work = per_item(double(std::max<size_t>(m.max_depth, 1))),
                       .max_block = leaf_rows_fit(m)};
  ZORV_CHECK(for_blocks(pool.client(), plan, [&](const Block& b) -> PrimResult<void> {
    const size_t r0 = b.first, qb = b.count;
    ZORV_TRY(auto dl, predict_leaves(pool, m, x.bind(r0 * d, qb * d), qb));
    device_array::ScopedArray<uint32_t> scoped(pool, std::move(dl));
    ZORV_TRY(const std::vector<uint32_t> leaves, scoped.read(kPrim));
    // A row's steps: its trees, each adding K payload values.
    return zorv_device::host_parallel::for_ranges_or_stop(kPrim, qb, 4096, T * (K + 1), [&](size_t i0, size_t i1) {
      std::vector<double> votes(K);
      for (size_t i = i0; i < i1; ++i) {
        const size_t row = r0 + i;
        size_t oob = 0;
        double sum = 0.0;
        std::fill(votes.begin(), votes.end(), 0.0);
        for (size_t t = 0; t < T; ++t) {
          if (counts[t * n + row] != 0) continue;
          const size_t slot = t * TN + leaves[t * qb + i];
          if (cls)
            for (size_t k = 0; k < K; ++k) votes[k] += dist[slot * K + k];
          else
            sum += dist[slot];
          ++oob;
        }
        if (oob == 0) continue;
        if (cls) {
          size_t best = 0;
          for (size_t k = 1; k < K; ++k)
            if (votes[k] > votes[best]) best = k;
          pred_class[row] = uint32_t(best);
        } else {
          pred_value[row] = sum / double(oob);
        }
      }
    });
  }));
  return out;
}

// The accuracy of the rows some tree left out against their labels, 0 with
// none; the rows no tree left out are counted in `zero_rows`.
double oob_accuracy(const std::vector<uint32_t>& pred_class, const std::vector<uint32_t>& labels, size_t n,
                    size_t& zero_rows) {
  size_t scored = 0, correct = 0;
  for (size_t i = 0; i < n; ++i) {
    if (pred_class[i] == UINT32_MAX) {
      ++zero_rows;
      continue;
    }
    ++scored;
    correct += pred_class[i] == labels[i];
  }
  return scored > 0 ? double(correct) / double(scored) : 0.0;
}

// The R² of the rows some tree left out against their targets, 0 with none
// or where those targets are all equal (SS_tot not positive); the rows no
// tree left out are counted in `zero_rows`.
double oob_r2(const std::vector<double>& pred_value, const std::vector<double>& ys, size_t n, size_t& zero_rows) {
  size_t scored = 0;
  double sy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(pred_value[i])) {
      ++zero_rows;
      continue;
    }
    ++scored;
    sy += ys[i];
  }
  if (scored == 0) return 0.0;
  const double mean = sy / double(scored);
  double ss_res = 0.0, ss_tot = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(pred_value[i])) continue;
    ss_res += (ys[i] - pred_value[i]) * (ys[i] - pred_value[i]);
    ss_tot += (ys[i] - mean) * (ys[i] - mean);
  }
  return ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
}

}  // namespace

template <class F>
PrimResult<double> oob_score_of(BufferPool& pool, const RfModel<F>& m, const DeviceArray<F>& x, size_t n,
                                const RfTarget<F>& target, const RfParams& p, size_t threads) {
  const size_t T = m.n_trees;
  const auto seeds = derive_seeds(p.seed, true, T, false, 0);
  const auto counts = bootstrap_counts(seeds.tree, n, threads);
  ZORV_CHECK(zorv_device::interrupt::check(kPrim));
  ZORV_TRY(const std::vector<F> payload, m.leaf_dist.read(pool, kPrim));
  const auto dist = zorv_core::float_cast::to_f64_vec<F>(payload);
  const bool cls = target.is_class();
  std::vector<uint32_t> labels;
  std::vector<double> ys;
  if (cls) {
    ZORV_TRY(labels, std::get<0>(target.v).y_idx->read(pool, kPrim));
  } else {
    ZORV_TRY(const std::vector<F> yh, std::get<1>(target.v).y->read(pool, kPrim));
    ys = zorv_core::float_cast::to_f64_vec<F>(yh);
  }
  ZORV_TRY(const OobRows rows, oob_predictions(pool, m, x, n, cls, counts, dist));
  size_t zero_rows = 0;
  const double score =
      cls ? oob_accuracy(rows.pred_class, labels, n, zero_rows) : oob_r2(rows.pred_value, ys, n, zero_rows);
  if (zero_rows > 0)
    zorv_device::log::warn("zorv_prims::random_forest",
                           zorv_core::format::fill("random_forest: {} training row(s) had zero out-of-bag trees and "
                                                   "were excluded from oob_score_ (increase n_estimators or "
                                                   "bootstrap variance)",
                                                   {zorv_core::format::count(zero_rows)}));
  return score;
}

template PrimResult<double> oob_score_of<float>(BufferPool&, const RfModel<float>&, const DeviceArray<float>&,
                                                size_t, const RfTarget<float>&, const RfParams&, size_t);
template PrimResult<double> oob_score_of<double>(BufferPool&, const RfModel<double>&, const DeviceArray<double>&,
                                                 size_t, const RfTarget<double>&, const RfParams&, size_t);

}  // namespace zorv_prims::random_forest
