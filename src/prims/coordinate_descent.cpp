#include "prims/coordinate_descent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "device/capability.hpp"
#include "device/launch.hpp"
#include "kernels/coordinate.hpp"

namespace zorv_prims::coordinate_descent {

using device_array::ScopedArray;
using runtime::Client;
using runtime::Dim3;
namespace kc = zorv_kernels::coordinate;

namespace {

constexpr uint64_t kU32Max = 4294967295ull;
constexpr uint32_t kAxpyWidth = 256;

// The first NaN or infinity of v, if any.
template <class F>
bool first_non_finite(const std::vector<F>& v, double& found) {
  for (F e : v)
    if (!std::isfinite(e)) {
      found = double(e);
      return true;
    }
  return false;
}

// Soft threshold of rho at l1; a NaN rho fails both tests and gives 0.
double soft_threshold(double rho, double l1) {
  if (rho > l1) return rho - l1;
  if (rho < -l1) return rho + l1;
  return 0.0;
}

}  // namespace

template <class F>
PrimResult<DeviceArray<F>> cd_solve(BufferPool& pool, const DeviceArray<F>& x, const DeviceArray<F>& y, size_t n,
                                    size_t d, double l1, double l2, double tol, size_t max_iter) {
  uint64_t nd = 0;
  if (n == 0 || d == 0 || __builtin_mul_overflow(uint64_t(n), uint64_t(d), &nd) || nd != x.len)
    return std::unexpected(PrimError::ShapeMismatch("cd.x", n, d, x.len));
  if (y.len != n) return std::unexpected(PrimError::ShapeMismatch("cd.y", n, 1, y.len));
  if (n > kU32Max) return std::unexpected(PrimError::ShapeMismatch("cd.n", n, 0, kU32Max));
  if (d > kU32Max) return std::unexpected(PrimError::ShapeMismatch("cd.d", d, 0, kU32Max));
  // Flat indices i·d + j and the residual kernel's invocation index are u32.
  if (nd > kU32Max || n > kU32Max - (kAxpyWidth - 1))
    return std::unexpected(PrimError::GeometryOverflow("cd", n, d));

  Client& client = pool.client();
  const uint32_t rows = uint32_t(n), cols = uint32_t(d);

  // Host copies: squared column norms and ‖y‖², each summed in ascending row
  // order in double.
  std::vector<double> c(d, 0.0);
  {
    const std::vector<F> xh = x.to_host(pool);
    if (double bad; first_non_finite(xh, bad))
      return std::unexpected(PrimError::NoConvergence("cd", 0, bad));
    for (size_t i = 0; i < n; ++i) {
      const F* row = xh.data() + i * d;
      for (size_t j = 0; j < d; ++j) {
        const double v = double(row[j]);
        c[j] = c[j] + v * v;
      }
    }
  }
  const std::vector<F> yh = y.to_host(pool);
  if (double bad; first_non_finite(yh, bad)) return std::unexpected(PrimError::NoConvergence("cd", 0, bad));
  double ysq = 0.0;
  for (F v : yh) ysq = ysq + double(v) * double(v);

  // The residual starts as an exact copy of y (w = 0).
  ZORV_TRY(auto r, ScopedArray<F>::from_host(pool, yh));
  ZORV_TRY(auto gap_out, ScopedArray<F>::empty(pool, 1));
  ZORV_TRY(auto dot_out, ScopedArray<F>::empty(pool, 1));
  ZORV_TRY(auto gap_state, ScopedArray<F>::empty(pool, kc::kGapStateElems));
  // The serial kernels run at most `chunk` loop iterations per launch, half
  // the device's per-invocation loop budget: a column's dot product takes
  // ceil(n / chunk) launches, the gap ceil((d + 1)·(n + 1) / chunk).
  const uint64_t chunk = std::max<uint64_t>(1, capability::loop_budget() / 2);
  const uint64_t gap_steps = (uint64_t(d) + 1) * (uint64_t(n) + 1);

  std::vector<double> w(d, 0.0);
  const double gap_tol = ysq * tol;
  const size_t limit = max_iter == 0 ? kDefaultMaxIter : max_iter;
  const F l1_dev = F(l1), l2_dev = F(l2);
  const LaunchDims axpy = launch_dims_1d_folded(rows, kAxpyWidth);
  const Dim3 one{1, 1, 1};

  std::vector<F> w_dev(d);
  auto upload_w = [&]() {
    for (size_t j = 0; j < d; ++j) w_dev[j] = F(w[j]);
    return DeviceArray<F>::from_host(pool, w_dev);
  };

  for (size_t k = 1; k <= limit; ++k) {
    double max_change = 0.0, max_coef = 0.0;
    for (uint32_t j = 0; j < cols; ++j) {
      if (c[j] == 0.0) continue;  // an all-zero column keeps w_j = 0
      for (uint64_t i0 = 0; i0 < n; i0 += chunk)
        ZORV_CHECK(kc::col_dot::launch<F>(client, one, one, x.bind(), r.bind(), dot_out.bind(), cols, j,
                                          uint32_t(i0), uint32_t(std::min<uint64_t>(n, i0 + chunk))));
      const double v = double(dot_out.to_host()[0]);
      const double w_old = w[j];
      const double rho = v + w_old * c[j];
      const double w_new = soft_threshold(rho, l1) / (c[j] + l2);
      w[j] = w_new;
      const double delta = w_old - w_new;
      if (delta != 0.0)  // NaN counts as a change
        ZORV_CHECK(kc::residual_axpy::launch<F>(client, axpy.count, axpy.size, x.bind(), r.bind(), F(delta), rows,
                                                cols, j));
      const double ad = std::fabs(delta), aw = std::fabs(w_new);
      if (ad > max_change) max_change = ad;
      if (aw > max_coef) max_coef = aw;
    }

    const bool evaluate = k == limit || max_coef == 0.0 || max_change / max_coef <= tol;
    if (!evaluate) continue;

    double gap;
    {
      ZORV_TRY(auto wd, upload_w());
      ScopedArray<F> w_scoped(pool, std::move(wd));
      for (uint64_t s0 = 0; s0 < gap_steps; s0 += chunk)
        ZORV_CHECK(kc::enet_gap::launch<F>(client, one, one, x.bind(), r.bind(), y.bind(), w_scoped.bind(),
                                           gap_out.bind(), gap_state.bind(), rows, cols, l1_dev, l2_dev,
                                           uint32_t(s0 / (uint64_t(n) + 1)), uint32_t(s0 % (uint64_t(n) + 1)),
                                           uint32_t(std::min<uint64_t>(chunk, gap_steps - s0))));
      pool.readbacks += 1;
      gap = double(gap_out.to_host()[0]);
    }
    // A non-finite gap can never pass and would only spin to the limit.
    if (!std::isfinite(gap))
      return std::unexpected(PrimError::NoConvergence("cd", uint32_t(std::min<size_t>(k, UINT32_MAX)), gap));
    if (gap <= gap_tol) break;
  }

  r.take().release(pool);
  gap_out.take().release(pool);
  dot_out.take().release(pool);
  gap_state.take().release(pool);
  return upload_w();
}

template PrimResult<DeviceArray<float>> cd_solve<float>(BufferPool&, const DeviceArray<float>&,
                                                        const DeviceArray<float>&, size_t, size_t, double, double,
                                                        double, size_t);
template PrimResult<DeviceArray<double>> cd_solve<double>(BufferPool&, const DeviceArray<double>&,
                                                          const DeviceArray<double>&, size_t, size_t, double, double,
                                                          double, size_t);

}  // namespace zorv_prims::coordinate_descent
