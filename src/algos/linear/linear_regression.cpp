#include "algos/linear/linear_regression.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/float_cast.hpp"
#include "prims/center.hpp"
#include "prims/eig.hpp"
#include "prims/gemm.hpp"
#include "prims/gram.hpp"
#include "prims/linear_predict.hpp"
#include "prims/svd.hpp"

namespace zorv_algos::linear {

namespace {

using zorv_core::float_cast::to_f64_vec;
using zorv_prims::gemm::gemm;

constexpr uint32_t kSvdSweeps = 30;

// The singular-value cut-off for the largest singular value s_max: relative
// only, so that data and any scaled copy keep the same directions (an
// absolute floor would drop every direction of data in small units). 1e-6
// of the largest singular value of the design with unit-norm columns: both
// routes solve the design with its columns scaled by powers of two (below),
// whose norms lie within a factor √2 of each other's, so that its condition
// number is at most twice the unit-norm design's; the cut is taken at half
// of 1e-6 there, which keeps every direction of a design whose unit-norm
// condition number is below 1e6. f32 data keep 1e-6: the f32 rounding of
// centred data leaves a collinear column a singular value of a few eps_f32
// of s_max, which the cut must stay clear of.
template <class F>
double cut_off(double s_max) {
  return (std::is_same_v<F, float> ? 1e-6 : 0.5e-6) * s_max;
}

// ---- column scaling ---------------------------------------------------------
// The relative cut-off must not drop a column in small units for one in large
// units: both routes solve the design with column j multiplied by 2^k_j, an
// exact scaling that brings the power of two nearest the column's norm to the
// one nearest the largest column's norm, and multiply the coefficients by the
// same powers after. The norms come from sums the route forms anyway (the
// host-centred columns of the SVD route, the Gram diagonal of the Gram route).
// A design whose columns all share one power of two is solved as given.

// ⌊e/2⌋ for sq = f·2^e, f in [0.5, 1): √sq lies in [2^((e−1)/2), 2^(e/2)),
// whose nearest power of two (in ratio) is 2^⌊e/2⌋. Integer arithmetic on the
// exponent, so data in units of 2^s move it by exactly s.
int norm_exponent(double sq) {
  int e = 0;
  std::frexp(sq, &e);
  return e >= 0 ? e / 2 : -((1 - e) / 2);
}

// The exponents k_j of the columns of a design from each column's sum of
// squares after centring, sq_j·4^o_j (`offsets` o: none when empty), and its
// mean (zeros without an intercept), over `rows` rows; empty when every k_j
// is 0. A column that is zero, or constant to F's precision (its centred norm
// at most 2^10·eps_F·√rows·|mean|: what is left is the rounding of its
// centring), keeps k_j = 0 and takes no part in the largest norm, so that its
// noise is never made a direction.
template <class F>
std::vector<int> column_exponents(std::span<const double> sq, std::span<const int> offsets,
                                  std::span<const double> means, size_t rows) {
  const double noise = 0x1p10 * double(std::numeric_limits<F>::epsilon()) * std::sqrt(double(rows));
  const size_t n = sq.size();
  std::vector<int> a(n, 0);
  std::vector<bool> resolved(n, false);
  int top = std::numeric_limits<int>::min();
  for (size_t j = 0; j < n; ++j) {
    const int o = offsets.empty() ? 0 : offsets[j];
    const double rounding = std::ldexp(noise * std::fabs(means[j]), -o);
    if (!(sq[j] > 0.0) || !std::isfinite(sq[j]) || !(std::sqrt(sq[j]) > rounding)) continue;
    resolved[j] = true;
    a[j] = norm_exponent(sq[j]) + o;
    top = std::max(top, a[j]);
  }
  std::vector<int> k(n, 0);
  bool any = false;
  for (size_t j = 0; j < n; ++j) {
    if (resolved[j]) k[j] = top - a[j];
    any = any || k[j] != 0;
  }
  if (!any) k.clear();
  return k;
}

// v_j·2^k_j: exact but at the ends of T's range.
template <class T>
void scale_by(std::span<T> v, std::span<const int> k) {
  for (size_t j = 0; j < v.size(); ++j) v[j] = std::ldexp(v[j], k[j]);
}

// Every row of a row-major rows × k.size() matrix by scale_by.
template <class T>
void scale_columns(std::span<T> x, std::span<const int> k) {
  for (size_t i = 0; i < x.size(); i += k.size()) scale_by(x.subspan(i, k.size()), k);
}

// The Gram matrix of the scaled columns: g_ij·2^(k_i + k_j), row-major n × n.
template <class T>
void scale_gram(std::span<T> g, std::span<const int> k) {
  const size_t n = k.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) g[i * n + j] = std::ldexp(g[i * n + j], k[i] + k[j]);
}

// The diagonal of a row-major n × n matrix, in double.
template <class T>
std::vector<double> diagonal(std::span<const T> g, size_t n) {
  std::vector<double> d(n);
  for (size_t j = 0; j < n; ++j) d[j] = double(g[j * (n + 1)]);
  return d;
}

// Whether the sums of products of a column fell below the range in which
// they keep their precision: sums of products each under `tiny` (where the
// roundings of the products leave the normal numbers). That is a column whose
// sum of squares before centring (g_jj + rows·mean²) is positive but below
// rows·tiny, or zero while its cross-products are not (every square lost).
// A zero column has neither.
template <class T>
bool sums_underflowed(std::span<const T> g, std::span<const T> b, std::span<const double> means, size_t rows,
                      double tiny) {
  const size_t n = b.size();
  for (size_t j = 0; j < n; ++j) {
    const double raw = double(g[j * (n + 1)]) + double(rows) * means[j] * means[j];
    if (raw > 0.0 && raw < double(rows) * tiny) return true;
    if (raw == 0.0) {
      bool crossed = b[j] != T(0);
      for (size_t i = 0; i < n; ++i) crossed = crossed || g[i * n + j] != T(0);
      if (crossed) return true;
    }
  }
  return false;
}

// The size under which a product of two values of F has lost the normal
// range to its rounding.
template <class F>
constexpr double kTinyProduct = double(std::numeric_limits<F>::min()) / double(std::numeric_limits<F>::epsilon());

// The fitted coefficients with the means they were centred by, and the
// phase times of a profiled Gram+eig fit (printed after everything else).
// `coef_exp` holds the exponents the coefficients still carry (coef_j·2^coef_exp_j
// is the weight of column j; empty: none).
template <class F>
struct Solved {
  DeviceArray<F> coef;
  Means means;
  std::optional<std::array<double, 3>> profile;
  std::vector<int> coef_exp;
};

// The refusal of values whose arithmetic leaves F's range: `what` overflows
// in F, and a wider type or scaled data is needed.
template <class F>
AlgoError overflow_error(std::string_view what) {
  return zorv_algos::error::overflow_error<F>(kLinearRegressionName, "the " + std::string(what));
}

// True when no value is NaN or ±inf.
template <class F>
bool all_finite(std::span<const F> v) {
  return zorv_prims::linear_predict::all_finite_parallel<F>(v);
}

// The pseudo-inverse of the Gram matrix G = XᵀX of a design from a
// factorisation of the design with its columns scaled (S = diag(2^scale_j),
// none when `scale` is empty): the m rows of `e` (n values each) are unit
// vectors, `inv` holds 1/λ for the kept directions (λ an eigenvalue of S·G·S,
// or the square of a singular value of X·S) and 0 for the dropped ones.
struct PseudoInverse {
  size_t n = 0, m = 0;
  std::vector<double> e, inv;
  std::vector<int> scale;
  // S·Eᵀ·diag(inv)·E·S·s, in double.
  std::vector<double> apply(std::span<const double> s) const {
    std::vector<double> sc(s.begin(), s.end()), z(m, 0.0), w(n, 0.0);
    if (!scale.empty()) scale_by<double>(sc, scale);
    for (size_t k = 0; k < m; ++k) {
      if (inv[k] == 0.0) continue;
      double t = 0.0;
      for (size_t j = 0; j < n; ++j) t += e[k * n + j] * sc[j];
      z[k] = t * inv[k];
    }
    for (size_t k = 0; k < m; ++k)
      for (size_t j = 0; j < n; ++j) w[j] += e[k * n + j] * z[k];
    if (!scale.empty()) scale_by<double>(w, scale);
    return w;
  }
  // The largest |v_j·2^-scale_j|: the size of weights v in the scaled
  // columns' units, where no column's units weigh more than another's.
  double size(std::span<const double> v) const {
    double m = 0.0;
    for (size_t j = 0; j < v.size(); ++j) m = std::max(m, std::fabs(scale.empty() ? v[j] : std::ldexp(v[j], -scale[j])));
    return m;
  }
  // The condition number of the scaled design over the kept directions,
  // √(largest inv / smallest inv); 1 when none is kept.
  double cond() const {
    double hi = 0.0, lo = std::numeric_limits<double>::infinity();
    for (double v : inv)
      if (v != 0.0) {
        hi = std::max(hi, v);
        lo = std::min(lo, v);
      }
    return hi > 0.0 ? std::sqrt(hi / lo) : 1.0;
  }
};

// From the eigenvalues `lam` (largest first) of the scaled columns' Gram
// matrix under keep_eigenvalue<F>, and its unit eigenvectors (rows of
// `vectors`; none yet when empty).
template <class F>
PseudoInverse pseudo_inverse(const std::vector<F>& lam, const std::vector<F>& vectors, size_t n,
                             std::vector<int> scale) {
  PseudoInverse p;
  p.n = p.m = n;
  p.scale = std::move(scale);
  p.e = to_f64_vec<F>(vectors);
  p.inv.assign(n, 0.0);
  const double l0 = double(lam[0]);
  for (size_t k = 0; k < n; ++k) {
    const double lp = double(lam[k]) > 0.0 ? double(lam[k]) : 0.0;  // NaN gives 0
    if (keep_eigenvalue<F>(lp, l0)) p.inv[k] = 1.0 / lp;
  }
  return p;
}

// True when every value rounds to a finite F.
template <class F>
bool rounds_finite(std::span<const double> v) {
  for (double e : v)
    if (!std::isfinite(F(e))) return false;
  return true;
}

// ---- refinement ---------------------------------------------------------------
// A solve from a factorisation of the design (PseudoInverse) errs by about
// cond·eps (an SVD of the data) or cond²·eps (the Gram matrix, whose rounding
// eps·λ₀ its small eigenvalues carry), relative. It is refined on the data:
// the corrected semi-normal equations
//   r = y − X·w,  w ← w + G⁺·Xᵀr,
// with r formed on the device in F from the data themselves before its
// product (so that the rounding of y − X·w is not multiplied by the condition
// number: Xᵀ carries it only in proportion to each direction's singular value)
// and G⁺ applied on the host in double. Each correction's error follows
// cond·eps and the residual's own size, as a QR or SVD solve's does.
//
// Refinement is left out where the factorisation's solve already errs by at
// most 2^-40 relative (its error law times eps): its predictions are then far
// within 1e-10·std(y).
constexpr double kRefineAbove = 0x1p-40;

// Correction steps on the data at most.
constexpr int kRefineSteps = 3;

// The steps of the corrected semi-normal equations from w (in the units of
// the columns of x, rows × cols on the device, y its target; `pinv` the
// factorisation's pseudo-inverse): each costs one upload of w, the residual
// and its products Xᵀr (residual_xtr: two launches, the same sums whatever
// the host's worker count) and one read-back of `cols` values; where the loop
// budget admits no blocks of residual_xtr, w is left as it is. A
// step is kept while the corrections shrink by half at least (else the step
// before is undone: the factorisation is too rough for refinement to
// contract); the loop stops after kRefineSteps steps or when the next
// correction is expected at 4·eps·cond of w, the level of the rounding of
// Xᵀr itself: this one's size times the rate at which the steps contract,
// after the first step `rate` (the factorisation's relative error, which
// each step multiplies the error by), then the ratio of the last two sizes. Both sizes are measured in the
// scaled columns' units (PseudoInverse::size), so that no column's units
// decide. The result is w rounded to F, the point the device saw last.
// Weights past F's range are refused.
template <class F>
AlgoResult<std::vector<double>> refine_on_data(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                               size_t rows, size_t cols, const PseudoInverse& pinv,
                                               std::vector<double> w, double rate) {
  const double floor = 4.0 * double(std::numeric_limits<F>::epsilon()) * pinv.cond();
  if (!rounds_finite<F>(w)) return std::unexpected(overflow_error<F>("coefficients"));
  for (double& v : w) v = double(F(v));
  if (zorv_prims::linear_predict::residual_blocks(rows, cols).nblocks == 0) return w;
  std::vector<double> prev;
  double last = std::numeric_limits<double>::infinity();
  for (int step = 0; step < kRefineSteps; ++step) {
    ZORV_TRY(auto wd, upload_rounded<F>(pool, w));
    ScopedArray<F> wa(pool, std::move(wd));
    ZORV_TRY(auto sd, zorv_prims::linear_predict::residual_xtr<F>(pool, x, wa.get(), y, rows, cols));
    ScopedArray<F> xtr(pool, std::move(sd));
    const std::vector<double> dw = pinv.apply(to_f64_vec<F>(xtr.to_host()));
    const double size = pinv.size(dw);
    if (!(size < 0.5 * last)) {
      if (step > 0) w = std::move(prev);
      break;
    }
    prev = w;
    for (size_t j = 0; j < cols; ++j) w[j] += dw[j];
    if (!rounds_finite<F>(w)) return std::unexpected(overflow_error<F>("coefficients"));
    for (double& v : w) v = double(F(v));
    // The next correction: this one times the factorisation's error at the
    // first step, times the contraction the last two steps showed after.
    const double next = (step == 0 ? std::min(rate, 1.0) : size / last) * size;
    last = size;
    if (next <= floor * pinv.size(w)) break;
  }
  return w;
}

// Conjugate gradients on G·w = b in double (G row-major n × n, b: the sums
// of the data in the units `pinv` works in, its scale empty), preconditioned
// by `pinv`, from w: every iterate stays in the span of the kept directions,
// so that the directions the factorisation cut stay cut, and the weights
// converge to the least-squares fit over the kept directions to the accuracy
// of the sums. Stops when a step moves w by at most 2^-50 of its size, when
// the curvature or the preconditioned residual is no longer positive (the
// residual is at rounding), or after 4·n + 20 steps.
std::vector<double> conjugate_gradients(const std::vector<double>& g, const std::vector<double>& b,
                                        const PseudoInverse& pinv, std::vector<double> w) {
  const size_t n = b.size();
  auto times_g = [&](const std::vector<double>& v) {
    std::vector<double> out(n, 0.0);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) out[i] += g[i * n + j] * v[j];
    return out;
  };
  auto dot = [n](const std::vector<double>& a, const std::vector<double>& c) {
    double t = 0.0;
    for (size_t i = 0; i < n; ++i) t += a[i] * c[i];
    return t;
  };
  std::vector<double> r = times_g(w);
  for (size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
  std::vector<double> z = pinv.apply(r), d = z;
  double rz = dot(r, z);
  for (size_t it = 0; it < 4 * n + 20 && rz > 0.0; ++it) {
    const std::vector<double> q = times_g(d);
    const double curvature = dot(d, q);
    if (!(curvature > 0.0)) break;
    const double alpha = rz / curvature;
    double step = 0.0;
    for (size_t i = 0; i < n; ++i) {
      w[i] += alpha * d[i];
      r[i] -= alpha * q[i];
      step = std::max(step, std::fabs(alpha * d[i]));
    }
    if (!(step > 0x1p-50 * pinv.size(w))) break;
    z = pinv.apply(r);
    const double rz_next = dot(r, z);
    const double beta = rz_next / rz;
    rz = rz_next;
    for (size_t i = 0; i < n; ++i) d[i] = z[i] + beta * d[i];
  }
  return w;
}

template <class F>
AlgoResult<Solved<F>> fit_gram_eig(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                                   size_t cols, bool fit_intercept, bool may_rescale = true);

template <class F>
std::optional<AlgoResult<Solved<F>>> fit_gram_eig_rescaled(BufferPool& pool, const DeviceArray<F>& x,
                                                           const DeviceArray<F>& y, size_t rows, size_t cols,
                                                           bool fit_intercept);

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

// The sums of f32 data read back and joined in double: XᵀX, Xᵀy and the
// means (zeros without an intercept), and whether every sum is finite.
struct HostSums {
  std::vector<double> gram, xty, means;
  bool finite = true;
};

// From gram_xty_wide (f64 on the device) when `wide`, else from gram_xty_pair
// (pairs of floats hi + lo, added in double).
AlgoResult<HostSums> host_sums(BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y,
                               size_t rows, size_t cols, bool fit_intercept, bool wide) {
  HostSums h;
  auto check = [&h](const std::vector<double>& v) {
    for (double e : v) h.finite = h.finite && std::isfinite(e);
  };
  if (wide) {
    ZORV_TRY(auto s, zorv_prims::gram::gram_xty_wide(pool, x, y, rows, cols, fit_intercept));
    ScopedArray<double> g(pool, std::move(s.gram)), b(pool, std::move(s.xty)), m(pool, std::move(s.means));
    h.gram = g.to_host();
    h.xty = b.to_host();
    h.means = m.to_host();
  } else {
    ZORV_TRY(auto s, zorv_prims::gram::gram_xty_pair(pool, x, y, rows, cols, fit_intercept));
    ScopedArray<float> g(pool, std::move(s.gram)), b(pool, std::move(s.xty)), m(pool, std::move(s.means));
    auto join = [](const std::vector<float>& v) {
      std::vector<double> out(v.size() / 2);
      for (size_t k = 0; k < out.size(); ++k) out[k] = double(v[2 * k]) + double(v[2 * k + 1]);
      return out;
    };
    h.gram = join(g.to_host());
    h.xty = join(b.to_host());
    h.means = join(m.to_host());
  }
  check(h.gram);
  check(h.xty);
  check(h.means);
  return h;
}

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
    BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y, const std::vector<float>& xh,
    size_t rows, size_t cols, bool fit_intercept, std::span<const int> scale, const PseudoInverse& pinv,
    std::vector<double> w) {
  using Out = std::optional<std::pair<std::vector<double>, Means>>;
  if (!zorv_prims::gram::pair_available(rows, cols)) return Out{};
  const bool wide = zorv_prims::gram::wide_available(rows, cols);
  std::optional<ScopedArray<float>> xs;
  if (!scale.empty()) {
    std::vector<float> v = xh;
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

// Direct SVD of the host-centred data, its columns scaled: w = V·diag(1/s)·Uᵀ·yc
// over the kept s, in the scaled columns' units (coef_exp takes it back),
// then refined where the SVD's error, cond·eps, exceeds 2^-40: f32 data
// through conjugate gradients on their own f64 (or pair) sums (refine_svd_f32),
// else by the corrected semi-normal equations on the centred data.
template <class F>
AlgoResult<Solved<F>> fit_svd(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                              size_t cols, bool fit_intercept) {
  const std::vector<F> xh = x.to_host(pool);
  const std::vector<F> yh = y.to_host(pool);
  Means m = host_means<F>(xh, yh, rows, cols, fit_intercept);
  std::vector<F> xc(rows * cols), yc(rows);
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < cols; ++j) xc[i * cols + j] = F(double(xh[i * cols + j]) - m.x[j]);
    yc[i] = F(double(yh[i]) - m.y);
  }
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
  std::vector<int> scale = column_exponents<F>(sq, o, m.x, rows);
  if (!scale.empty()) scale_columns<F>(xc, scale);
  ZORV_TRY(auto dxc, ScopedArray<F>::from_host(pool, std::span<const F>(xc)));
  ZORV_TRY(auto dyc, ScopedArray<F>::from_host(pool, std::span<const F>(yc)));
  ZORV_TRY(auto f, zorv_prims::svd::svd_with_max_sweeps<F>(pool, dxc.get(), rows, cols, kSvdSweeps));
  ScopedArray<F> u(pool, std::move(f.u)), s(pool, std::move(f.s)), vt(pool, std::move(f.vt));
  const size_t k = std::min(rows, cols);

  const std::vector<double> sv = to_f64_vec<F>(s.to_host());
  double s_max = 0.0;
  for (double v : sv)
    if (v > s_max) s_max = v;  // NaN never replaces the running maximum
  const double t = cut_off<F>(s_max);

  ZORV_TRY(auto pd, gemm<F>(pool, u.get(), k, rows, dyc.get(), rows, 1, true, false));
  ScopedArray<F> p(pool, std::move(pd));
  const std::vector<double> ph = to_f64_vec<F>(p.to_host());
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
                                        size_t rows, size_t cols, bool fit_intercept, bool wide, bool may_rescale) {
  const bool profile = profile_on("ZORV_LR_PROFILE");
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
    if (!may_rescale) return std::unexpected(overflow_error<float>("products of this data"));
    auto rescaled = fit_gram_eig_rescaled<float>(pool, x, y, rows, cols, fit_intercept);
    if (rescaled) return std::move(*rescaled);
    return std::unexpected(PrimError::NonFinite("eig"));  // the data themselves are not finite
  }
  std::vector<int> scale = column_exponents<float>(diagonal<double>(h.gram, cols), {}, m.x, rows);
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
                                                           bool fit_intercept) {
  std::vector<F> xh = x.to_host(pool), yh = y.to_host(pool);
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
    ZORV_TRY(auto sv, fit_gram_eig<F>(pool, xs.get(), ys.get(), rows, cols, fit_intercept, false));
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
// u the rotated design's.
template <class F>
AlgoResult<std::vector<double>> solve_rotated(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                              size_t rows, size_t cols, const std::vector<F>& vectors,
                                              const std::vector<F>& lam, const std::vector<F>& xty,
                                              std::span<const int> scale) {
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
  if constexpr (std::is_same_v<F, float>) {
    ZORV_TRY(auto hb, zorv_prims::gram::gram_xty<F>(pool, w.get(), y, rows, cols));
    ScopedArray<F> h(pool, std::move(hb.first)), wty(pool, std::move(hb.second));
    // A rotated column under the cut (a column that centres to its rounding,
    // or a collinear one's noise) is cut as it stands: its couplings to the
    // others, at most its own norm, are dropped with it, so that its
    // direction takes no part in the others' (a constant column keeps
    // weight 0).
    std::vector<double> hh = to_f64_vec<F>(h.to_host());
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
    c = to_f64_vec<F>(wty.to_host());
    rate = 16.0 * p.cond() * eps;
  } else {
    p = pseudo_inverse<F>(lam, {}, cols, {});
    p.e.assign(cols * cols, 0.0);
    for (size_t k = 0; k < cols; ++k) p.e[k * (cols + 1)] = 1.0;
    for (size_t k = 0; k < cols; ++k)  // Rᵀ·b
      for (size_t j = 0; j < cols; ++j) c[k] += double(rot[j * cols + k]) * double(xty[j]);
    rate = 16.0 * p.cond() * p.cond() * eps;
  }
  ZORV_TRY(auto u, refine_on_data<F>(pool, w.get(), y, rows, cols, p, p.apply(c), rate));
  std::vector<double> out(cols, 0.0);
  for (size_t j = 0; j < cols; ++j)
    for (size_t k = 0; k < cols; ++k) out[j] += double(rot[j * cols + k]) * u[k];
  return out;
}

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
                                   size_t cols, bool fit_intercept, bool may_rescale) {
  // f32 forms its sums in f64 where the device has 64-bit floats, else in
  // pairs of floats; the plain f32 sums below remain for blocks too long for
  // the loop budget.
  if constexpr (std::is_same_v<F, float>) {
    if (zorv_prims::gram::pair_available(rows, cols))
      return fit_gram_wide(pool, x, y, rows, cols, fit_intercept, zorv_prims::gram::wide_available(rows, cols),
                           may_rescale);
  }
  const bool profile = profile_on("ZORV_LR_PROFILE");
  Means m;
  m.x.assign(cols, 0.0);
  const uint64_t t0 = now_ns();
  std::optional<ScopedArray<F>> xc, yc;
  if (fit_intercept) {
    ZORV_TRY(auto cx, zorv_prims::center::center_columns<F>(pool, x, rows, cols));
    ZORV_TRY(auto cy, zorv_prims::center::center_columns<F>(pool, y, rows, 1));
    xc.emplace(pool, std::move(cx.first));
    yc.emplace(pool, std::move(cy.first));
    ScopedArray<F> mx(pool, std::move(cx.second)), my(pool, std::move(cy.second));
    m.x = to_f64_vec<F>(mx.to_host());
    m.y = double(my.to_host()[0]);
  }
  const double center_s = profile ? seconds_since(t0) : 0.0;

  const uint64_t t1 = now_ns();
  ZORV_TRY(auto gb, zorv_prims::gram::gram_xty<F>(pool, xc ? xc->get() : x, yc ? yc->get() : y, rows, cols));
  ScopedArray<F> g(pool, std::move(gb.first)), b(pool, std::move(gb.second));
  const std::vector<F> bh = b.to_host();
  std::vector<F> gh = g.to_host();
  bool in_range = all_finite<F>(bh) && all_finite<F>(gh);
  const double gram_s = profile ? seconds_since(t1) : 0.0;
  const bool underflow = in_range && may_rescale && sums_underflowed<F>(gh, bh, m.x, rows, kTinyProduct<F>);
  std::vector<int> scale;
  if (in_range && !underflow) {
    scale = column_exponents<F>(diagonal<F>(gh, cols), {}, m.x, rows);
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
    if (!may_rescale) return std::unexpected(overflow_error<F>("products of this data"));
    auto rescaled = fit_gram_eig_rescaled<F>(pool, x, y, rows, cols, fit_intercept);
    if (rescaled) return std::move(*rescaled);
  }
  if (!in_range) scale.clear();  // the data themselves are not finite: eig reports them
  if (!scale.empty()) {
    ZORV_TRY(auto gs, DeviceArray<F>::from_host(pool, std::span<const F>(gh)));
    g = ScopedArray<F>(pool, std::move(gs));
  }

  const uint64_t t2 = now_ns();
  ZORV_TRY(auto ev, zorv_prims::eig::eig<F>(pool, g.get(), cols));
  ScopedArray<F> lam(pool, std::move(ev.values)), e(pool, std::move(ev.vectors));
  if (profile) (void)lam.to_host();
  const double eig_s = profile ? seconds_since(t2) : 0.0;
  g.take().release(pool);

  const std::vector<F> lam_h = lam.to_host();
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
    ZORV_TRY(auto w, solve_rotated<F>(pool, xr, yr, rows, cols, vectors, lam_h, bh, scale));
    if (!rounds_finite<F>(w)) return std::unexpected(overflow_error<F>("coefficients"));
    ZORV_TRY(auto coef, upload_rounded<F>(pool, w));
    Solved<F> out{std::move(coef), std::move(m), std::nullopt};
    if (profile) out.profile = std::array<double, 3>{center_s, gram_s, eig_s};
    return out;
  }
  xc.reset();
  yc.reset();
  if (!scale.empty()) {
    std::vector<F> bs = bh;
    scale_by<F>(bs, scale);
    ZORV_TRY(auto b2, DeviceArray<F>::from_host(pool, std::span<const F>(bs)));
    b = ScopedArray<F>(pool, std::move(b2));
  }
  ZORV_TRY(auto pd, gemm<F>(pool, e.get(), cols, cols, b.get(), cols, 1, false, false));
  ScopedArray<F> p(pool, std::move(pd));
  b.take().release(pool);
  const std::vector<double> lh = to_f64_vec<F>(lam_h);
  const std::vector<double> ph = to_f64_vec<F>(p.to_host());
  p.take().release(pool);

  std::vector<double> z(cols, 0.0);
  for (size_t k = 0; k < cols; ++k) {
    const double lp = lh[k] > 0.0 ? lh[k] : 0.0;  // NaN gives 0
    if (keep_eigenvalue<F>(lp, lh[0])) z[k] = ph[k] / lp;
  }
  ZORV_TRY(auto zd, upload_rounded<F>(pool, z));
  ScopedArray<F> zs(pool, std::move(zd));
  ZORV_TRY(auto coef, gemm<F>(pool, e.get(), cols, cols, zs.get(), cols, 1, true, false));
  Solved<F> out{std::move(coef), std::move(m), std::nullopt, std::move(scale)};
  if (profile) out.profile = std::array<double, 3>{center_s, gram_s, eig_s};
  return out;
}

}  // namespace

