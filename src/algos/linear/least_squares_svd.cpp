// The SVD route of least squares: the direct SVD of the host-centred data
// with its columns scaled (`fit_svd`), refined on the data, f32 data through
// conjugate gradients on their own wide sums (`refine_svd_f32`).
#include "algos/linear/least_squares_parts.hpp"

#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"
#include "prims/gemm.hpp"
#include "prims/gram.hpp"
#include "prims/svd.hpp"

namespace zorv_algos::linear::least_squares {

using zorv_prims::gemm::gemm;

namespace {

// f32 data on the SVD route: the SVD of the f32-centred data errs by about
// cond·2^-24, and so would refinement on those data in f32. Where the
// device's wider sums run (at most 64 columns), XᵀX and Xᵀy of the data
// themselves, with their columns scaled as the SVD's (exact: powers of two,
// so that pairs keep a small column's products) and centred in f64, are
// formed in f64 (or pairs of floats) and solved by conjugate gradients in
// double preconditioned by the SVD (conjugate_gradients, from the SVD's
// weights `w`): the weights of the least-squares fit of the f32 data to
// about cond²·2^-53 (pairs: 2^-44), in the scaled units, with the means the
// sums were centred by. None where the sums do not run or are not sound (not
// finite, or pairs under the float range): the caller refines on the data.
AlgoResult<std::optional<std::pair<std::vector<double>, Means>>> refine_svd_f32(
    BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y, std::span<const float> xh,
    size_t rows, size_t cols, bool fit_intercept, std::span<const int> scale, const PseudoInverse& pinv,
    std::vector<double> w) {
  using Out = std::optional<std::pair<std::vector<double>, Means>>;
  if (!zorv_prims::gram::pair_available(rows, cols)) return Out{};
  const bool wide = zorv_prims::gram::wide_available(rows, cols);
  std::optional<ScopedArray<float>> xs;
  if (!scale.empty()) {
    std::vector<float> v(xh.begin(), xh.end());
    scale_columns<float>(v, scale);
    ZORV_TRY(auto d, ScopedArray<float>::from_host(pool, std::span<const float>(v)));
    xs.emplace(std::move(d));
  }
  ZORV_TRY(auto h, host_sums(pool, xs ? xs->get() : x, y, rows, cols, fit_intercept, wide));
  if (!h.finite) return Out{};
  Means m;
  m.x.assign(cols, 0.0);
  if (fit_intercept) {
    std::copy(h.means.begin(), h.means.begin() + ptrdiff_t(cols), m.x.begin());
    m.y = h.means[cols];
  }
  if (!wide && sums_underflowed<double>(h.gram, h.xty, m.x, rows, kTinyProduct<float>)) return Out{};
  w = conjugate_gradients(h.gram, h.xty, pinv, std::move(w));
  if (!rounds_finite<float>(w)) return std::unexpected(overflow_error<float>("coefficients"));
  if (!scale.empty())
    for (size_t j = 0; j < cols; ++j) m.x[j] = std::ldexp(m.x[j], -scale[j]);
  return Out{std::pair{std::move(w), std::move(m)}};
}

}  // namespace

// Direct SVD of the host-centred data, its columns scaled: w = V·diag(1/s)·Uᵀ·yc
// over the kept s, in the scaled columns' units (coef_exp takes it back),
// then refined where the SVD's error, cond·eps, exceeds 2^-40: f32 data
// through conjugate gradients on their own f64 (or pair) sums (refine_svd_f32),
// else by the corrected semi-normal equations on the centred data.
template <class F>
AlgoResult<Solved<F>> fit_svd(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                              size_t cols, bool fit_intercept, const HostInput<F>& host) {
  const auto xv = host_values(pool, x, host.x);
  const auto yv = host_values(pool, y, host.y);
  const std::span<const F> xh = xv.span(), yh = yv.span();
  ZORV_TRY(Means m, host_means<F>(xh, yh, rows, cols, fit_intercept));
  std::vector<F> xc(rows * cols), yc(rows);
  {
    zorv_device::host_parallel::StopTicker stop(cols + 1);
    for (size_t i = 0; i < rows; ++i) {
      if (stop.tick()) break;
      for (size_t j = 0; j < cols; ++j) xc[i * cols + j] = F(double(xh[i * cols + j]) - m.x[j]);
      yc[i] = F(double(yh[i]) - m.y);
    }
  }
  ZORV_CHECK(zorv_device::interrupt::check("least_squares"));
  // Each column's sum of squares, of its values over 2^o_j (o_j bringing its
  // largest magnitude into [0.5, 1)), so that no square leaves the range.
  std::vector<int> o(cols);
  std::vector<double> sq(cols, 0.0);
  for (size_t j = 0; j < cols; ++j) o[j] = zorv_core::float_cast::magnitude_exponent(xc.data() + j, rows, cols);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) {
      const double v = std::ldexp(double(xc[i * cols + j]), -o[j]);
      sq[j] += v * v;
    }
  std::vector<int> scale = column_exponents(sq, o, m.x, rows, kDoubleMeansEps);
  if (!scale.empty()) scale_columns<F>(xc, scale);
  ZORV_TRY(auto dxc, ScopedArray<F>::from_host(pool, std::span<const F>(xc)));
  ZORV_TRY(auto dyc, ScopedArray<F>::from_host(pool, std::span<const F>(yc)));
  ZORV_TRY(auto f, zorv_prims::svd::svd_with_max_sweeps<F>(pool, dxc.get(), rows, cols, kSvdSweeps));
  ScopedArray<F> u(pool, std::move(f.u)), s(pool, std::move(f.s)), vt(pool, std::move(f.vt));
  const size_t k = std::min(rows, cols);

