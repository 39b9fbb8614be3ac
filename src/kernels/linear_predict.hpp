// Linear-prediction kernels (src/kernels/glsl/linear_predict.glsl): identity
// records and launch binders. The binders check nothing; the driver in
// prims/linear_predict validates shapes, chooses the kernel and cuts the rows
// into launch blocks.
#pragma once
#include <cstdint>

#include "kernels/kernel.hpp"

namespace zorv_kernels::linear_predict {

// Shared memory of linear_predict_bias_shared in elements of F: the 64 × 65
// tile and the 64 coefficients.
inline constexpr uint64_t kSharedElems = 4160 + 64;

inline const KernelDef LinearPredictBiasInfo{"linear_predict_bias",
                                             "linear_predict.glsl",
                                             {{"x", "F", Access::Read},
                                              {"coef", "F", Access::Read},
                                              {"bias", "F", Access::Read},
                                              {"out", "F", Access::ReadWrite}},
                                             {{"m", "uint"}, {"n", "uint"}, {"j0", "uint"}, {"j1", "uint"}}};

inline const KernelDef LinearPredictBiasSharedInfo{"linear_predict_bias_shared",
                                                   "linear_predict.glsl",
                                                   {{"x", "F", Access::Read},
                                                    {"coef", "F", Access::Read},
                                                    {"bias", "F", Access::Read},
                                                    {"out", "F", Access::Write}},
                                                   {{"m", "uint"}, {"n", "uint"}, {"nblocks", "uint"}}};

inline const KernelDef LinearResidualXtrInfo{"linear_residual_xtr",
                                            "linear_predict.glsl",
                                            {{"x", "F", Access::Read},
                                             {"coef", "F", Access::Read},
                                             {"y", "F", Access::Read},
                                             {"partial", "F", Access::ReadWrite}},
                                            {{"m", "uint"}, {"n", "uint"}, {"nblocks", "uint"}, {"rows_per_block", "uint"}}};

inline const KernelDef LinearXtrReduceInfo{"linear_xtr_reduce",
                                           "linear_predict.glsl",
                                           {{"partial", "F", Access::Read}, {"out", "F", Access::Write}},
                                           {{"n", "uint"}, {"nblocks", "uint"}}};

namespace linear_predict_bias {
// The feature range [j0, j1) of every row (0 ≤ j0 < j1 ≤ n; see the kernel).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding coef, Binding bias, Binding out,
                        uint32_t m, uint32_t n, uint32_t j0, uint32_t j1);
// All features in one launch: j0 = 0, j1 = n.
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding coef, Binding bias, Binding out,
                        uint32_t m, uint32_t n);
}

namespace linear_residual_xtr {
// The blocks' partial sums of Xᵀ(y − x·coef) (see the kernel).
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding coef, Binding y, Binding partial,
                        uint32_t m, uint32_t n, uint32_t nblocks, uint32_t rows_per_block);
}

namespace linear_xtr_reduce {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding partial, Binding out, uint32_t n,
                        uint32_t nblocks);
}

namespace linear_predict_bias_shared {
template <class F>
PrimResult<void> launch(Client& client, Dim3 count, Dim3 size, Binding x, Binding coef, Binding bias, Binding out,
                        uint32_t m, uint32_t n, uint32_t nblocks);
}

}  // namespace zorv_kernels::linear_predict
