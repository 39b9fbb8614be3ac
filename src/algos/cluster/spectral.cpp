/*
 * Builds an n × n affinity between rows, from nearest neighbours or an RBF kernel, and turns an
 * affinity into nc embedding coordinates per row. The two stages are separate calls:
 * affinity_matrix returns a device array, and laplacian_embedding takes such an array by value,
 * decomposes its Laplacian on the device and passes the vectors to recover, which orders, scales
 * and signs them on the host. Intermediate device arrays are held in ScopedArray, and the large
 * inputs are replaced by empty arrays once the next step no longer reads them.
 */
#include "algos/cluster/spectral.hpp"
#include "algos/decomposition/shared.hpp"

#include <cmath>

#include "core/checked.hpp"
#include "core/float_cast.hpp"
#include "prims/distance.hpp"
#include "prims/eig.hpp"
#include "prims/kernel_matrix.hpp"
#include "prims/laplacian.hpp"
#include "prims/topk.hpp"

namespace zorv_algos::cluster::spectral {

using error::AlgoError;
using zorv_core::error::PrimError;
using zorv_device::device_array::ScopedArray;

template <class F>
AlgoResult<DeviceArray<F>> knn_connectivity_affinity(BufferPool& pool, std::string_view est, const DeviceArray<F>& x,
                                                     size_t n, size_t d, size_t k) {
  // Squared distances from the coordinate differences: the norm form would
  // round them at the scale of the rows' norms, and order the neighbours of
  // rows far from the origin (or of columns in units far below the others')
  // by its rounding.
  ZORV_TRY(auto dist, zorv_prims::distance::distance_direct<F>(pool, x, n, d, x, n, d));
  ScopedArray<F> dd(pool, std::move(dist));
  ZORV_TRY(auto sel, zorv_prims::topk::top_k<F>(pool, dd.get(), n, n, k, false));
  ScopedArray<F> values(pool, std::move(sel.first));
  ScopedArray<uint32_t> indices(pool, std::move(sel.second));
  // The n × n distances are not needed after the selection, so they are dropped before the host
  // tables are built.
  dd = ScopedArray<F>(pool, DeviceArray<F>{});
  ZORV_TRY(const auto vh, values.read("spectral affinity"));
  // Only the k selected distances per row are tested; one that is not finite is reported as an
  // overflow of F, because its rank among the neighbours means nothing.
  for (F v : vh)
    if (!std::isfinite(v)) return std::unexpected(decomposition::shared::overflow_error<F>(est));
  ZORV_TRY(const std::vector<uint32_t> idx, indices.read("spectral affinity"));
  std::vector<double> directed(n * n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t t = 0; t < k; ++t) directed[i * n + idx[i * k + t]] = 1.0;
  std::vector<F> sym(n * n);
  // Averages the graph with its transpose, since being a neighbour is not mutual: a pair that
  // select each other gets 1, a pair where only one selects the other gets 0.5, and the rest stay
  // 0.
  for (size_t i = 0; i < n; ++i)
    for (size_t m = 0; m < n; ++m) sym[i * n + m] = F(0.5 * (directed[i * n + m] + directed[m * n + i]));
  ZORV_TRY(auto out, DeviceArray<F>::from_host(pool, sym));
  return out;
}

template <class F>
std::vector<F> recover(std::span<const double> eigenvectors, std::span<const double> dd, size_t n, size_t nc,
                       bool drop_first, bool norm_laplacian) {
  // Vectors are the rows of the n × n input, taken from the last row backwards: with n = 5, nc = 2
  // and drop_first, rows 4, 3 and 2 are read and row 4 is later skipped. nc + skip must not exceed
  // n, or n - 1 - i wraps.
  const size_t skip = drop_first ? 1 : 0, m = nc + skip;
  std::vector<double> e(m * n);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) e[i * n + j] = eigenvectors[(n - 1 - i) * n + j];
  if (norm_laplacian)
    for (size_t i = 0; i < m; ++i) {
      double* row = e.data() + i * n;
      for (size_t j = 0; j < n; ++j) row[j] /= dd[j];
      // An eigenvector's sign is arbitrary, so the entry of largest magnitude is made positive,
      // the first one on ties: (0.1, -0.8, 0.3) becomes (-0.1, 0.8, -0.3). This runs after the
      // division by dd, which can change which entry is largest.
      size_t w = 0;
      for (size_t j = 1; j < n; ++j)
        if (std::abs(row[j]) > std::abs(row[w])) w = j;
      if (row[w] < 0)
        for (size_t j = 0; j < n; ++j) row[j] = -row[j];
    }
  // Transposes to one row of nc coordinates per sample, the layout of a row-major n × nc matrix.
  std::vector<F> out(n * nc);
  for (size_t s = 0; s < n; ++s)
    for (size_t c = 0; c < nc; ++c) out[s * nc + c] = F(e[(c + skip) * n + s]);
  return out;
}

