// Pipelines and launches: descriptor-set and pipeline layouts (shared by
// kernels with the same binding kinds), the pipeline cache keyed by variant
// and workgroup size, texel views, and the launch itself: its checks, its
// parameter block, its descriptor set and the recorded dispatch.
#include <algorithm>
#include <cstring>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/interrupt.hpp"
#include "device/runtime_impl.hpp"

namespace zorv_device::runtime {

using detail::glsl_type_of;
using detail::PipelineEntry;
using detail::vk_check;
using detail::vk_error;
using zorv_core::error::panic;

namespace {

// Bytes per element of a binding's GLSL type (the std430 array stride). A
// type may name a compile-time option, whose value is then the type.
size_t binding_stride(const char* type, ElemType elem, std::span<const Define> defines) {
  // An option name is looked up once, the first match wins, and "F" is tested after it, so an
  // option whose value is "F" still follows the launch's element type. With a define T = vec4, a
  // binding of type T has stride 16.
  std::string t = type;
  for (auto& d : defines)
    if (d.name == t) {
      t = d.value;
      break;
    }
  if (t == "F") return elem_size(elem);
  static const std::pair<const char*, size_t> kStrides[] = {
      {"float", 4},  {"int", 4},    {"uint", 4},   {"double", 8}, {"vec2", 8},   {"ivec2", 8},  {"uvec2", 8},
      {"vec4", 16},  {"ivec4", 16}, {"uvec4", 16}, {"dvec2", 16}, {"dvec4", 32},
  };
  for (auto& [name, bytes] : kStrides)
    if (t == name) return bytes;
  // Zero stands for a type missing from the table (vec3, for one); parameter_block panics on it
  // before the stride is used in its range check.
  return 0;
}

// The descriptor type of each slot: the parameter block, then the bindings.
std::vector<VkDescriptorType> slot_types(const KernelDef& k) {
  // The parameter block takes slot 0, so the kernel's binding i sits at slot i + 1. bind_set
  // writes its descriptors in this same order, and the two must change together.
  std::vector<VkDescriptorType> t{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
  for (auto& b : k.bindings)
    t.push_back(b.access == Access::Texel ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                                          : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  return t;
}

// A launch's grid and workgroup against the device limits (GeometryOverflow),
// and its parameter lists against the kernel's (an internal fault).
PrimResult<void> check_launch(const DeviceProps& P, const KernelDef& k, Dim3 groups, Dim3 wg, size_t bindings,
                              size_t scalars) {
  // The x limit is the default handed to the override. For y and z the result is capped again by
  // the device's own limit on that axis.
  uint64_t max_groups = abflag::limit_override(capability::kOverrideMaxWorkgroups, P.max_workgroups[0]);
  const uint32_t g[3] = {groups.x, groups.y, groups.z};
  for (int d = 0; d < 3; ++d) {
    uint64_t lim = d == 0 ? max_groups : std::min<uint64_t>(max_groups, P.max_workgroups[d]);
    // A zero count is refused like one that is too large, so a caller with nothing to do must skip
    // the launch itself. The limit is inclusive.
    if (g[d] == 0 || g[d] > lim) return std::unexpected(PrimError::GeometryOverflow(k.name, g[d], lim));
  }
  // Multiplied in 64 bits, since each axis can be within its limit while the product is not: 256 x
  // 4 x 1 is 1024 invocations. The error reports this product whichever of the tests failed, so a
  // zero axis shows as 0.
  uint64_t inv = uint64_t(wg.x) * wg.y * wg.z;
  if (wg.x == 0 || wg.y == 0 || wg.z == 0 || wg.x > P.max_workgroup_size[0] || wg.y > P.max_workgroup_size[1] ||
      wg.z > P.max_workgroup_size[2] || inv > P.max_invocations)
    return std::unexpected(PrimError::GeometryOverflow(k.name, inv, P.max_invocations));
  // parameter_block and bind_set index the kernel's lists by the launch's positions, and rely on
  // the counts being equal from here on.
  if (bindings != k.bindings.size() || scalars != k.scalars.size())
    panic("kernel '" + std::string(k.name) + "' launched with a wrong parameter list");
  // The extra one is the parameter block's buffer. Texel bindings are counted too, so a kernel
  // with 7 bindings of whatever access needs a limit of at least 8.
  if (k.bindings.size() + 1 > P.max_storage_buffers)
    panic("kernel '" + std::string(k.name) + "' binds more storage buffers than the device allows");
  return {};
}

}  // namespace

// Each buffer caches up to two views, slot 0 for float texels and slot 1 for unsigned ones. They
// stay with the buffer until its destructor destroys them, so callers must not destroy what they
// get.
VkBufferView Client::Impl::texel_view(Buffer& buf, bool uint_texels) {
  uint64_t& v = buf.texel_views_[uint_texels ? 1 : 0];
  if (!v) {
    VkBufferViewCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    ci.buffer = reinterpret_cast<VkBuffer>(buf.vk_buffer_);
    ci.format = uint_texels ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R32G32B32A32_SFLOAT;
    ci.offset = 0;
    // The range is a whole number of 16-byte texels, rounded down and capped by the device: 100
    // allocated bytes give 6 texels, a range of 96. create_empty allocates at least 16 bytes, so
    // there is at least one texel.
    ci.range = std::min<uint64_t>(buf.alloc_bytes_ / 16, props.max_texel_elements) * 16;
    VkBufferView view;
    vk_check(vkCreateBufferView(device, &ci, nullptr, &view), "vkCreateBufferView");
    // Stored only after success: a creation that fails throws or panics above and leaves the slot
    // empty for the next try.
    v = reinterpret_cast<uint64_t>(view);
  }
  return reinterpret_cast<VkBufferView>(v);
}

// The key has one letter per slot, so a parameter block, a storage binding and a texel binding
// give "sst". Kernels with the same sequence get the same handles, which therefore belong to the
// layouts map and not to any one pipeline.
std::pair<VkDescriptorSetLayout, VkPipelineLayout> Client::Impl::layout_for(
    const std::vector<VkDescriptorType>& types) {
  std::string key;
  for (auto t : types) key += t == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? 's' : 't';
  auto it = layouts.find(key);
  if (it != layouts.end()) return it->second;
  const uint32_t nbindings = uint32_t(types.size());
  std::vector<VkDescriptorSetLayoutBinding> b(nbindings);
  for (uint32_t i = 0; i < nbindings; ++i) b[i] = {i, types[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = nbindings;
  ci.pBindings = b.data();
  VkDescriptorSetLayout dsl;
  vk_check(vkCreateDescriptorSetLayout(device, &ci, nullptr, &dsl), "vkCreateDescriptorSetLayout");
  VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pi.setLayoutCount = 1;
  pi.pSetLayouts = &dsl;
  VkPipelineLayout pl;
  vk_check(vkCreatePipelineLayout(device, &pi, nullptr, &pl), "vkCreatePipelineLayout");
  layouts[key] = {dsl, pl};
  return {dsl, pl};
}

// The workgroup size is part of this key but not of what compile receives, so a kernel launched at
// 64x1x1 and at 128x1x1 has two pipelines from one variant's SPIR-V. The returned pointer survives
// later insertions, because an unordered_map does not move its elements when it grows.
PrimResult<const PipelineEntry*> Client::Impl::pipeline(const KernelDef& k, ElemType elem, Dim3 wg,
                                                        std::span<const Define> defines) {
  std::string key = variant_key(k, elem, defines) + "|" + std::to_string(wg.x) + "x" + std::to_string(wg.y) + "x" +
                    std::to_string(wg.z);
  auto it = pipeline_cache.find(key);
  if (it != pipeline_cache.end()) return &it->second;
  // An interrupted compile returns from here, before any Vulkan object is made or cache entry
  // added.
  ZORV_TRY(const std::vector<uint32_t>* spirv, compile(k, elem, defines));
  const std::vector<uint32_t>& code = *spirv;
  VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan takes the code size in bytes, while the vector holds 32-bit words.
  mi.codeSize = code.size() * 4;
  mi.pCode = code.data();
  VkShaderModule module;
  vk_check(vkCreateShaderModule(device, &mi, nullptr, &module), "vkCreateShaderModule");
  auto [dsl, pl] = layout_for(slot_types(k));
  uint32_t sizes[3] = {wg.x, wg.y, wg.z};
  // Each entry is a constant's id, its byte offset in sizes and its byte size: specialization
  // constants 0, 1 and 2 receive x, y and z. The shader must declare its local size through these
  // ids.
  VkSpecializationMapEntry entries[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
  VkSpecializationInfo workgroup_size{3, entries, sizeof sizes, sizes};
  VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = module;
  ci.stage.pName = "main";
  ci.stage.pSpecializationInfo = &workgroup_size;
  ci.layout = pl;
  VkPipeline p;
  VkResult r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &p);
  // Destroyed before the result is looked at, so that a failure does not leak the module; a
  // pipeline no longer needs it once created.
  vkDestroyShaderModule(device, module, nullptr);
  vk_check(r, ("kernel '" + std::string(k.name) + "': vkCreateComputePipelines").c_str());
  stats.pipelines++;
  auto [pos, _] = pipeline_cache.emplace(key, PipelineEntry{p, pl, dsl});
  return &pos->second;
}

// Offsets and lengths are counted in elements. Two bindings, a uint and a double give 16 bytes of
// pairs, the uint at 16, four bytes of padding, and the double at 24, for 32 bytes in all. The
// shader's declaration of the block has to follow the same order and alignment.
std::vector<uint8_t> Client::Impl::parameter_block(const KernelDef& k, ElemType elem,
                                                   std::span<const Binding> bindings, std::span<const Scalar> scalars,
                                                   std::span<const Define> defines) {
  const auto& P = props;
  std::vector<uint8_t> params;
  params.reserve(8 * bindings.size() + 8 * scalars.size() + 8);
  // Pads with zeros up to the value's alignment, measured from the start of the block, then
  // appends its bytes.
  auto put = [&](const void* p, size_t n, size_t align) {
    while (params.size() % align) params.push_back(0);
    const uint8_t* b = static_cast<const uint8_t*>(p);
    params.insert(params.end(), b, b + n);
  };
  for (size_t i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    const auto& d = k.bindings[i];
    size_t es = binding_stride(d.type, elem, defines);
    if (es == 0)
      panic("kernel '" + std::string(k.name) + "': binding '" + d.name + "' has an unknown element type '" + d.type +
            "'");
    if (!b.buffer) panic("kernel '" + std::string(k.name) + "': binding '" + d.name + "' has no buffer");
    // A float binding at offset 10 with length 6 needs 16 * 4 = 64 bytes. The bound is the
    // allocated size, which create_empty may have rounded up from the requested one. The end must
    // also fit 32 bits, as the shader receives offset and length as 32-bit values.
    if ((b.offset + b.len) * es > std::max<size_t>(b.buffer->alloc_bytes_, 0) ||
        (b.offset + b.len) > UINT32_MAX)
      panic("kernel '" + std::string(k.name) + "': binding '" + d.name + "' reaches past its buffer");
    // The view starts at the buffer's beginning, so the offset counts against the texel limit
    // along with the length. A stride of 16 is required because one texel is 16 bytes.
    if (d.access == Access::Texel && (!P.texel_buffers || es != 16 || b.offset + b.len > P.max_texel_elements))
      panic("kernel '" + std::string(k.name) + "': texel binding '" + d.name + "' is not readable as texels");
    uint32_t off = uint32_t(b.offset), len = uint32_t(b.len);
    put(&off, 4, 4);
    put(&len, 4, 4);
  }
  for (size_t i = 0; i < scalars.size(); ++i) {
    const auto& s = scalars[i];
    const char* t = k.scalars[i].type;
    Scalar::Kind want;
    // "F" is a double only when the element type is F64. A type name not listed here, "float"
    // included, is expected as F32.
    if (std::strcmp(t, "F") == 0) want = elem == ElemType::F64 ? Scalar::Kind::F64 : Scalar::Kind::F32;
    else if (std::strcmp(t, "uint") == 0) want = Scalar::Kind::U32;
    else if (std::strcmp(t, "int") == 0) want = Scalar::Kind::I32;
    else if (std::strcmp(t, "double") == 0) want = Scalar::Kind::F64;
    else want = Scalar::Kind::F32;
    // A scalar of the wrong kind could have another size and shift those after it, so it is
    // refused and not converted.
    if (s.kind != want) panic("kernel '" + std::string(k.name) + "': scalar '" + k.scalars[i].name + "' has the wrong type");
    switch (s.kind) {
      case Scalar::Kind::U32: put(&s.u, 4, 4); break;
      case Scalar::Kind::I32: put(&s.i, 4, 4); break;
      case Scalar::Kind::F32: put(&s.f, 4, 4); break;
      case Scalar::Kind::F64: put(&s.d, 8, 8); break;
    }
  }
  // A kernel without bindings or scalars still gets a block of 8 zero bytes, since slot 0 is
  // always bound and a descriptor's range may not be zero.
  if (params.empty()) params.resize(4, 0);
  while (params.size() % 8) params.push_back(0);
  return params;
}

// The set comes from the current batch's pools, so a batch must be open, and parameter_block must
// already have refused null buffers, which are dereferenced here.
VkDescriptorSet Client::Impl::bind_set(const PipelineEntry& pe, const KernelDef& k, ElemType elem,
                                       std::span<const Binding> bindings, std::span<const Define> defines,
                                       VkDescriptorBufferInfo params) {
  VkDescriptorSet set = alloc_set(pe.set_layout);
  // Sized in full up front: the writes keep pointers into infos and views until
  // vkUpdateDescriptorSets, and a vector that grew would leave them dangling.
  std::vector<VkDescriptorBufferInfo> infos(bindings.size() + 1);
  std::vector<VkBufferView> views(bindings.size() + 1, VK_NULL_HANDLE);
  std::vector<VkWriteDescriptorSet> writes(bindings.size() + 1);
  infos[0] = params;
  for (size_t i = 0; i < bindings.size(); ++i) {
    // The whole buffer is bound from 0 and the shader adds the offset from the parameter block, so
    // a binding's offset need not meet the device's descriptor offset alignment.
    infos[i + 1] = {reinterpret_cast<VkBuffer>(bindings[i].buffer->vk_buffer_), 0, VK_WHOLE_SIZE};
    if (k.bindings[i].access == Access::Texel)
      views[i + 1] = texel_view(*bindings[i].buffer, std::strcmp(glsl_type_of(k.bindings[i].type, elem, defines), "uvec4") == 0);
  }
  for (size_t i = 0; i < infos.size(); ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = uint32_t(i);
    writes[i].descriptorCount = 1;
    // A view is set only for texel slots, so a null one marks a storage buffer, slot 0 among them.
    if (views[i]) {
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
      writes[i].pTexelBufferView = &views[i];
    } else {
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &infos[i];
    }
  }
  vkUpdateDescriptorSets(device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  return set;
}

namespace {
// The innermost StatedWork alive on this thread, the head of a list linked through outer_.
// Statements made on one thread are not seen by launches on another.
thread_local StatedWork* t_stated = nullptr;
}  // namespace

// Keeps the kernel's address, so the KernelDef must outlive this object and lookups go by
// identity. Statements must end in the reverse order of their making, on the same thread, or the
// destructor would restore the wrong head.
StatedWork::StatedWork(const KernelDef& kernel, ElemType elem, double work)
    : kernel_(&kernel), elem_(elem), work_(work), outer_(t_stated) {
  t_stated = this;
}

StatedWork::~StatedWork() { t_stated = outer_; }

// Searches outwards from the innermost statement, so one made for another kernel or element type
// does not hide an outer match. Zero means that nothing was stated, and launch then counts
// invocations.
double StatedWork::of(const KernelDef& kernel, ElemType elem) {
  for (const StatedWork* s = t_stated; s; s = s->outer_)
    if (s->kernel_ == &kernel && s->elem_ == elem) return s->work_;
  return 0;
}

// Success means that the dispatch was recorded, not that it has run. Checks and the pace's wait
// come before the lock; under it, the steps that can fail (parameters, pipeline, room, arena,
// descriptor set) come before the first timestamp and the dispatch.
PrimResult<void> Client::launch(const KernelDef& k, ElemType elem, Dim3 groups, Dim3 wg,
                                std::span<const Binding> bindings, std::span<const Scalar> scalars,
                                std::span<const Define> defines) {
  // Long work stops between launches when asked to (nothing is recorded).
  ZORV_CHECK(interrupt::check(k.name));
  auto& I = *impl_;
  ZORV_CHECK(check_launch(I.props, k, groups, wg, bindings.size(), scalars.size()));
  ZORV_CHECK(wait_in_slices(k.name, false));

  std::lock_guard lk(I.mutex);
  const std::vector<uint8_t> params = I.parameter_block(k, elem, bindings, scalars, defines);
  ZORV_TRY(const PipelineEntry* pipeline, I.pipeline(k, elem, wg, defines));
  const PipelineEntry& pe = *pipeline;
  I.begin_if_needed();
  // Reserves space for the handles pushed after the dispatch, so that those pushes cannot fail
  // with the command already recorded.
  I.room_for_command(bindings.size());
  // Computed in double, so the six factors cannot wrap. Without stated work, 8 groups of 64 are
  // 512 invocations and count as 4096 units; stated work is taken as it is, with no minimum.
  const double invocations = double(groups.x) * groups.y * groups.z * double(wg.x) * wg.y * wg.z;
  const double work = StatedWork::of(k, elem);
  const double units = work > 0 ? work : std::max(invocations, detail::kMinInvocations);
  detail::Cost& cost = I.kernel_cost(k, elem);
  uint8_t* pp = nullptr;
  auto [pbuf, poff] = I.arena_alloc(params.size(), &pp);
  std::memcpy(pp, params.data(), params.size());

  VkDescriptorSet set = I.bind_set(pe, k, elem, bindings, defines, {pbuf, poff, params.size()});
  I.time_next(cost, units);
  vkCmdBindPipeline(I.current.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pe.pipeline);
  vkCmdBindDescriptorSets(I.current.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pe.layout, 0, 1, &set, 0, nullptr);
  vkCmdDispatch(I.current.cmd, groups.x, groups.y, groups.z);
  for (auto& b : bindings) I.current.refs.push_back(b.buffer);
  I.stats.launches++;
  // Comes last because it may submit the batch: the handles must already be in it. The units must
  // be those given to time_next, so that the measured time is divided by the same amount of work.
  I.after_command(cost, units, k.name, false);
  return {};
}

// The budget is in the units that launch measures by, stated work or invocations. At 2 ns per unit
// it is 500e6 / 2 = 250 million units; before a measurement, or without timestamps, it is 4194304.
double Client::launch_work_budget(const KernelDef& k, ElemType elem) {
  auto& I = *impl_;
  std::lock_guard lk(I.mutex);
  const detail::Cost& c = I.kernel_cost(k, elem);
  if (!I.timestamps || c.ns_per_unit <= 0) return detail::kFirstLaunchWork;
  return detail::kLaunchTime / c.ns_per_unit;
}

// True exactly when launch_work_budget would answer from a measured cost instead of its fixed
// first value.
bool Client::launch_cost_known(const KernelDef& k, ElemType elem) {
  auto& I = *impl_;
  std::lock_guard lk(I.mutex);
  return I.timestamps && I.kernel_cost(k, elem).ns_per_unit > 0;
}

}  // namespace zorv_device::runtime
