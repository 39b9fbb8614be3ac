/*
 * Sizes and binds the centred-projection kernel. The width helpers fix how many outputs one
 * invocation computes, and padded_axes lays the axes out in columns of that padded width. dims
 * then turns the same widths into a grid, and launch passes them to the shader as defines and
 * constants. All of them must agree on block_width and block_rows, or the grid and the shader
 * would cover different blocks.
 */
#include "kernels/centred_projection.hpp"

#include <algorithm>
#include <string>

#include "device/capability.hpp"

namespace zorv_kernels::centred_projection {

namespace {
constexpr uint32_t kRowsPerGroup = 64;
// Ceiling division by quotient and remainder, so it cannot overflow as n + w - 1 could; w must not
// be 0.
uint64_t blocks(uint64_t n, uint64_t w) { return n / w + (n % w != 0 ? 1 : 0); }
}  // namespace

// nc = 5 gives 8, nc = 0 is treated as 1 and gives 4, and anything above 16 gives 16.
uint32_t block_width(uint32_t nc) { return nc <= 16 ? uint32_t(blocks(std::max<uint32_t>(nc, 1), 4) * 4) : 16; }
uint32_t block_rows(uint32_t /*nc*/) { return 8; }

uint32_t padded_width(uint32_t nc) {
  const uint32_t jb = block_width(nc);
  // With nc = 20 the block is 16 wide, so the result is 32, two blocks of outputs.
  return uint32_t(blocks(std::max<uint32_t>(nc, 1), jb) * jb);
}

template <class F>
std::vector<F> padded_axes(const std::vector<F>& axes, uint32_t nc, uint32_t cols) {
  const uint32_t ncp = padded_width(nc);
  // The zero fill supplies the padding: the loops below write only columns j < nc.
  std::vector<F> ct(size_t(cols) * ncp, F(0));
  for (uint32_t j = 0; j < nc; ++j)
    for (uint32_t k = 0; k < cols; ++k) ct[size_t(k) * ncp + j] = axes[size_t(j) * cols + k];
  return ct;
}
template std::vector<float> padded_axes<float>(const std::vector<float>&, uint32_t, uint32_t);
template std::vector<double> padded_axes<double>(const std::vector<double>&, uint32_t, uint32_t);

PrimResult<zorv_device::LaunchDims> dims(uint64_t rows, uint64_t cols, uint32_t nc) {
  const uint64_t nb = padded_width(nc) / block_width(nc);
  const uint64_t wide = std::max<uint64_t>({cols, nc, padded_width(nc)});
  // Dividing instead of multiplying keeps the test itself from overflowing, and rows != 0 guards
  // that division.
  if (rows > UINT32_MAX || (rows != 0 && wide > UINT32_MAX / rows))
    return std::unexpected(PrimError::GeometryOverflow("centred_projection", rows, cols));
  const uint64_t limit = std::min<uint64_t>(65535, zorv_device::capability::max_workgroups_per_dim());
  // Row blocks over x, output blocks over y, what x leaves over in z (decoded
  // by grid_block as z mod rz, with rz = ceil(row blocks / x)).
  const uint64_t rb = std::max<uint64_t>(blocks(blocks(rows, block_rows(nc)), kRowsPerGroup), 1);
  // A group covers 8 · 64 = 512 rows. For rb = 100000 and a limit of 65535, two layers are needed,
  // so nx = 50000 and rz = 2. The minimum of 1 on rb keeps the inner result, used here as a
  // divisor, from being 0 when there are no rows.
  const uint64_t nx = blocks(rb, blocks(rb, limit));
  const uint64_t rz = blocks(rb, nx);
  if (rz > limit || nb > limit) return std::unexpected(PrimError::GeometryOverflow("centred_projection", rows, cols));
  return zorv_device::LaunchDims{{uint32_t(nx), uint32_t(nb), uint32_t(rz)}, {kRowsPerGroup, 1, 1}};
}

template <class F>
PrimResult<void> launch(Client& c, Dim3 count, Dim3 size, Binding x, Binding mean, Binding ct, Binding y,
                        uint32_t rows, uint32_t cols, uint32_t nc) {
  const bool vec = cols % 4 == 0 && x.offset % 4 == 0 && mean.offset % 4 == 0;
  if (vec) {
    x = in_vec4(std::move(x));
    mean = in_vec4(std::move(mean));
  }
  // The padded width is a multiple of 4 for every nc, so ct is bound as 4-vectors even when x and
  // mean are read as scalars.
  ct = in_vec4(std::move(ct));
  const uint32_t jb = block_width(nc);
  const std::string jbs = std::to_string(jb) + "u", rbs = std::to_string(block_rows(nc)) + "u";
  const Define defs[] = {{"VEC", vec ? "4" : "1"},
                         {"KV", vector_type<F>(vec)},
                         {"CV", vector_type<F>(true)},
                         {"JB", jbs},
                         {"RB", rbs}};
  return c.launch(CentredProjectionInfo, elem_of<F>(), count, size, {x, mean, ct, y},
                  {rows, cols, nc, padded_width(nc)}, defs);
}
template PrimResult<void> launch<float>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t, uint32_t,
                                        uint32_t);
template PrimResult<void> launch<double>(Client&, Dim3, Dim3, Binding, Binding, Binding, Binding, uint32_t,
                                         uint32_t, uint32_t);

}  // namespace zorv_kernels::centred_projection