template <class F>
AlgoResult<std::vector<F>> laplacian_embedding(BufferPool& pool, DeviceArray<F> a, size_t n, size_t nc,
                                               bool drop_first) {
  ScopedArray<F> aff(pool, std::move(a));
  ZORV_TRY(auto lap, zorv_prims::laplacian::laplacian<F>(pool, aff.get(), n));
  ScopedArray<F> l(pool, std::move(lap.first));
  ScopedArray<F> ddev(pool, std::move(lap.second));
  // Releases the affinity before the eigensolver runs, which reads only the Laplacian.
  aff = ScopedArray<F>(pool, DeviceArray<F>{});
  ZORV_TRY(const auto ddh, ddev.read("spectral embedding"));
  const std::vector<double> dd = zorv_core::float_cast::to_f64_vec<F>(ddh);
  ZORV_TRY(auto eig, zorv_prims::eig::eig<F>(pool, l.get(), n));
  ScopedArray<F> values(pool, std::move(eig.values));
  ScopedArray<F> vectors(pool, std::move(eig.vectors));
  ZORV_TRY(const auto vh, vectors.read("spectral embedding"));
  const std::vector<double> v = zorv_core::float_cast::to_f64_vec<F>(vh);
  return recover<F>(v, dd, n, nc, drop_first, true);
}

template <class F>
AlgoResult<DeviceArray<F>> affinity_matrix(BufferPool& pool, const DeviceArray<F>& x, size_t n, size_t d,
                                           std::string_view affinity, size_t n_neighbors, F gamma,
                                           std::string_view est) {
  if (affinity == "nearest_neighbors") {
    // More neighbours than rows connect every row: only 0 is refused.
    if (n_neighbors == 0)
      return std::unexpected(AlgoError::Refused(est, "n_neighbors = 0 is invalid (must be >= 1)"));
    // Capping at n keeps the selection within a row: 10 neighbours of 5 rows becomes k = 5, and
    // every affinity is then 1.
    return knn_connectivity_affinity<F>(pool, est, x, n, d, std::min(n, n_neighbors));
  }
  if (affinity == "rbf") {
    if (!std::isfinite(gamma) || !(gamma > 0)) return std::unexpected(AlgoError::InvalidGamma(est, double(gamma)));
    ZORV_TRY(auto k, zorv_prims::kernel_matrix::kernel_matrix<F>(pool, x, n, d, x, n, d,
                                                                 zorv_prims::kernel_matrix::Rbf<F>{gamma}));
    return k;
  }
  return std::unexpected(AlgoError::UnsupportedKernel(est, affinity));
}

AlgoResult<void> check_input(std::string_view est, size_t len, size_t rows, size_t cols) {
  // The size cap comes first, so too many rows give the cap error even when the length is wrong as
  // well.
  if (rows > kMaxDim) return std::unexpected(AlgoError::EigensolverCapExceeded(est, rows, kMaxDim));
  // Zeros are tested on their own because an empty x of length 0 would match a product of 0.
  if (rows == 0 || cols == 0 || !zorv_core::checked::product_is(rows, cols, len))
    return std::unexpected(AlgoError(PrimError::ShapeMismatch("x", rows, cols, len)));
  return {};
}

// The template bodies live in this source file, so other files can link only against the element
// types instantiated here.
#define ZORV_SPECTRAL_INSTANTIATE(F)                                                                            \
  template AlgoResult<DeviceArray<F>> knn_connectivity_affinity<F>(BufferPool&, std::string_view,                 \
                                                                   const DeviceArray<F>&, size_t, size_t, size_t); \
  template std::vector<F> recover<F>(std::span<const double>, std::span<const double>, size_t, size_t, bool,      \
                                     bool);                                                                      \
  template AlgoResult<std::vector<F>> laplacian_embedding<F>(BufferPool&, DeviceArray<F>, size_t, size_t, bool); \
  template AlgoResult<DeviceArray<F>> affinity_matrix<F>(BufferPool&, const DeviceArray<F>&, size_t, size_t,      \
                                                         std::string_view, size_t, F, std::string_view);
ZORV_SPECTRAL_INSTANTIATE(float)
ZORV_SPECTRAL_INSTANTIATE(double)
#undef ZORV_SPECTRAL_INSTANTIATE

}  // namespace zorv_algos::cluster::spectral
