#include "algos/cluster/dbscan.hpp"

#include <cmath>
#include <vector>

#include "algos/cluster/host.hpp"
#include "core/checked.hpp"
#include "prims/dbscan.hpp"

namespace zorv_algos::cluster::dbscan {

using error::AlgoError;
using error::BuildError;
using zorv_core::error::PrimError;

template <class F>
BuildResult<DBSCAN<F>> DbscanBuilder::build() const {
  if (!std::isfinite(eps) || eps < 0) return std::unexpected(BuildError::InvalidEps(kName, eps));
  if (min_samples == 0) return std::unexpected(BuildError::InvalidMinSamples(kName, 0));
  DBSCAN<F> est;
  est.eps = eps;
  est.min_samples = min_samples;
  return est;
}

namespace {

// Labels from the eps table: clusters grown from the lowest unlabelled core
// row upwards; a row is labelled when it leaves the stack and only core rows
// are expanded, so a border row keeps the first (lowest) cluster that
// reaches it. A row sits on the stack at most once at a time.
std::vector<int32_t> expand(const zorv_prims::dbscan::EpsCoreMask& mask) {
  const size_t n = mask.is_core.size();
  std::vector<int32_t> labels(n, -1);
  std::vector<char> queued(n, 0);
  std::vector<size_t> stack;
  int32_t cluster = 0;
  for (size_t seed = 0; seed < n; ++seed) {
    if (labels[seed] != -1 || !mask.is_core[seed]) continue;
    stack.push_back(seed);
    queued[seed] = 1;
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      queued[p] = 0;
      if (labels[p] != -1) continue;
      labels[p] = cluster;
      if (!mask.is_core[p]) continue;
      const uint32_t* row = mask.adjacency.data() + p * n;
      for (size_t j = 0; j < n; ++j)
        if (row[j] != 0 && labels[j] == -1 && !queued[j]) {
          stack.push_back(j);
          queued[j] = 1;
        }
    }
    ++cluster;
  }
  return labels;
}

}  // namespace

template <class F>
AlgoResult<DBSCAN<F, Fitted>> fit(DBSCAN<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                  const DeviceArray<F>*, size_t rows, size_t cols) {
  const size_t n = rows, d = cols;
  if (n == 0 || d == 0 || !zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", n, d, x.len)));
  if (n > UINT32_MAX) return std::unexpected(AlgoError(PrimError::ShapeMismatch("n", n, 0, 4294967295ull)));
  if (d > UINT32_MAX) return std::unexpected(AlgoError(PrimError::ShapeMismatch("d", d, 0, 4294967295ull)));
  if (!std::isfinite(est.eps) || est.eps < 0)
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("eps", 0, 0, 0)));
  if (est.min_samples == 0) return std::unexpected(AlgoError(PrimError::ShapeMismatch("min_samples", 0, 0, 0)));
  ZORV_CHECK(host::check_table(kName, "the n x n eps-neighbourhood table", uint64_t(n) * n, sizeof(uint32_t)));

  ZORV_TRY(auto mask, zorv_prims::dbscan::eps_core_mask_from_rows<F>(pool, x, n, d, est.eps, est.min_samples));
  const std::vector<int32_t> labels = expand(mask);
  std::vector<int32_t> core;
  for (size_t i = 0; i < n; ++i)
    if (mask.is_core[i]) core.push_back(int32_t(i));
  mask = {};

  DBSCAN<F, Fitted> out;
  out.eps = est.eps;
  out.min_samples = est.min_samples;
  ZORV_TRY(auto dl, DeviceArray<int32_t>::from_host(pool, labels));
  out.labels_ = std::move(dl);
  ZORV_TRY(auto dc, DeviceArray<int32_t>::from_host(pool, core));
  out.core_sample_indices_ = std::move(dc);
  return out;
}

template BuildResult<DBSCAN<float>> DbscanBuilder::build<float>() const;
template BuildResult<DBSCAN<double>> DbscanBuilder::build<double>() const;
template AlgoResult<DBSCAN<float, Fitted>> fit<float>(DBSCAN<float, Unfit>, BufferPool&, const DeviceArray<float>&,
                                                      const DeviceArray<float>*, size_t, size_t);
template AlgoResult<DBSCAN<double, Fitted>> fit<double>(DBSCAN<double, Unfit>, BufferPool&,
                                                        const DeviceArray<double>&, const DeviceArray<double>*, size_t,
                                                        size_t);

}  // namespace zorv_algos::cluster::dbscan
