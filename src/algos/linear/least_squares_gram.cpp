// The Gram+eig route of least squares (`fit_gram_eig`): XᵀX and Xᵀy on the
// device (f32 data in f64 or pairs of floats, solved on the host:
// `fit_gram_wide`, `host_eig`, `solve_f64`), the eigen-decomposition, the
// refinement on the rotated design (`solve_rotated`), f32 data on plain f32
// sums solved as centred on their exact means, what their f32 means left
// taken out of the sums (`centre_again`, `add_centring_remainders`), and the
// fit again from copies scaled by powers
// of two where the sums leave the range (`fit_gram_eig_rescaled`).
#include "algos/linear/least_squares_parts.hpp"

#include "device/host_parallel.hpp"
#include "prims/center.hpp"
#include "prims/eig.hpp"
#include "prims/gemm.hpp"
#include "prims/gram.hpp"
#include "prims/reduce.hpp"

namespace zorv_algos::linear::least_squares {

using zorv_device::host_parallel::all_finite;
using zorv_prims::gemm::gemm;

namespace {

template <class F>
std::optional<AlgoResult<Solved<F>>> fit_gram_eig_rescaled(BufferPool& pool, const DeviceArray<F>& x,
                                                           const DeviceArray<F>& y, size_t rows, size_t cols,
                                                           bool fit_intercept, const HostInput<F>& host);

// The solution w = G⁺·b of f64 normal equations, rounded once to f32, with
// G⁺ from the eigenpairs of the scaled columns' Gram matrix (`values` largest
// first, rows of `vectors` the unit eigenvectors; `scale` as in
// PseudoInverse) under the eigenvalue rule of f64: the Gram matrix is accurate
// to double rounding, so only directions below the relative cut of the f64
// route are noise. Weights past f32's range (small data fitting a large
// target) are refused.
AlgoResult<DeviceArray<float>> solve_f64(BufferPool& pool, const std::vector<double>& values,
                                         const std::vector<double>& vectors, const std::vector<double>& b,
                                         size_t cols, std::vector<int> scale) {
  const PseudoInverse pinv = pseudo_inverse<double>(values, vectors, cols, std::move(scale));
  const std::vector<double> w = pinv.apply(b);
  if (!rounds_finite<float>(w)) return std::unexpected(overflow_error<float>("coefficients"));
  return upload_rounded<float>(pool, w);
}

// Eigenpairs of the symmetric n × n row-major matrix `a` (its upper triangle
// is read) on the host in double, by cyclic Jacobi with the relative rule of
// Demmel and Veselić: the pair (p, q) rotates while |a_pq| > n·eps·√|a_pp|·√|a_qq|,
// so that small eigenvalues keep their relative accuracy; the sweeps stop
// when none rotates (at most 100). Values largest first (stable for ties),
// rows of `vectors` the unit eigenvectors.
struct HostEig {
  std::vector<double> values, vectors;
};
HostEig host_eig(std::vector<double> a, size_t n) {
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
  std::vector<double> v(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  const double tol = double(n) * std::numeric_limits<double>::epsilon();
  for (int sweep = 0; sweep < 100; ++sweep) {
    bool rotated = false;
    for (size_t p = 0; p + 1 < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q], app = a[p * n + p], aqq = a[q * n + q];
        if (!(std::fabs(apq) > tol * std::sqrt(std::fabs(app)) * std::sqrt(std::fabs(aqq)))) continue;
        rotated = true;
        const double theta = (aqq - app) / (2.0 * apq);
        const double t = std::fabs(theta) > 1e150
                             ? 0.5 / theta
                             : (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
        const double c = 1.0 / std::sqrt(1.0 + t * t), s = t * c;
        a[p * n + p] = app - t * apq;
        a[q * n + q] = aqq + t * apq;
        a[p * n + q] = a[q * n + p] = 0.0;
        for (size_t r = 0; r < n; ++r) {
          if (r != p && r != q) {
            const double arp = a[r * n + p], arq = a[r * n + q];
            a[r * n + p] = a[p * n + r] = c * arp - s * arq;
            a[r * n + q] = a[q * n + r] = s * arp + c * arq;
          }
          const double vrp = v[r * n + p], vrq = v[r * n + q];
          v[r * n + p] = c * vrp - s * vrq;
          v[r * n + q] = s * vrp + c * vrq;
        }
      }
    }
    if (!rotated) break;
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return a[i * n + i] > a[j * n + j]; });
  HostEig out;
  out.values.resize(n);
  out.vectors.resize(n * n);
  for (size_t k = 0; k < n; ++k) {
    out.values[k] = a[order[k] * n + order[k]];
    for (size_t j = 0; j < n; ++j) out.vectors[k * n + j] = v[j * n + order[k]];
  }
  return out;
}

// f32 data on the Gram route: XᵀX and Xᵀy formed wider than f32 on the
// device, of the data less their column means with an intercept: in f64 where
// the device has 64-bit floats (each product of two floats exact in double),
// else in pairs of floats (about 2^-48 per operation). They are decomposed on
// the host in double (host_eig: for d ≤ 64 a fraction of a millisecond,
// against tens for the one-workgroup device kernel) and solved in double
// under the eigenvalue rule of f64 (solve_f64), the weights rounded once to
// f32. The solution then errs by about cond(X)²·2^-53 (pairs: 2^-44)
// relative, against cond(X)²·2^-24 through an f32 Gram matrix, which loses
// every direction past cond(X) ≈ 2^12 and that no refinement on the data wins
// back. Sums that are not finite on finite data (the pairs: products past
// the float range, values past the split's range) are formed again from
// scaled copies (fit_gram_eig_rescaled) when `may_rescale`, else refused with
// the overflow error; f64 sums of floats cannot overflow.
AlgoResult<Solved<float>> fit_gram_wide(BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y,
                                        size_t rows, size_t cols, bool fit_intercept, bool wide,
                                        const HostInput<float>& host, bool may_rescale) {
  const bool profile = profile_on("LR_PROFILE");
  const uint64_t t1 = now_ns();
  ZORV_TRY(auto h, host_sums(pool, x, y, rows, cols, fit_intercept, wide));
  const double gram_s = profile ? seconds_since(t1) : 0.0;
  Means m;
  m.x.assign(cols, 0.0);
  if (fit_intercept && h.finite) {
    std::copy(h.means.begin(), h.means.begin() + ptrdiff_t(cols), m.x.begin());
    m.y = h.means[cols];
  }
  // The pairs lose the low parts of products under the float range; the f64
  // sums of floats hold every product.
  const bool underflow = !wide && h.finite && may_rescale &&
                         sums_underflowed<double>(h.gram, h.xty, m.x, rows, kTinyProduct<float>);
  if (!h.finite || underflow) {
    if (!may_rescale) return std::unexpected(zorv_algos::error::overflow_error<float>(kLinearRegressionName));
    auto rescaled = fit_gram_eig_rescaled<float>(pool, x, y, rows, cols, fit_intercept, host);
    if (rescaled) return std::move(*rescaled);
    return std::unexpected(PrimError::NonFinite("eig"));  // the data themselves are not finite
  }
  std::vector<int> scale = column_exponents(diagonal<double>(h.gram, cols), {}, m.x, rows,
                                           wide ? kDoubleMeansEps : kPairMeansEps);
  if (!scale.empty()) scale_gram<double>(h.gram, scale);
  const uint64_t t2 = now_ns();
  const HostEig ev = host_eig(std::move(h.gram), cols);
  const double eig_s = profile ? seconds_since(t2) : 0.0;
  ZORV_TRY(auto coef, solve_f64(pool, ev.values, ev.vectors, h.xty, cols, std::move(scale)));
  Solved<float> out{std::move(coef), std::move(m), std::nullopt};
  if (profile) out.profile = std::array<double, 3>{0.0, gram_s, eig_s};
  return out;
}

// The Gram+eig route on host copies of x and y with each column of x, and y,
// scaled by a power of two (2^-p_j, 2^-q) that brings its largest magnitude
// into [0.5, 1) (exact but for values pushed below F's normal range):
// centred products stay below 4 in size, so that their sums can neither
// overflow nor, for a column that is not zero, fall below the range. The
// same problem in other units: the weights carry 2^(q − p_j) more (coef_exp),
// the means scale back by 2^p_j and 2^q. None when the data themselves are
// not finite (the plain route reports those).
template <class F>
std::optional<AlgoResult<Solved<F>>> fit_gram_eig_rescaled(BufferPool& pool, const DeviceArray<F>& x,
                                                           const DeviceArray<F>& y, size_t rows, size_t cols,
                                                           bool fit_intercept, const HostInput<F>& host) {
  std::vector<F> xh = host_values(pool, x, host.x).copy(), yh = host_values(pool, y, host.y).copy();
  if (!all_finite<F>(xh) || !all_finite<F>(yh)) return std::nullopt;
  using zorv_core::float_cast::magnitude_exponent;
  std::vector<int> down(cols);
  for (size_t j = 0; j < cols; ++j) down[j] = -magnitude_exponent(xh.data() + j, rows, cols);
  const int q = magnitude_exponent(yh.data(), yh.size());
  scale_columns<F>(xh, down);
  for (F& v : yh) v = std::ldexp(v, -q);
  auto run = [&]() -> AlgoResult<Solved<F>> {
    ZORV_TRY(auto xs, ScopedArray<F>::from_host(pool, std::span<const F>(xh)));
    ZORV_TRY(auto ys, ScopedArray<F>::from_host(pool, std::span<const F>(yh)));
    ZORV_TRY(auto sv, fit_gram_eig<F>(pool, xs.get(), ys.get(), rows, cols, fit_intercept, {}, false));
    if (sv.coef_exp.empty()) sv.coef_exp.assign(cols, 0);
    for (size_t j = 0; j < cols; ++j) {
      sv.coef_exp[j] += q + down[j];
      sv.means.x[j] = std::ldexp(sv.means.x[j], -down[j]);
    }
    sv.means.y = std::ldexp(sv.means.y, q);
    return sv;
  };
  return run();
}

// Sums in F (f64 data; f32 data where only plain f32 sums run): a sum Xᵀr
// in F errs by eps in proportion to the largest column in every direction,
// which refinement on X itself passes on multiplied by the condition number
// (past 3 times gelsd's error near cond 1e6 in f64, from cond 30 in f32).
// The design (x, its columns scaled by 2^scale_j, S) is therefore refined
// rotated by the eigenvectors E of its Gram matrix (rows of `vectors`):
// W = X·R with R = S·Eᵀ (one product on the device), whose columns are near
// orthogonal, so that every sum Wᵀr errs in proportion to its own column.
// f64: W's Gram matrix is diag(λ) to eps·λ₀, the eigenvalues `lam` at hand
// (largest first), and w₀ = G⁺·b gives the start (b = Xᵀy, `xty`). f32: the
// eigenvalues of an f32 Gram matrix carry its rounding, about eps·λ₀, and
// lose every direction past cond ≈ 2^11, so WᵀW and Wᵀy are formed in f32
// again (one Gram pass): their sums err by eps in proportion to the norms of
// their own columns, so that the eigen-decomposition of WᵀW on the host in
// double (host_eig, with relative accuracy) finds each singular value to
// about eps·cond relative, the directions kept by keep_eigenvalue<float>.
// The corrected semi-normal equations on W (refine_on_data) then reach the
// accuracy of a QR solve in F. The weights in the columns' units: w = R·u,
// u the rotated design's. With a `shift` (the constants that f32 means left
// in the centred data, centre_again), W's own, Rᵀ·shift, are taken out of
// WᵀW, Wᵀy and every step of the refinement: the solve is that of the data
// less their exact means.
template <class F>
AlgoResult<std::vector<double>> solve_rotated(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                              size_t rows, size_t cols, const std::vector<F>& vectors,
                                              const std::vector<F>& lam, const std::vector<F>& xty,
                                              std::span<const int> scale, const ColumnShift& shift) {
  std::vector<F> rot(cols * cols);  // R, row-major
  for (size_t j = 0; j < cols; ++j)
    for (size_t k = 0; k < cols; ++k)
      rot[j * cols + k] = scale.empty() ? vectors[k * cols + j] : std::ldexp(vectors[k * cols + j], scale[j]);
  ZORV_TRY(auto rd, ScopedArray<F>::from_host(pool, std::span<const F>(rot)));
  ZORV_TRY(auto wd, gemm<F>(pool, x, rows, cols, rd.get(), cols, cols, false, false));
  ScopedArray<F> w(pool, std::move(wd));
  PseudoInverse p;
  p.n = p.m = cols;
  std::vector<double> c(cols, 0.0);  // Wᵀy
  const double eps = double(std::numeric_limits<F>::epsilon());
  double rate = 0.0;  // the relative error of p
  const ColumnShift ws = shift.rotated<F>(rot, cols);  // W's constants
  if constexpr (std::is_same_v<F, float>) {
    ZORV_TRY(auto hb, zorv_prims::gram::gram_xty<F>(pool, w.get(), y, rows, cols));
    ScopedArray<F> h(pool, std::move(hb.first)), wty(pool, std::move(hb.second));
    ZORV_TRY(const std::vector<F> h_h, h.read("least_squares"));
    std::vector<double> hh = to_f64_vec<F>(h_h);
    c = to_f64_vec<F>(wty.to_host());
    ws.correct_sums(hh, c);
    // A rotated column under the cut (a column that centres to its rounding,
    // or a collinear one's noise) is cut as it stands: its couplings to the
    // others, at most its own norm, are dropped with it, so that its
    // direction takes no part in the others' (a constant column keeps
    // weight 0).
    double top = 0.0;
    for (size_t k = 0; k < cols; ++k) top = std::max(top, hh[k * (cols + 1)]);
    for (size_t k = 0; k < cols; ++k)
      if (!keep_eigenvalue<F>(hh[k * (cols + 1)], top))
        for (size_t l = 0; l < cols; ++l) hh[k * cols + l] = hh[l * cols + k] = 0.0;
    const HostEig hev = host_eig(std::move(hh), cols);
    p.e = hev.vectors;
    p.inv.assign(cols, 0.0);
    for (size_t k = 0; k < cols; ++k) {
      const double lp = hev.values[k] > 0.0 ? hev.values[k] : 0.0;  // NaN gives 0
      if (keep_eigenvalue<F>(lp, hev.values[0])) p.inv[k] = 1.0 / lp;
    }
    rate = 16.0 * p.cond() * eps;
  } else {
    p = pseudo_inverse<F>(lam, {}, cols, {});
    p.e.assign(cols * cols, 0.0);
    for (size_t k = 0; k < cols; ++k) p.e[k * (cols + 1)] = 1.0;
    for (size_t k = 0; k < cols; ++k)  // Rᵀ·b
      for (size_t j = 0; j < cols; ++j) c[k] += double(rot[j * cols + k]) * double(xty[j]);
    rate = 16.0 * p.cond() * p.cond() * eps;
  }
  ZORV_TRY(auto u, refine_on_data<F>(pool, w.get(), y, rows, cols, p, p.apply(c), rate, ws));
  std::vector<double> out(cols, 0.0);
  for (size_t j = 0; j < cols; ++j)
    for (size_t k = 0; k < cols; ++k) out[j] += double(rot[j * cols + k]) * u[k];
  return out;
}

// The plain f32 sums centre on f32 means, which err by eps_f32 of the means
// themselves or more (the rounding of their sums): each centred column and
// the target keep a constant r_j (r_y), the remainder of their mean. Where
// the means are large against the spread s_j that constant is not small
// against it (means of 40 against a spread of 1e-3: r_j/s_j of some 1e-3):
// the Gram matrix of the centred data carries n·r·rᵀ, which the solve
// without intercept takes as a direction of the data and the refinement on
// those data converges to (the predictions err by about cond·|r/s|², past
// the bound from |r/s| of a few 1e-5 at condition numbers near 1e3), the
// intercept formed from those means passes every remainder to every
// prediction (eps_f32·(|mean_y| + Σ|mean_j·w_j|), against a spread of y that
// may be far smaller), and the column scaling's test of a column centred to
// its rounding, at 2^10·eps_f32 of the f32 mean, takes a column whose spread
// is below that (the 1e-3 beside 40) for a constant one and drops it.
//
// A second pass over the centred data (column sums and sums of squares in
// f32, of values of the size of their spread) finds each remainder to a
// fraction of eps_f32 of its column's spread. A remainder over 2^-20 of its
// column's root mean square is taken out of the sums that the solve forms of
// the data (`shift`: the Gram matrix before its eigen-decomposition, the
// rotated design's Gram matrix and cross-products, and each step of the
// refinement; ColumnShift), and added to its mean in double:
// the solve is that of the data less their exact means, to the second pass's
// accuracy, at the cost of a few host operations on cols² values, and no
// value of the data is rounded again. A column whose remainder exceeds a
// quarter of its root mean square (a column constant to its centring, or
// varying by a few ulps of its mean), whose sums such a correction would
// leave to their rounding, is centred again on the device by the remainder
// rounded to a float instead (one subtraction over the data, for such
// columns only): a constant column becomes zeros or their rounding. A
// remainder under 2^-20 is left in place (its square moves the predictions by
// less than cond·2^-40 of their spread). The remainders found are the scale of
// what the centring may have left in each column (`rounding`, the scale of
// column_exponents' test): a constant column, centred again, is zeros or their
// rounding at that scale, while a column whose spread is a few ulps of its
// mean is kept as the direction it is.
struct Remainders {
  std::vector<double> x, x_spread, rounding;  // x: the remainders left as they are (0 where taken out)
  double y = 0.0, y_spread = 0.0;
  ColumnShift shift;
  bool taken = false;  // some remainder taken out of the sums or the data
};
AlgoResult<Remainders> centre_again(BufferPool& pool, ScopedArray<float>& xc, ScopedArray<float>& yc, size_t rows,
                                    size_t cols, Means& m) {
  struct Pass {
    std::vector<double> remainder, spread;
  };
  auto second_pass = [&](const DeviceArray<float>& a, size_t k) -> AlgoResult<Pass> {
    ZORV_TRY(auto r, zorv_prims::reduce::column_sums_and_squares<float>(pool, a, rows, k));
    ScopedArray<float> sums(pool, std::move(r.first)), squares(pool, std::move(r.second));
    ZORV_TRY(const std::vector<float> sums_h, sums.read("least_squares"));
    Pass p{to_f64_vec<float>(sums_h), to_f64_vec<float>(squares.to_host())};
    for (size_t j = 0; j < k; ++j) {
      p.remainder[j] /= double(rows);
      p.spread[j] = std::sqrt(p.spread[j] / double(rows));
    }
    return p;
  };
  ZORV_TRY(auto px, second_pass(xc.get(), cols));
  ZORV_TRY(auto py, second_pass(yc.get(), 1));
  Remainders out{px.remainder, px.spread, std::vector<double>(cols), py.remainder[0], py.spread[0], {}, false};
  for (size_t j = 0; j < cols; ++j) out.rounding[j] = std::fabs(px.remainder[j]);
  // Sums past the range (data whose squares overflow) are left to the
  // range checks of the Gram sums.
  if (!std::isfinite(out.y) || !std::isfinite(out.y_spread)) return out;
  for (size_t j = 0; j < cols; ++j)
    if (!std::isfinite(out.x[j]) || !std::isfinite(out.x_spread[j])) return out;
  // Each remainder r of a column of root mean square `rms`: left, taken out
  // of the sums (returns r, the value in `shift`) or of the data (`again`).
  auto take = [&out](double r, double rms, double& left, double& mean, float& again) {
    again = 0.0f;
    if (!(std::fabs(r) > 0x1p-20 * rms)) return 0.0;
    out.taken = true;
    left = 0.0;
    mean += r;
    if (!(std::fabs(r) > 0.25 * rms)) return r;
    again = float(r);
    return 0.0;
  };
  auto subtract = [&](ScopedArray<float>& a, const std::vector<float>& by, size_t k) -> AlgoResult<void> {
    if (std::all_of(by.begin(), by.end(), [](float v) { return v == 0.0f; })) return {};
    ZORV_TRY(auto bd, ScopedArray<float>::from_host(pool, std::span<const float>(by)));
    ZORV_TRY(auto od, ScopedArray<float>::empty(pool, rows * k));
    ZORV_CHECK(zorv_prims::center::subtract_column_means<float>(pool.client(), a.get(), bd.get(), od.get(), rows, k));
    a = std::move(od);
    return {};
  };
  std::vector<float> by(cols), byy(1);
  std::vector<double> sx(cols);
  for (size_t j = 0; j < cols; ++j) sx[j] = take(px.remainder[j], px.spread[j], out.x[j], m.x[j], by[j]);
  const double sy = take(py.remainder[0], py.spread[0], out.y, m.y, byy[0]);
  // A constant of the target alone moves no weight (the columns sum to zero).
  if (std::any_of(sx.begin(), sx.end(), [](double v) { return v != 0.0; })) out.shift = ColumnShift{sx, sy, rows};
  ZORV_CHECK(subtract(xc, by, cols));
  ZORV_CHECK(subtract(yc, byy, 1));
  return out;
}

// The remainders left in the data (those under 2^-20 of their spread). Where
// none was taken out they are added to the means only where the intercept
// they move, Δ = r_y − Σ r_j·w_j, exceeds 4·eps_f32·(s_y + Σ s_j·|w_j|), well
// above what the rounding of the second pass could move it by (below that
// the f32 means are as good as the remainders and are kept); where some were,
// always, so that every mean is the data's own to the second pass's
// accuracy. The weights w are untouched (the constants move them only by
// their squares).
void add_centring_remainders(const Remainders& r, std::span<const double> w, Means& m) {
  const size_t cols = w.size();
  double shift = r.y, noise = r.y_spread;
  for (size_t j = 0; j < cols; ++j) {
    shift -= r.x[j] * w[j];
    noise += r.x_spread[j] * std::fabs(w[j]);
  }
  if (!r.taken && !(std::fabs(shift) > 4.0 * double(std::numeric_limits<float>::epsilon()) * noise)) return;
  for (size_t j = 0; j < cols; ++j) m.x[j] += r.x[j];
  m.y += r.y;
}

// The Gram+eig route's solve where no refinement is needed: w =
// Eᵀ·diag(1/λ)·E·b′ over the kept eigenvalues `lam_h` (largest first) and the
// eigenvectors `e` (rows) of the scaled columns' Gram matrix, b′ = Xᵀy with
// the columns' scaling (`bh` its host values, `b` the device array, replaced
// by the scaled values and released here).
template <class F>
AlgoResult<DeviceArray<F>> solve_direct(BufferPool& pool, const DeviceArray<F>& e, ScopedArray<F>& b,
                                        const std::vector<F>& lam_h, const std::vector<F>& bh,
                                        std::span<const int> scale, size_t cols) {
  if (!scale.empty()) {
    std::vector<F> bs = bh;
    scale_by<F>(bs, scale);
    ZORV_TRY(auto b2, DeviceArray<F>::from_host(pool, std::span<const F>(bs)));
    b = ScopedArray<F>(pool, std::move(b2));
  }
  ZORV_TRY(auto pd, gemm<F>(pool, e, cols, cols, b.get(), cols, 1, false, false));
  ScopedArray<F> p(pool, std::move(pd));
  b.take().release(pool);
  const std::vector<double> lh = to_f64_vec<F>(lam_h);
  ZORV_TRY(const std::vector<F> p_h, p.read("least_squares"));
  const std::vector<double> ph = to_f64_vec<F>(p_h);
  p.take().release(pool);

  std::vector<double> z(cols, 0.0);
  for (size_t k = 0; k < cols; ++k) {
    const double lp = lh[k] > 0.0 ? lh[k] : 0.0;  // NaN gives 0
    if (keep_eigenvalue<F>(lp, lh[0])) z[k] = ph[k] / lp;
  }
  ZORV_TRY(auto zd, upload_rounded<F>(pool, z));
  ScopedArray<F> zs(pool, std::move(zd));
  ZORV_TRY(auto coef, gemm<F>(pool, e, cols, cols, zs.get(), cols, 1, true, false));
  return coef;
}

}  // namespace

