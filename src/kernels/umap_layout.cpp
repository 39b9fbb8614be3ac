// The UMAP layout launch binder is defined inline in umap_layout.hpp.
#include "kernels/umap_layout.hpp"
