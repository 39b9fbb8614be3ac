// The parts the least-squares routes share (LinearRegression's fit: the SVD
// route in least_squares_svd.cpp, the Gram+eig route in
// least_squares_gram.cpp, the refinement on the data in
// least_squares_refine.cpp): the singular-value cut-off, the column scaling
// by powers of two, the fitted coefficients with their means (`Solved`), the
// pseudo-inverse of a factorisation (`PseudoInverse`) and the routes'
// entry points.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algos/linear/linear_regression.hpp"
#include "core/float_cast.hpp"

namespace zorv_algos::linear::least_squares {

using zorv_core::float_cast::to_f64_vec;

inline constexpr uint32_t kSvdSweeps = 30;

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
inline int norm_exponent(double sq) {
  int e = 0;
  std::frexp(sq, &e);
  return e >= 0 ? e / 2 : -((1 - e) / 2);
}

// The exponents k_j of the columns of a design from each column's sum of
// squares after centring, sq_j·4^o_j (`offsets` o: none when empty), and its
// mean (zeros without an intercept), over `rows` rows; empty when every k_j
// is 0. A column that is zero, or constant to the precision of its centring
// (its centred norm at most 2^10·eps·√rows·|mean|, eps = `centring_eps` the
// relative precision of the means it was centred by: what is left is their
// rounding), keeps k_j = 0 and takes no part in the largest norm, so that
// that noise is never made a direction. The eps is the centring's, not the
// data's: f32 data centred on double means keep a column whose values differ
// by a few of their own ulps (means of 40 against a spread of 1e-3) as the
// direction it is.
inline std::vector<int> column_exponents(std::span<const double> sq, std::span<const int> offsets,
                                         std::span<const double> means, size_t rows, double centring_eps) {
  const double noise = 0x1p10 * centring_eps * std::sqrt(double(rows));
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

// The relative precision of column means formed in double (the host's, the
// device's f64 sums) and in pairs of floats (about 2^-48 a sum; 2^-44 kept as
// the pairs' bound).
inline constexpr double kDoubleMeansEps = std::numeric_limits<double>::epsilon();
inline constexpr double kPairMeansEps = 0x1p-44;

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
inline constexpr double kRefineAbove = 0x1p-40;

// Constants that a centring left in the columns of a design (`x`, one per
// column) and in its target (`y`), taken out of the sums of the data instead
// of the data themselves: the design solved is X − 1·xᵀ and its target
// t − y·1, where X's column sums are rows·x and t's sum rows·y (to the
// rounding of those sums). None when `x` is empty.
struct ColumnShift {
  std::vector<double> x;
  double y = 0.0;
  size_t rows = 0;
  bool empty() const { return x.empty(); }
  // Xᵀ(t − X·w) of the data as they are made the shifted design's:
  // less rows·(y − xᵀw)·x (the shifted design's columns sum to zero).
  void correct_gradient(std::span<double> g, std::span<const double> w) const {
    if (empty()) return;
    double d = y;
    for (size_t j = 0; j < x.size(); ++j) d -= x[j] * w[j];
    for (size_t j = 0; j < x.size(); ++j) g[j] -= double(rows) * d * x[j];
  }
  // XᵀX (row-major) and Xᵀt of the data as they are made the shifted
  // design's: less rows·x·xᵀ and rows·y·x.
  void correct_sums(std::span<double> gram, std::span<double> xty) const {
    if (empty()) return;
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) gram[i * n + j] -= double(rows) * x[i] * x[j];
      xty[i] -= double(rows) * y * x[i];
    }
  }
  // The constants of the design times R (row-major n × m): Rᵀx.
  template <class T>
  ColumnShift rotated(std::span<const T> r, size_t m) const {
    if (empty()) return *this;
    ColumnShift out{std::vector<double>(m, 0.0), y, rows};
    for (size_t j = 0; j < x.size(); ++j)
      for (size_t k = 0; k < m; ++k) out.x[k] += double(r[j * m + k]) * x[j];
    return out;
  }
};

// The sums of f32 data read back and joined in double: XᵀX, Xᵀy and the
// means (zeros without an intercept), and whether every sum is finite.
struct HostSums {
  std::vector<double> gram, xty, means;
  bool finite = true;
};

// ---- the routes' entry points and shared steps ----------------------------------

// The corrected semi-normal equations on the data (least_squares_refine.cpp),
// of the data less the constants of `shift` where it is not empty.
template <class F>
AlgoResult<std::vector<double>> refine_on_data(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                               size_t rows, size_t cols, const PseudoInverse& pinv,
                                               std::vector<double> w, double rate, const ColumnShift& shift = {});

// Preconditioned conjugate gradients on f64 sums (least_squares_refine.cpp).
std::vector<double> conjugate_gradients(const std::vector<double>& g, const std::vector<double>& b,
                                        const PseudoInverse& pinv, std::vector<double> w);

// The wide or pair sums of f32 data on the host (least_squares_refine.cpp).
AlgoResult<HostSums> host_sums(BufferPool& pool, const DeviceArray<float>& x, const DeviceArray<float>& y,
                               size_t rows, size_t cols, bool fit_intercept, bool wide);

// The SVD route (least_squares_svd.cpp).
template <class F>
AlgoResult<Solved<F>> fit_svd(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                              size_t cols, bool fit_intercept, const HostInput<F>& host);

// The Gram+eig route (least_squares_gram.cpp).
template <class F>
AlgoResult<Solved<F>> fit_gram_eig(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t rows,
                                   size_t cols, bool fit_intercept, const HostInput<F>& host, bool may_rescale = true);

}  // namespace zorv_algos::linear::least_squares
