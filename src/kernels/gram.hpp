// Gram-matrix kernels (src/kernels/glsl/gram.glsl): identity records and
// launch binders; the wide ones read f32 data and write f64 sums, the pair
// ones the same sums as pairs of floats. The binders check nothing; the Gram
// driver in prims/gram chooses the geometry (workgroups of exactly 64
// invocations for the partial-block kernel) and the launch blocks.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::gram {

// F follows the launch's element type, so one record serves float and double. pgram and pxty are
// write-only here and are read back under the same names by the reduction. The order of bindings
// and scalars is the order the binder must pass them in.
inline const KernelDef GramXtySharedInfo{"gram_xty_shared",
                                         "gram.glsl",
                                         {{"x", "F", Access::Read},
                                          {"y", "F", Access::Read},
                                          {"pgram", "F", Access::Write},
                                          {"pxty", "F", Access::Write}},
                                         {{"n", "uint"}, {"d", "uint"}, {"nblocks", "uint"}, {"rows_per_block", "uint"}}};

// Needs neither n nor rows_per_block, since it reads the partial blocks and not the data. Launched
// as double, its bindings have the element type that gram_xty_shared_wide writes.
inline const KernelDef GramXtyReducePartialsInfo{"gram_xty_reduce_partials",
                                                 "gram.glsl",
                                                 {{"pgram", "F", Access::Read},
                                                  {"pxty", "F", Access::Read},
                                                  {"gram", "F", Access::Write},
                                                  {"xty", "F", Access::Write}},
                                                 {{"d", "uint"}, {"nblocks", "uint"}}};

// The wide kernels (f32 data, f64 sums): launched with element type f32.
inline const KernelDef GramColsumWideInfo{"gram_colsum_wide",
                                          "gram.glsl",
                                          {{"x", "float", Access::Read},
                                           {"y", "float", Access::Read},
                                           {"psum", "double", Access::Write}},
                                          {{"n", "uint"}, {"d", "uint"}, {"nblocks", "uint"}, {"rows_per_block", "uint"}}};

// psum is the output of gram_colsum_wide, so that launch comes first. The means stay double
// because gram_xty_shared_wide binds them as double; narrowing one side alone would make the
// kernel misread the buffer.
inline const KernelDef GramMeanWideInfo{"gram_mean_wide",
                                        "gram.glsl",
                                        {{"psum", "double", Access::Read}, {"means", "double", Access::Write}},
                                        {{"n", "uint"}, {"d", "uint"}, {"nblocks", "uint"}}};

// The only wide record with both data and means as inputs: x and y are still float, while means
// and both outputs are double. A buffer sized for float partials would be half as large as this
// kernel needs.
inline const KernelDef GramXtySharedWideInfo{"gram_xty_shared_wide",
                                             "gram.glsl",
                                             {{"x", "float", Access::Read},
                                              {"y", "float", Access::Read},
                                              {"means", "double", Access::Read},
                                              {"pgram", "double", Access::Write},
                                              {"pxty", "double", Access::Write}},
                                             {{"n", "uint"}, {"d", "uint"}, {"nblocks", "uint"}, {"rows_per_block", "uint"}}};

// The pair kernels (f32 data, sums as hi, lo pairs of floats at 2k, 2k + 1).
inline const KernelDef GramColsumPairInfo{"gram_colsum_pair",
                                          "gram.glsl",
                                          {{"x", "float", Access::Read},
                                           {"y", "float", Access::Read},
                                           {"psum", "float", Access::Write}},
                                          {{"n", "uint"}, {"d", "uint"}, {"nblocks", "uint"}, {"rows_per_block", "uint"}}};

// Both buffers hold pairs, so the value with index 3 sits in floats 6 and 7, and k values need 2k
// floats. That is the same number of bytes as k doubles, but the bits mean something else, so wide
// and pair buffers cannot be mixed.
inline const KernelDef GramMeanPairInfo{"gram_mean_pair",
                                        "gram.glsl",
                                        {{"psum", "float", Access::Read}, {"means", "float", Access::Write}},
                                        {{"n", "uint"}, {"d", "uint"}, {"nblocks", "uint"}}};