// The Gram+eig route: w = Eᵀ·diag(1/λ)·E·X′ᵀy′ over the kept eigenvalues of
// the scaled columns' Gram matrix (E, λ its eigenpairs), refined on the data
// where that solve may err by more than 2^-40 (cond²·eps). A Gram matrix or
// cross-product that leaves F's range on finite data (the products of values
// past about the square root of F's largest value), or a column whose sums
// fall below it, is formed again by fit_gram_eig_rescaled when
// `may_rescale`, else refused with the overflow error (a column below the
// range is solved as it is).
template <class F>
AlgoResult<Solved<F>> fit_gram_eig(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                                   size_t cols, bool fit_intercept, const HostInput<F>& host, bool may_rescale) {
  // f32 forms its sums in f64 where the device has 64-bit floats, else in
  // pairs of floats; the plain f32 sums below remain for blocks too long for
  // the loop budget.
  if constexpr (std::is_same_v<F, float>) {
    if (zorv_prims::gram::pair_available(rows, cols))
      return fit_gram_wide(pool, x, y, rows, cols, fit_intercept, zorv_prims::gram::wide_available(rows, cols), host,
                           may_rescale);
  }
  const bool profile = profile_on("LR_PROFILE");
  Means m;
  m.x.assign(cols, 0.0);
  const uint64_t t0 = now_ns();
  std::optional<ScopedArray<F>> xc, yc;
  // The size of what the centring may leave in each column: its mean, or
  // for f32 what the second pass found (centre_again).
  std::vector<double> rounding(cols, 0.0);
  std::optional<Remainders> remainders;
  if (fit_intercept) {
    ZORV_TRY(auto c, centre_on_device<F>(pool, x, y, rows, cols));
    xc.emplace(std::move(c.x)), yc.emplace(std::move(c.y));
    m.x = std::move(c.x_means), m.y = c.y_mean;
    rounding = m.x;
    if constexpr (std::is_same_v<F, float>) {
      ZORV_TRY(auto r, centre_again(pool, *xc, *yc, rows, cols, m));
      rounding = r.rounding;
      remainders.emplace(std::move(r));
    }
  }
  const double center_s = profile ? seconds_since(t0) : 0.0;

  const uint64_t t1 = now_ns();
  ZORV_TRY(auto gb, zorv_prims::gram::gram_xty<F>(pool, xc ? xc->get() : x, yc ? yc->get() : y, rows, cols));
  ScopedArray<F> g(pool, std::move(gb.first)), b(pool, std::move(gb.second));
  ZORV_TRY(std::vector<F> bh, b.read("least_squares"));
  std::vector<F> gh = g.to_host();
  bool in_range = all_finite<F>(bh) && all_finite<F>(gh);
  const double gram_s = profile ? seconds_since(t1) : 0.0;
  const bool underflow = in_range && may_rescale && sums_underflowed<F>(gh, bh, m.x, rows, kTinyProduct<F>);
  // The sums of the data less their exact means (centre_again), so that the
  // eigenvectors rotate the design the solve sees.
  bool corrected = false;
  if constexpr (std::is_same_v<F, float>) {
    if (in_range && !underflow && remainders && !remainders->shift.empty()) {
      std::vector<double> g2 = to_f64_vec<F>(gh), b2 = to_f64_vec<F>(bh);
      remainders->shift.correct_sums(g2, b2);
      for (size_t k = 0; k < gh.size(); ++k) gh[k] = F(g2[k]);
      for (size_t k = 0; k < bh.size(); ++k) bh[k] = F(b2[k]);
      corrected = true;
    }
  }
  std::vector<int> scale;
  if (in_range && !underflow) {
    scale = column_exponents(diagonal<F>(gh, cols), {}, rounding, rows, double(std::numeric_limits<F>::epsilon()));
    if (!scale.empty()) {
      scale_gram<F>(gh, scale);
      in_range = all_finite<F>(gh);
    }
  }
  // The solution is refined on the centred data: they are kept until then.
  if (!in_range || underflow) {
    xc.reset();
    yc.reset();
  }
  if (!in_range || underflow) {
    if (!may_rescale) return std::unexpected(zorv_algos::error::overflow_error<F>(kLinearRegressionName));
    auto rescaled = fit_gram_eig_rescaled<F>(pool, x, y, rows, cols, fit_intercept, host);
    if (rescaled) return std::move(*rescaled);
  }
  if (!in_range) scale.clear();  // the data themselves are not finite: eig reports them
  if (!scale.empty() || corrected) {
    ZORV_TRY(auto gs, DeviceArray<F>::from_host(pool, std::span<const F>(gh)));
    g = ScopedArray<F>(pool, std::move(gs));
  }

  const uint64_t t2 = now_ns();
  ZORV_TRY(auto ev, zorv_prims::eig::eig<F>(pool, g.get(), cols));
  ScopedArray<F> lam(pool, std::move(ev.values)), e(pool, std::move(ev.vectors));
  if (profile) ZORV_CHECK(pool.client().settle("least_squares"));
  const double eig_s = profile ? seconds_since(t2) : 0.0;
  g.take().release(pool);

  ZORV_TRY(const std::vector<F> lam_h, lam.read("least_squares"));
  lam.take().release(pool);
  // Where the Gram matrix's rounding may reach 2^-40 of the solution (f32
  // sums always), the solve is refined on the rotated design (solve_rotated).
  const double kappa = pseudo_inverse<F>(lam_h, {}, cols, {}).cond();
  if (kappa * kappa * double(std::numeric_limits<F>::epsilon()) > kRefineAbove) {
    b.take().release(pool);
    const std::vector<F> vectors = e.to_host();
    e.take().release(pool);
    const DeviceArray<F>& xr = xc ? xc->get() : x;
    const DeviceArray<F>& yr = yc ? yc->get() : y;
    ZORV_TRY(auto w, solve_rotated<F>(pool, xr, yr, rows, cols, vectors, lam_h, bh, scale,
                                      remainders ? remainders->shift : ColumnShift{}));
    if (!rounds_finite<F>(w)) return std::unexpected(overflow_error<F>("coefficients"));
    if constexpr (std::is_same_v<F, float>) {
      if (remainders) add_centring_remainders(*remainders, w, m);
    }
    ZORV_TRY(auto coef, upload_rounded<F>(pool, w));
    Solved<F> out{std::move(coef), std::move(m), std::nullopt};
    if (profile) out.profile = std::array<double, 3>{center_s, gram_s, eig_s};
    return out;
  }
  xc.reset();
  yc.reset();
  ZORV_TRY(auto coef, solve_direct<F>(pool, e.get(), b, lam_h, bh, scale, cols));
  Solved<F> out{std::move(coef), std::move(m), std::nullopt, std::move(scale)};
  if (profile) out.profile = std::array<double, 3>{center_s, gram_s, eig_s};
  return out;
}

template AlgoResult<Solved<float>> fit_gram_eig<float>(BufferPool&, const DeviceArray<float>&,
                                                        const DeviceArray<float>&, size_t, size_t, bool,
                                                        const HostInput<float>&, bool);
template AlgoResult<Solved<double>> fit_gram_eig<double>(BufferPool&, const DeviceArray<double>&,
                                                         const DeviceArray<double>&, size_t, size_t, bool,
                                                         const HostInput<double>&, bool);

}  // namespace zorv_algos::linear::least_squares