template <class F>
bool keep_eigenvalue(double lambda, double lambda0) {
  const double lp = lambda > 0.0 ? lambda : 0.0;
  const double l0 = lambda0 > 0.0 ? lambda0 : 0.0;
  if constexpr (std::is_same_v<F, float>) {
    return std::sqrt(lp) > 0x1p10 * double(std::numeric_limits<float>::epsilon()) * std::sqrt(l0);
  } else {
    return std::sqrt(lp) > cut_off<F>(std::sqrt(l0));
  }
}

template <class F>
AlgoResult<LinearRegression<F, Fitted>> fit(LinearRegression<F, Unfit> est, BufferPool& pool,
                                            const DeviceArray<F>& x, const DeviceArray<F>* y, size_t rows,
                                            size_t cols) {
  ZORV_CHECK(check_x_shape(x.len, rows, cols));
  ZORV_CHECK(check_target(kLinearRegressionName, y, rows));
  std::optional<Solved<F>> r;
  if (std::max(rows, cols) <= kDirectSvdBound) {
    ZORV_TRY(auto v, fit_svd<F>(pool, x, *y, rows, cols, est.fit_intercept));
    r.emplace(std::move(v));
  } else if (cols > kGramMaxDim) {
    return std::unexpected(AlgoError::GramEigCapExceeded(kLinearRegressionName, cols, kGramMaxDim));
  } else {
    ZORV_TRY(auto v, fit_gram_eig<F>(pool, x, *y, rows, cols, est.fit_intercept));
    r.emplace(std::move(v));
  }
  std::vector<F> w = r->coef.to_host(pool);
  if (!r->coef_exp.empty()) {
    scale_by<F>(w, r->coef_exp);
    ZORV_TRY(auto coef, DeviceArray<F>::from_host(pool, std::span<const F>(w)));
    r->coef.release(pool);
    r->coef = std::move(coef);
  }
  // Weights past F's range (small data fitting a large target) are refused.
  if (!all_finite<F>(w)) return std::unexpected(overflow_error<F>("coefficients"));
  const double icpt = est.fit_intercept ? intercept_from_means<F>(r->means.x, r->means.y, w) : 0.0;
  ZORV_TRY(auto intercept, upload_scalar<F>(pool, icpt));
  if (r->profile)
    std::fprintf(stderr, "LR_PROFILE n=%zu d=%zu: center=%.4fs gram_xty=%.4fs eig=%.4fs\n", rows, cols,
                 (*r->profile)[0], (*r->profile)[1], (*r->profile)[2]);
  LinearRegression<F, Fitted> out;
  out.fields() = LinearFields<F>::uploaded(std::move(r->coef), std::move(intercept), std::move(w), F(icpt));
  out.fit_intercept = est.fit_intercept;
  return out;
}

template bool keep_eigenvalue<float>(double, double);
template bool keep_eigenvalue<double>(double, double);
template AlgoResult<LinearRegression<float, Fitted>> fit<float>(LinearRegression<float, Unfit>, BufferPool&,
                                                                const DeviceArray<float>&, const DeviceArray<float>*,
                                                                size_t, size_t);
template AlgoResult<LinearRegression<double, Fitted>> fit<double>(LinearRegression<double, Unfit>, BufferPool&,
                                                                  const DeviceArray<double>&,
                                                                  const DeviceArray<double>*, size_t, size_t);

}  // namespace zorv_algos::linear
