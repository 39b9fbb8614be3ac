#include "prims/eig.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "core/format.hpp"
#include "kernels/jacobi_eig.hpp"

namespace zorv_prims::eig {

using device_array::ScopedArray;
namespace kj = zorv_kernels::jacobi_eig;
using runtime::Dim3;

namespace {

PrimResult<void> validate_geometry(size_t len_a, size_t n, bool has_out, size_t len_out) {
  if (n == 0) return std::unexpected(PrimError::Refused("eig", "got an empty matrix"));
  uint64_t nn = 0;
  if (__builtin_mul_overflow(uint64_t(n), uint64_t(n), &nn) || nn != len_a)
    return std::unexpected(PrimError::ShapeMismatch("eig", n, n, len_a));
  if (n > kMaxOrder)
    return std::unexpected(PrimError::Refused(
        "eig", "decomposes at most " + zorv_core::format::count(kMaxOrder) + " rows, got " + zorv_core::format::count(n)));
  if (has_out && len_out != len_a) return std::unexpected(PrimError::ShapeMismatch("eig.out", n, n, len_out));
  return {};
}

// The larger of two values, ignoring a NaN operand.
double max_ignoring_nan(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return x > y ? x : y;
}

// Sweep count from the status: truncated toward zero, negative values and NaN
// give 0, values past the u32 range saturate.
uint32_t saturating_sweeps(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return uint32_t(v);
}

}  // namespace

template <class F>
Thresholds thresholds(double norm, size_t n) {
  // Both thresholds scale with the norm. A pair is skipped when
  // |a_pq| ≤ eps·‖A‖; all n(n−1) skipped entries together then weigh at most
  // eps·‖A‖·√(2·pairs), below conv, so the iteration can always meet conv.
  // (An absolute floor of eps on skip would leave a matrix of norm below 1
  // with entries that are never rotated yet count against conv: it would
  // either never converge or stop unrotated with wrong eigenvalues.)
  const double eps = double(std::numeric_limits<F>::epsilon());
  const double nm1 = n == 0 ? 0.0 : double(n - 1);
  const double pairs = 0.5 * (double(n) * nm1);
  const double skip = eps * norm;
  const double conv = max_ignoring_nan(8.0 * eps * norm * std::sqrt(max_ignoring_nan(pairs, 1.0)), skip);
  return {skip, conv};
}

namespace {

// The input's Frobenius norm, accumulated in double; a matrix with a NaN or
// infinite entry is refused (NonFinite).
template <class F>
PrimResult<double> input_norm(const std::vector<F>& host) {
  double ss = 0.0, amax = 0.0;
  bool finite = true;
  for (F v : host) {
    const double d = double(v);
    finite = finite && std::isfinite(d);
    ss += d * d;
    if (std::fabs(d) > amax) amax = std::fabs(d);
  }
  if (!finite) return std::unexpected(PrimError::NonFinite("eig"));
  double norm = std::sqrt(ss);
  if (!(ss <= std::numeric_limits<double>::max()) || (ss < std::numeric_limits<double>::min() && amax > 0)) {
    // The plain sum left the double range: the same norm from entries scaled
    // by the largest magnitude.
    double sc = 0.0;
    for (F v : host) sc += (double(v) / amax) * (double(v) / amax);
    norm = amax * std::sqrt(sc);
  }
  return norm;
}

// The matrix the kernel decomposes when it is not the input: the input
// scaled by 2^-shift, uploaded, and the norm scaled with it.
template <class F>
struct Scaled {
  int shift = 0;
  std::optional<ScopedArray<F>> matrix;
  double norm;
};

// The kernel measures the off-diagonal part by its sum of squares in F,
// which overflows (a norm past 2^(max_exponent/2)) or underflows near
// convergence (small norms) at the ends of F's range; there it would report
// failure for a solvable matrix or stop early on an unrotated one. Such a
// matrix is decomposed scaled by a power of two that brings its norm into
// [0.5, 1) — exact, and rotation-for-rotation the same iteration, since
// both thresholds scale with the norm — and its eigenvalues scaled back.
template <class F>
PrimResult<Scaled<F>> scaled_into_range(BufferPool& pool, const std::vector<F>& host, double norm) {
  Scaled<F> out{0, std::nullopt, norm};
  constexpr int kWindow = std::numeric_limits<F>::max_exponent / 4;  // 32 in f32, 256 in f64
  int e = 0;
  std::frexp(norm, &e);
  if (norm > 0 && (e > kWindow || e < -kWindow)) {
    out.shift = e;
    std::vector<F> s(host.size());
    for (size_t i = 0; i < host.size(); ++i) s[i] = std::ldexp(host[i], -out.shift);
    ZORV_TRY(auto up, ScopedArray<F>::from_host(pool, s));
    out.matrix.emplace(std::move(up));
    out.norm = std::ldexp(norm, -out.shift);
  }
  return out;
}

// The kernel's eigenvalues (scaled back by 2^shift) and eigenvectors in
// descending order of the values, uploaded. Stable insertion sort, largest
// first: an index moves left only past a strictly smaller value, so ties
// (and NaN, comparable to nothing) keep their kernel order.
template <class F>
PrimResult<EigResult<F>> sorted_pairs(BufferPool& pool, const std::vector<F>& w, const std::vector<F>& v, size_t n,
                                      int shift) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t i = 1; i < n; ++i) {
    const size_t cur = order[i];
    size_t j = i;
    while (j > 0 && w[cur] > w[order[j - 1]]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = cur;
  }
  std::vector<F> values(n), vectors(n * n);
  for (size_t k = 0; k < n; ++k) {
    values[k] = std::ldexp(w[order[k]], shift);
    for (size_t j = 0; j < n; ++j) vectors[k * n + j] = v[order[k] * n + j];
  }
  ZORV_TRY(auto values_dev, DeviceArray<F>::from_host(pool, values));
  auto vectors_dev = DeviceArray<F>::from_host(pool, vectors);
  if (!vectors_dev) {
    values_dev.release(pool);
    return std::unexpected(vectors_dev.error());
  }
  return EigResult<F>{std::move(values_dev), std::move(*vectors_dev)};
}

}  // namespace

