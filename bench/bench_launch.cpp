// Launch overhead through the kernel layer beside the same dispatches recorded
// with raw Vulkan calls, and upload / read-back bandwidth beside a host memcpy.
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "kernels/layer_check.hpp"

using namespace zorv_device;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The measured value and its reference are printed under one unit, so the caller scales both the
// same way first.
static void bench(const char* name, double zorv, double ref, const char* ref_name, const char* unit) {
  std::printf("BENCH name=%s zorv=%.3f ref=%.3f ref_name=%s unit=%s\n", name, zorv, ref, ref_name, unit);
}

// A failed call returns -1.0 from the enclosing function, so the macro fits only functions whose
// return type can hold that value; main then prints -1.000 as the reference. The do-while makes
// the expansion a single statement, and #x puts the text of the call into the message.
#define VK(x)                                                        \
  do {                                                               \
    if ((x) != VK_SUCCESS) {                                         \
      std::fprintf(stderr, "raw Vulkan call failed: %s\n", #x);      \
      return -1.0;                                                   \
    }                                                                \
  } while (0)

// The same kernel, the same buffer and the same number of dispatches in one
// command buffer, with a barrier between dispatches, on a device of our own.
static double raw_vulkan_per_launch_us(const std::vector<uint32_t>& spirv, uint32_t n_launch) {
  // Naming only sType in the braces zeroes the other members, so whatever is not assigned
  // afterwards is null or zero. The create-info structs that follow rely on the same rule.
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  VkInstance inst;
  VK(vkCreateInstance(&ici, nullptr, &inst));
  // On input n is the capacity of phys, so one device at most comes back. With several devices
  // present the call returns VK_INCOMPLETE, which is not VK_SUCCESS, and inside VK that would end
  // the run.
  uint32_t n = 1;
  VkPhysicalDevice phys;
  vkEnumeratePhysicalDevices(inst, &n, &phys);
  float prio = 1;
  // queueFamilyIndex stays zero here. vkGetDeviceQueue and the command pool must name the same
  // family, because a command buffer may only be submitted to a queue of its pool's family.
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueCount = 1;
  qi.pQueuePriorities = &prio;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qi;
  VkDevice dev;
  VK(vkCreateDevice(phys, &dci, nullptr, &dev));
  VkQueue queue;
  vkGetDeviceQueue(dev, 0, 0, &queue);

  // Two storage buffers: parameters (offset, length, scalar) and data.
  auto make_buffer = [&](size_t bytes, VkBuffer* b, VkDeviceMemory* m, void** p) -> bool {
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (vkCreateBuffer(dev, &bi, nullptr, b) != VK_SUCCESS) return false;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev, *b, &req);
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(phys, &mp);
    uint32_t type = 0;
    // Bit i of memoryTypeBits says whether the buffer may live in memory type i. The first
    // permitted type that is also host visible wins, since the memory is mapped below.
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
      if ((req.memoryTypeBits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        type = i;
        break;
      }
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver's size can exceed the requested bytes because of alignment, so the allocation
    // uses req.size and not bytes.
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    if (vkAllocateMemory(dev, &ai, nullptr, m) != VK_SUCCESS) return false;
    // The memory is bound before any use of the buffer and stays mapped, so the parameters go in
    // and the result comes out through the same pointer.
    vkBindBufferMemory(dev, *b, *m, 0);
    return vkMapMemory(dev, *m, 0, VK_WHOLE_SIZE, 0, p) == VK_SUCCESS;
  };
  VkBuffer pbuf, dbuf;
  VkDeviceMemory pmem, dmem;
  void *pptr, *dptr;
  if (!make_buffer(64, &pbuf, &pmem, &pptr) || !make_buffer(256 * 4, &dbuf, &dmem, &dptr)) return -1.0;
  // Words 0 and 1 are the offset 0 and the length 256. Word 2 must hold the bit pattern of 1.0f,
  // not the integer 1, hence the memcpy into the integer array.
  uint32_t params[4] = {0, 256, 0, 0};
  float one = 1.0f;
  std::memcpy(&params[2], &one, 4);
  std::memcpy(pptr, params, sizeof params);
  std::memset(dptr, 0, 256 * 4);

  // Binding 0 is the parameter buffer and binding 1 the data buffer; the descriptor writes below
  // fill them by the same numbers.
  VkDescriptorSetLayoutBinding lb[2] = {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
                                        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  lci.bindingCount = 2;
  lci.pBindings = lb;
  VkDescriptorSetLayout dsl;
  VK(vkCreateDescriptorSetLayout(dev, &lci, nullptr, &dsl));
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &dsl;
  VkPipelineLayout pl;
  VK(vkCreatePipelineLayout(dev, &plci, nullptr, &pl));
  VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan wants the code size in bytes, while the vector counts 32-bit words.
  smi.codeSize = spirv.size() * 4;
  smi.pCode = spirv.data();
  VkShaderModule sm;
  VK(vkCreateShaderModule(dev, &smi, nullptr, &sm));
  // Specialization constants 0, 1 and 2 take the workgroup size from byte offsets 0, 4 and 8 of
  // wg. With 256 x 1 x 1, a dispatch of one group has 256 invocations, one for each float, as in
  // the layer's launches.
  uint32_t wg[3] = {256, 1, 1};
  VkSpecializationMapEntry se[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
  VkSpecializationInfo si{3, se, sizeof wg, wg};
  VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  cpi.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpi.stage.module = sm;
  cpi.stage.pName = "main";
  cpi.stage.pSpecializationInfo = &si;
  cpi.layout = pl;
  VkPipeline pipe;
  VK(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipe));
  // The pool has room for exactly one set with its two storage buffers.
  VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
  VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dpci.maxSets = 1;
  dpci.poolSizeCount = 1;
  dpci.pPoolSizes = &ps;
  VkDescriptorPool dp;
  VK(vkCreateDescriptorPool(dev, &dpci, nullptr, &dp));
  VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  dsai.descriptorPool = dp;
  dsai.descriptorSetCount = 1;
  dsai.pSetLayouts = &dsl;
  VkDescriptorSet set;
  VK(vkAllocateDescriptorSets(dev, &dsai, &set));
  VkDescriptorBufferInfo bi[2] = {{pbuf, 0, VK_WHOLE_SIZE}, {dbuf, 0, VK_WHOLE_SIZE}};
  VkWriteDescriptorSet w[2];
  for (int i = 0; i < 2; ++i) {
    w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[i].dstSet = set;
    w[i].dstBinding = i;
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w[i].pBufferInfo = &bi[i];
  }
  vkUpdateDescriptorSets(dev, 2, w, 0, nullptr);
  VkCommandPoolCreateInfo cpci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool cp;
  VK(vkCreateCommandPool(dev, &cpci, nullptr, &cp));
  VkCommandBufferAllocateInfo cbai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cbai.commandPool = cp;
  cbai.commandBufferCount = 1;
  VkCommandBuffer cb;
  VK(vkAllocateCommandBuffers(dev, &cbai, &cb));
  VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence;
  VK(vkCreateFence(dev, &fci, nullptr, &fence));

  // The clock starts once the pipeline exists, so shader compilation is left out. Recording,
  // submission and the wait for the fence are all counted.
  auto t0 = Clock::now();
  VkCommandBufferBeginInfo cbbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(cb, &cbbi);
  // Each dispatch adds to what the previous one wrote. Without this write-to-read dependency,
  // dispatches in one command buffer may overlap and additions could be lost.
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pl, 0, 1, &set, 0, nullptr);
  for (uint32_t i = 0; i < n_launch; ++i) {
    vkCmdDispatch(cb, 1, 1, 1);
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &mb, 0,
                         nullptr, 0, nullptr);
  }
  vkEndCommandBuffer(cb);
  VkSubmitInfo sub{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  sub.commandBufferCount = 1;
  sub.pCommandBuffers = &cb;
  vkQueueSubmit(queue, 1, &sub, fence);
  vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX);
  // Total time over the number of dispatches: 4 ms for 2000 dispatches gives 2 us each.
  double us = seconds_since(t0) * 1e6 / n_launch;
  // The data began at zero and each dispatch adds 1, so element 0 must equal n_launch. A mismatch
  // is reported, but the time is still returned.
  float check;
  std::memcpy(&check, dptr, 4);
  if (check != float(n_launch)) std::fprintf(stderr, "raw Vulkan result mismatch: %g\n", check);
  vkDestroyDevice(dev, nullptr);
  vkDestroyInstance(inst, nullptr);
  return us;
}

