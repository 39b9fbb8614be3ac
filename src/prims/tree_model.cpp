// The model arrays of a fit in training: allocation, the empty-leaf init
// and the re-layout at another depth; the launch blocks of tree work.
#include "prims/tree_model.hpp"

#include <cmath>

namespace zorv_prims::tree_model {

namespace tkm = zorv_kernels::tree_model;

namespace {
constexpr uint32_t kWidth = 256;

// The work units of one slot of the init and re-layout: the values it writes.
double slot_work(const tkm::ModelKernels& k, size_t nv) { return double(4 + nv + (k.decrease ? 1 : 0)); }
}  // namespace

WalkBlocks walk_blocks(runtime::Client& c, const runtime::KernelDef& k, runtime::ElemType e, size_t rows,
                       size_t trees, size_t max_trees, double work, size_t min_rows) {
  rows = std::max<size_t>(rows, 1);
  const size_t per = std::clamp<size_t>(max_trees, 1, std::max<size_t>(trees, 1));
  WalkBlocks b{size_t(block_items(c, k, e, work * double(per), rows)), per};
  const size_t least = std::clamp<size_t>(min_rows, 1, rows);
  if (b.rows < least) {
    b.rows = least;
    b.trees = size_t(block_items(c, k, e, work * double(least), per));
  }
  return b;
}

PartBlocks part_blocks(runtime::Client& c, const runtime::KernelDef& k, runtime::ElemType e, size_t trees,
                       double tree_work, double tree_fixed, size_t min_parts) {
  const double budget = double(block_items(c, k, e, 1.0, UINT64_MAX));
  PartBlocks b{1, std::clamp<size_t>(min_parts, 1, kMaxParts)};
  if (budget > tree_fixed && tree_work / double(b.parts) + tree_fixed > budget)
    b.parts = std::clamp<size_t>(size_t(std::ceil(tree_work / (budget - tree_fixed))), b.parts, kMaxParts);
  const double per_tree = tree_work / double(b.parts) + tree_fixed;
  b.trees = per_tree > 0 ? size_t(std::clamp(std::floor(budget / per_tree), 1.0, double(std::max<size_t>(trees, 1))))
                         : std::max<size_t>(trees, 1);
  return b;
}

template <class F, class I>
PrimResult<ModelArrays<F, I>> ModelArrays<F, I>::alloc(BufferPool& pool, const tkm::ModelKernels& kernels,
                                                       size_t n_trees, size_t nv, size_t depth, Check check) {
  ZORV_CHECK(check(n_trees, depth, nv, sizeof(F)));
  const size_t slots = n_trees * heap_slots(depth);
  using device_array::ScopedArray;
  ZORV_TRY(auto sf, ScopedArray<I>::empty(pool, slots));
  ZORV_TRY(auto sb, ScopedArray<uint32_t>::empty(pool, slots));
  ZORV_TRY(auto th, ScopedArray<F>::empty(pool, slots));
  ZORV_TRY(auto il, ScopedArray<I>::empty(pool, slots));
  ZORV_TRY(auto lf, ScopedArray<F>::empty(pool, slots * nv));
  std::optional<ScopedArray<F>> nd;
  if (kernels.decrease) {
    ZORV_TRY(auto a, ScopedArray<F>::empty(pool, slots));
    nd.emplace(std::move(a));
  }
  return ModelArrays(pool, kernels, n_trees, nv, depth, check, std::move(sf), std::move(sb), std::move(th),
                     std::move(il), std::move(lf), std::move(nd));
}

template <class F, class I>
PrimResult<ModelArrays<F, I>> ModelArrays<F, I>::make(BufferPool& pool, const tkm::ModelKernels& kernels,
                                                      size_t n_trees, size_t nv, size_t depth, Check check) {
  ZORV_TRY(ModelArrays m, alloc(pool, kernels, n_trees, nv, depth, check));
  const size_t slots = n_trees * heap_slots(depth);
  const double per_slot = slot_work(kernels, nv);
  const tkm::ModelBindings all = m.bindings();
  ZORV_CHECK(for_launch_blocks(pool.client(), kernels.init, runtime::elem_of<F>(), per_slot, slots,
                               [&](size_t s0, size_t c) {
                                 const auto g = launch_dims_1d_folded(uint32_t(c), kWidth);
                                 return tkm::model_init<F>(pool.client(), kernels, g.count, g.size,
                                                           tkm::model_slots(all, s0, c, nv), uint32_t(c), uint32_t(nv),
                                                           double(c) * per_slot);
                               }));
  return m;
}

template <class F, class I>
PrimResult<void> ModelArrays<F, I>::relayout(size_t to) {
  ZORV_TRY(ModelArrays next, alloc(*pool_, *kernels_, n_trees_, nv_, to, check_));
  // Blocks of whole trees: a tree's slots are laid out from its own.
  const size_t sn = total_nodes(), dn = heap_slots(to);
  const double per_tree = double(dn) * slot_work(*kernels_, nv_);
  const tkm::ModelBindings src = bindings(), dst = next.bindings();
  ZORV_CHECK(for_launch_blocks(pool_->client(), kernels_->relayout, runtime::elem_of<F>(), per_tree, n_trees_,
                               [&](size_t t0, size_t c) {
                                 const auto g = launch_dims_1d_folded(uint32_t(c * dn), kWidth);
                                 return tkm::model_relayout<F>(pool_->client(), *kernels_, g.count, g.size,
                                                               tkm::model_slots(src, t0 * sn, c * sn, nv_),
                                                               tkm::model_slots(dst, t0 * dn, c * dn, nv_), uint32_t(c),
                                                               uint32_t(sn), uint32_t(dn), uint32_t(nv_),
                                                               double(c) * per_tree);
                               }));
  split_feature = std::move(next.split_feature);
  split_bin = std::move(next.split_bin);
  threshold = std::move(next.threshold);
  is_leaf = std::move(next.is_leaf);
  leaf = std::move(next.leaf);
  node_decrease = std::move(next.node_decrease);
  depth_ = to;
  return {};
}

template <class F, class I>
PrimResult<void> ModelArrays<F, I>::deepen(size_t l, size_t max_depth, std::string_view prim) {
  auto fits = [&](size_t to) { return check_(n_trees_, to, nv_, sizeof(F)).has_value(); };
  const size_t to = grow_depth(l, depth_, max_depth, fits);
  if (!fits(to)) return std::unexpected(PrimError::TreesTooDeep(prim, l, depth_, n_trees_));
  return relayout(to);
}

template <class F, class I>
tkm::ModelBindings ModelArrays<F, I>::bindings() const {
  return {split_feature.bind(), split_bin.bind(), threshold.bind(), is_leaf.bind(), leaf.bind(),
          node_decrease ? node_decrease->bind() : Binding{}};
}

// The forest's arrays (int32 indices) and boosting's (uint32).
#define ZORV_TREE_MODEL(F)               \
  template class ModelArrays<F, int32_t>; \
  template class ModelArrays<F, uint32_t>;
ZORV_TREE_MODEL(float)
ZORV_TREE_MODEL(double)
#undef ZORV_TREE_MODEL

}  // namespace zorv_prims::tree_model
