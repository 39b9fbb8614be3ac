#include "algos/cluster/dbscan.hpp"

#include <bit>
#include <cmath>
#include <span>
#include <vector>

#include "algos/cluster/host.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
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

// Labels from the eps neighbourhoods: clusters grown from the lowest
// unlabelled core row upwards; a row is labelled when it leaves the stack and
// only core rows are expanded, so a border row keeps the first (lowest)
// cluster that reaches it. A row goes on the stack once: `seen` marks every
// position pushed so far, and the neighbours of a core row are read a word at
// a time as its bits not yet seen. The stack holds positions of the bit
// table's order; which positions a cluster reaches does not depend on it.
// Asked to stop, it gives up (Interrupted, no labels).
AlgoResult<std::vector<int32_t>> expand(const zorv_prims::dbscan::EpsNeighbourBits& nb) {
  const size_t n = nb.n, words = nb.words;
  std::vector<int32_t> labels(n, -1);
  std::vector<uint32_t> seen(words, 0);
  std::vector<uint32_t> stack;
  int32_t cluster = 0;
  // A row's steps: the words of its bit row.
  zorv_device::host_parallel::StopTicker stop(words);
  bool stopped = false;
  for (size_t seed = 0; seed < n && !stopped; ++seed) {
    const uint32_t s = nb.position[seed];
    if (!nb.is_core[seed] || ((seen[s / 32] >> (s % 32)) & 1u)) continue;
    stack.push_back(s);
    seen[s / 32] |= 1u << (s % 32);
    while (!stack.empty()) {
      if (stop.tick()) {
        stopped = true;
        break;
      }
      const uint32_t k = stack.back();
      stack.pop_back();
      const uint32_t row = nb.order[k];
      labels[row] = cluster;
      if (!nb.is_core[row]) continue;
      const std::span<const uint32_t> bits = nb.row_at(k);
      for (size_t w = 0; w < words; ++w) {
        uint32_t fresh = bits[w] & ~seen[w];
        seen[w] |= fresh;
        while (fresh != 0) {
          stack.push_back(uint32_t(w * 32 + size_t(std::countr_zero(fresh))));
          fresh &= fresh - 1;
        }
      }
    }
    ++cluster;
  }
  ZORV_CHECK(zorv_device::interrupt::check("dbscan"));
  return labels;
}

}  // namespace

template <class F>
AlgoResult<DBSCAN<F, Fitted>> fit(DBSCAN<F, Unfit> est, BufferPool& pool, const DeviceArray<F>& x,
                                  const DeviceArray<F>*, size_t rows, size_t cols) {
  const size_t n = rows, d = cols;
  if (n == 0 || d == 0 || !zorv_core::checked::product_is(n, d, x.len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", n, d, x.len)));
  if (n > UINT32_MAX)
    return std::unexpected(AlgoError::Refused(kName, "fits at most 4294967295 rows, got " + zorv_core::format::count(n)));
  if (d > UINT32_MAX)
    return std::unexpected(
        AlgoError::Refused(kName, "fits at most 4294967295 columns, got " + zorv_core::format::count(d)));
  if (!std::isfinite(est.eps) || est.eps < 0) return std::unexpected(AlgoError::InvalidEps(kName, est.eps));
  if (est.min_samples == 0) return std::unexpected(AlgoError::InvalidMinSamples(kName, 0));
  ZORV_CHECK(host::check_table(kName, "the n x n eps-neighbourhood table", zorv_prims::dbscan::bit_table_words(n),
                               sizeof(uint32_t)));

  ZORV_TRY(auto nb, zorv_prims::dbscan::eps_neighbour_bits<F>(pool, x, n, d, est.eps, est.min_samples));
  ZORV_TRY(const std::vector<int32_t> labels, expand(nb));
  std::vector<int32_t> core;
  for (size_t i = 0; i < n; ++i)
    if (nb.is_core[i]) core.push_back(int32_t(i));
  nb = {};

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