template <class F>
PrimResult<EigResult<F>> eig(BufferPool& pool, const DeviceArray<F>& a, size_t n, std::optional<DeviceArray<F>> out) {
  ZORV_CHECK(validate_geometry(a.len, n, out.has_value(), out ? out->len : 0));

  // The input's norm sets both thresholds. A matrix with a NaN or infinite
  // entry has no eigen-decomposition to find: it is refused here rather than
  // swept to the limit and returned as noise.
  ZORV_TRY(const std::vector<F> host, a.read(pool, "eig"));
  ZORV_TRY(const double input, input_norm(host));
  ZORV_TRY(Scaled<F> scaled, scaled_into_range(pool, host, input));
  const double norm = scaled.norm;
  const int shift = scaled.shift;

  // At least one sweep always runs: the status norm is only defined after one.
  const uint32_t max_sweeps =
      std::max<uint32_t>(1, uint32_t(abflag::limit_override(kOverrideMaxSweeps, kMaxSweeps)));
  const Thresholds thr = thresholds<F>(norm, n);
  const F skip_thr = F(thr.skip);
  const F conv_thr = F(thr.conv);

  const kj::TilePlacement placement = kj::choose_placement(sizeof(F), capability::active_max_shared_memory());
  ZORV_TRY(auto w_out, ScopedArray<F>::empty(pool, n));
  ZORV_TRY(auto v_out, ScopedArray<F>::empty(pool, n * n));
  ZORV_TRY(auto info_out, ScopedArray<F>::empty(pool, 2));
  std::optional<ScopedArray<F>> work;
  if (placement != kj::TilePlacement::Shared) {
    ZORV_TRY(auto w, ScopedArray<F>::empty(pool, kj::work_elems(placement, n)));
    work.emplace(std::move(w));
  }

  const DeviceArray<F>& src = scaled.matrix ? scaled.matrix->get() : (out ? *out : a);
  const uint32_t n32 = uint32_t(n);
  // One workgroup of 64 threads whatever n is (threads at n and above only
  // meet the barriers): the workgroup size is compiled into the pipeline, and
  // on this kind of device a compile costs far more than the idle threads.
  const Dim3 size{uint32_t(kMaxOrder), 1, 1};
  if (placement == kj::TilePlacement::Shared) {
    ZORV_CHECK(kj::jacobi_eig_sweep::launch<F>(pool.client(), {1, 1, 1}, size, src.bind(), w_out.bind(),
                                               v_out.bind(), info_out.bind(), n32, skip_thr, conv_thr, max_sweeps));
  } else {
    ZORV_CHECK(kj::jacobi_eig_sweep_spill::launch<F>(pool.client(), {1, 1, 1}, size, src.bind(),
                                                     w_out.bind(), v_out.bind(), info_out.bind(), work->bind(), n32,
                                                     skip_thr, conv_thr, max_sweeps, placement));
  }
  // Only the queued kernel still reads `out`, and later work runs after it.
  if (out) out->release(pool);
  if (work) work->take().release(pool);
  if (scaled.matrix) scaled.matrix->take().release(pool);

  ZORV_TRY(const std::vector<F> info, info_out.read("eig"));
  info_out.take().release(pool);
  const uint32_t sweeps = saturating_sweeps(double(info[0]));
  const F off = info[1];
  // Converged means off ≤ conv_thr in F; a norm that overflowed to inf or went
  // NaN inside the kernel is no evidence of convergence.
  if (sweeps >= max_sweeps && !(off <= conv_thr)) {
    w_out.take().release(pool);
    v_out.take().release(pool);
    return std::unexpected(PrimError::NoConvergence("eig", max_sweeps, std::ldexp(double(off), shift)));
  }

  ZORV_TRY(const std::vector<F> w, w_out.read("eig"));
  ZORV_TRY(const std::vector<F> v, v_out.read("eig"));
  w_out.take().release(pool);
  v_out.take().release(pool);
  return sorted_pairs(pool, w, v, n, shift);
}

template Thresholds thresholds<float>(double, size_t);
template Thresholds thresholds<double>(double, size_t);
template PrimResult<EigResult<float>> eig<float>(BufferPool&, const DeviceArray<float>&, size_t,
                                                 std::optional<DeviceArray<float>>);
template PrimResult<EigResult<double>> eig<double>(BufferPool&, const DeviceArray<double>&, size_t,
                                                   std::optional<DeviceArray<double>>);

}  // namespace zorv_prims::eig
