/*
 * Draws Gaussian and sparse random matrices on the host from a seed and uploads them as device
 * arrays. The device forms check the dimensions and then the size of one buffer binding, run the
 * host form, and hand its vector to the pool. The host forms repeat the dimension check because
 * they can be called on their own. Each call starts its own generator, so calls share no state and
 * the same seed and shape repeat the same draws.
 */
#include "prims/rng.hpp"

#include "core/format.hpp"

#include <cmath>

#include "device/capability.hpp"
#include "device/host_parallel.hpp"

namespace zorv_prims::rng {

using zorv_core::error::PrimError;
namespace host_parallel = zorv_device::host_parallel;

namespace {
PrimResult<size_t> check_dims(size_t n_components, size_t n_features) {
  if (n_components == 0) return std::unexpected(PrimError::Refused("rng", "needs n_components >= 1, got 0"));
  if (n_features == 0) return std::unexpected(PrimError::Refused("rng", "needs n_features >= 1, got 0"));
  // Dividing avoids the overflow being tested for; the zero checks above must come first, or this
  // would divide by zero.
  if (n_components > SIZE_MAX / n_features)
    return std::unexpected(PrimError::GeometryOverflow("rng", n_components, n_features));
  return n_components * n_features;
}
PrimError bad_density(double density) {
  return PrimError::Refused("rng", "needs 0 < density <= 1, got " + zorv_core::format::real(density));
}

// A matrix that one device buffer binding cannot hold is refused before any
// draw: its products could not run.
template <class F>
PrimResult<void> check_binding(const char* prim, size_t n_components, size_t n_features) {
  // The division below needs n_features >= 1, so callers run check_dims first.
  const uint64_t limit = capability::max_binding_bytes();
  if (n_components > SIZE_MAX / n_features)
    return std::unexpected(PrimError::GeometryOverflow(prim, n_components, n_features));
  // Compares entries, not bytes, so the test cannot overflow: with a limit of 1000 bytes and
  // float, 250 entries pass and 251 are refused.
  if (n_components * n_features > limit / sizeof(F))
    return std::unexpected(PrimError::BindingTooLarge(prim, uint64_t(n_components) * n_features * sizeof(F), limit));
  return {};
}

}  // namespace

template <class F>
PrimResult<std::vector<F>> gaussian_host(uint64_t seed, size_t n_components, size_t n_features) {
  ZORV_TRY(size_t count, check_dims(n_components, n_features));
  const double scale = 1.0 / std::sqrt(double(n_components));
  SplitMix64 rng(seed);
  std::vector<F> out(count);
  host_parallel::StopTicker stop(16);
  for (size_t k = 0; k < count; k += 2) {
    if (stop.tick()) return std::unexpected(PrimError::Interrupted("gaussian_matrix"));
    // The two draws stay separate statements in this order; swapping them would change the matrix
    // a seed gives.
    double u1 = rng.next_f64();
    double u2 = rng.next_f64();
    // A draw can be exactly 0, whose log is -infinity; the floor 2^-53 is the smallest nonzero
    // draw, so only 0 is altered and r stays below about 8.6.
    double r = std::sqrt(-2.0 * std::log(std::max(u1, 0x1.0p-53)));
    double theta = 6.283185307179586 * u2;
    out[k] = static_cast<F>(r * std::cos(theta) * scale);
    // With count = 3, the pair at k = 2 fills only entry 2, though both draws are used.
    if (k + 1 < count) out[k + 1] = static_cast<F>(r * std::sin(theta) * scale);
  }
  return out;
}

template <class F>
PrimResult<std::vector<F>> sparse_achlioptas_host(uint64_t seed, size_t n_components, size_t n_features,
                                                  double density) {
  ZORV_TRY(size_t count, check_dims(n_components, n_features));
  // Written as a negated conjunction so that NaN, which fails every comparison, is refused too.
  if (!(std::isfinite(density) && density > 0.0 && density <= 1.0))
    return std::unexpected(bad_density(density));
  const F s = static_cast<F>(std::sqrt((1.0 / density) / double(n_components)));
  const double half = density / 2.0;
  SplitMix64 rng(seed);
  std::vector<F> out(count);
  host_parallel::StopTicker stop(4);
  for (size_t i = 0; i < count; ++i) {
    if (stop.tick()) return std::unexpected(PrimError::Interrupted("sparse_achlioptas_matrix"));
    double u = rng.next_f64();
    // For density 0.25 and 4 components, s = 1 and half = 0.125: u = 0.1 gives 1, u = 0.2 gives -1
    // and u = 0.6 gives 0. At density 1 no entry is 0, since u < 1.
    out[i] = u < half ? s : (u < density ? -s : F(0));
  }
  return out;
}

template <class F>
PrimResult<DeviceArray<F>> gaussian_matrix(BufferPool& pool, uint64_t seed, size_t n_components, size_t n_features) {
  ZORV_TRY([[maybe_unused]] size_t count, check_dims(n_components, n_features));
  ZORV_CHECK(check_binding<F>("gaussian_matrix", n_components, n_features));
  ZORV_TRY(auto host, gaussian_host<F>(seed, n_components, n_features));
  return DeviceArray<F>::from_host(pool, host);
}

template <class F>
PrimResult<DeviceArray<F>> sparse_achlioptas_matrix(BufferPool& pool, uint64_t seed, size_t n_components,
                                                    size_t n_features, double density) {
  ZORV_TRY([[maybe_unused]] size_t count, check_dims(n_components, n_features));
  // Tested here as well as in the host form, so a bad density is reported ahead of a matrix too
  // large to bind.
  if (!(std::isfinite(density) && density > 0.0 && density <= 1.0))
    return std::unexpected(bad_density(density));
  ZORV_CHECK(check_binding<F>("sparse_achlioptas_matrix", n_components, n_features));
  ZORV_TRY(auto host, sparse_achlioptas_host<F>(seed, n_components, n_features, density));
  return DeviceArray<F>::from_host(pool, host);
}

// The template bodies live in this source file, so other sources can link only the float and
// double forms listed here.
template PrimResult<std::vector<float>> gaussian_host<float>(uint64_t, size_t, size_t);
template PrimResult<std::vector<double>> gaussian_host<double>(uint64_t, size_t, size_t);
template PrimResult<std::vector<float>> sparse_achlioptas_host<float>(uint64_t, size_t, size_t, double);
template PrimResult<std::vector<double>> sparse_achlioptas_host<double>(uint64_t, size_t, size_t, double);
template PrimResult<DeviceArray<float>> gaussian_matrix<float>(BufferPool&, uint64_t, size_t, size_t);
template PrimResult<DeviceArray<double>> gaussian_matrix<double>(BufferPool&, uint64_t, size_t, size_t);
template PrimResult<DeviceArray<float>> sparse_achlioptas_matrix<float>(BufferPool&, uint64_t, size_t, size_t, double);
template PrimResult<DeviceArray<double>> sparse_achlioptas_matrix<double>(BufferPool&, uint64_t, size_t, size_t, double);

}  // namespace zorv_prims::rng
