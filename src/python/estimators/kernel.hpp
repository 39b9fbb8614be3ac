// The kernel-family classes of the module: KernelRidge and KernelDensity.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::kernel {

void register_kernel_ridge(nanobind::module_& m);
void register_kernel_density(nanobind::module_& m);

}  // namespace zorv_py::estimators::kernel
