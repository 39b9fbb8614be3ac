// Arrow egress: host result vectors handed to pyarrow without a copy.
#pragma once
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

namespace zorv_py::egress {

// Require the interpreter lock.
nanobind::object f32_vec_to_pyarrow(std::vector<float> v);
nanobind::object f64_vec_to_pyarrow(std::vector<double> v);
nanobind::object i32_vec_to_pyarrow(std::vector<int32_t> v);

}  // namespace zorv_py::egress
