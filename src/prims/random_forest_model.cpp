// The device forest: construction from flat host arrays, the packed walk
// nodes, and prediction (leaf lookup, class votes and means, and the fused
// walk-and-average path).
#include <algorithm>
#include <optional>

#include "core/format.hpp"
#include "kernels/tree.hpp"
#include "prims/random_forest.hpp"

namespace zorv_prims::random_forest {

namespace tk = zorv_kernels::tree;
using device_array::ScopedArray;

namespace {

// Workgroup size of the launches here, and the granule of the plans over rows and node slots, so
// those blocks are cut between workgroups rather than inside one.
constexpr uint32_t kWidth = 256;

// Shape check shared by rf_predict_reg and rf_predict_proba. They call it first because the
// prediction paths behind them narrow sizes to 32 bits without checking again.
template <class F>
PrimResult<void> check_query(const RfModel<F>& m, size_t xq_len, size_t q, size_t d) {
  // The zero tests come first because d and q are divisors below. The division catches a product
  // that wrapped: q = 2^63 and d = 2 multiply to 0 in 64 bits, so an empty xq would pass the
  // comparison, but 0 / 2 is not 2^63.
  if (q == 0 || d == 0 || xq_len != q * d || xq_len / d != q)
    return std::unexpected(PrimError::ShapeMismatch("xq", q, d, xq_len));
  if (d != m.n_features) return std::unexpected(PrimError::DimensionMismatch("n_features", m.n_features, d));
  // Dividing avoids overflow in the test itself. The bound matters to the two-pass path, which
  // stores one leaf index for each tree and row and launches over c * q in 32 bits.
  if (m.n_trees > kU32Max / q) return std::unexpected(PrimError::PastIndexLimit("n_trees*q", m.n_trees * q));
  return {};
}

// Row means of the reached leaves' payloads (q · nv values) by the fused
// walk over packed nodes: blocks of rows in whole workgroups, each walked
// through the trees (the plan's second axis) in ranges that keep each
// invocation within the loop budget and each launch within its work budget
// (two units a row and tree for each level and payload value); the running
// sums stay in `out` between a block's launches.
template <class F>
PrimResult<DeviceArray<F>> predict_fused(BufferPool& pool, const RfModel<F>& m, const DeviceArray<F>& xq, size_t q) {
  const uint32_t nv = uint32_t(m.n_values);
  const size_t d = m.n_features;
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, q * nv));
  // Trees one invocation may walk: each is charged max_depth + nv + 1 steps, and 2 * nv steps are
  // set aside outside the trees. With a loop room of 7000, nv = 1 and depth 10 this gives 6998 /
  // 12 = 583 trees a launch.
  const size_t per = (size_t(loop_room()) - 2 * nv) / (m.max_depth + nv + 1);
  const double walk_work = double(2 * (m.max_depth + nv));
  // The length counts packed nodes, not the 32-bit words the array was allocated in; one node
  // takes node_words<F>() words.
  const Binding walk{m.walk.handle, 0, m.n_trees * m.total_nodes};
  ZORV_CHECK(for_blocks(pool.client(),
                        {.kernel = tk::RfPredictFusedInfo,
                         .elem = runtime::elem_of<F>(),
                         .items = q,
                         .work = per_item_and_entry(0.0, walk_work),
                         .granule = kWidth,
                         .slices = m.n_trees,
                         .max_slice = per},
                        [&](const Block& b) {
                          const size_t r0 = b.first, qb = b.count;
                          const auto g = launch_dims_1d_folded(uint32_t(qb), kWidth);
                          // Rows are rebased by the bindings, so the kernel sees row r0 as row 0.
                          // The trees are not: both packed arrays are bound whole and the slice
                          // range picks the trees of this launch.
                          return tk::rf_predict_fused<F>(pool.client(), g.count, g.size, xq.bind(r0 * d, qb * d), walk,
                                                         m.walk_final.bind(), out.bind(r0 * nv, qb * nv), nv,
                                                         uint32_t(qb), uint32_t(d), uint32_t(m.max_depth),
                                                         uint32_t(m.n_trees), uint32_t(m.total_nodes),
                                                         uint32_t(b.slice_first), uint32_t(b.slice_end()));
                        }));
  return out.take();
}

}  // namespace

