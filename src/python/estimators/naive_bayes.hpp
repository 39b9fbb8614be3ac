// The five naive-Bayes classes of the module.
#pragma once
#include <nanobind/nanobind.h>

namespace zorv_py::estimators::naive_bayes {

void register_gaussian_nb(nanobind::module_& m);
void register_multinomial_nb(nanobind::module_& m);
void register_bernoulli_nb(nanobind::module_& m);
void register_complement_nb(nanobind::module_& m);
void register_categorical_nb(nanobind::module_& m);

}  // namespace zorv_py::estimators::naive_bayes
