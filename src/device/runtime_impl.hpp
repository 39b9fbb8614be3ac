// The compute client's private state, shared by the files that make up the
// client (runtime.hpp is its public face):
// - runtime_memory.cpp: memory types, host-visible staging buffers, device
//   buffers and the client's buffer operations (create, write, fill, copy,
//   read);
// - runtime_batch.cpp: batch recording and submission (command buffers,
//   fences, barriers, the per-batch arena and descriptor sets, retiring
//   finished batches), flush, sync and the counters;
// - runtime_shader.cpp: the GLSL preamble and the shaderc compile with its
//   SPIR-V cache;
// - runtime_launch.cpp: pipelines and their layouts, texel views, and the
//   launch (geometry checks, parameter block, descriptor set, dispatch);
// - runtime_open.cpp: device choice and opening, the process's client opened
//   at first use, and the import's probe;
// - runtime_fork.cpp: detection of a fork after the client was opened.
#pragma once
#include <vulkan/vulkan.h>
#include <shaderc/shaderc.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/runtime.hpp"

namespace zorv_device::runtime {

namespace detail {

inline std::string vk_error(const std::string& what, VkResult r) {
  return what + " failed (VkResult " + std::to_string(int(r)) + ")";
}

// A Vulkan call's result that says memory ran out: the driver's own host
// memory, device memory, or (mapping) the address space.
inline bool out_of_memory(VkResult r) {
  return r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_MEMORY_MAP_FAILED;
}

// Any failure of a call that makes the client's own objects (command
// buffers, descriptor pools, views, pipelines, staging memory) is an internal
// fault, except memory that ran out: that is the host allocation failure it
// is, std::bad_alloc as a failed `new` throws it, which the Python floor's
// locked section turns into the module's MemoryError. The client's state is
// as before the call that failed.
inline void vk_check(VkResult r, const char* what) {
  if (r == VK_SUCCESS) return;
  if (out_of_memory(r)) throw std::bad_alloc();
  zorv_core::error::panic(vk_error(what, r));
}

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Commands recorded per batch before it is submitted without waiting.
inline constexpr uint32_t kBatchCommands = 256;
inline constexpr uint32_t kSetsPerPool = 256;
inline constexpr uint32_t kDescriptorsPerPool = kSetsPerPool * 16;
inline constexpr size_t kArenaChunk = 1 << 20;      // host-visible arena for parameters and staging
inline constexpr size_t kMinBufferBytes = 16;

struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  size_t bytes = 0;
  uint8_t* mapped = nullptr;
};

struct Batch {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> pools;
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

struct PipelineEntry {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
};

// A binding's GLSL type with option names resolved.
const char* glsl_type_of(const char* type, ElemType elem, std::span<const Define> defines);

// Registers the fork handler that marks a child made after the client was
// opened (runtime_fork.cpp); called once, when the process's client opens.
void watch_for_fork();

}  // namespace detail

struct Client::Impl {
  using HostBuffer = detail::HostBuffer;
  using Batch = detail::Batch;
  using PipelineEntry = detail::PipelineEntry;

  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  DeviceProps props;
  uint32_t device_memory_type = 0;
  uint32_t host_memory_type = 0;
  bool device_memory_mapped = false;
  uint64_t next_buffer_id = 1;

  std::mutex mutex;
  std::deque<Batch> free_batches;
  std::deque<Batch> in_flight;
  Batch current;
  std::vector<HostBuffer> free_arenas;
  std::vector<VkDescriptorPool> free_pools;

  std::unordered_map<std::string, std::vector<uint32_t>> spirv_cache;
  std::unordered_map<std::string, PipelineEntry> pipeline_cache;
  std::unordered_map<std::string, std::pair<VkDescriptorSetLayout, VkPipelineLayout>> layouts;
  ClientStats stats;
  shaderc::Compiler compiler;

  ~Impl() = default;

  // ---- memory (runtime_memory.cpp) ----
  uint32_t find_memory(uint32_t type_bits, VkMemoryPropertyFlags want);
  HostBuffer make_host_buffer(size_t bytes);
  void destroy_host_buffer(HostBuffer& hb);

  // ---- batches (runtime_batch.cpp) ----
  Batch new_batch();
  void begin_if_needed();
  // Returns a finished batch's resources for reuse.
  void recycle(Batch& b);
  void wait_batch(Batch& b);
  void retire_finished();
  void submit_current();
  void sync_all();
  // Waits for the oldest batch in flight and recycles it.
  void retire_oldest();
  bool idle();
  void barrier();
  void after_command();
  // Host-visible bytes in the current batch's arena (parameters, small staging).
  std::pair<VkBuffer, size_t> arena_alloc(size_t bytes, uint8_t** ptr);
  VkDescriptorSet alloc_set(VkDescriptorSetLayout layout);

  // ---- kernels (runtime_shader.cpp) ----
  std::string_view source_of(std::string_view file);
  std::string preamble(const KernelDef& k, ElemType elem, std::span<const Define> defines);
  std::string variant_key(const KernelDef& k, ElemType elem, std::span<const Define> defines);
  const std::vector<uint32_t>& compile(const KernelDef& k, ElemType elem, std::span<const Define> defines);

  // ---- pipelines and launches (runtime_launch.cpp) ----
  // The buffer's view as 4 x 32-bit texels (float or unsigned), made at its
  // first texel binding and kept with the buffer.
  VkBufferView texel_view(Buffer& buf, bool uint_texels);
  std::pair<VkDescriptorSetLayout, VkPipelineLayout> layout_for(const std::vector<VkDescriptorType>& types);
  const PipelineEntry& pipeline(const KernelDef& k, ElemType elem, Dim3 wg, std::span<const Define> defines);
  // A launch's parameter block: (offset, length) per binding, then the
  // scalars; panics on a binding or scalar that does not fit the kernel.
  std::vector<uint8_t> parameter_block(const KernelDef& k, ElemType elem, std::span<const Binding> bindings,
                                       std::span<const Scalar> scalars, std::span<const Define> defines);
  // A descriptor set of the current batch holding the parameter block (at
  // `params`) and the bindings.
  VkDescriptorSet bind_set(const PipelineEntry& pe, const KernelDef& k, ElemType elem,
                           std::span<const Binding> bindings, std::span<const Define> defines,
                           VkDescriptorBufferInfo params);
};

}  // namespace zorv_device::runtime
