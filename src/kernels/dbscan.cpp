// The eps_core_count launch binder is defined inline in dbscan.hpp.
#include "kernels/dbscan.hpp"
