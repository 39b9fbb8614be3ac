// The selection kernels' bindings are header templates; this unit checks
// that the header stands on its own.
#include "kernels/topk.hpp"
