// State markers of the estimators: a value is built `Unfit`, and `fit`
// consumes it and yields the same estimator in the `Fitted` state, which is
// the only one that offers predictions.
#pragma once

namespace zorv_algos::typestate {

struct Unfit {};
struct Fitted {};

}  // namespace zorv_algos::typestate
