// The t-SNE launch binders are defined inline in tsne.hpp.
#include "kernels/tsne.hpp"