// Has three outcomes: the packed arrays, an error from the device, or an empty optional when the
// forest does not suit the fused walk. The last is a success, and callers must keep the flat
// arrays for the two-pass path. It takes bindings rather than a model, so the arrays need not
// belong to an RfModel.
template <class F>
PrimResult<std::optional<PackedTrees<F>>> pack_trees(BufferPool& pool, Binding split_feature, Binding threshold,
                                                     Binding is_leaf, Binding payload, size_t n_trees,
                                                     size_t max_depth, size_t total_nodes, size_t n_features,
                                                     size_t nv) {
  const size_t slots = n_trees * total_nodes;
  // Each tree gets 2^max_depth final payloads, one for each position at the deepest level: 100
  // trees of depth 3 make 800.
  const size_t finals = n_trees << max_depth;
  // The fused walk serves payloads it can sum in registers, with its
  // depth-max_depth payloads within the budget.
  const uint64_t limit = std::min<uint64_t>(kChunkBudget, capability::max_binding_bytes());
  // Both packed arrays must fit, since predict_fused binds each of them whole. For float, 100
  // trees of depth 10 with nv = 1 need 102400 * 4 = 409600 bytes of final payloads.
  if (nv > tk::kFusedMaxValues || finals * nv * sizeof(F) > limit || slots * tk::node_words<F>() * 4 > limit)
    return std::nullopt;
  // An early return is fine here because nothing is held yet. The next allocation is tested by
  // hand instead, as walk has to go back to the pool before its error is returned.
  ZORV_TRY(auto walk, DeviceArray<uint32_t>::empty(pool, slots * tk::node_words<F>()));
  auto fin = DeviceArray<F>::empty(pool, finals * nv);
  if (!fin) {
    walk.release(pool);
    return std::unexpected(fin.error());
  }
  // Blocks of slots (each packed from its own), then of whole trees (each
  // tree's final payloads from its own slots).
  auto& client = pool.client();
  // Counted in nodes like the split arrays, so pack_nodes can cut all four bindings with the same
  // s0 and c.
  const Binding walk_all{walk.handle, 0, slots};
  const auto elem = runtime::elem_of<F>();
  auto pack_nodes = [&](const Block& b) {
    const size_t s0 = b.first, c = b.count;
    const auto g = launch_dims_1d_folded(uint32_t(c), kWidth);
    // The feature count is capped before it is narrowed; a plain cast would turn 2^32 + 3 into 3.
    return tk::rf_pack_nodes<F>(client, g.count, g.size, tk::sub_binding(split_feature, s0, c),
                                tk::sub_binding(threshold, s0, c), tk::sub_binding(is_leaf, s0, c),
                                tk::sub_binding(walk_all, s0, c), uint32_t(c),
                                uint32_t(std::min<size_t>(n_features, kU32Max)));
  };
  const size_t width = size_t(1) << max_depth;
  // Each final payload is charged max_depth + nv units: depth 3 and nv = 2 cost 8 * 5 = 40 units a
  // tree.
  const double tree_work = double(width) * double(max_depth + nv);
  // Three strides meet here: total_nodes flags and total_nodes * nv payload values a tree on
  // input, width * nv values on output. With depth 3, nv = 2 and t0 = 5, the output starts at
  // value 5 * 8 * 2 = 80.
  auto pack_final = [&](const Block& b) {
    const size_t t0 = b.first, c = b.count;
    const auto gf = launch_dims_1d_folded(uint32_t(c * width), kWidth);
    return tk::rf_pack_final<F>(client, gf.count, gf.size, tk::sub_binding(is_leaf, t0 * total_nodes, c * total_nodes),
                                tk::sub_binding(payload, t0 * total_nodes * nv, c * total_nodes * nv),
                                fin->bind(t0 * width * nv, c * width * nv), uint32_t(c), uint32_t(max_depth),
                                uint32_t(total_nodes), uint32_t(nv));
  };
  auto r = for_blocks(client,
                      {.kernel = tk::RfPackNodesInfo, .elem = elem, .items = slots, .work = per_item(1.0),
                       .granule = kWidth},
                      pack_nodes);
  // Runs only if the node pass succeeded, so r keeps the first error. Its items are trees, hence
  // no workgroup granule.
  if (r)
    r = for_blocks(client,
                   {.kernel = tk::RfPackFinalInfo, .elem = elem, .items = n_trees, .work = per_item(tree_work)},
                   pack_final);
  // Plain device arrays are returned to the pool by hand, so a failure in either pass must release
  // both.
  if (!r) {
    walk.release(pool);
    fin->release(pool);
    return std::unexpected(r.error());
  }
  return PackedTrees<F>{std::move(walk), std::move(*fin)};
}

