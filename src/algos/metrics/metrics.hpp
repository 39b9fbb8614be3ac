// The host metric scorers: errors, weight rule and class bookkeeping,
// classification, ranking and regression.
#pragma once
#include "algos/metrics/bookkeeping.hpp"
#include "algos/metrics/classification.hpp"
#include "algos/metrics/error.hpp"
#include "algos/metrics/regression.hpp"
