// Machinery shared by every estimator class of the module. A family file
// includes this header alone, states its Specs and registers their methods
// over these pieces; the few methods with inputs of their own (the forests'
// SHAP values, naive Bayes' score, UMAP's fit_transform) build their
// prologue from the same pieces. Where each thing is:
//   result.hpp          PyResult, unwrap and the aliases the pieces share;
//   units.hpp           the units: data normalised by a power of two, settings
//                       taken into the fit's units, results judged and brought
//                       back to the user's units (Scale, Units, Scaling);
//   state.hpp           the borrow flag, the three-arm object state and the
//                       lock order (locked_section, run_on_device);
//   arguments.hpp       the argument conversions with their TypeErrors, the
//                       rows arguments, and the settings refused when an
//                       object is made;
//   input_check.hpp     the input check every class passes its data through;
//   class_template.hpp  the backstop (FittedCheck), the class template
//                       PyClass<Spec> and the Spec vocabulary (EstimatorSpec);
//   fit.hpp             the fit sequence in its three forms and the commit;
//   queries.hpp         predictions in row blocks, queries and attributes;
//   settings.hpp        each constructor setting declared once: conversion,
//                       default, range rule, units;
//   registration.hpp    class_of, the class of declared settings
//                       (declared_class) and the methods and accessors the
//                       classes share.
// Each piece includes the ones it builds on, in this order; none includes
// this header.
#pragma once
#include "python/estimators/result.hpp"
#include "python/estimators/units.hpp"
#include "python/estimators/state.hpp"
#include "python/estimators/arguments.hpp"
#include "python/estimators/input_check.hpp"
#include "python/estimators/class_template.hpp"
#include "python/estimators/fit.hpp"
#include "python/estimators/queries.hpp"
#include "python/estimators/settings.hpp"
#include "python/estimators/registration.hpp"