// Attaches the packed arrays to a model whose flat arrays and shape fields are already set. When
// packing is declined the model is left as it was and the call still succeeds; prediction later
// looks at walk_final.handle to choose its path.
template <class F>
PrimResult<void> pack_walk(BufferPool& pool, RfModel<F>& m) {
  ZORV_TRY(auto packed, pack_trees<F>(pool, m.split_feature.bind(), m.threshold.bind(), m.is_leaf.bind(),
                                      m.leaf_dist.bind(), m.n_trees, m.max_depth, m.total_nodes, m.n_features,
                                      m.n_values));
  if (!packed) return {};
  m.walk = std::move(packed->walk);
  m.walk_final = std::move(packed->final_);
  return {};
}

// Checks every length and index limit before the first upload, so malformed input costs no device
// memory.
template <class F>
PrimResult<RfModel<F>> RfModel<F>::from_parts(BufferPool& pool, std::span<const int32_t> split_feature,
                                              std::span<const F> threshold, std::span<const int32_t> is_leaf,
                                              std::span<const F> leaf_dist, size_t n_trees, size_t max_depth,
                                              size_t n_features, size_t n_values) {
  // Tested before heap_slots is called with the depth; UINT64_MAX stands in for the node count in
  // the error.
  if (max_depth >= 63) return std::unexpected(PrimError::GeometryOverflow("total_nodes", n_trees, UINT64_MAX));
  const size_t tn = heap_slots(max_depth);
  size_t s;
  if (__builtin_mul_overflow(n_trees, tn, &s)) return std::unexpected(PrimError::GeometryOverflow("total_nodes", n_trees, tn));
  if (split_feature.size() != s) return std::unexpected(PrimError::ShapeMismatch("split_feature", n_trees, tn, split_feature.size()));
  if (threshold.size() != s) return std::unexpected(PrimError::ShapeMismatch("threshold", n_trees, tn, threshold.size()));
  if (is_leaf.size() != s) return std::unexpected(PrimError::ShapeMismatch("is_leaf", n_trees, tn, is_leaf.size()));
  size_t sv;
  // An overflowing product short-circuits, so the wrapped sv is never compared with the real
  // length.
  if (__builtin_mul_overflow(s, n_values, &sv) || leaf_dist.size() != sv)
    return std::unexpected(PrimError::ShapeMismatch("leaf_dist", s, n_values, leaf_dist.size()));
  if (s > kU32Max) return std::unexpected(PrimError::PastIndexLimit("total_nodes", s));
  // The caller supplies no impurity decreases, so node_decrease is filled with one zero a slot.
  const std::vector<F> zeros(s, F(0));
  RfModel m;
  ZORV_TRY(m.split_feature, DeviceArray<int32_t>::from_host(pool, split_feature));
  ZORV_TRY(m.threshold, DeviceArray<F>::from_host(pool, threshold));
  ZORV_TRY(m.is_leaf, DeviceArray<int32_t>::from_host(pool, is_leaf));
  ZORV_TRY(m.leaf_dist, DeviceArray<F>::from_host(pool, leaf_dist));
  ZORV_TRY(m.node_decrease, DeviceArray<F>::from_host(pool, std::span<const F>(zeros)));
  // The shape fields must be set before pack_walk, which reads them to size and cut the packed
  // arrays.
  m.n_trees = n_trees;
  m.max_depth = max_depth;
  m.total_nodes = tn;
  m.n_features = n_features;
  m.n_values = n_values;
  ZORV_CHECK(pack_walk(pool, m));
  return m;
}