int main() {
  auto& client = runtime::active_client();
  pool::BufferPool pool(client);
  using zorv_kernels::layer_check::CheckAddInfo;
  // Sums of ones stay exact in a float up to 2^24, so 2000 additions can be checked with plain
  // equality.
  const uint32_t n_launch = 2000;

  // Through the layer: many tiny launches, one read-back at the end.
  auto a = *device_array::DeviceArray<float>::from_host(pool, std::vector<float>(256, 0.0f));
  (void)client.launch(CheckAddInfo, runtime::ElemType::F32, {1, 1, 1}, {256, 1, 1}, {a.bind()}, {1.0f});
  (void)a.to_host(pool);  // compile and warm up
  // Compilation fell into the launch above. The interval ends only after the read-back, so it
  // covers the device work and one transfer as well as the launches, spread over n_launch.
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < n_launch; ++i)
    (void)client.launch(CheckAddInfo, runtime::ElemType::F32, {1, 1, 1}, {256, 1, 1}, {a.bind()}, {1.0f});
  auto h = a.to_host(pool);
  double layer_us = seconds_since(t0) * 1e6 / n_launch;
  // The warm-up launch added 1 before the loop, so the expected value is 2001, not 2000.
  if (h[0] != float(n_launch + 1)) std::fprintf(stderr, "layer result mismatch: %g\n", h[0]);

  auto spirv = client.spirv(CheckAddInfo, runtime::ElemType::F32);
  double raw_us = raw_vulkan_per_launch_us(spirv, n_launch);
  bench("launch_overhead_per_dispatch", layer_us, raw_us, "raw_vulkan_one_command_buffer", "us");

  // Bandwidth: 64 MiB upload and read-back.
  const size_t n = (64u << 20) / sizeof(float);
  // back and copy are filled with zeros here, which keeps the first touch of their pages out of
  // the timed loops.
  std::vector<float> host(n, 1.25f), back(n), copy(n);
  auto big = *device_array::DeviceArray<float>::empty(pool, n);
  // One untimed upload comes first, so costs that arise only on first use of the buffer are not
  // measured.
  client.write(big.handle, 0, std::as_bytes(std::span<const float>(host)));
  client.sync();
  t0 = Clock::now();
  for (int r = 0; r < 3; ++r) {
    client.write(big.handle, 0, std::as_bytes(std::span<const float>(host)));
    // Waiting inside the loop makes each upload finish before the next begins, so the three are
    // timed as complete transfers.
    client.sync();
  }
  // Three rounds of 16,777,216 floats are 201,326,592 bytes; in 0.02 s that gives about 10.07
  // GB/s, with GB meaning 1e9 bytes.
  double up = 3.0 * n * 4 / seconds_since(t0) / 1e9;
  t0 = Clock::now();
  for (int r = 0; r < 3; ++r) client.read_into(big.handle, 0, std::as_writable_bytes(std::span<float>(back)));
  double down = 3.0 * n * 4 / seconds_since(t0) / 1e9;
  // This one memcpy rate is the reference for both the upload and the read-back line.
  t0 = Clock::now();
  for (int r = 0; r < 3; ++r) std::memcpy(copy.data(), host.data(), n * 4);
  double mc = 3.0 * n * 4 / seconds_since(t0) / 1e9;
  bench("upload_64MiB", up, mc, "host_memcpy", "GB/s");
  bench("readback_64MiB", down, mc, "host_memcpy", "GB/s");
  return 0;
}
