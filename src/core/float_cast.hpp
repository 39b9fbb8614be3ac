// Element-type conversions of host vectors shared by the estimators.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorv_core::float_cast {

// The exponent e with max |v_i| = f·2^e, f in [0.5, 1), over n values taken
// every `stride` (0 for all zeros): the power of two that scaling by 2^-e
// brings the largest magnitude into [0.5, 1) with.
template <class F>
int magnitude_exponent(const F* v, size_t n, size_t stride = 1) {
  F m = F(0);
  for (size_t i = 0; i < n; ++i) m = std::max(m, F(std::fabs(v[i * stride])));
  int e = 0;
  std::frexp(m, &e);
  return m > F(0) ? e : 0;
}

// The exponent e ≥ 0 with max |v_i| < 2^e (0 where every value is below 1):
// scaling by 2^-e brings values past 1 in size into [0.5, 1) and leaves
// smaller ones alone.
template <class F>
int down_exponent(const F* v, size_t n, size_t stride = 1) {
  return std::max(magnitude_exponent(v, n, stride), 0);
}

// Exact: a copy for f64, exact widening for f32.
template <class F>
std::vector<double> to_f64_vec(std::span<const F> v) {
  return std::vector<double>(v.begin(), v.end());
}

// Round to nearest even; magnitudes past the f32 range become infinities.
inline std::vector<float> narrow_f64_to_f32_vec(std::span<const double> v) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]);
  return out;
}

// One f64 in the caller's element type.
template <class F>
inline F f64_to_host(double v) {
  return static_cast<F>(v);
}

// Maps an owned f64 vector into the caller's element type.
template <class F>
std::vector<F> f64_to_host(std::vector<double> v) {
  std::vector<F> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<F>(v[i]);
  return out;
}

// The same 32 bits (values from 2^31 up become negative).
inline std::vector<int32_t> u32_to_i32_vec(std::span<const uint32_t> v) {
  std::vector<int32_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<int32_t>(v[i]);
  return out;
}

inline std::string default_metric_euclidean() { return "euclidean"; }

}  // namespace zorv_core::float_cast