// Launches blocks of trees but never splits the rows, so the caller must pass few enough rows for
// one tree's lookups to fit a launch and for n_trees * q indices to fit one binding.
// rf_predict_two_pass gets that limit from items_per_block.
template <class F>
PrimResult<DeviceArray<uint32_t>> predict_leaves(BufferPool& pool, const RfModel<F>& m, const Binding& xq, size_t q) {
  const size_t count = m.n_trees * q, tn = m.total_nodes;
  ZORV_TRY(auto out, ScopedArray<uint32_t>::empty(pool, count));
  // Blocks of whole trees: tree t's leaves are entries [t·q, (t + 1)·q).
  const double tree_work = double(q) * double(std::max<size_t>(m.max_depth, 1));
  ZORV_CHECK(for_blocks(pool.client(),
                        {.kernel = tk::RfPredictLeafInfo, .elem = runtime::elem_of<F>(), .items = m.n_trees,
                         .work = per_item(tree_work)},
                        [&](const Block& b) {
                          const size_t t0 = b.first, c = b.count;
                          const auto g = launch_dims_1d_folded(uint32_t(c * q), kWidth);
                          // The tree arrays and the output are rebased to tree t0, while xq stays
                          // the same for each block. With tn = 15, q = 100, t0 = 4 and c = 2, the
                          // launch reads nodes [60, 90) and writes leaves [400, 600).
                          return tk::rf_predict_leaf<F>(pool.client(), g.count, g.size, xq,
                                                        m.split_feature.bind(t0 * tn, c * tn),
                                                        m.threshold.bind(t0 * tn, c * tn),
                                                        m.is_leaf.bind(t0 * tn, c * tn), out.bind(t0 * q, c * q),
                                                        uint32_t(q), uint32_t(m.n_features), uint32_t(m.max_depth),
                                                        uint32_t(c), uint32_t(tn));
                        }));
  return out.take();
}

// Serves models without packed arrays and does not check the query itself; rf_predict_reg and
// rf_predict_proba do so before calling it.
template <class F>
PrimResult<DeviceArray<F>> rf_predict_two_pass(BufferPool& pool, const RfModel<F>& m, const DeviceArray<F>& xq,
                                               size_t q) {
  const size_t nv = m.n_values, d = m.n_features;
  ZORV_TRY(auto out, ScopedArray<F>::empty(pool, q * nv));
  auto& client = pool.client();
  // Blocks of rows (their leaf indices within one binding), each over the trees
  // (the plan's second axis) in ranges within the loop budget and the work
  // budget of the sums (nv units a row and tree): a block looks its rows'
  // leaves up before its first range of trees and gives them back after its
  // last; the sums stay in `out` between its launches.
  const runtime::KernelDef& sum_def = nv == 1 ? tk::RfMeanRegInfo : tk::RfVoteClassInfo;
  const size_t room = loop_room();
  // A tree costs one step in the mean kernel and nv steps in the vote kernel, with one tree's
  // worth held back. A room of 7000 allows 6999 trees for means, or 7000 / 10 - 1 = 699 for ten
  // classes.
  const size_t most = nv == 1 ? room - 1 : room / nv - 1;
  // A block's rows: one tree's lookups (max_depth units a row) fit a launch,
  // since predict_leaves launches blocks of whole trees.
  const size_t rows_most = items_per_block(client, tk::RfPredictLeafInfo, runtime::elem_of<F>(),
                                           double(std::max<size_t>(m.max_depth, 1)), leaf_rows_fit(m));
  const BlockPlan sums{.kernel = sum_def,
                       .elem = runtime::elem_of<F>(),
                       .items = q,
                       .work = per_item_and_entry(0.0, double(nv)),
                       .max_block = rows_most,
                       .slices = m.n_trees,
                       .max_slice = most};
  // Lives outside the lambda so one block's leaf indices survive across its tree ranges. This
  // relies on for_blocks finishing all ranges of a block, in order, before it starts the next.
  std::optional<ScopedArray<uint32_t>> leaves;
  ZORV_CHECK(for_blocks(client, sums, [&](const Block& b) -> PrimResult<void> {
    const size_t r0 = b.first, qb = b.count;
    // The first range marks a new block of rows. Looking up again on later ranges would give the
    // same leaves at the full cost of the walk.
    if (b.slice_first == 0) {
      ZORV_TRY(auto l, predict_leaves(pool, m, xq.bind(r0 * d, qb * d), qb));
      leaves.emplace(pool, std::move(l));
    }
    const auto g = launch_dims_1d_folded(uint32_t(qb), kWidth);
    const Binding ob = out.bind(r0 * nv, qb * nv);
    const uint32_t t0 = uint32_t(b.slice_first), t1 = uint32_t(b.slice_end());
    // Leaves and payloads are bound whole, and t0 and t1 select the trees to add into ob.
    if (nv == 1)
      ZORV_CHECK(tk::rf_mean_reg<F>(client, g.count, g.size, leaves->bind(), m.leaf_dist.bind(), ob, uint32_t(qb),
                                    uint32_t(m.n_trees), uint32_t(m.total_nodes), t0, t1));
    else
      ZORV_CHECK(tk::rf_vote_class<F>(client, g.count, g.size, leaves->bind(), m.leaf_dist.bind(), ob, uint32_t(qb),
                                      uint32_t(nv), uint32_t(m.n_trees), uint32_t(m.total_nodes), t0, t1));
    // Freed here rather than at the next emplace, so the old indices are gone before the next
    // block's lookup allocates its own.
    if (t1 == m.n_trees) leaves.reset();
    return {};
  }));
  return out.take();
}

