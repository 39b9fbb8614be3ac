/*
 * Binds the kernel that writes eps-neighbourhood bit rows, comparing the points with themselves.
 * Unlike a plain binder it first checks the load width, since that choice changes how x is viewed.
 */
#include "kernels/dbscan.hpp"

#include <string>

namespace zorv_kernels::dbscan::eps_neighbour_bits {

template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding tile_mask, Binding bits, F eps2,
                        uint32_t n, uint32_t cols, uint32_t rows, uint32_t row0, uint32_t words,
                        uint32_t q_begin, uint32_t q_end, uint32_t vec) {
  using zorv_device::runtime::Scalar;
  if (vec != 1 && vec != 4) zorv_core::error::panic("eps_neighbour_bits: vec must be 1 or 4");
  if (vec == 4) {
    // Every row must start on a 4-vector boundary: with cols = 6, row 1 would start at element 6,
    // inside a vector.
    if (cols % 4 != 0 || x.offset % 4 != 0)
      zorv_core::error::panic("eps_neighbour_bits: four-feature loads need rows on multiples of 4");
    x = in_vec4(std::move(x));
  }
  const Define defs[] = {{"VEC", std::to_string(vec)}, {"KV", vector_type<F>(vec == 4)}};
  // Copied after the vector view is chosen, as x and y share the type KV, and before x is moved
  // from below.
  Binding y = x;
  return c.launch(EpsNeighbourBitsInfo, elem_of<F>(), count, size, {std::move(x), std::move(y), std::move(tile_mask), std::move(bits)},
                  {Scalar(eps2), Scalar(n), Scalar(cols), Scalar(rows), Scalar(row0), Scalar(words), Scalar(q_begin),
                   Scalar(q_end)},
                  defs);
}

template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, float, uint32_t, uint32_t,
                                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, double, uint32_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

}  // namespace zorv_kernels::dbscan::eps_neighbour_bits
