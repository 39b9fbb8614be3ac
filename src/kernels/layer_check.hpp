// Identity records of the kernel layer's self-check kernels.
#pragma once
#include "kernels/kernel.hpp"

namespace zorv_kernels::layer_check {

// Here and below, F stands for the launch's element type, while uint stays fixed.
inline const KernelDef CheckCopyInfo{
    "check_copy", "layer_check.glsl", {{"input", "F", Access::Read}, {"output", "F", Access::Write}}, {{"n", "uint"}}};
// Works in place on a single ReadWrite buffer. The scalar s is declared F, so its width must
// follow the element type of the launch.
inline const KernelDef CheckAddInfo{"check_add", "layer_check.glsl", {{"buf", "F", Access::ReadWrite}}, {{"s", "F"}}};
// The counters are uint whatever the element type, and ReadWrite lets their earlier contents reach
// the kernel.
inline const KernelDef CheckCountInfo{
    "check_count", "layer_check.glsl", {{"counts", "uint", Access::ReadWrite}}, {{"n", "uint"}}};
// The scalar list is empty, so a launch passes no element count. Three inputs come before the two
// outputs in binding order.
inline const KernelDef CheckArithInfo{"check_arith",
                                      "layer_check.glsl",
                                      {{"a", "F", Access::Read},
                                       {"b", "F", Access::Read},
                                       {"c", "F", Access::Read},
                                       {"sum", "F", Access::Write},
                                       {"quot", "F", Access::Write}},
                                      {}};
inline const KernelDef CheckMathInfo{"check_math",
                                     "layer_check.glsl",
                                     {{"input", "F", Access::Read},
                                      {"input2", "F", Access::Read},
                                      {"output", "F", Access::Write}},
                                     {}};

}  // namespace zorv_kernels::layer_check