// Regression needs exactly one value a leaf, so a class forest is refused rather than averaged.
template <class F>
PrimResult<DeviceArray<F>> rf_predict_reg(BufferPool& pool, const RfModel<F>& m, const DeviceArray<F>& xq, size_t q,
                                          size_t d) {
  ZORV_CHECK(check_query(m, xq.len, q, d));
  if (m.n_values != 1) return std::unexpected(PrimError::DimensionMismatch("n_values", m.n_values, 1));
  // A set handle means pack_walk stored the packed arrays; otherwise the flat arrays serve the
  // same query.
  if (m.walk_final.handle) return predict_fused(pool, m, xq, q);
  return rf_predict_two_pass(pool, m, xq, q);
}

// Returns q rows of n_values class shares, row after row. A single-value forest is refused, as it
// would select the mean kernel in the two-pass path.
template <class F>
PrimResult<DeviceArray<F>> rf_predict_proba(BufferPool& pool, const RfModel<F>& m, const DeviceArray<F>& xq,
                                            size_t q, size_t d) {
  ZORV_CHECK(check_query(m, xq.len, q, d));
  if (m.n_values < 2) return std::unexpected(PrimError::DimensionMismatch("n_values", m.n_values, 2));
  if (m.walk_final.handle) return predict_fused(pool, m, xq, q);
  return rf_predict_two_pass(pool, m, xq, q);
}

// The template bodies live in this source file, so other sources can link only to what is
// instantiated here. A new public template must be added to this list.
#define ZORV_RF_MODEL(F)                                                                                          \
  template struct RfModel<F>;                                                                                     \
  template PrimResult<void> pack_walk<F>(BufferPool&, RfModel<F>&);                                               \
  template PrimResult<std::optional<PackedTrees<F>>> pack_trees<F>(BufferPool&, Binding, Binding, Binding, Binding, \
                                                                   size_t, size_t, size_t, size_t, size_t);       \
  template PrimResult<DeviceArray<uint32_t>> predict_leaves<F>(BufferPool&, const RfModel<F>&, const Binding&,    \
                                                               size_t);                                           \
  template PrimResult<DeviceArray<F>> rf_predict_two_pass<F>(BufferPool&, const RfModel<F>&, const DeviceArray<F>&, \
                                                             size_t);                                             \
  template PrimResult<DeviceArray<F>> rf_predict_reg<F>(BufferPool&, const RfModel<F>&, const DeviceArray<F>&,    \
                                                        size_t, size_t);                                          \
  template PrimResult<DeviceArray<F>> rf_predict_proba<F>(BufferPool&, const RfModel<F>&, const DeviceArray<F>&,  \
                                                          size_t, size_t);
ZORV_RF_MODEL(float)
ZORV_RF_MODEL(double)
#undef ZORV_RF_MODEL

}  // namespace zorv_prims::random_forest
