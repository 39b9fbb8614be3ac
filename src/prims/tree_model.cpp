// The model arrays of a fit in training: allocation, the empty-leaf init
// and the re-layout at another depth; the plans of counts in shares.
#include "prims/tree_model.hpp"

#include <cmath>

namespace zorv_prims::tree_model {

namespace tkm = zorv_kernels::tree_model;

namespace {
// Sizes device work so it can be cut into launches, and keeps per-slot tree arrays that can be
// laid out again at another depth. count_shares picks a share count, and count_plan turns it into
// a plan that estimates each block's work. make and relayout take unfilled arrays from alloc and
// write every slot through for_blocks; deepen picks a depth and hands it to relayout. Slot offsets
// follow from the depth, so the arrays and depth_ must change together.
constexpr uint32_t kWidth = 256;

// The work units of one slot of the init and re-layout: the values it writes.
double slot_work(const tkm::ModelKernels& k, size_t nv) { return double(4 + nv + (k.decrease ? 1 : 0)); }
}  // namespace

// Divides the longest walk by the budget left after the fixed units, rounding up. With a walk of
// 1000, fixed 100, budget 400 and min_shares 1, one share would cost 1100, so the result is
// ceil(1000 / 300) = 4 and a share costs 350.
size_t count_shares(const TreeCount& c, double budget, size_t min_shares) {
  const size_t least = std::clamp<size_t>(min_shares, 1, kMaxShares);
  const double most = c.walk.empty() ? 0.0 : *std::max_element(c.walk.begin(), c.walk.end());
  // When the budget does not exceed the fixed units, no share count can meet it and the divisor
  // below would be zero or negative, so the minimum is returned.
  if (!(budget > c.fixed) || most / double(least) + c.fixed <= budget) return least;
  return size_t(std::clamp(std::ceil(most / (budget - c.fixed)), double(least), double(kMaxShares)));
}

zorv_device::BlockPlan count_plan(const runtime::KernelDef& k, runtime::ElemType e, const TreeCount& c,
                                  size_t shares) {
  // The walks' prefix sums: a block's work from its first tree and count.
  std::vector<double> prefix(c.walk.size() + 1, 0.0);
  // Walks of 10, 20, 30 give 0, 10, 30, 60; trees 1 and 2 at one of 2 shares then cost (60 - 10) /
  // 2 = 25 plus twice the fixed units.
  for (size_t t = 0; t < c.walk.size(); ++t) prefix[t + 1] = prefix[t] + c.walk[t];
  const double fixed = c.fixed, per_share = 1.0 / double(std::max<size_t>(shares, 1));
  // The closure owns the sums and copies the scalars, so the estimate does not depend on c staying
  // alive.
  auto work = [prefix = std::move(prefix), fixed, per_share](uint64_t first, uint64_t count, uint64_t slice) {
    return (prefix[first + count] - prefix[first]) * double(slice) * per_share + double(count) * fixed;
  };
  return zorv_device::BlockPlan{.kernel = k,
                                .elem = e,
                                .items = c.walk.size(),
                                .work = std::move(work),
                                .slices = std::max<size_t>(shares, 1),
                                .max_slice = 1};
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
  // Without decrease, nd stays empty and bindings() passes a default Binding in its place;
  // slot_work charges the extra value under the same condition.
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
  // Blocks of slots, each written alone.
  ZORV_CHECK(for_blocks(pool.client(),
                        {.kernel = kernels.init, .elem = runtime::elem_of<F>(), .items = slots,
                         .work = per_item(per_slot), .granule = kWidth},
                        [&](const Block& b) {
                          const auto g = launch_dims_1d_folded(uint32_t(b.count), kWidth);
                          return tkm::model_init<F>(pool.client(), kernels, g.count, g.size,
                                                    tkm::model_slots(all, b.first, b.count, nv), uint32_t(b.count),
                                                    uint32_t(nv));
                        }));
  return m;
}

template <class F, class I>
PrimResult<void> ModelArrays<F, I>::relayout(size_t to) {
  // The new arrays are checked and all their launches issued before a member changes, so an error
  // leaves the present arrays and depth_ in place.
  ZORV_TRY(ModelArrays next, alloc(*pool_, *kernels_, n_trees_, nv_, to, check_));
  // Blocks of whole trees: a tree's slots are laid out from its own.
  const size_t sn = total_nodes(), dn = heap_slots(to);
  const double per_tree = double(dn) * slot_work(*kernels_, nv_);
  const tkm::ModelBindings src = bindings(), dst = next.bindings();
  ZORV_CHECK(for_blocks(pool_->client(),
                        {.kernel = kernels_->relayout, .elem = runtime::elem_of<F>(), .items = n_trees_,
                         .work = per_item(per_tree)},
                        [&](const Block& b) {
                          const size_t t0 = b.first, c = b.count;
                          const auto g = launch_dims_1d_folded(uint32_t(c * dn), kWidth);
                          // A node keeps its index within the tree; only the tree's start moves.
                          // From depth 1 to 2 the strides are 3 and 7, so tree 2's slots 6 to 8 go
                          // to 14 to 16, and 17 to 20 become empty leaves.
                          return tkm::model_relayout<F>(pool_->client(), *kernels_, g.count, g.size,
                                                        tkm::model_slots(src, t0 * sn, c * sn, nv_),
                                                        tkm::model_slots(dst, t0 * dn, c * dn, nv_), uint32_t(c),
                                                        uint32_t(sn), uint32_t(dn), uint32_t(nv_));
                        }));
  // Bindings taken before this point describe the old arrays and stride, so they must be fetched
  // again.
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
  // grow_depth returns l untested when nothing deeper fits, hence this second test. For l = 7,
  // depth 6 and max_depth 20 it tries 12 down to 8, then falls back to 7.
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
// The member definitions are in this source file, so other sources can link only against the
// combinations instantiated here.
ZORV_TREE_MODEL(float)
ZORV_TREE_MODEL(double)
#undef ZORV_TREE_MODEL

}  // namespace zorv_prims::tree_model
