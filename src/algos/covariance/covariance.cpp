#include <algorithm>
#include <cmath>

#include "algos/covariance/empirical_covariance.hpp"
#include "algos/covariance/ledoit_wolf.hpp"
#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"

namespace zorv_algos::covariance {

std::vector<double> pseudo_inverse(const std::vector<double>& lambda, const std::vector<double>& e, size_t p,
                                   double eps, double tiny) {
  double m = 0.0;
  for (double l : lambda)
    if (std::fabs(l) > m) m = std::fabs(l);  // NaN never compares greater
  // Only eigenvalues that are zero to the working precision are dropped: the
  // cut-off is relative to the largest eigenvalue (an absolute floor would
  // zero the precision of data whose variances are all small), at the level
  // of the decomposition's own rounding, p·eps·max|λ|.
  double t = double(p) * eps * m;
  if (!(t >= tiny)) t = tiny;
  std::vector<double> w(p, 0.0);
  for (size_t l = 0; l < p; ++l)
    if (std::fabs(lambda[l]) > t) w[l] = 1.0 / lambda[l];
  std::vector<double> out(p * p, 0.0);
  for (size_t j = 0; j < p; ++j)
    for (size_t k = 0; k < p; ++k) {
      double s = 0.0;
      for (size_t l = 0; l < p; ++l) s += (e[l * p + j] * w[l]) * e[l * p + k];
      out[j * p + k] = s;
    }
  return out;
}

namespace {

// Rows i of the upper triangle of the p × p sums owned by thread t of
// `threads`: a zig-zag over i, so that every thread gets long and short rows
// alike.
bool owns(size_t i, unsigned t, unsigned threads) {
  const size_t r = i % (2 * size_t(threads));
  return r == t || r == 2 * size_t(threads) - 1 - t;
}

// For the owned rows i and every j ≥ i: s[i][j] = Σ_k x_ki·x_kj and
// b[i][j] = Σ_k x_kj²·x_ki², each summed in ascending k. Rows of x are walked
// in blocks that stay in cache; a block adds to every owned entry before the
// next block, so the order of each sum is unchanged.
// A thread ends early once the work has been asked to stop (looked for
// between blocks of rows, about a millisecond of sums apart).
void upper_sums(const std::vector<double>& x, size_t n, size_t p, unsigned t, unsigned threads, double* s,
                double* b) {
  constexpr size_t kBlock = 64;
  std::vector<double> sq(kBlock * p);
  // The products a block adds: its rows over this thread's share of the
  // upper triangle.
  zorv_device::host_parallel::StopTicker stop(kBlock * (p * (p + 1) / 2 / threads + p));
  for (size_t k0 = 0; k0 < n; k0 += kBlock) {
    if (stop.tick()) return;
    const size_t kn = std::min(kBlock, n - k0);
    for (size_t r = 0; r < kn; ++r)
      for (size_t j = 0; j < p; ++j) {
        const double v = x[(k0 + r) * p + j];
        sq[r * p + j] = v * v;
      }
    for (size_t i = 0; i < p; ++i) {
      if (!owns(i, t, threads)) continue;
      double* si = s + i * p;
      double* bi = b + i * p;
      for (size_t r = 0; r < kn; ++r) {
        const double* row = x.data() + (k0 + r) * p;
        const double* qrow = sq.data() + r * p;
        const double xi = row[i], qi = qrow[i];
        for (size_t j = i; j < p; ++j) {
          si[j] += xi * row[j];
          bi[j] += qrow[j] * qi;
        }
      }
    }
  }
}

}  // namespace

PrimResult<Shrunk> ledoit_wolf_host(const std::vector<double>& xc, size_t n, size_t p, unsigned threads) {
  const double nd = double(n), pd = double(p);
  std::vector<double> s(p * p, 0.0), b(p * p, 0.0);
  threads = std::max(1u, std::min<unsigned>(threads, unsigned(std::min<size_t>(p, 64))));
  // Thread 0's rows run on the calling thread, whose looks for a stop can
  // ask the probe; the others see the stop once it is set.
  zorv_device::host_parallel::for_worker_ranges(threads, threads, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) upper_sums(xc, n, p, unsigned(t), threads, s.data(), b.data());
  });
  ZORV_CHECK(zorv_device::interrupt::check("ledoit_wolf"));
  // Both triangles: the sums are symmetric term by term.
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j < i; ++j) {
      s[i * p + j] = s[j * p + i];
      b[i * p + j] = b[j * p + i];
    }

  std::vector<double> emp(p * p);
  for (size_t e = 0; e < p * p; ++e) emp[e] = s[e] / nd;
  double trace = 0.0;
  for (size_t j = 0; j < p; ++j) trace += s[j * p + j] / nd;
  const double mu = trace / pd;
  double big_b = 0.0;
  for (size_t e = 0; e < p * p; ++e) big_b += b[e];
  double d = 0.0;
  for (size_t e = 0; e < p * p; ++e) d += s[e] * s[e];
  const double dn = d / (nd * nd);
  const double beta = (big_b / nd - dn) * (1.0 / (nd * pd));
  const double delta = ((mu * pd) * mu + (dn - trace * (mu + mu))) / pd;
  double m;
  if (std::isnan(beta)) m = delta;
  else if (std::isnan(delta)) m = beta;
  else m = beta < delta ? beta : delta;
  double shrink = m == 0.0 ? 0.0 : m / delta;
  if (shrink < 0.0) shrink = 0.0;
  if (shrink > 1.0) shrink = 1.0;

  Shrunk out;
  out.shrinkage = shrink;
  out.covariance.resize(p * p);
  for (size_t e = 0; e < p * p; ++e) out.covariance[e] = emp[e] * (1.0 - shrink);
  for (size_t j = 0; j < p; ++j) out.covariance[j * p + j] += mu * shrink;
  return out;
}

}  // namespace zorv_algos::covariance
