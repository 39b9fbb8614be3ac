/*
 * Selects order statistics from rows of distances and sorts tree edges, both by total_less, which
 * ranks NaN after +inf instead of leaving it unordered. core_distances_dense turns k into an
 * index, sorted_row_entries copies each row, and nth_smallest selects from that copy.
 */
#include "algos/cluster/hdbscan/mst.hpp"

#include <algorithm>

#include "device/host_parallel.hpp"

namespace zorv_algos::cluster::hdbscan {

double nth_smallest(std::span<double> values, size_t idx) {
  if (idx < 32 && values.size() > 4 * (idx + 1)) {
    // The idx + 1 smallest kept sorted: most values fail the one comparison
    // with the largest kept.
    double keep[32];
    size_t m = 0;
    for (double v : values) {
      if (m == idx + 1 && !total_less(v, keep[idx])) continue;
      // While the buffer fills, a value takes a new slot; once it is full, the value overwrites
      // the largest kept. With idx = 1, the values 5, 3, 9, 4 give [5], [3, 5], a skip, then [3,
      // 4].
      size_t pos = m < idx + 1 ? m++ : idx;
      while (pos > 0 && total_less(v, keep[pos - 1])) {
        keep[pos] = keep[pos - 1];
        --pos;
      }
      keep[pos] = v;
    }
    return keep[idx];
  }
  std::nth_element(values.begin(), values.begin() + ptrdiff_t(idx), values.end(), total_less);
  return values[idx];
}

zorv_core::error::PrimResult<std::vector<double>> core_distances_dense(std::span<const double> dist, size_t n,
                                                                       size_t k) {
  if (n == 0) return std::vector<double>{};
  // The clamp keeps the index below n: k = 5 with n = 3 reads index 2. k = 0 reads index 0, since
  // 0 - 1 would wrap.
  return sorted_row_entries(dist, n, k == 0 ? 0 : std::min(k, n) - 1);
}

zorv_core::error::PrimResult<std::vector<double>> sorted_row_entries(std::span<const double> dist, size_t n,
                                                                     size_t idx) {
  std::vector<double> core(n);
  auto rows = [&](size_t b, size_t e) {
    std::vector<double> row(n);
    for (size_t i = b; i < e; ++i) {
      std::copy_n(dist.begin() + ptrdiff_t(i * n), n, row.begin());
      core[i] = nth_smallest(row, idx);
    }
  };
  // A row's steps: its n entries, copied and selected from.
  ZORV_CHECK(zorv_device::host_parallel::for_ranges_or_stop("hdbscan core distances", n, 16, 2 * n, rows));
  return core;
}

std::vector<MstEdge> argsort_by_weight(std::span<const MstEdge> edges) {
  std::vector<MstEdge> out(edges.begin(), edges.end());
  // Stability keeps edges of equal weight in their incoming order.
  std::stable_sort(out.begin(), out.end(), [](const MstEdge& a, const MstEdge& b) { return total_less(a.weight, b.weight); });
  return out;
}

}  // namespace zorv_algos::cluster::hdbscan
