/*
 * Runs compute kernels and buffer transfers on one Vulkan device behind the Client interface.
 * Calls record commands into a current batch, which is submitted once it is full, on flush, or
 * when a result must be read; finished batches are recycled. A launch checks its geometry and
 * parameters, finds or builds the pipeline for its kernel variant, writes a parameter block into
 * the batch's staging memory, binds buffers and dispatches. One mutex in Impl guards the batches
 * and caches: Client methods take it, while Impl methods expect it to be held. The rest chooses
 * and opens the device, once per process.
 */
#include "device/runtime.hpp"

#include <vulkan/vulkan.h>
#include <shaderc/shaderc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include <pthread.h>
#include <unordered_map>

#include "device/abflag.hpp"
#include "device/interrupt.hpp"

namespace zorv_kernels::detail {
// Pairs of file name and source text. Both the kernel lookup (source_of) and the #include handler
// search this list by exact name.
std::span<const std::pair<std::string_view, std::string_view>> glsl_sources();
}

namespace zorv_device::runtime {

using zorv_core::error::panic;

// The short name goes into the variant cache keys as well as into error messages, so two element
// types must not share one.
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

// Formats, for example, "vkQueueSubmit failed (VkResult -4)"; the number is the raw enum value.
std::string vk_error(const std::string& what, VkResult r) { return what + " failed (VkResult " + std::to_string(int(r)) + ")"; }

// For calls whose failure has no recovery here. Where a retry, a cleanup or a returned error is
// wanted, the caller tests the VkResult itself.
void vk_check(VkResult r, const char* what) {
  if (r != VK_SUCCESS) panic(vk_error(what, r));
}

// Rounds v up to a multiple of a, which must not be zero but need not be a power of two. For
// example align_up(300, 256) is 555 / 256 = 2, times 256, so 512; a value that is already a
// multiple stays as it is.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Set in a child process made by fork() after the client was opened: the
// copied client belongs to the parent's device, whose driver threads do not
// exist in the child.
bool g_inherited = false;

// Commands recorded per batch before it is submitted without waiting.
constexpr uint32_t kBatchCommands = 256;
constexpr uint32_t kSetsPerPool = 256;
// 256 sets times 16 gives 4096 descriptors of each type. A pool can therefore run out of
// descriptors before it runs out of sets when sets have more than 16 slots of one type.
constexpr uint32_t kDescriptorsPerPool = kSetsPerPool * 16;
constexpr size_t kArenaChunk = 1 << 20;      // host-visible arena for parameters and staging
constexpr size_t kMinBufferBytes = 16;

// A buffer in host-visible coherent memory that stays mapped for its whole life. It is a plain
// bundle of handles with no destructor: copies share the same Vulkan objects, and only
// destroy_host_buffer frees them, so one copy alone may be passed to it.
struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // The size asked for. The Vulkan buffer itself may be larger, since tiny requests are raised to
  // kMinBufferBytes.
  size_t bytes = 0;
  uint8_t* mapped = nullptr;
};

// One command buffer with everything its commands need until they have run. A batch goes from free
// to current (recording), then to in flight once submitted, and back to free through recycle. Its
// staging memory, descriptor sets and buffer references may be given up only after its fence has
// signalled.
struct Batch {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> pools;
  // The pool that sets are now taken from; pools before this index are used up for this batch.
  // arena_index and arena_cursor below work the same way for the staging chunks.
  size_t pool_index = 0;
  uint32_t sets_in_pool = 0;
  std::vector<HostBuffer> arenas;      // arena chunks owned by this batch
  size_t arena_index = 0;
  size_t arena_cursor = 0;
  std::vector<HostBuffer> dedicated;   // one-off staging buffers, freed on completion
  std::vector<BufferHandle> refs;      // buffers used by the recorded commands
  uint32_t commands = 0;
  bool recording = false;
  bool submitted = false;
};

// Handles of one built pipeline. The two layouts are shared with other pipelines through
// Impl::layouts, so an entry does not own them.
struct PipelineEntry {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
};


// Bytes per element of a binding's GLSL type (the std430 array stride). A
// type may name a compile-time option, whose value is then the type.
size_t binding_stride(const char* type, ElemType elem, std::span<const Define> defines) {
  // The option name is resolved first and "F" second, so an option whose value is "F" ends up as
  // the element type. With a define T=vec4, a binding of type "T" has a stride of 16.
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
  // Zero means the type is unknown; launch turns it into a panic that names the binding.
  return 0;
}

// A binding's GLSL type with option names resolved.
const char* glsl_type_of(const char* type, ElemType elem, std::span<const Define> defines) {
  // The returned pointer may point into `defines` or be `type` itself, so it is valid only as long
  // as those are.
  for (auto& d : defines)
    if (d.name == type) return d.value.c_str();
  if (std::strcmp(type, "F") == 0) return elem == ElemType::F64 ? "double" : "float";
  return type;
}

}  // namespace

// The state behind Client. None of its methods lock the mutex, and the mutex is not recursive, so
// a Client method locks once and then calls as many of them as it needs.
struct Client::Impl {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  // Filled in by open_device before the Client exists and not changed afterwards, which is why it
  // is read without the mutex.
  DeviceProps props;
  uint32_t device_memory_type = 0;
  uint32_t host_memory_type = 0;
  // True when device_memory_type is also host-visible and coherent. create_empty then maps each
  // buffer, and reads and idle-time writes go through that pointer without staging.
  bool device_memory_mapped = false;
  // Ids start at 1, so create_empty gives no buffer the id 0.
  uint64_t next_buffer_id = 1;

  std::mutex mutex;
  std::deque<Batch> free_batches;
  // Ordered by submission, oldest first. Waiting and retiring take from the front, so resources
  // come back in the order the work was queued.
  std::deque<Batch> in_flight;
  Batch current;
  // Chunks of kArenaChunk bytes ready for reuse. Dedicated staging buffers are destroyed instead
  // of coming here, so each chunk in the list has the same size.
  std::vector<HostBuffer> free_arenas;
  std::vector<VkDescriptorPool> free_pools;

  // Keyed by variant_key, without the workgroup size, so pipelines that differ only in that size
  // share one compilation. Entries of this map and of pipeline_cache are not removed, and
  // inserting into an unordered_map leaves its elements in place; the references that compile and
  // pipeline return rely on both.
  std::unordered_map<std::string, std::vector<uint32_t>> spirv_cache;
  std::unordered_map<std::string, PipelineEntry> pipeline_cache;
  std::unordered_map<std::string, std::pair<VkDescriptorSetLayout, VkPipelineLayout>> layouts;
  ClientStats stats;
  shaderc::Compiler compiler;

  // Frees no Vulkan objects. The process-wide client is never destroyed, and the probe calls
  // close_device before it drops its Impl.
  ~Impl() = default;

