// Refinement of a least-squares solution and the host solves it builds on:
// the corrected semi-normal equations on the data (`refine_on_data`),
// conjugate gradients on f64 sums (`conjugate_gradients`) and the wide or pair
// sums of f32 data read back in double (`host_sums`).
#include "algos/linear/least_squares_parts.hpp"

#include "prims/gram.hpp"
#include "prims/linear_predict.hpp"

namespace zorv_algos::linear::least_squares {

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
// decide. With a `shift`, each Xᵀr is made that of the data less its
// constants (ColumnShift::correct_gradient, at the point the device saw), so
// that the steps converge to the shifted design's least-squares fit. The
// result is w rounded to F, the point the device saw last. Weights past F's
// range are refused.
template <class F>
AlgoResult<std::vector<double>> refine_on_data(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y,
                                               size_t rows, size_t cols, const PseudoInverse& pinv,
                                               std::vector<double> w, double rate, const ColumnShift& shift) {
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
    ZORV_TRY(const std::vector<F> xtr_h, xtr.read("least_squares"));
    std::vector<double> g = to_f64_vec<F>(xtr_h);
    shift.correct_gradient(g, w);
    const std::vector<double> dw = pinv.apply(g);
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
    ZORV_TRY(h.gram, g.read("least_squares"));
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
    ZORV_TRY(const std::vector<float> gh, g.read("least_squares"));
    h.gram = join(gh);
    h.xty = join(b.to_host());
    h.means = join(m.to_host());
  }
  check(h.gram);
  check(h.xty);
  check(h.means);
  return h;
}


template AlgoResult<std::vector<double>> refine_on_data<float>(BufferPool&, const DeviceArray<float>&,
                                                               const DeviceArray<float>&, size_t, size_t,
                                                               const PseudoInverse&, std::vector<double>, double,
                                                               const ColumnShift&);
template AlgoResult<std::vector<double>> refine_on_data<double>(BufferPool&, const DeviceArray<double>&,
                                                                const DeviceArray<double>&, size_t, size_t,
                                                                const PseudoInverse&, std::vector<double>, double,
                                                                const ColumnShift&);

}  // namespace zorv_algos::linear::least_squares
