// The model arrays of a fit in training: allocation, the empty-leaf init
// and the re-layout at another depth.
#include "prims/tree_model.hpp"

namespace zorv_prims::tree_model {

namespace tkm = zorv_kernels::tree_model;

namespace {
constexpr uint32_t kWidth = 256;
}  // namespace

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
  const auto g = launch_dims_1d_folded(uint32_t(slots), kWidth);
  ZORV_CHECK(tkm::model_init<F>(pool.client(), kernels, g.count, g.size, m.bindings(), uint32_t(slots), uint32_t(nv)));
  return m;
}

template <class F, class I>
PrimResult<void> ModelArrays<F, I>::relayout(size_t to) {
  ZORV_TRY(ModelArrays next, alloc(*pool_, *kernels_, n_trees_, nv_, to, check_));
  const auto g = launch_dims_1d_folded(uint32_t(n_trees_ * heap_slots(to)), kWidth);
  ZORV_CHECK(tkm::model_relayout<F>(pool_->client(), *kernels_, g.count, g.size, bindings(), next.bindings(),
                                   uint32_t(n_trees_), uint32_t(total_nodes()), uint32_t(heap_slots(to)),
                                   uint32_t(nv_)));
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
