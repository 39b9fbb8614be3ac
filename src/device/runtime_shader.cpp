// Kernels from GLSL to SPIR-V: the generated preamble (extensions, the
// element type, the kernel's options, the parameter block and the binding
// declarations with their access macros), the shaderc compile with the
// embedded sources as includes, and the SPIR-V cache keyed by variant.
#include <cstdio>
#include <cstring>

#include "device/runtime_impl.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"

#include "device/host_parallel.hpp"
#include "device/interrupt.hpp"

namespace zorv_kernels::detail {
std::span<const std::pair<std::string_view, std::string_view>> glsl_sources();
}

namespace zorv_device::runtime {

using detail::glsl_type_of;
using zorv_core::error::panic;

const char* elem_name(ElemType t) {
  switch (t) {
    case ElemType::F32: return "f32";
    case ElemType::F64: return "f64";
    case ElemType::I32: return "i32";
    case ElemType::U32: return "u32";
  }
  return "?";
}

namespace {

const char* glsl_type(const char* t, ElemType elem) {
  if (std::strcmp(t, "F") == 0) return elem == ElemType::F64 ? "double" : "float";
  return t;
}

// Resolves the kernels' #include lines from the embedded GLSL sources.
struct Includer : shaderc::CompileOptions::IncluderInterface {
  struct Result {
    shaderc_include_result r;
    std::string name;
    std::string_view content;
  };
  shaderc_include_result* GetInclude(const char* requested, shaderc_include_type, const char*, size_t) override {
    auto* res = new Result;
    res->name = requested;
    for (auto& [n, s] : zorv_kernels::detail::glsl_sources())
      if (n == requested) res->content = s;
    if (res->content.empty()) {
      static const char kMissing[] = "include not found";
      res->r = {"", 0, kMissing, sizeof kMissing - 1, res};
    } else {
      res->r = {res->name.c_str(), res->name.size(), res->content.data(), res->content.size(), res};
    }
    return &res->r;
  }
  void ReleaseInclude(shaderc_include_result* data) override { delete static_cast<Result*>(data->user_data); }
};

// ---- the kernels kept on disk -------------------------------------------------
//
// With ZORV_SHADER_CACHE_DIR naming a directory (the process environment
// only), a kernel's SPIR-V is kept there once compiled and read back by the
// next process that needs it: the GLSL front end and its optimiser take up to
// seconds a kernel, again in every process. A file holds the exact text the
// SPIR-V was compiled from (the identity below) and is used only when that
// text is the one this process would compile, so a file of another build, of
// other sources or other options is never taken for this one. Every failure
// to read or write a file leaves the compile as it would be without it.
constexpr char kCacheMagic[8] = {'Z', 'O', 'R', 'V', 'S', 'P', 'V', '1'};
constexpr uint32_t kSpirvMagic = 0x07230203u;

uint64_t fnv1a(std::string_view s, uint64_t h = 0xcbf29ce484222325ull) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// What a kernel's SPIR-V follows from beside its own source: this build of
// the library (its compiler, the build time of this file), the compile's
// options and every embedded GLSL file it may include.
const std::string& build_identity() {
  static const std::string id = [] {
    uint64_t h = 0xcbf29ce484222325ull;
    for (auto& [name, src] : zorv_kernels::detail::glsl_sources()) h = fnv1a(src, fnv1a(name, h));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return std::string("zorv " __DATE__ " " __TIME__ " " __VERSION__ " vulkan1.2 spirv1.5 sources ") + buf;
  }();
  return id;
}

std::string cache_identity(const std::string& src, bool plain) {
  return build_identity() + (plain ? " plain\n" : " optimised\n") + src;
}

std::optional<std::string> cache_dir() {
  auto dir = abflag::env("ZORV_SHADER_CACHE_DIR");
  if (!dir || dir->empty()) return std::nullopt;
  return dir;
}

std::string cache_path(const std::string& dir, const std::string& identity) {
  char name[40];
  std::snprintf(name, sizeof name, "/%016llx-%zx.spv", static_cast<unsigned long long>(fnv1a(identity)),
                identity.size());
  return dir + name;
}

// The SPIR-V kept for `identity`, or nothing.
std::optional<std::vector<uint32_t>> cache_load(const std::string& dir, const std::string& identity) {
  FILE* f = std::fopen(cache_path(dir, identity).c_str(), "rb");
  if (!f) return std::nullopt;
  struct Close {
    FILE* f;
    ~Close() { std::fclose(f); }
  } close{f};
  char magic[sizeof kCacheMagic];
  uint64_t len = 0;
  if (std::fread(magic, 1, sizeof magic, f) != sizeof magic || std::memcmp(magic, kCacheMagic, sizeof magic) != 0 ||
      std::fread(&len, sizeof len, 1, f) != 1 || len != identity.size())
    return std::nullopt;
  std::string kept(identity.size(), '\0');
  if (std::fread(kept.data(), 1, kept.size(), f) != kept.size() || kept != identity) return std::nullopt;
  uint64_t words = 0;
  if (std::fread(&words, sizeof words, 1, f) != 1 || words == 0 || words > (uint64_t(1) << 28)) return std::nullopt;
  std::vector<uint32_t> spirv(words);
  if (std::fread(spirv.data(), sizeof(uint32_t), spirv.size(), f) != spirv.size() || spirv[0] != kSpirvMagic ||
      std::fgetc(f) != EOF)
    return std::nullopt;
  return spirv;
}

// Keeps `spirv` for `identity`: written to a file of its own, then renamed
// into place, so that a reader in another process sees a whole file or none.
void cache_store(const std::string& dir, const std::string& identity, const std::vector<uint32_t>& spirv) {
  static std::atomic<uint64_t> serial{0};
  ::mkdir(dir.c_str(), 0777);
  const std::string path = cache_path(dir, identity);
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  const uint64_t len = identity.size(), words = spirv.size();
  bool ok = std::fwrite(kCacheMagic, 1, sizeof kCacheMagic, f) == sizeof kCacheMagic &&
            std::fwrite(&len, sizeof len, 1, f) == 1 && std::fwrite(identity.data(), 1, len, f) == len &&
            std::fwrite(&words, sizeof words, 1, f) == 1 &&
            std::fwrite(spirv.data(), sizeof(uint32_t), words, f) == words;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}

}  // namespace

namespace detail {

const char* glsl_type_of(const char* type, ElemType elem, std::span<const Define> defines) {
  for (auto& d : defines)
    if (d.name == type) return d.value.c_str();
  if (std::strcmp(type, "F") == 0) return elem == ElemType::F64 ? "double" : "float";
  return type;
}

}  // namespace detail

std::string_view Client::Impl::source_of(std::string_view file) {
  for (auto& [name, src] : zorv_kernels::detail::glsl_sources())
    if (name == file) return src;
  panic("kernel source file not found: " + std::string(file));
}

std::string Client::Impl::preamble(const KernelDef& k, ElemType elem, std::span<const Define> defines) {
  bool f64 = elem == ElemType::F64;
  std::string s = "#version 460\n";
  bool preserve = f64 ? props.preserve_f64 : props.preserve_f32;
  if (preserve) s += "#extension GL_EXT_spirv_intrinsics : require\n";
  if (props.subgroup) {
    s += "#extension GL_KHR_shader_subgroup_basic : enable\n"
         "#extension GL_KHR_shader_subgroup_arithmetic : enable\n"
         "#extension GL_KHR_shader_subgroup_shuffle : enable\n"
         "#extension GL_KHR_shader_subgroup_ballot : enable\n"
         "#define ZORV_SUBGROUP 1\n";
  }
  s += "#extension GL_EXT_control_flow_attributes : enable\n";
  s += f64 ? "#define F double\n#define ZORV_F64 1\n" : "#define F float\n#define ZORV_F64 0\n";
  s += "#define KERNEL_" + std::string(k.name) + " 1\n";
  for (auto& d : defines) s += "#define " + d.name + " " + d.value + "\n";
  s += "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n";
  if (preserve)
    s += std::string("spirv_execution_mode(extensions = [\"SPV_KHR_float_controls\"], capabilities = [4466], 4461, ") +
         (f64 ? "64" : "32") + ");\n";
  // Parameter block: (offset, length) per binding, then the scalars.
  s += "layout(std430, set = 0, binding = 0) readonly buffer ZorvParams {\n";
  for (auto& b : k.bindings) s += "  uint " + std::string(b.name) + "_off_;\n  uint " + b.name + "_len_;\n";
  for (auto& sc : k.scalars) s += std::string("  ") + glsl_type(sc.type, elem) + " " + sc.name + ";\n";
  if (k.bindings.empty() && k.scalars.empty()) s += "  uint zorv_unused_;\n";
  s += "} P;\n";
  uint32_t slot = 1;
  for (auto& b : k.bindings) {
    if (b.access == Access::Texel) {
      const char* t = glsl_type_of(b.type, elem, defines);
      const char* sampler = std::strcmp(t, "uvec4") == 0 ? "usamplerBuffer" : "samplerBuffer";
      s += "layout(set = 0, binding = " + std::to_string(slot++) + ") uniform " + sampler + " " + b.name +
           "_tex_;\n";
      s += "#define " + std::string(b.name) + "_T " + t + "\n";
      continue;
    }
    // Read-write bindings are coherent: kernels that exchange data through
    // device memory between the invocations of a workgroup (with
    // memoryBarrierBuffer and barrier) must not see stale cached values.
    const char* q = b.access == Access::Read ? "readonly " : (b.access == Access::Write ? "writeonly " : "coherent ");
    s += "layout(std430, set = 0, binding = " + std::to_string(slot++) + ") " + q + "buffer ZorvB_" + b.name +
         " { " + glsl_type(b.type, elem) + " " + b.name + "_data_[]; };\n";
    s += "#define " + std::string(b.name) + "_T " + glsl_type(b.type, elem) + "\n";
  }
  s += "#define LEN(b) (P.b##_len_)\n"
       "#define AT(b, i) b##_data_[P.b##_off_ + uint(i)]\n"
       "#define LOAD(b, i) ((uint(i)) < P.b##_len_ ? b##_data_[P.b##_off_ + uint(i)] : b##_T(0))\n"
       "#define STORE(b, i, v) { uint zorv_i_ = uint(i); if (zorv_i_ < P.b##_len_) b##_data_[P.b##_off_ + zorv_i_] = (v); }\n"
       "#define S(name) (P.name)\n"
       "#define BASE(b) (P.b##_off_)\n"
       "#define RAW(b, i) b##_data_[i]\n"
       "#define TEXEL(b, i) texelFetch(b##_tex_, int(i))\n"
       "#line 1 1\n";
  return s;
}

std::string Client::Impl::variant_key(const KernelDef& k, ElemType elem, std::span<const Define> defines) {
  std::string key = std::string(k.name) + "|" + k.file + "|" + elem_name(elem);
  for (auto& b : k.bindings) key += std::string("|") + b.type + (b.access == Access::Texel ? "#t" : "");
  for (auto& d : defines) key += "|" + d.name + "=" + d.value;
  return key;
}

namespace {
// The host memory a compile may take at most on the way: the compiler does
// not recover from a failed allocation in every path (glslang keeps a global
// lock across some of its allocations), so a compile starts only with this
// much to be had, and otherwise fails as the host allocation it would be.
constexpr size_t kCompileHostBytes = size_t(32) << 20;
}  // namespace

PrimResult<const std::vector<uint32_t>*> Client::Impl::compile(const KernelDef& k, ElemType elem,
                                                               std::span<const Define> defines) {
  std::string key = variant_key(k, elem, defines);
  auto it = spirv_cache.find(key);
  if (it != spirv_cache.end()) return &it->second;
  auto pending = compiling.find(key);
  if (pending == compiling.end()) {
    // One compile thread at a time: a compile that an interrupted call left
    // running ends (this call looking for a stop meanwhile) before another
    // starts; its result waits for the call that needs its kernel.
    for (auto& [_, other] : compiling)
      while (!other->job->wait_for(20))
        if (interrupt::requested()) return std::unexpected(PrimError::Interrupted(k.name));
    // The compile runs on a thread of its own while this one looks for a
    // request to stop: a large kernel takes seconds to compile, and an
    // interrupted call leaves it to finish for the next call that needs it.
    std::string src = preamble(k, elem, defines) + std::string(source_of(k.file));
    // A kernel may ask for its SPIR-V unoptimised (define ZORV_SPIRV_PLAIN):
    // large unrolled kernels then compile in a fraction of the time, and the
    // device compiler, which optimises again, gives code that is as fast.
    bool plain = false;
    for (auto& d : defines) plain |= d.name == "ZORV_SPIRV_PLAIN";
    auto slot = std::make_unique<PendingCompile>();
    if (auto dir = cache_dir()) {
      slot->identity = cache_identity(src, plain);
      if (auto kept = cache_load(*dir, slot->identity)) {
        stats.cache_loads++;
        auto [pos, _] = spirv_cache.emplace(key, std::move(*kept));
        return &pos->second;
      }
    }
    PendingCompile* pc = slot.get();
    const shaderc::Compiler* compiler = &this->compiler;
    pc->job = std::make_unique<host_parallel::Background>([pc, compiler, src = std::move(src), file = k.file, plain] {
      shaderc::CompileOptions opts;
      opts.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
      opts.SetTargetSpirv(shaderc_spirv_version_1_5);
      opts.SetOptimizationLevel(plain ? shaderc_optimization_level_zero : shaderc_optimization_level_performance);
      opts.SetIncluder(std::make_unique<Includer>());
      auto res = compiler->CompileGlslToSpv(src, shaderc_compute_shader, file, "main", opts);
      pc->status = res.GetCompilationStatus();
      if (pc->status == shaderc_compilation_status_success) pc->spirv.assign(res.cbegin(), res.cend());
      else pc->message = res.GetErrorMessage();
    }, kCompileHostBytes);
    pending = compiling.emplace(key, std::move(slot)).first;
  }
  while (!pending->second->job->wait_for(20))
    if (interrupt::requested()) return std::unexpected(PrimError::Interrupted(k.name));
  std::unique_ptr<PendingCompile> done = std::move(pending->second);
  compiling.erase(pending);
  done->job->rethrow();
  // shaderc turns an exception of the compiler (its allocations failing:
  // our kernels compile) into an internal error, and a result it could not
  // allocate into no result: the host allocation failure they are.
  if (done->status == shaderc_compilation_status_internal_error ||
      done->status == shaderc_compilation_status_null_result_object)
    throw std::bad_alloc();
  if (done->status != shaderc_compilation_status_success)
    panic("kernel '" + std::string(k.name) + "' (" + elem_name(elem) + ") failed to compile: " + done->message);
  stats.compiles++;
  if (auto dir = cache_dir(); dir && !done->identity.empty()) cache_store(*dir, done->identity, done->spirv);
  auto [pos, _] = spirv_cache.emplace(key, std::move(done->spirv));
  return &pos->second;
}

std::vector<uint32_t> Client::spirv(const KernelDef& k, ElemType elem, std::span<const Define> defines) {
  std::lock_guard lk(impl_->mutex);
  auto code = impl_->compile(k, elem, defines);
  return code ? **code : std::vector<uint32_t>{};
}

}  // namespace zorv_device::runtime
