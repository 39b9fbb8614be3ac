#include "prims/svd.hpp"

#include "core/format.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "device/capability.hpp"
#include "prims/gemm.hpp"
#include "prims/reduce.hpp"
#include "kernels/jacobi_svd.hpp"

namespace zorv_prims::svd {

using device_array::ScopedArray;

namespace {

template <class F>
constexpr double kEps = std::numeric_limits<F>::epsilon();

// Sweep count from the status record: negative and NaN give 0, values past
// the u32 range saturate.
uint32_t saturating_sweeps(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return uint32_t(v);
}

// max(a, b) where a NaN operand is ignored.
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// Frobenius norm in double precision. The plain sum of squares is used when it
// stays finite; when it overflows although every entry is finite (f64 entries
// beyond ~1e154), the entries are scaled by the largest magnitude first, so
// that the thresholds keep the scale of the matrix instead of becoming infinite.
template <class F>
double frobenius(const std::vector<F>& v) {
  double ss = 0.0;
  bool finite = true;
  for (F x : v) {
    const double d = double(x);
    ss += d * d;
    finite = finite && std::isfinite(d);
  }
  if (!finite || std::isfinite(ss)) return std::sqrt(ss);
  double big = 0.0;
  for (F x : v) big = std::fabs(double(x)) > big ? std::fabs(double(x)) : big;
  double sc = 0.0;
  for (F x : v) {
    const double d = double(x) / big;
    sc += d * d;
  }
  return big * std::sqrt(sc);
}

// The kernel's scale, and the off-diagonal bound that sweeps which ran out may
// still meet, for a tall matrix of k columns and Frobenius norm `norm`. The
// inner products grow with ‖A‖² and the squared ones of the off-diagonal
// measure with ‖A‖⁴: a matrix whose norm lies outside [2^-W, 2^W] (W = F's
// max_exponent / 8: 16 in f32, 128 in f64) is swept scaled by 2^-shift, which
// brings its norm into [0.5, 1). The scaling is exact, so the rotations are
// those of the unscaled matrix.
struct Plan {
  int shift = 0;
  double fallback = 0.0;
};
template <class F>
Plan plan_for(double norm, size_t k) {
  Plan p;
  double scaled = norm;
  constexpr int kWindow = std::numeric_limits<F>::max_exponent / 8;
  int e = 0;
  if (std::isfinite(norm) && norm > 0) {
    std::frexp(norm, &e);
    if (e > kWindow || e < -kWindow) {
      p.shift = e;
      scaled = std::ldexp(norm, -e);
    }
  }
  const double pairs = 0.5 * double(k) * double(k == 0 ? 0 : k - 1);
  const double tiny = double(std::numeric_limits<F>::min());
  p.fallback = max_ignoring_nan(8.0 * kEps<F> * scaled * scaled * std::sqrt(pairs > 1.0 ? pairs : 1.0), tiny);
  return p;
}

// Solves the tall problem a_tall (r × k, r ≥ k). With `transposed` the tall
// matrix is the transpose of the caller's and the factors are swapped back.
template <class F>
PrimResult<SvdFactors<F>> svd_tall(BufferPool& pool, const DeviceArray<F>& a_tall, size_t r, size_t k,
                                   bool transposed, uint32_t max_sweeps) {
  ZORV_TRY(auto a_out, ScopedArray<F>::empty(pool, r * k));
  ZORV_TRY(auto v_out, ScopedArray<F>::empty(pool, k * k));
  ZORV_TRY(auto info, ScopedArray<F>::empty(pool, zorv_kernels::jacobi_svd::kStatusElems));

  ZORV_TRY(const std::vector<F> a_host, a_tall.read(pool, "svd"));
  const double norm = frobenius(a_host);
  // NaN or infinite entries: there is nothing to orthogonalise.
  if (!std::isfinite(norm)) return std::unexpected(PrimError::NonFinite("svd"));
  const Plan plan = plan_for<F>(norm, k);
  const F scale_f = F(std::ldexp(1.0, -plan.shift));
  const F skip_rel_f = F(kEps<F>), floor_f = std::numeric_limits<F>::min();

  const bool v_shared =
      zorv_kernels::jacobi_svd::kSharedElems * sizeof(F) <= capability::active_max_shared_memory();
  ZORV_CHECK(zorv_kernels::jacobi_svd::jacobi_svd_sweep::launch<F>(
      pool.client(), {1, 1, 1}, {uint32_t(k), 1, 1}, a_tall.bind(), a_out.bind(), v_out.bind(), info.bind(),
      uint32_t(r), uint32_t(k), scale_f, skip_rel_f, floor_f, max_sweeps, v_shared));
  // Only the queued kernel uses the workspace; later work runs after it.
  a_out.take().release(pool);

  ZORV_TRY(const auto status, info.read("svd"));
  info.take().release(pool);
  const uint32_t sweeps = saturating_sweeps(double(status[0]));
  const bool settled = status[1] == F(0);
  const F off = status[2];
  // Sweeps that ran out with pairs unsettled (the relative test cannot always
  // be met: columns whose products leave F's normal range, or graded columns
  // whose rounding keeps re-opening tiny angles) are still accepted when the
  // rotated columns are as orthogonal as an absolute bound in units of ‖A‖²
  // asks. The measure is in units of the scaled ‖A‖²; reported at the input's
  // scale.
  if (!settled && !(double(off) <= plan.fallback))
    return std::unexpected(PrimError::NoConvergence("svd", sweeps, std::ldexp(double(off), 2 * plan.shift)));

  ZORV_TRY(auto p_arr, gemm::gemm<F>(pool, a_tall, r, k, v_out.get(), k, k, false, true));
  ScopedArray<F> p(pool, std::move(p_arr));
  ZORV_TRY(auto norms_opt, reduce::column_reduce<F>(pool, p.get(), r, k, reduce::kOpNorm, 1));
  if (!norms_opt) zorv_core::error::panic("shared path is never plane-gated to None");
  ScopedArray<F> norms(pool, std::move(*norms_opt));

  ZORV_TRY(const auto ph, p.read("svd"));
  const auto nh = norms.to_host();
  const auto vh = v_out.to_host();
  p.take().release(pool);
  norms.take().release(pool);
  v_out.take().release(pool);

  std::vector<double> sigma(k);
  double sigma_max = 0.0;
  for (size_t j = 0; j < k; ++j) {
    sigma[j] = double(nh[j]);
    if (sigma[j] > sigma_max) sigma_max = sigma[j];
  }
  const double zero_bound = zero_singular_bound<F>(r, k, sigma_max);
  std::vector<F> u(r * k, F(0));
  for (size_t j = 0; j < k; ++j)
    if (sigma[j] > zero_bound)
      for (size_t i = 0; i < r; ++i) u[i * k + j] = F(double(ph[i * k + j]) / sigma[j]);
  // Stable insertion sort, largest first: an entry moves ahead only past
  // entries it is strictly greater than, so equal values (and NaN, which is
  // neither greater nor smaller) keep their column order.
  std::vector<size_t> order(k);
  for (size_t j = 0; j < k; ++j) {
    size_t pos = j;
    while (pos > 0 && sigma[j] > sigma[order[pos - 1]]) {
      order[pos] = order[pos - 1];
      --pos;
    }
    order[pos] = j;
  }
  std::vector<F> s_sorted(k), u_sorted(r * k), v_sorted(k * k);
  for (size_t t = 0; t < k; ++t) {
    const size_t o = order[t];
    s_sorted[t] = F(sigma[o]);
    for (size_t i = 0; i < r; ++i) u_sorted[i * k + t] = u[i * k + o];
    for (size_t c = 0; c < k; ++c) v_sorted[t * k + c] = vh[o * k + c];
  }

  std::vector<F> u_host, vt_host;
  if (!transposed) {
    u_host = std::move(u_sorted);
    vt_host = std::move(v_sorted);
  } else {
    // The decomposed matrix was Aᵀ = U'·S·V'ᵀ, so A = V'·S·U'ᵀ.
    u_host.resize(k * k);
    for (size_t i = 0; i < k; ++i)
      for (size_t t = 0; t < k; ++t) u_host[i * k + t] = v_sorted[t * k + i];
    vt_host.resize(k * r);
    for (size_t t = 0; t < k; ++t)
      for (size_t i = 0; i < r; ++i) vt_host[t * r + i] = u_sorted[i * k + t];
  }
  ZORV_TRY(auto du, ScopedArray<F>::from_host(pool, u_host));
  ZORV_TRY(auto ds, ScopedArray<F>::from_host(pool, s_sorted));
  ZORV_TRY(auto dvt, ScopedArray<F>::from_host(pool, vt_host));
  return SvdFactors<F>{du.take(), ds.take(), dvt.take()};
}

}  // namespace

template <class F>
double zero_singular_bound(size_t m, size_t n, double sigma_max) {
  return double(m > n ? m : n) * kEps<F> * sigma_max;
}

PrimResult<void> validate_geometry(size_t len, size_t m, size_t n) {
  uint64_t mn = 0;
  const bool overflow = __builtin_mul_overflow(uint64_t(m), uint64_t(n), &mn);
  const size_t hi = m > n ? m : n, lo = m > n ? n : m;
  if (overflow || mn != len) return std::unexpected(PrimError::ShapeMismatch("a", m, n, len));
  if (m == 0 || n == 0) return std::unexpected(PrimError::Refused("svd", "got an empty matrix"));
  if (hi > kMaxLargeDim || lo > kMaxSmallDim) {
    using zorv_core::format::count;
    return std::unexpected(PrimError::Refused(
        "svd", zorv_core::format::fill("decomposes at most {} rows and {} columns (or {} rows and {} columns), got {} "
                                       "rows and {} columns",
                                       {count(kMaxLargeDim), count(kMaxSmallDim), count(kMaxSmallDim),
                                        count(kMaxLargeDim), count(m), count(n)})));
  }
  return {};
}

template <class F>
PrimResult<SvdFactors<F>> svd_with_max_sweeps(BufferPool& pool, const DeviceArray<F>& a, size_t m, size_t n,
                                              uint32_t max_sweeps) {
  ZORV_CHECK(validate_geometry(a.len, m, n));
  // Without a single sweep nothing is orthogonalised and nothing measured.
  if (max_sweeps == 0) return std::unexpected(PrimError::OutOfRange("svd", "at least one sweep", "0"));
  if (m >= n) return svd_tall<F>(pool, a, m, n, false, max_sweeps);
  ZORV_TRY(const auto host, a.read(pool, "svd"));
  std::vector<F> t(n * m);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) t[j * m + i] = host[i * n + j];
  ZORV_TRY(auto at, ScopedArray<F>::from_host(pool, t));
  auto result = svd_tall<F>(pool, at.get(), n, m, true, max_sweeps);
  at.take().release(pool);
  return result;
}

template double zero_singular_bound<float>(size_t, size_t, double);
template double zero_singular_bound<double>(size_t, size_t, double);
template PrimResult<SvdFactors<float>> svd_with_max_sweeps<float>(BufferPool&, const DeviceArray<float>&, size_t,
                                                                  size_t, uint32_t);
template PrimResult<SvdFactors<double>> svd_with_max_sweeps<double>(BufferPool&, const DeviceArray<double>&, size_t,
                                                                    size_t, uint32_t);

}  // namespace zorv_prims::svd
