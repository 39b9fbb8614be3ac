# Writes a C++ source that holds every GLSL file under SRC_DIR as a string,
# keyed by its file name, for the kernel layer's source registry.
file(GLOB _files RELATIVE ${SRC_DIR} ${SRC_DIR}/*.glsl)
list(SORT _files)
set(_out "// Generated from src/kernels/glsl; do not edit.\n#include <string_view>\n#include <utility>\n#include <span>\nnamespace zorv_kernels::detail {\nstatic const std::pair<std::string_view, std::string_view> kSources[] = {\n")
foreach(f ${_files})
  file(READ ${SRC_DIR}/${f} _src)
  string(APPEND _out "  {\"${f}\", R\"zorvglsl(${_src})zorvglsl\"},\n")
endforeach()
string(APPEND _out "};\nstd::span<const std::pair<std::string_view, std::string_view>> glsl_sources() { return kSources; }\n}\n")
file(WRITE ${OUT}.tmp "${_out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