  ZORV_TRY(const std::vector<F> s_h, s.read("least_squares"));
  const std::vector<double> sv = to_f64_vec<F>(s_h);
  double s_max = 0.0;
  for (double v : sv)
    if (v > s_max) s_max = v;  // NaN never replaces the running maximum
  const double t = cut_off<F>(s_max);

  ZORV_TRY(auto pd, gemm<F>(pool, u.get(), k, rows, dyc.get(), rows, 1, true, false));
  ScopedArray<F> p(pool, std::move(pd));
  ZORV_TRY(const std::vector<F> p_h, p.read("least_squares"));
  const std::vector<double> ph = to_f64_vec<F>(p_h);
  std::vector<double> z(k, 0.0);
  for (size_t i = 0; i < k; ++i)
    if (sv[i] > t) z[i] = ph[i] / sv[i];
  PseudoInverse pinv;
  pinv.n = cols;
  pinv.m = k;
  pinv.inv.assign(k, 0.0);
  for (size_t i = 0; i < k; ++i)
    if (sv[i] > t) pinv.inv[i] = 1.0 / (sv[i] * sv[i]);
  if (!(pinv.cond() * double(std::numeric_limits<F>::epsilon()) > kRefineAbove)) {
    ZORV_TRY(auto zd, upload_rounded<F>(pool, z));
    ScopedArray<F> zs(pool, std::move(zd));
    ZORV_TRY(auto coef, gemm<F>(pool, vt.get(), cols, k, zs.get(), k, 1, true, false));
    return Solved<F>{std::move(coef), std::move(m), std::nullopt, std::move(scale)};
  }
  pinv.e = to_f64_vec<F>(vt.to_host());
  auto times_v = [&](const std::vector<double>& c) {
    std::vector<double> w(cols, 0.0);
    for (size_t i = 0; i < k; ++i)
      for (size_t j = 0; j < cols; ++j) w[j] += pinv.e[i * cols + j] * c[i];
    return w;
  };
  const std::vector<double> w = times_v(z);
  if constexpr (std::is_same_v<F, float>) {
    ZORV_TRY(auto refined, refine_svd_f32(pool, x, y, xh, rows, cols, fit_intercept, scale, pinv, w));
    if (refined) {
      ZORV_TRY(auto coef, upload_rounded<F>(pool, refined->first));
      return Solved<F>{std::move(coef), std::move(refined->second), std::nullopt, std::move(scale)};
    }
  }
  // The corrected semi-normal equations on the design rotated by V, W = X·V
  // (one product), whose columns are orthogonal: each sum Wᵀr errs in
  // proportion to its own column's norm, so that no direction takes the
  // rounding of the largest. In W's coordinates the pseudo-inverse is
  // diag(1/s²) and the SVD's solution is z; the weights are V·u.
  ZORV_TRY(auto wd, gemm<F>(pool, dxc.get(), rows, cols, vt.get(), cols, k, false, true));
  ScopedArray<F> rotated(pool, std::move(wd));
  PseudoInverse diag;
  diag.n = diag.m = k;
  diag.e.assign(k * k, 0.0);
  for (size_t i = 0; i < k; ++i) diag.e[i * (k + 1)] = 1.0;
  diag.inv = pinv.inv;
  const double eps = double(std::numeric_limits<F>::epsilon());
  ZORV_TRY(auto rz,
           refine_on_data<F>(pool, rotated.get(), dyc.get(), rows, k, diag, std::move(z), 16.0 * diag.cond() * eps));
  const std::vector<double> refined = times_v(rz);
  if (!rounds_finite<F>(refined)) return std::unexpected(overflow_error<F>("coefficients"));
  ZORV_TRY(auto coef, upload_rounded<F>(pool, refined));
  return Solved<F>{std::move(coef), std::move(m), std::nullopt, std::move(scale)};
}

template AlgoResult<Solved<float>> fit_svd<float>(BufferPool&, const DeviceArray<float>&, const DeviceArray<float>&,
                                                   size_t, size_t, bool, const HostInput<float>&);
template AlgoResult<Solved<double>> fit_svd<double>(BufferPool&, const DeviceArray<double>&,
                                                    const DeviceArray<double>&, size_t, size_t, bool,
                                                    const HostInput<double>&);

}  // namespace zorv_algos::linear::least_squares