  // ---- memory ----
  uint32_t find_memory(uint32_t type_bits, VkMemoryPropertyFlags want) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(physical, &mp);
    // Takes the lowest index that is set in type_bits and has at least the wanted flags; extra
    // flags do not rule a type out. A `want` of 0 accepts whatever type the mask allows.
    // UINT32_MAX reports that none fits.
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
      if ((type_bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
    return UINT32_MAX;
  }

  HostBuffer make_host_buffer(size_t bytes) {
    HostBuffer hb;
    hb.bytes = bytes;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan does not allow a buffer of size zero, so small requests are raised to 16 bytes.
    bi.size = std::max<size_t>(bytes, kMinBufferBytes);
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    vk_check(vkCreateBuffer(device, &bi, nullptr, &hb.buffer), "vkCreateBuffer (host)");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, hb.buffer, &req);
    // Coherent memory is required because nothing here flushes or invalidates mapped ranges;
    // without it, host writes might not reach the device.
    uint32_t type = find_memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type == UINT32_MAX) panic("no host-visible coherent memory type");
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    vk_check(vkAllocateMemory(device, &ai, nullptr, &hb.memory), "vkAllocateMemory (host)");
    vk_check(vkBindBufferMemory(device, hb.buffer, hb.memory, 0), "vkBindBufferMemory (host)");
    void* p = nullptr;
    vk_check(vkMapMemory(device, hb.memory, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory (host)");
    hb.mapped = static_cast<uint8_t*>(p);
    return hb;
  }

  // The device must be done with the buffer. Freeing the memory also unmaps it, and the struct is
  // reset so that its old handles and pointer are not used again.
  void destroy_host_buffer(HostBuffer& hb) {
    if (hb.buffer) vkDestroyBuffer(device, hb.buffer, nullptr);
    if (hb.memory) vkFreeMemory(device, hb.memory, nullptr);
    hb = HostBuffer{};
  }

  // ---- batches ----
  Batch new_batch() {
    // The fence is created unsignalled, as the first vkQueueSubmit needs it; recycle puts it back
    // in that state for later rounds.
    Batch b;
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = command_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    vk_check(vkAllocateCommandBuffers(device, &ai, &b.cmd), "vkAllocateCommandBuffers");
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vk_check(vkCreateFence(device, &fi, nullptr, &b.fence), "vkCreateFence");
    return b;
  }

  // Makes `current` ready to record and does nothing if it already is. Each method that records a
  // command calls this first, before it takes staging memory or descriptor sets, because those
  // belong to the batch.
  void begin_if_needed() {
    if (current.recording) return;
    // The command buffer is already there when submit_current ended an empty batch and kept it;
    // otherwise a recycled batch is preferred to a new one.
    if (current.cmd == VK_NULL_HANDLE) {
      if (!free_batches.empty()) {
        current = std::move(free_batches.front());
        free_batches.pop_front();
      } else {
        current = new_batch();
      }
    }
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk_check(vkBeginCommandBuffer(current.cmd, &bi), "vkBeginCommandBuffer");
    current.recording = true;
  }

  // Returns a finished batch's resources for reuse.
  void recycle(Batch& b) {
    for (auto p : b.pools) {
      // Resetting the pool frees all its descriptor sets at once, so sets are never freed one by
      // one. It is allowed only because the batch that used them has finished.
      vkResetDescriptorPool(device, p, 0);
      free_pools.push_back(p);
    }
    b.pools.clear();
    b.pool_index = 0;
    b.sets_in_pool = 0;
    for (auto& a : b.arenas) free_arenas.push_back(a);
    b.arenas.clear();
    b.arena_index = 0;
    b.arena_cursor = 0;
    for (auto& d : b.dedicated) destroy_host_buffer(d);
    b.dedicated.clear();
    // This may drop the last handle to a buffer, whose destructor then frees its device memory.
    // Doing so any earlier could free memory that a running command still uses.
    b.refs.clear();
    b.commands = 0;
    b.recording = false;
    b.submitted = false;
    // A fence must be unsignalled when it is submitted again, and the command buffer must be reset
    // before it can be recorded again.
    vkResetFences(device, 1, &b.fence);
    vkResetCommandBuffer(b.cmd, 0);
    free_batches.push_back(std::move(b));
  }

  // Blocks with no timeout until the batch has run. It does not recycle: callers do that next,
  // which lets read_into copy staging bytes out in between.
  void wait_batch(Batch& b) {
    VkResult r = vkWaitForFences(device, 1, &b.fence, VK_TRUE, UINT64_MAX);
    stats.waits++;
    if (r != VK_SUCCESS) panic(vk_error("device read-back of DeviceArray handle: vkWaitForFences", r));
  }

  // Recycles finished batches without blocking. It stops at the first fence that has not
  // signalled, so a later batch is not recycled ahead of an older one.
  void retire_finished() {
    while (!in_flight.empty() && vkGetFenceStatus(device, in_flight.front().fence) == VK_SUCCESS) {
      Batch b = std::move(in_flight.front());
      in_flight.pop_front();
      recycle(b);
    }
  }

  // Ends the current batch and queues it. It usually returns without waiting, but it blocks on the
  // oldest batch when more than three would be in flight.
  void submit_current() {
    if (!current.recording) return;
    if (current.commands == 0) {
      // Nothing recorded: end the empty command buffer and keep it for reuse.
      vk_check(vkEndCommandBuffer(current.cmd), "vkEndCommandBuffer");
      // A batch can be begun and still hold no command, for instance when the `produce` callback
      // of a staged write throws. It keeps its command buffer, so the next begin_if_needed starts
      // it again.
      current.recording = false;
      vkResetCommandBuffer(current.cmd, 0);
      return;
    }
    vk_check(vkEndCommandBuffer(current.cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &current.cmd;
    vk_check(vkQueueSubmit(queue, 1, &si, current.fence), "vkQueueSubmit");
    stats.submits++;
    current.recording = false;
    current.submitted = true;
    in_flight.push_back(std::move(current));
    // A fresh Batch has a null command buffer, which tells begin_if_needed to fetch another one.
    current = Batch{};
    // Keep the number of batches in flight bounded.
    while (in_flight.size() > 3) {
      // Only batches at the front are waited for and recycled, so the one just pushed is still in
      // flight on return. read_into depends on that for its staging bytes.
      wait_batch(in_flight.front());
      Batch b = std::move(in_flight.front());
      in_flight.pop_front();
      recycle(b);
    }
  }

  // Submits what is recorded and waits until nothing is in flight. Afterwards mapped buffers hold
  // the results of all work queued before the call, and the handles the batches held are released.
  void sync_all() {
    submit_current();
    while (!in_flight.empty()) {
      wait_batch(in_flight.front());
      Batch b = std::move(in_flight.front());
      in_flight.pop_front();
      recycle(b);
    }
  }

  // True when the device has nothing queued or running and nothing is recorded. A batch that was
  // begun but has no commands counts as idle, since it cannot touch a buffer.
  bool idle() {
    retire_finished();
    return in_flight.empty() && current.commands == 0;
  }

  // Makes shader and transfer writes so far visible to later shader, transfer and host reads. It
  // covers all memory instead of single buffers, so no tracking of which command uses which buffer
  // is needed.
  void barrier() {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                       VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(current.cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT |
                             VK_PIPELINE_STAGE_HOST_BIT,
                         0, 1, &mb, 0, nullptr, 0, nullptr);
  }

  // Called after each recorded command, or group of copies. The barrier makes the commands take
  // effect in the order they were recorded, so a kernel may read what the launch before it wrote.
  // This call may submit and replace `current`, so references to buffers must be added to the
  // batch before it.
  void after_command() {
    barrier();
    current.commands++;
    if (current.commands >= kBatchCommands) submit_current();
  }

  // Host-visible bytes in the current batch's arena (parameters, small staging).
  std::pair<VkBuffer, size_t> arena_alloc(size_t bytes, uint8_t** ptr) {
    // Offsets must suit storage buffer bindings, because the parameter block is bound at its arena
    // offset.
    size_t align = std::max<size_t>(props.storage_align, 16);
    // Requests over 262144 bytes (a quarter of the 1 MiB chunk) get a buffer of their own, so that
    // they do not leave large unused tails in chunks. Whatever is left always fits an empty chunk,
    // which is what ends the loop below.
    if (bytes > kArenaChunk / 4) {
      HostBuffer hb = make_host_buffer(bytes);
      current.dedicated.push_back(hb);
      *ptr = hb.mapped;
      return {hb.buffer, 0};
    }
    for (;;) {
      if (current.arena_index < current.arenas.size()) {
        HostBuffer& a = current.arenas[current.arena_index];
        // With an alignment of 256 and the cursor at 300, the next piece starts at 512; if 100
        // bytes are taken, the cursor moves to 612.
        size_t off = align_up(current.arena_cursor, align);
        if (off + bytes <= a.bytes) {
          current.arena_cursor = off + bytes;
          *ptr = a.mapped + off;
          return {a.buffer, off};
        }
        // The rest of this chunk is given up for this batch, even if a later and smaller request
        // would fit there.
        current.arena_index++;
        current.arena_cursor = 0;
        continue;
      }
      if (!free_arenas.empty()) {
        current.arenas.push_back(free_arenas.back());
        free_arenas.pop_back();
      } else {
        current.arenas.push_back(make_host_buffer(kArenaChunk));
      }
    }
  }

  // Takes a set from the batch's current pool, moving to a recycled or new pool when that one is
  // full. The set lives until recycle resets the pool, so it must be used only by commands of this
  // batch.
  VkDescriptorSet alloc_set(VkDescriptorSetLayout layout) {
    for (;;) {
      // Counting sets here keeps the pool below its maxSets limit, so a full pool is normally left
      // without a failing allocation.
      if (current.pool_index < current.pools.size() && current.sets_in_pool < kSetsPerPool) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = current.pools[current.pool_index];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet set;
        VkResult r = vkAllocateDescriptorSets(device, &ai, &set);
        if (r == VK_SUCCESS) {
          current.sets_in_pool++;
          return set;
        }
        // Pool exhausted (descriptor count): move on to a fresh pool.
        current.pool_index++;
        current.sets_in_pool = 0;
        continue;
      }
      if (current.pool_index < current.pools.size()) {
        // Reached when the pool has given out its 256 sets; the next pass finds no pool at the new
        // index and adds one.
        current.pool_index++;
        current.sets_in_pool = 0;
        continue;
      }
      VkDescriptorPool pool;
      if (!free_pools.empty()) {
        pool = free_pools.back();
        free_pools.pop_back();
      } else {
        VkDescriptorPoolSize ps[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kDescriptorsPerPool},
                                      {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, kDescriptorsPerPool}};
        VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        ci.maxSets = kSetsPerPool;
        // The texel entry stands second so that it can be left out by count alone on devices
        // without texel buffers.
        ci.poolSizeCount = props.texel_buffers ? 2 : 1;
        ci.pPoolSizes = ps;
        vk_check(vkCreateDescriptorPool(device, &ci, nullptr, &pool), "vkCreateDescriptorPool");
      }
      current.pools.push_back(pool);
      current.pool_index = current.pools.size() - 1;
      current.sets_in_pool = 0;
    }
  }

  // The buffer's view as 4 x 32-bit texels (float or unsigned), made at its
  // first texel binding and kept with the buffer.
  VkBufferView texel_view(Buffer& buf, bool uint_texels) {
    // Slot 0 holds the float view and slot 1 the unsigned one. Zero means not made yet; the
    // buffer's destructor destroys whichever exist.
    uint64_t& v = buf.texel_views_[uint_texels ? 1 : 0];
    if (!v) {
      VkBufferViewCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
      ci.buffer = reinterpret_cast<VkBuffer>(buf.vk_buffer_);
      ci.format = uint_texels ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R32G32B32A32_SFLOAT;
      ci.offset = 0;
      // The range is a whole number of 16-byte texels, cut to the device's texel limit. A buffer
      // of 40 allocated bytes gives 40 / 16 = 2 texels, so a range of 32.
      ci.range = std::min<uint64_t>(buf.alloc_bytes_ / 16, props.max_texel_elements) * 16;
      VkBufferView view;
      vk_check(vkCreateBufferView(device, &ci, nullptr, &view), "vkCreateBufferView");
      v = reinterpret_cast<uint64_t>(view);
    }
    return reinterpret_cast<VkBufferView>(v);
  }

  // ---- kernels ----
  std::string_view source_of(std::string_view file) {
    for (auto& [name, src] : zorv_kernels::detail::glsl_sources())
      if (name == file) return src;
    panic("kernel source file not found: " + std::string(file));
  }

  // Resolves only "F". Option names are left as they are, since the preamble defines them as
  // macros ahead of the declarations and the GLSL preprocessor replaces them.
  static const char* glsl_type(const char* t, ElemType elem) {
    if (std::strcmp(t, "F") == 0) return elem == ElemType::F64 ? "double" : "float";
    return t;
  }

  // Builds the GLSL text put in front of a kernel's source: extensions, element type, options, the
  // parameter block, the bindings and the access macros. The layout it declares must match what
  // launch writes and binds: parameters at binding 0, then the kernel's bindings in order from 1.
  std::string preamble(const KernelDef& k, ElemType elem, std::span<const Define> defines) {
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
    // Options come before all declarations, so that binding types may name them.
    for (auto& d : defines) s += "#define " + d.name + " " + d.value + "\n";
    // The workgroup size is left to specialization constants 0, 1 and 2, which pipeline fills in;
    // one SPIR-V module then serves every size.
    s += "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n";
    if (preserve)
      s += std::string("spirv_execution_mode(extensions = [\"SPV_KHR_float_controls\"], capabilities = [4466], 4461, ") +
           (f64 ? "64" : "32") + ");\n";
    // Parameter block: (offset, length) per binding, then the scalars.
    s += "layout(std430, set = 0, binding = 0) readonly buffer ZorvParams {\n";
    for (auto& b : k.bindings) s += "  uint " + std::string(b.name) + "_off_;\n  uint " + b.name + "_len_;\n";
    for (auto& sc : k.scalars) s += std::string("  ") + glsl_type(sc.type, elem) + " " + sc.name + ";\n";
    // A GLSL block needs at least one member. launch writes a matching zero word when a kernel has
    // no parameters at all.
    if (k.bindings.empty() && k.scalars.empty()) s += "  uint zorv_unused_;\n";
    s += "} P;\n";
    uint32_t slot = 1;
    for (auto& b : k.bindings) {
      // Texel bindings have no data array, only a sampler named with _tex_, so kernels read them
      // through TEXEL and not through LOAD or AT. The sampler kind follows the resolved type, so
      // an option that expands to uvec4 gets the unsigned one.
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
    // LOAD gives zero past the end of a binding and STORE drops the write; both compare with the
    // binding's own length, not with the buffer's size. AT adds the binding's offset but checks
    // nothing, and RAW does not even add the offset. STORE copies its index first so that it is
    // evaluated once, while LOAD may evaluate it twice. The closing #line makes compiler messages
    // count from the kernel's own first line.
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

  // Holds what distinguishes one compiled variant from another: name, file, element type, binding
  // types and options. Options are joined in the order given, so the same set in another order is
  // compiled again.
  std::string variant_key(const KernelDef& k, ElemType elem, std::span<const Define> defines) {
    std::string key = std::string(k.name) + "|" + k.file + "|" + elem_name(elem);
    for (auto& b : k.bindings) key += std::string("|") + b.type + (b.access == Access::Texel ? "#t" : "");
    for (auto& d : defines) key += "|" + d.name + "=" + d.value;
    return key;
  }

  // Returns the cached SPIR-V of a variant, compiling it on first use. A compile error is a panic,
  // so a failed variant is not cached. The reference points into the cache and must be used under
  // the mutex.
  const std::vector<uint32_t>& compile(const KernelDef& k, ElemType elem, std::span<const Define> defines) {
    std::string key = variant_key(k, elem, defines);
    auto it = spirv_cache.find(key);
    if (it != spirv_cache.end()) return it->second;
    std::string src = preamble(k, elem, defines) + std::string(source_of(k.file));
    shaderc::CompileOptions opts;
    opts.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
    opts.SetTargetSpirv(shaderc_spirv_version_1_5);
    // A kernel may ask for its SPIR-V unoptimised (define ZORV_SPIRV_PLAIN):
    // large unrolled kernels then compile in a fraction of the time, and the
    // device compiler, which optimises again, gives code that is as fast.
    bool plain = false;
    for (auto& d : defines) plain |= d.name == "ZORV_SPIRV_PLAIN";
    opts.SetOptimizationLevel(plain ? shaderc_optimization_level_zero : shaderc_optimization_level_performance);
    // The includer resolves #include from the built-in sources, so compilation reads no files from
    // disk.
    opts.SetIncluder(std::make_unique<Includer>(this));
    auto res = compiler.CompileGlslToSpv(src, shaderc_compute_shader, k.file, "main", opts);
    if (res.GetCompilationStatus() != shaderc_compilation_status_success)
      panic("kernel '" + std::string(k.name) + "' (" + elem_name(elem) + ") failed to compile: " + res.GetErrorMessage());
    // Counts real compilations only; a cache hit returns before this.
    stats.compiles++;
    auto [pos, _] = spirv_cache.emplace(key, std::vector<uint32_t>(res.cbegin(), res.cend()));
    return pos->second;
  }

  // Answers shaderc's include requests. Each answer is allocated in GetInclude and freed in
  // ReleaseInclude, which finds it again through user_data.
  struct Includer : shaderc::CompileOptions::IncluderInterface {
    Impl* impl;
    explicit Includer(Impl* i) : impl(i) {}
    // Owns the name that the shaderc struct points to, so the pointers in `r` stay valid until the
    // release.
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
        // shaderc takes an empty source name as failure and reads the content as the error text.
        // An entry with empty text ends up here too.
        res->r = {"", 0, kMissing, sizeof kMissing - 1, res};
      } else {
        res->r = {res->name.c_str(), res->name.size(), res->content.data(), res->content.size(), res};
      }
      return &res->r;
    }
    void ReleaseInclude(shaderc_include_result* data) override { delete static_cast<Result*>(data->user_data); }
  };

  // The descriptor type of each slot: the parameter block, then the bindings.
  static std::vector<VkDescriptorType> slot_types(const KernelDef& k) {
    std::vector<VkDescriptorType> t{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    for (auto& b : k.bindings)
      t.push_back(b.access == Access::Texel ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                                            : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    return t;
  }

  // Layouts depend only on the sequence of descriptor types, so kernels with the same sequence
  // share one. A kernel with one storage and one texel binding has the key "sst": parameters,
  // storage, texel.
  std::pair<VkDescriptorSetLayout, VkPipelineLayout> layout_for(const std::vector<VkDescriptorType>& types) {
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

  // Returns the pipeline for a kernel variant at one workgroup size, built on first use. The key
  // adds the size to the variant key, for example "|64x1x1", because the size is fixed when the
  // pipeline is created.
  const PipelineEntry& pipeline(const KernelDef& k, ElemType elem, Dim3 wg, std::span<const Define> defines) {
    std::string key = variant_key(k, elem, defines) + "|" + std::to_string(wg.x) + "x" + std::to_string(wg.y) + "x" +
                      std::to_string(wg.z);
    auto it = pipeline_cache.find(key);
    if (it != pipeline_cache.end()) return it->second;
    const auto& code = compile(k, elem, defines);
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = code.size() * 4;
    mi.pCode = code.data();
    VkShaderModule module;
    vk_check(vkCreateShaderModule(device, &mi, nullptr, &module), "vkCreateShaderModule");
    auto [dsl, pl] = layout_for(slot_types(k));
    uint32_t sizes[3] = {wg.x, wg.y, wg.z};
    // Constants 0, 1 and 2 are read at byte offsets 0, 4 and 8 of `sizes`, each 4 bytes long; they
    // set the x, y and z local sizes declared in the preamble.
    VkSpecializationMapEntry entries[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
    VkSpecializationInfo spec{3, entries, sizeof sizes, sizes};
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.stage.pSpecializationInfo = &spec;
    ci.layout = pl;
    VkPipeline p;
    VkResult r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &p);
    // A shader module is needed only while the pipeline is created, so it goes before the result
    // is tested and is released on failure as well.
    vkDestroyShaderModule(device, module, nullptr);
    if (r != VK_SUCCESS) panic("kernel '" + std::string(k.name) + "': " + vk_error("vkCreateComputePipelines", r));
    stats.pipelines++;
    auto [pos, _] = pipeline_cache.emplace(key, PipelineEntry{p, pl, dsl});
    return pos->second;
  }
};

// ---------------------------------------------------------------------------

Buffer::~Buffer() {
  // A buffer of a client copied into a forked child is left alone: its
  // device is the parent's.
  if (!client_ || g_inherited) return;
  // Takes no lock: recycle can drop the last handle while the mutex is held, and locking it again
  // here would deadlock. The views go before the buffer they were made from.
  auto* impl = client_->impl_.get();
  for (uint64_t v : texel_views_)
    if (v) vkDestroyBufferView(impl->device, reinterpret_cast<VkBufferView>(v), nullptr);
  if (vk_buffer_) vkDestroyBuffer(impl->device, reinterpret_cast<VkBuffer>(vk_buffer_), nullptr);
  if (vk_memory_) vkFreeMemory(impl->device, reinterpret_cast<VkDeviceMemory>(vk_memory_), nullptr);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// The reference stays valid as long as the client does.
const DeviceProps& Client::props() const { return impl_->props; }

// Returns a copy taken under the mutex, so the counters belong to one moment.
ClientStats Client::stats() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->stats;
}

// Allocates a device buffer with memory of its own. A size over the binding limit is returned as
// an error before anything is created, while an allocation that still fails after the retry
// panics. The contents are whatever the memory held.
PrimResult<BufferHandle> Client::create_empty(size_t bytes) {
  auto& I = *impl_;
  uint64_t limit = abflag::limit_override("ZORV_CAP_MAX_BINDING", I.props.max_binding);
  if (bytes > limit) return std::unexpected(PrimError::BindingTooLarge("device_buffer", bytes, limit));
  std::lock_guard lk(I.mutex);
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // The size is rounded up to whole 32-bit words, at least 16 bytes: 0 gives 16 and 18 gives 20.
  // bytes_ keeps the 18 and alloc_bytes_ the 20.
  bi.size = std::max<size_t>(align_up(bytes, 4), kMinBufferBytes);
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (I.props.texel_buffers) bi.usage |= VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer vb;
  vk_check(vkCreateBuffer(I.device, &bi, nullptr, &vb), "vkCreateBuffer");
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(I.device, vb, &req);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = I.device_memory_type;
  VkDeviceMemory mem;
  VkResult r = vkAllocateMemory(I.device, &ai, nullptr, &mem);
  if (r != VK_SUCCESS) {
    // Give finished batches back and try once more before failing.
    I.sync_all();
    // Waiting has recycled the batches, and buffers that were kept alive only by their references
    // have been freed, so the second attempt may find room.
    r = vkAllocateMemory(I.device, &ai, nullptr, &mem);
  }
  if (r != VK_SUCCESS) {
    vkDestroyBuffer(I.device, vb, nullptr);
    panic(vk_error("device allocation of " + std::to_string(bytes) + " bytes: vkAllocateMemory", r));
  }
  vk_check(vkBindBufferMemory(I.device, vb, mem, 0), "vkBindBufferMemory");
  void* mapped = nullptr;
  if (I.device_memory_mapped) vk_check(vkMapMemory(I.device, mem, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
  auto buf = BufferHandle(new Buffer());
  buf->client_ = this;
  buf->vk_buffer_ = reinterpret_cast<uint64_t>(vb);
  buf->vk_memory_ = reinterpret_cast<uint64_t>(mem);
  buf->bytes_ = bytes;
  buf->alloc_bytes_ = bi.size;
  buf->mapped_ = mapped;
  buf->id_ = I.next_buffer_id++;
  return buf;
}

PrimResult<BufferHandle> Client::create(std::span<const std::byte> data) {
  // Fails only where create_empty returns an error; the write that follows fills the whole
  // requested size.
  ZORV_TRY(auto buf, create_empty(data.size()));
  write(buf, 0, data);
  return buf;
}

void Client::write(const BufferHandle& buf, size_t byte_offset, std::span<const std::byte> data) {
  write_with(buf, byte_offset, data.size(),
             [&](std::span<std::byte> dst) { std::memcpy(dst.data(), data.data(), data.size()); });
}

void Client::write_with(const BufferHandle& buf, size_t byte_offset, size_t bytes,
                        const std::function<void(std::span<std::byte>)>& produce) {
  // Wraps the range as a list of one, so single and grouped writes follow the same path.
  const WriteTarget t{&buf, byte_offset, bytes};
  write_with(std::span<const WriteTarget>(&t, 1),
             [&](std::span<const std::span<std::byte>> dst) { produce(dst[0]); });
}

// Lets the caller produce data for several ranges in one call, straight into the buffers or into
// staging memory. `produce` runs with the mutex held, so it must not call back into this client.
// It gets one span per target in the same order, and it is not called at all when every target is
// empty.
void Client::write_with(std::span<const WriteTarget> targets,
                        const std::function<void(std::span<const std::span<std::byte>>)>& produce) {
  if (std::all_of(targets.begin(), targets.end(), [](const WriteTarget& t) { return t.bytes == 0; })) return;
  auto& I = *impl_;
  for (const auto& t : targets)
    if (t.byte_offset + t.bytes > (*t.buf)->alloc_bytes_) panic("write past the end of a device buffer");
  std::lock_guard lk(I.mutex);
  std::vector<std::span<std::byte>> dst(targets.size());
  // Direct writing needs an idle device, since host writes do not wait their turn behind queued
  // commands: a launch recorded earlier would see the new data. It also needs every target to be
  // mapped, as the group goes one way or the other as a whole.
  bool direct = I.idle();
  for (const auto& t : targets) direct = direct && (*t.buf)->mapped_;
  if (direct) {
    // Nothing queued can read or write these buffers: produce straight into them.
    for (size_t i = 0; i < targets.size(); ++i)
      dst[i] = {static_cast<std::byte*>((*targets[i].buf)->mapped_) + targets[i].byte_offset, targets[i].bytes};
    produce(dst);
    I.stats.direct_writes++;
    return;
  }
  // Staged: every range in the current batch's staging memory, copied in by
  // one command group (the batch cannot be submitted in between, so the
  // staging memory lives until the copies have run).
  I.begin_if_needed();
  // An empty target gets a null span of length zero and no staging, and its entry here stays
  // unused.
  std::vector<std::pair<VkBuffer, size_t>> staged(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    uint8_t* p = nullptr;
    if (targets[i].bytes > 0) staged[i] = I.arena_alloc(targets[i].bytes, &p);
    dst[i] = {reinterpret_cast<std::byte*>(p), targets[i].bytes};
  }
  produce(dst);
  bool any = false;
  // The copies have no barrier between them and count as one command, so their order is not fixed
  // and the target ranges should not overlap.
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].bytes == 0) continue;
    I.stats.recorded_writes++;
    VkBufferCopy region{staged[i].second, targets[i].byte_offset, targets[i].bytes};
    vkCmdCopyBuffer(I.current.cmd, staged[i].first, reinterpret_cast<VkBuffer>((*targets[i].buf)->vk_buffer_), 1,
                    &region);
    // Holds the buffer until the batch is recycled, so the caller may drop its handle as soon as
    // this returns.
    I.current.refs.push_back(*targets[i].buf);
    any = true;
  }
  if (any) I.after_command();
}

// Records a fill with a 32-bit pattern; it takes effect in order with the other commands.
void Client::fill_u32(const BufferHandle& buf, size_t byte_offset, size_t bytes, uint32_t pattern) {
  if (bytes == 0) return;
  auto& I = *impl_;
  // vkCmdFillBuffer works in whole words. The check uses the allocated size, so an 18-byte buffer
  // may be filled up to 20 bytes.
  if (byte_offset % 4 || bytes % 4 || byte_offset + bytes > buf->alloc_bytes_) panic("invalid fill range");
  std::lock_guard lk(I.mutex);
  I.begin_if_needed();
  vkCmdFillBuffer(I.current.cmd, reinterpret_cast<VkBuffer>(buf->vk_buffer_), byte_offset, bytes, pattern);
  I.current.refs.push_back(buf);
  I.after_command();
}

// Records a copy and returns without waiting. Source and destination may be one buffer if the two
// ranges do not overlap, as Vulkan requires. Both handles are held until the copy has run.
void Client::copy(const BufferHandle& src, size_t src_offset, const BufferHandle& dst, size_t dst_offset,
                  size_t bytes) {
  if (bytes == 0) return;
  auto& I = *impl_;
  if (src_offset + bytes > src->alloc_bytes_ || dst_offset + bytes > dst->alloc_bytes_) panic("copy out of range");
  std::lock_guard lk(I.mutex);
  I.begin_if_needed();
  VkBufferCopy region{src_offset, dst_offset, bytes};
  vkCmdCopyBuffer(I.current.cmd, reinterpret_cast<VkBuffer>(src->vk_buffer_),
                  reinterpret_cast<VkBuffer>(dst->vk_buffer_), 1, &region);
  I.current.refs.push_back(src);
  I.current.refs.push_back(dst);
  I.after_command();
}

// Waits for all queued work, not only the work that uses this buffer, and then copies the bytes
// out. An empty `out` returns at once without waiting.
void Client::read_into(const BufferHandle& buf, size_t byte_offset, std::span<std::byte> out) {
  if (out.empty()) return;
  auto& I = *impl_;
  if (byte_offset + out.size() > buf->alloc_bytes_) panic("device read-back of DeviceArray handle: range past the buffer");
  std::lock_guard lk(I.mutex);
  if (buf->mapped_) {
    // The mapped memory shows the results only after the work has run; reading before this would
    // give old or half-written data.
    I.sync_all();
    std::memcpy(out.data(), static_cast<uint8_t*>(buf->mapped_) + byte_offset, out.size());
    return;
  }
  I.begin_if_needed();
  // Points into staging memory of the batch being recorded. The last command may already be
  // submitted by after_command; the call to submit_current then does nothing.
  uint8_t* p = nullptr;
  auto [stage, off] = I.arena_alloc(out.size(), &p);
  VkBufferCopy region{byte_offset, off, out.size()};
  vkCmdCopyBuffer(I.current.cmd, reinterpret_cast<VkBuffer>(buf->vk_buffer_), stage, 1, &region);
  I.current.refs.push_back(buf);
  I.after_command();
  // The staging bytes belong to the last batch; copy them out after its wait
  // and before it is recycled.
  I.submit_current();
  while (!I.in_flight.empty()) {
    I.wait_batch(I.in_flight.front());
    // A single batch left means it is the newest one, the one that holds the staging copy. Its
    // fence has signalled, and recycle below would hand the staging memory to the next user.
    if (I.in_flight.size() == 1) std::memcpy(out.data(), p, out.size());
    Batch b = std::move(I.in_flight.front());
    I.in_flight.pop_front();
    I.recycle(b);
  }
}

// Gives `use` a view of the bytes, without a copy when the buffer is mapped. An empty range still
// calls `use`, with an empty span and no waiting.
void Client::read_with(const BufferHandle& buf, size_t byte_offset, size_t bytes,
                       const std::function<void(std::span<const std::byte>)>& use) {
  if (bytes == 0) {
    use({});
    return;
  }
  if (byte_offset + bytes > buf->alloc_bytes_) panic("device read-back of DeviceArray handle: range past the buffer");
  if (buf->mapped_) {
    {
      // The lock covers only the wait, so `use` runs without it and may call the client. In the
      // mapped case the span is the live buffer, so `use` must not queue work that writes the
      // range it is still reading.
      std::lock_guard lk(impl_->mutex);
      impl_->sync_all();
    }
    use({static_cast<const std::byte*>(buf->mapped_) + byte_offset, bytes});
    return;
  }
  const std::vector<std::byte> copy = read(buf, byte_offset, bytes);
  use(copy);
}

std::vector<std::byte> Client::read(const BufferHandle& buf, size_t byte_offset, size_t bytes) {
  std::vector<std::byte> out(bytes);
  read_into(buf, byte_offset, out);
  return out;
}

// Checks a kernel call and records it, without waiting for it to run. Sizes the device cannot take
// are returned as errors, since a caller can choose others; a parameter list that does not match
// the kernel's definition is a programming error and panics. These checks come before anything is
// recorded.
PrimResult<void> Client::launch(const KernelDef& k, ElemType elem, Dim3 groups, Dim3 wg,
                                std::span<const Binding> bindings, std::span<const Scalar> scalars,
                                std::span<const Define> defines) {
  // Long work stops between launches when asked to (nothing is recorded).
  ZORV_CHECK(interrupt::check(k.name));
  auto& I = *impl_;
  const auto& P = I.props;
  // The override can set a different limit for tests of large dispatches. It applies to x
  // directly, and to y and z together with their own device limits, whichever is smaller.
  uint64_t max_groups = abflag::limit_override("ZORV_CAP_MAX_WORKGROUPS", P.max_workgroups[0]);
  const uint32_t g[3] = {groups.x, groups.y, groups.z};
  for (int d = 0; d < 3; ++d) {
    uint64_t lim = d == 0 ? max_groups : std::min<uint64_t>(max_groups, P.max_workgroups[d]);
    if (g[d] == 0 || g[d] > lim) return std::unexpected(PrimError::GeometryOverflow(k.name, g[d], lim));
  }
  uint64_t inv = uint64_t(wg.x) * wg.y * wg.z;
  if (wg.x == 0 || wg.y == 0 || wg.z == 0 || wg.x > P.max_workgroup_size[0] || wg.y > P.max_workgroup_size[1] ||
      wg.z > P.max_workgroup_size[2] || inv > P.max_invocations)
    return std::unexpected(PrimError::GeometryOverflow(k.name, inv, P.max_invocations));
  if (bindings.size() != k.bindings.size() || scalars.size() != k.scalars.size())
    panic("kernel '" + std::string(k.name) + "' launched with a wrong parameter list");
  // The extra one is the parameter block, which is itself a storage buffer at binding 0. Texel
  // bindings are counted as well.
  if (k.bindings.size() + 1 > P.max_storage_buffers)
    panic("kernel '" + std::string(k.name) + "' binds more storage buffers than the device allows");

  std::lock_guard lk(I.mutex);
  // Parameter block.
  std::vector<uint8_t> params;
  params.reserve(8 * bindings.size() + 8 * scalars.size() + 8);
  // Appends a value at its std430 alignment, so the bytes match the block the preamble declares.
  // With one binding (8 bytes), a uint lands at 8 and a double after it at 16, past four bytes of
  // padding, which makes 24 in all.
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
    // Offset and length are in elements: with vec4 elements, offset 2 and length 3 need 5 * 16 =
    // 80 bytes. The end must also fit in 32 bits, because shaders index with uint.
    if ((b.offset + b.len) * es > std::max<size_t>(b.buffer->alloc_bytes_, 0) ||
        (b.offset + b.len) > UINT32_MAX)
      panic("kernel '" + std::string(k.name) + "': binding '" + d.name + "' reaches past its buffer");
    // Texels are read four 32-bit values at a time, so only types with a stride of 16 qualify. The
    // limit is on offset plus length because the view starts at the beginning of the buffer.
    if (d.access == Access::Texel && (!P.texel_buffers || es != 16 || b.offset + b.len > P.max_texel_elements))
      panic("kernel '" + std::string(k.name) + "': texel binding '" + d.name + "' is not readable as texels");
    uint32_t off = uint32_t(b.offset), len = uint32_t(b.len);
    put(&off, 4, 4);
    put(&len, 4, 4);
  }
  for (size_t i = 0; i < scalars.size(); ++i) {
    const auto& s = scalars[i];
    const char* t = k.scalars[i].type;
    // The kind the kernel's declaration asks for. "F" follows the element type, and names not
    // listed are treated as float. A mismatch has to panic, because a value of another size would
    // shift the scalars after it.
    Scalar::Kind want;
    if (std::strcmp(t, "F") == 0) want = elem == ElemType::F64 ? Scalar::Kind::F64 : Scalar::Kind::F32;
    else if (std::strcmp(t, "uint") == 0) want = Scalar::Kind::U32;
    else if (std::strcmp(t, "int") == 0) want = Scalar::Kind::I32;
    else if (std::strcmp(t, "double") == 0) want = Scalar::Kind::F64;
    else want = Scalar::Kind::F32;
    if (s.kind != want) panic("kernel '" + std::string(k.name) + "': scalar '" + k.scalars[i].name + "' has the wrong type");
    switch (s.kind) {
      case Scalar::Kind::U32: put(&s.u, 4, 4); break;
      case Scalar::Kind::I32: put(&s.i, 4, 4); break;
      case Scalar::Kind::F32: put(&s.f, 4, 4); break;
      case Scalar::Kind::F64: put(&s.d, 8, 8); break;
    }
  }
  // Stands for the unused word that the preamble declares for a kernel without parameters. The
  // block is then padded to a multiple of 8, so 4 bytes become 8.
  if (params.empty()) params.resize(4, 0);
  while (params.size() % 8) params.push_back(0);

  // Built before the batch is touched, so a kernel that fails to compile leaves no half-recorded
  // command.
  const PipelineEntry& pe = I.pipeline(k, elem, wg, defines);
  I.begin_if_needed();
  uint8_t* pp = nullptr;
  auto [pbuf, poff] = I.arena_alloc(params.size(), &pp);
  std::memcpy(pp, params.data(), params.size());

  VkDescriptorSet set = I.alloc_set(pe.set_layout);
  // These vectors get their final size here, because the descriptor writes keep pointers to their
  // elements until vkUpdateDescriptorSets has run.
  std::vector<VkDescriptorBufferInfo> infos(bindings.size() + 1);
  std::vector<VkBufferView> views(bindings.size() + 1, VK_NULL_HANDLE);
  std::vector<VkWriteDescriptorSet> writes(bindings.size() + 1);
  infos[0] = {pbuf, poff, params.size()};
  for (size_t i = 0; i < bindings.size(); ++i) {
    // The whole buffer is bound from 0 and the shader adds the binding's offset from the parameter
    // block. Binding offsets are therefore free of the device's alignment rule.
    infos[i + 1] = {reinterpret_cast<VkBuffer>(bindings[i].buffer->vk_buffer_), 0, VK_WHOLE_SIZE};
    if (k.bindings[i].access == Access::Texel)
      views[i + 1] = I.texel_view(*bindings[i].buffer, std::strcmp(glsl_type_of(k.bindings[i].type, elem, defines), "uvec4") == 0);
  }
  for (size_t i = 0; i < infos.size(); ++i) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = uint32_t(i);
    writes[i].descriptorCount = 1;
    // A view marks a texel slot. Slot 0, the parameter block, never has one and is bound as a
    // storage buffer.
    if (views[i]) {
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
      writes[i].pTexelBufferView = &views[i];
    } else {
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &infos[i];
    }
  }
  vkUpdateDescriptorSets(I.device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  vkCmdBindPipeline(I.current.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pe.pipeline);
  vkCmdBindDescriptorSets(I.current.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pe.layout, 0, 1, &set, 0, nullptr);
  vkCmdDispatch(I.current.cmd, groups.x, groups.y, groups.z);
  // Must come before after_command, which may submit this batch and start an empty one; the
  // references would then be kept by the wrong batch.
  for (auto& b : bindings) I.current.refs.push_back(b.buffer);
  I.stats.launches++;
  I.after_command();
  return {};
}

// Starts the recorded work without waiting for it to finish, so the device can run while the host
// goes on.
void Client::flush() {
  std::lock_guard lk(impl_->mutex);
  impl_->submit_current();
}

void Client::sync() {
  std::lock_guard lk(impl_->mutex);
  impl_->sync_all();
}

// Returns a copy, because the cached vector may be used only under the mutex. It compiles the
// variant if needed but builds no pipeline.
std::vector<uint32_t> Client::spirv(const KernelDef& k, ElemType elem, std::span<const Define> defines) {
  std::lock_guard lk(impl_->mutex);
  return impl_->compile(k, elem, defines);
}

// ---------------------------------------------------------------------------
// Device creation

namespace {

// A lower rank is preferred when open_device picks a device by itself.
int kind_rank(DeviceKind k) {
  switch (k) {
    case DeviceKind::Discrete: return 0;
    case DeviceKind::Integrated: return 1;
    case DeviceKind::Virtual: return 2;
    case DeviceKind::Cpu: return 3;
    default: return 4;
  }
}

DeviceKind kind_of(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceKind::Discrete;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceKind::Integrated;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceKind::Virtual;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceKind::Cpu;
    default: return DeviceKind::Other;
  }
}

// Opens the instance, the chosen device, its queue and command pool, and picks the memory type for
// buffers. Conditions a machine may well have, such as no suitable device, come back as an error
// text after the instance is destroyed; failures of the later setup calls panic.
std::expected<std::unique_ptr<Client::Impl>, std::string> open_device() {
  auto impl = std::make_unique<Client::Impl>();
  // The loader's version limits what the instance may ask for, so it is tested before the instance
  // is created.
  uint32_t api = VK_API_VERSION_1_1;
  if (vkEnumerateInstanceVersion(&api) != VK_SUCCESS) api = VK_API_VERSION_1_0;
  if (api < VK_API_VERSION_1_2) return std::unexpected("the Vulkan loader is older than 1.2");
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "zorv";
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  VkResult r = vkCreateInstance(&ici, nullptr, &impl->instance);
  if (r != VK_SUCCESS) return std::unexpected(vk_error("vkCreateInstance", r));
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(impl->instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devs(n);
  if (n) vkEnumeratePhysicalDevices(impl->instance, &n, devs.data());
  std::vector<VkPhysicalDevice> usable;
  for (auto d : devs) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    if (p.apiVersion >= VK_API_VERSION_1_2) usable.push_back(d);
  }
  if (usable.empty()) {
    vkDestroyInstance(impl->instance, nullptr);
    return std::unexpected("no Vulkan 1.2 device found");
  }
  VkPhysicalDevice chosen = VK_NULL_HANDLE;
  // The index counts only devices that support Vulkan 1.2, from 0 in the order they are listed:
  // with "1", the second usable device is opened. An empty value counts as not set; trailing
  // characters or an index past the end give an error.
  if (const char* ix = std::getenv("ZORV_VULKAN_DEVICE"); ix && *ix) {
    char* end = nullptr;
    unsigned long v = std::strtoul(ix, &end, 10);
    if (*end != 0 || v >= usable.size()) {
      vkDestroyInstance(impl->instance, nullptr);
      return std::unexpected("ZORV_VULKAN_DEVICE=" + std::string(ix) + " names no device");
    }
    chosen = usable[v];
  } else {
    int best = 99;
    for (auto d : usable) {
      VkPhysicalDeviceProperties p;
      vkGetPhysicalDeviceProperties(d, &p);
      int rank = kind_rank(kind_of(p.deviceType));
      // The strict comparison keeps the first of several equal devices. With an integrated GPU
      // (rank 1), a discrete one (0) and a second discrete one, the middle one is chosen.
      if (rank < best) { best = rank; chosen = d; }
    }
  }
  impl->physical = chosen;

  // Properties.
  VkPhysicalDeviceSubgroupProperties sg{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
  VkPhysicalDeviceFloatControlsProperties fc{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES};
  // The structs form a chain through pNext, so the single properties query below fills them all.
  sg.pNext = &fc;
  VkPhysicalDeviceMaintenance3Properties m3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
  fc.pNext = &m3;
  VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  m3.pNext = &drv;
  VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  p2.pNext = &sg;
  vkGetPhysicalDeviceProperties2(chosen, &p2);
  const auto& L = p2.properties.limits;
  VkPhysicalDeviceFeatures feats;
  vkGetPhysicalDeviceFeatures(chosen, &feats);
  DeviceProps& P = impl->props;
  P.name = p2.properties.deviceName;
  P.kind = kind_of(p2.properties.deviceType);
  P.vendor_id = p2.properties.vendorID;
  P.f64 = feats.shaderFloat64 == VK_TRUE;
  const VkSubgroupFeatureFlags need = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
                                      VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT;
  // Subgroup code is switched on only if compute shaders support every operation group that the
  // preamble's extensions offer; one that is not supported turns all of it off.
  P.subgroup = (sg.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) && (sg.supportedOperations & need) == need &&
               sg.subgroupSize >= 1;
  P.subgroup_size = std::max<uint32_t>(sg.subgroupSize, 1);
  P.max_shared_memory = L.maxComputeSharedMemorySize;
  for (int i = 0; i < 3; ++i) {
    P.max_workgroups[i] = L.maxComputeWorkGroupCount[i];
    P.max_workgroup_size[i] = L.maxComputeWorkGroupSize[i];
  }
  P.max_invocations = L.maxComputeWorkGroupInvocations;
  P.max_binding = L.maxStorageBufferRange;
  {
    VkFormatProperties fp_f, fp_u;
    vkGetPhysicalDeviceFormatProperties(chosen, VK_FORMAT_R32G32B32A32_SFLOAT, &fp_f);
    vkGetPhysicalDeviceFormatProperties(chosen, VK_FORMAT_R32G32B32A32_UINT, &fp_u);
    const VkFormatFeatureFlags tb = VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT;
    // Both formats must be supported, because a kernel may ask for float or unsigned texels. When
    // this is false, launch refuses texel bindings and buffers are created without the texel
    // usage.
    P.texel_buffers = (fp_f.bufferFeatures & tb) && (fp_u.bufferFeatures & tb) && L.maxTexelBufferElements > 0 &&
                      L.maxPerStageDescriptorSampledImages >= 4;
    P.max_texel_elements = L.maxTexelBufferElements;
  }
  P.max_storage_buffers = L.maxPerStageDescriptorStorageBuffers;
  P.storage_align = L.minStorageBufferOffsetAlignment;
  P.max_allocation = m3.maxMemoryAllocationSize;
  P.preserve_f32 = fc.shaderSignedZeroInfNanPreserveFloat32 == VK_TRUE;
  // Preserving 64-bit values is of use only when doubles are supported at all.
  P.preserve_f64 = fc.shaderSignedZeroInfNanPreserveFloat64 == VK_TRUE && P.f64;
  if (drv.driverID == VK_DRIVER_ID_MESA_LLVMPIPE) P.loop_budget = 65535;

  // Queue.
  uint32_t nq = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(chosen, &nq, nullptr);
  std::vector<VkQueueFamilyProperties> qf(nq);
  vkGetPhysicalDeviceQueueFamilyProperties(chosen, &nq, qf.data());
  uint32_t family = UINT32_MAX;
  // The first family with compute is taken. Copies and fills go to the same queue, which Vulkan
  // allows on every compute family.
  for (uint32_t i = 0; i < nq; ++i)
    if (qf[i].queueFlags & VK_QUEUE_COMPUTE_BIT) { family = i; break; }
  if (family == UINT32_MAX) {
    vkDestroyInstance(impl->instance, nullptr);
    return std::unexpected("the device has no compute queue");
  }
  impl->queue_family = family;
  float prio = 1.0f;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &prio;
  VkPhysicalDeviceFeatures enable{};
  // Only the two 64-bit features are enabled, each just when the device reports it; asking for one
  // it does not have would make vkCreateDevice fail.
  enable.shaderFloat64 = feats.shaderFloat64;
  enable.shaderInt64 = feats.shaderInt64;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qi;
  dci.pEnabledFeatures = &enable;
  r = vkCreateDevice(chosen, &dci, nullptr, &impl->device);
  if (r != VK_SUCCESS) {
    vkDestroyInstance(impl->instance, nullptr);
    return std::unexpected(vk_error("vkCreateDevice", r));
  }
  vkGetDeviceQueue(impl->device, family, 0, &impl->queue);
  VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets recycle and submit_current reset one command buffer at a time; without it, only the whole
  // pool could be reset.
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = family;
  vk_check(vkCreateCommandPool(impl->device, &cpi, nullptr, &impl->command_pool), "vkCreateCommandPool");

  // Memory types: device-local and host-visible together where the device has
  // it (CPU devices, integrated and resizable-BAR GPUs), else device-local.
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = 256;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  // Never used for data: it only tells which memory types a storage buffer may live in, and it is
  // destroyed before memory is bound to it.
  VkBuffer probe;
  vk_check(vkCreateBuffer(impl->device, &bi, nullptr, &probe), "vkCreateBuffer");
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(impl->device, probe, &req);
  vkDestroyBuffer(impl->device, probe, nullptr);
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(chosen, &mp);
  uint32_t mapped_type = impl->find_memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  uint32_t local_type = impl->find_memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  bool mapped_ok = false;
  if (mapped_type != UINT32_MAX) {
    uint64_t heap = mp.memoryHeaps[mp.memoryTypes[mapped_type].heapIndex].size;
    // A discrete GPU may offer the host only a small window of its memory. With a 256 MiB heap the
    // test against 1 GiB fails and plain device-local memory is used with staging; other kinds of
    // device take the mapped type at any size.
    mapped_ok = P.kind != DeviceKind::Discrete || heap >= (uint64_t(1) << 30);
  }
  if (mapped_ok) {
    impl->device_memory_type = mapped_type;
    impl->device_memory_mapped = true;
  } else if (local_type != UINT32_MAX) {
    impl->device_memory_type = local_type;
  } else {
    impl->device_memory_type = impl->find_memory(req.memoryTypeBits, 0);
  }
  // If the device reports no allocation limit, the size of the chosen heap stands in for it.
  if (P.max_allocation == 0) P.max_allocation = mp.memoryHeaps[mp.memoryTypes[impl->device_memory_type].heapIndex].size;
  return impl;
}

// Destroys what open_device made of a client that never ran work (the
// import's probe): the command pool, the device and the instance, so that no
// driver thread or queue outlives the probe.
void close_device(Client::Impl& I) {
  // Children go before their parents: the pool before the device, and the device before the
  // instance. The handles are nulled afterwards, so a second call does nothing.
  if (I.command_pool) vkDestroyCommandPool(I.device, I.command_pool, nullptr);
  if (I.device) vkDestroyDevice(I.device, nullptr);
  if (I.instance) vkDestroyInstance(I.instance, nullptr);
  I.command_pool = VK_NULL_HANDLE;
  I.device = VK_NULL_HANDLE;
  I.instance = VK_NULL_HANDLE;
}

std::once_flag g_once;
std::atomic<Client*> g_client{nullptr};
std::string g_error;
// The properties the probe found, kept so that capability queries made
// before the first device use need no device.
std::optional<DeviceProps> g_probed;

}  // namespace

// Finds out whether a device can be opened and keeps only its properties. The device is closed
// again, so a process that forks afterwards can still open its own. With a client already open
// there is nothing to probe.
std::expected<void, std::string> probe_device() {
  if (g_client.load()) return {};
  auto r = open_device();
  if (!r) return std::unexpected(r.error());
  g_probed = (*r)->props;
  close_device(**r);
  return {};
}

// Opens the client on the first call, from whichever thread comes first, and returns the same one
// later. A failure is kept as well: later calls return the same error text without trying again.
std::expected<Client*, std::string> try_active_client() {
  std::call_once(g_once, [] {
    auto r = open_device();
    if (r) {
      // Never destroyed: device work may run until the process exits.
      g_client = new Client(std::move(*r));
      // The handler runs only in the child of a fork. It is registered after the client is open,
      // so a child forked before that is not marked and opens a device of its own.
      pthread_atfork(nullptr, nullptr, [] { g_inherited = true; });
    } else {
      g_error = r.error();
    }
  });
  // Tested before the client is returned, because the child also inherits a non-null g_client that
  // it must not use.
  if (g_inherited) return std::unexpected(std::string(kForkedText));
  if (Client* c = g_client.load()) return c;
  return std::unexpected(g_error);
}

// True only in a child process forked after its parent had opened the client.
bool opened_before_fork() { return g_inherited; }

// Prefers the open client's properties, then those of the probe. Only when there is neither does
// it open the device, and then it panics if that fails.
const DeviceProps& default_props() {
  if (const Client* c = g_client.load()) return c->props();
  if (g_probed) return *g_probed;
  return active_client().props();
}

// The form for callers that cannot go on without a device: it panics where try_active_client
// returns an error.
Client& active_client() {
  auto r = try_active_client();
  if (!r) panic(g_inherited ? r.error() : "no Vulkan device could be opened: " + r.error());
  return **r;
}

}  // namespace zorv_device::runtime
