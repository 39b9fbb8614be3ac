// Boosting prediction: raw scores by the fused tree walk (over the packed
// uniform-walk layout when the model has one, else over the model arrays;
// iterations split into blocks walked side by side when there are few query
// rows, the blocks' partial scores summed by a second kernel), and
// probabilities from them (logistic for one score column, a softmax from the
// row maxima and sums of exponentials otherwise).
#include <algorithm>

#include "core/format.hpp"
#include "device/abflag.hpp"
#include "kernels/gbt.hpp"
#include "prims/hist_gradient_boosting.hpp"
#include "prims/random_forest.hpp"

namespace zorv_prims::hist_gradient_boosting {

namespace gk = zorv_kernels::gbt;
using device_array::ScopedArray;

namespace {

constexpr uint32_t kWidth = 256;

LaunchDims over(size_t count) { return launch_dims_1d_folded(uint32_t(count), kWidth); }

// ZORV_HGB_ARRAY_WALK=1 walks the model arrays even when the model is packed
// (tests compare the two walks).
bool array_walk_forced() { return abflag::is_on("ZORV_HGB_ARRAY_WALK"); }

uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

template <class F>
PrimResult<DeviceArray<F>> hgb_predict_raw(BufferPool& pool, const HgbModel<F>& m, const DeviceArray<F>& xq,
                                           size_t q, size_t d) {
  if (q == 0 || d == 0 || mul(q, d) != xq.len) return std::unexpected(PrimError::ShapeMismatch("xq", q, d, xq.len));
  if (d != m.n_features) return std::unexpected(PrimError::DimensionMismatch("n_features", m.n_features, d));
  const uint64_t qkt = mul(mul(q, m.k), m.n_iters);
  if (qkt > kU32Max) return std::unexpected(PrimError::PastIndexLimit("n_trees*q", qkt));
  if (mul(q, d) > kU32Max) return std::unexpected(PrimError::PastIndexLimit("q*d", mul(q, d)));
  auto& client = pool.client();
  const size_t qk = q * m.k;
  const PredictBlocks pb = predict_blocks(qk, m.n_iters);
  const size_t slots = m.n_iters * m.k * m.total_nodes;
  ZORV_TRY(auto partial, ScopedArray<F>::empty(pool, pb.n_blocks * qk));
  // Iterations one invocation walks per launch within the loop budget.
  const size_t per = std::max<size_t>((random_forest::loop_room() - 16) / (m.max_depth + 1), 1);
  const gk::PackedWalk w{Binding{m.walk.handle, 0, slots}, m.walk_final.bind()};
  const bool packed = m.walk.handle && !array_walk_forced();
  // The walk in blocks of rows in whole workgroups (one block of
  // iterations: rows only; its invocations' outputs are row-major; with
  // several blocks of iterations all the rows are one item, their
  // invocations' outputs laid out by block), each through the iterations
  // (the plan's second axis) in ranges within the loop budget and the
  // launch's work budget (k · (max_depth + 1) units a row and iteration, all
  // the blocks' walks of a row with several blocks).
  const double walk_work = double(m.k * (m.max_depth + 1) * pb.n_blocks);
  const bool by_rows = pb.n_blocks == 1;
  const runtime::KernelDef& def = packed ? gk::GbtPredictWalkInfo : gk::GbtPredictFusedInfo;
  ZORV_CHECK(for_blocks(client,
                        {.kernel = def,
                         .elem = runtime::elem_of<F>(),
                         .items = by_rows ? q : 1,
                         .work = per_item_and_entry(0.0, by_rows ? walk_work : walk_work * double(q)),
                         .granule = by_rows ? kWidth : 1,
                         .slices = pb.iters_per_block,
                         .max_slice = per},
                        [&](const Block& b) -> PrimResult<void> {
                          const size_t r0 = by_rows ? b.first : 0, qb = by_rows ? b.count : q;
                          const gk::PredictFused a{xq.bind(r0 * d, qb * d),
                                                   Binding{m.split_feature.handle, 0, slots},
                                                   Binding{m.threshold.handle, 0, slots},
                                                   Binding{m.is_leaf.handle, 0, slots},
                                                   Binding{m.leaf_value.handle, 0, slots},
                                                   Binding{m.baseline.handle, 0, m.k},
                                                   by_rows ? partial.bind(r0 * m.k, qb * m.k) : partial.bind(),
                                                   uint32_t(qb),
                                                   uint32_t(d),
                                                   uint32_t(m.k),
                                                   uint32_t(m.max_depth),
                                                   uint32_t(m.n_iters),
                                                   uint32_t(m.total_nodes),
                                                   uint32_t(pb.iters_per_block),
                                                   uint32_t(pb.n_blocks)};
                          const auto g = over(pb.n_blocks * qb * m.k);
                          const uint32_t i0 = uint32_t(b.slice_first), i1 = uint32_t(b.slice_end());
                          return packed ? gk::gbt_predict_walk<F>(client, g.count, g.size, a, w, i0, i1)
                                        : gk::gbt_predict_fused<F>(client, g.count, g.size, a, i0, i1);
                        }));
  if (pb.n_blocks == 1) return partial.take();
  ZORV_TRY(auto out, DeviceArray<F>::empty(pool, qk));
  const auto gs = over(qk);
  auto r = gk::gbt_sum_partials<F>(client, gs.count, gs.size, partial.bind(), out.bind(), uint32_t(qk),
                                   uint32_t(pb.n_blocks));
  if (!r) {
    out.release(pool);
    return std::unexpected(r.error());
  }
  return out;
}

template <class F>
PrimResult<DeviceArray<F>> hgb_predict_proba(BufferPool& pool, const HgbModel<F>& m, const DeviceArray<F>& xq,
                                             size_t q, size_t d) {
  if (m.n_classes < 2) return std::unexpected(PrimError::DimensionMismatch("n_classes", m.n_classes, 2));
  ZORV_TRY(auto raw_dev, hgb_predict_raw<F>(pool, m, xq, q, d));
  ScopedArray<F> raw(pool, std::move(raw_dev));
  auto& client = pool.client();
  const size_t nc = m.n_classes;
  ZORV_TRY(auto proba, ScopedArray<F>::empty(pool, q * nc));
  const auto g_q = over(q);
  if (m.k == 1) {
    ZORV_CHECK(gk::gbt_proba_binary<F>(client, g_q.count, g_q.size, raw.bind(), proba.bind(), uint32_t(q)));
    return proba.take();
  }
  ZORV_TRY(auto row_max, ScopedArray<F>::empty(pool, q));
  ZORV_TRY(auto row_sumexp, ScopedArray<F>::empty(pool, q));
  ZORV_CHECK(gk::gbt_row_max<F>(client, g_q.count, g_q.size, raw.bind(), row_max.bind(), uint32_t(q), uint32_t(nc)));
  ZORV_CHECK(gk::gbt_row_sumexp<F>(client, g_q.count, g_q.size, raw.bind(), row_max.bind(), row_sumexp.bind(),
                                   uint32_t(q), uint32_t(nc)));
  const auto g_qk = over(q * nc);
  ZORV_CHECK(gk::gbt_proba_multi<F>(client, g_qk.count, g_qk.size, raw.bind(), row_max.bind(), row_sumexp.bind(),
                                    proba.bind(), uint32_t(q), uint32_t(nc)));
  return proba.take();
}

#define ZORV_HGB_PREDICT(F)                                                                                      \
  template PrimResult<DeviceArray<F>> hgb_predict_raw<F>(BufferPool&, const HgbModel<F>&, const DeviceArray<F>&, \
                                                         size_t, size_t);                                        \
  template PrimResult<DeviceArray<F>> hgb_predict_proba<F>(BufferPool&, const HgbModel<F>&,                      \
                                                           const DeviceArray<F>&, size_t, size_t);
ZORV_HGB_PREDICT(float)
ZORV_HGB_PREDICT(double)
#undef ZORV_HGB_PREDICT

}  // namespace zorv_prims::hist_gradient_boosting