// Matches gram_xty_shared_wide binding for binding, with float in place of double. The declared
// types therefore do not show that means, pgram and pxty are pairs; buffer sizes must allow for
// the doubling.
inline const KernelDef GramXtySharedPairInfo{"gram_xty_shared_pair",
                                             "gram.glsl",
                                             {{"x", "float", Access::Read},
                                              {"y", "float", Access::Read},
                                              {"means", "float", Access::Read},
                                              {"pgram", "float", Access::Write},
                                              {"pxty", "float", Access::Write}},
                                             {{"n", "uint"}, {"d", "uint"}, {"nblocks", "uint"}, {"rows_per_block", "uint"}}};

// Kept apart from gram_xty_reduce_partials because that kernel, launched as float, would take the
// hi and lo halves for separate values. Here all four buffers hold pairs, the final gram and xty
// included, so whoever reads them must combine two floats per entry.
inline const KernelDef GramReducePairInfo{"gram_reduce_pair",
                                          "gram.glsl",
                                          {{"pgram", "float", Access::Read},
                                           {"pxty", "float", Access::Read},
                                           {"gram", "float", Access::Write},
                                           {"xty", "float", Access::Write}},
                                          {{"d", "uint"}, {"nblocks", "uint"}}};

namespace gram_xty_shared {
// Defined in gram.cpp for float and double only; another F compiles against this declaration but
// fails to link. The same d and nblocks must go to the reduction, or it would read the partials
// with the wrong layout.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding pgram, Binding pxty,
                        uint32_t n, uint32_t d, uint32_t nblocks, uint32_t rows_per_block);
}

namespace gram_xty_reduce_partials {
// Launch only after the partial blocks are written. gram and xty are outputs of this step alone,
// so they hold no result before it.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pgram, Binding pxty, Binding gram, Binding xty,
                        uint32_t d, uint32_t nblocks);
}

namespace gram_colsum_wide {
// First step of the wide path. Not a template, because the data is float and the sums are double
// in every case.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding psum, uint32_t n,
                        uint32_t d, uint32_t nblocks, uint32_t rows_per_block);
}

namespace gram_mean_wide {
// Second step of the wide path. n, d and nblocks must repeat the values given to gram_colsum_wide.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding psum, Binding means, uint32_t n, uint32_t d,
                        uint32_t nblocks);
}

namespace gram_xty_shared_wide {
// Third step of the wide path, reading x and y again along with the means. Its double partials
// still have to be reduced.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding means, Binding pgram,
                        Binding pxty, uint32_t n, uint32_t d, uint32_t nblocks, uint32_t rows_per_block);
}

// The pair kernels take the same arguments as their wide counterparts (the
// reduction those of gram_xty_reduce_partials), every sum a pair of floats.
namespace gram_colsum_pair {
// First step of the pair path, for sums held without any double binding. For 10 sums psum takes 20
// floats.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding psum, uint32_t n,
                        uint32_t d, uint32_t nblocks, uint32_t rows_per_block);
}

namespace gram_mean_pair {
// Second step of the pair path; psum must come from gram_colsum_pair.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding psum, Binding means, uint32_t n, uint32_t d,
                        uint32_t nblocks);
}

namespace gram_xty_shared_pair {
// Third step of the pair path. Passing means as plain floats, one per value, would make the kernel
// take neighbouring values for a hi and lo pair.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding y, Binding means, Binding pgram,
                        Binding pxty, uint32_t n, uint32_t d, uint32_t nblocks, uint32_t rows_per_block);
}

namespace gram_reduce_pair {
// Last step of the pair path, after which gram and xty hold their sums as pairs.
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding pgram, Binding pxty, Binding gram, Binding xty,
                        uint32_t d, uint32_t nblocks);
}

}  // namespace zorv_kernels::gram
