// The mutual_reachability launch binder is defined inline in mutual_reachability.hpp.
#include "kernels/mutual_reachability.hpp"
