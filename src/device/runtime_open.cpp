// Opening the device: the instance, the choice among the Vulkan 1.2 devices
// (ZORV_VULKAN_DEVICE, else the most capable kind), its properties, the
// compute queue and the memory types; closing what the probe opened; and the
// process's one client, opened at the first device use, with the import's
// probe and the default properties.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "device/runtime_impl.hpp"

namespace zorv_device::runtime {

using detail::vk_error;
using zorv_core::error::panic;

// Takes sole ownership of an Impl that open_device has filled in completely: nothing is opened
// here, and a Client cannot be made from a step that failed. try_active_client is the caller, and
// it hands over the Impl only after checking the result.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const DeviceProps& Client::props() const { return impl_->props; }

namespace {

// Lower is better. Kinds without a case of their own rank last at 4, yet such a device is still
// chosen when it is the only usable one.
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

// A Vulkan 1.2 instance, into impl.instance.
std::expected<void, std::string> create_instance(Client::Impl& impl) {
  uint32_t api = VK_API_VERSION_1_1;
  // A failed query counts as 1.0, so the check below refuses it along with old loaders.
  if (vkEnumerateInstanceVersion(&api) != VK_SUCCESS) api = VK_API_VERSION_1_0;
  if (api < VK_API_VERSION_1_2) return std::unexpected("the Vulkan loader is older than 1.2");
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "zorv";
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  VkResult r = vkCreateInstance(&ici, nullptr, &impl.instance);
  // No instance exists after this failure, so there is nothing to destroy, unlike in the later
  // steps.
  if (r != VK_SUCCESS) return std::unexpected(vk_error("vkCreateInstance", r));
  return {};
}

// The device to open among those of Vulkan 1.2: the one ZORV_VULKAN_DEVICE
// numbers, else the first of the most capable kind. A failure destroys the
// instance.
std::expected<VkPhysicalDevice, std::string> choose_device(VkInstance instance) {
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devs(n);
  if (n) vkEnumeratePhysicalDevices(instance, &n, devs.data());
  std::vector<VkPhysicalDevice> usable;
  for (auto d : devs) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    // Older devices are dropped before numbering, so ZORV_VULKAN_DEVICE indexes this filtered
    // list. If the first of three devices supports only 1.1, the value 0 names the second one.
    if (p.apiVersion >= VK_API_VERSION_1_2) usable.push_back(d);
  }
  if (usable.empty()) {
    vkDestroyInstance(instance, nullptr);
    return std::unexpected("no Vulkan 1.2 device found");
  }
  VkPhysicalDevice chosen = VK_NULL_HANDLE;
  // An empty value counts as unset and falls through to the choice by kind.
  if (const char* ix = std::getenv("ZORV_VULKAN_DEVICE"); ix && *ix) {
    char* end = nullptr;
    unsigned long v = std::strtoul(ix, &end, 10);
    // The whole text must be a number within the list: "1x" stops at the x, and "-1" wraps to a
    // huge value that fails the range test. A bad value is an error and never falls back to
    // another device.
    if (*end != 0 || v >= usable.size()) {
      vkDestroyInstance(instance, nullptr);
      return std::unexpected("ZORV_VULKAN_DEVICE=" + std::string(ix) + " names no device");
    }
    chosen = usable[v];
  } else {
    // Starts above every rank, so the first usable device is always taken. The strict comparison
    // below then keeps the earliest among equals: ranks 1, 0, 0 choose the second device.
    int best = 99;
    for (auto d : usable) {
      VkPhysicalDeviceProperties p;
      vkGetPhysicalDeviceProperties(d, &p);
      int rank = kind_rank(kind_of(p.deviceType));
      if (rank < best) { best = rank; chosen = d; }
    }
  }
  return chosen;
}

// The chosen device's properties, into P; returns its features, which the
// logical device enables in part.
VkPhysicalDeviceFeatures read_props(VkPhysicalDevice chosen, DeviceProps& P) {
  // The structures are linked through pNext as p2, sg, fc, m3, drv, so that one
  // vkGetPhysicalDeviceProperties2 call fills them all. They belong to Vulkan 1.2 or earlier,
  // which choose_device has already required; each needs its sType set before the call.
  VkPhysicalDeviceSubgroupProperties sg{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
  VkPhysicalDeviceFloatControlsProperties fc{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES};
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
  P.name = p2.properties.deviceName;
  P.kind = kind_of(p2.properties.deviceType);
  P.vendor_id = p2.properties.vendorID;
  P.f64 = feats.shaderFloat64 == VK_TRUE;
  // All four are needed together because the kernel preamble enables their extensions as one group
  // when P.subgroup is set. A device lacking just one gets none of them.
  const VkSubgroupFeatureFlags need = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
                                      VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT;
  P.subgroup = (sg.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) && (sg.supportedOperations & need) == need &&
               sg.subgroupSize >= 1;
  // Stays at least 1 even where P.subgroup is false.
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
    // Both formats must work, since the preamble declares a texel binding as either samplerBuffer
    // or usamplerBuffer depending on its element type.
    P.texel_buffers = (fp_f.bufferFeatures & tb) && (fp_u.bufferFeatures & tb) && L.maxTexelBufferElements > 0 &&
                      L.maxPerStageDescriptorSampledImages >= 4;
    P.max_texel_elements = L.maxTexelBufferElements;
  }
  P.max_storage_buffers = L.maxPerStageDescriptorStorageBuffers;
  P.storage_align = L.minStorageBufferOffsetAlignment;
  // May still be 0 here; choose_memory then replaces it with the size of the chosen heap.
  P.max_allocation = m3.maxMemoryAllocationSize;
  P.preserve_f32 = fc.shaderSignedZeroInfNanPreserveFloat32 == VK_TRUE;
  // Requires P.f64 too, so the preamble never asks for the 64-bit mode on a device without
  // doubles.
  P.preserve_f64 = fc.shaderSignedZeroInfNanPreserveFloat64 == VK_TRUE && P.f64;
  // Other drivers keep the default that DeviceProps gives this field.
  if (drv.driverID == VK_DRIVER_ID_MESA_LLVMPIPE) P.loop_budget = 65535;
  return feats;
}

// The logical device with one compute queue, and its command pool. A
// failure destroys the instance.
std::expected<void, std::string> create_device(Client::Impl& impl, const VkPhysicalDeviceFeatures& feats) {
  const VkPhysicalDevice chosen = impl.physical;
  uint32_t nq = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(chosen, &nq, nullptr);
  std::vector<VkQueueFamilyProperties> qf(nq);
  vkGetPhysicalDeviceQueueFamilyProperties(chosen, &nq, qf.data());
  uint32_t family = UINT32_MAX;
  // The first family with compute wins, even if it also handles graphics. UINT32_MAX remains as
  // the mark for none found.
  for (uint32_t i = 0; i < nq; ++i)
    if (qf[i].queueFlags & VK_QUEUE_COMPUTE_BIT) { family = i; break; }
  if (family == UINT32_MAX) {
    vkDestroyInstance(impl.instance, nullptr);
    return std::unexpected("the device has no compute queue");
  }
  impl.queue_family = family;
  // Timestamps on this queue measure each command's device time (the pace).
  VkPhysicalDeviceProperties dp;
  vkGetPhysicalDeviceProperties(chosen, &dp);
  const uint32_t bits = qf[family].timestampValidBits;
  impl.timestamps = bits >= 32 && dp.limits.timestampPeriod > 0;
  impl.tick_ns = dp.limits.timestampPeriod;
  // Shifting a 64-bit value by 64 is undefined, so full-width counters are handled apart. With 36
  // valid bits the mask is 2^36 - 1, and a tick difference masked with it stays right across one
  // wrap of the counter.
  impl.tick_mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
  float prio = 1.0f;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &prio;
  // Everything starts disabled and only two features are copied from what the device reports,
  // because vkCreateDevice fails when asked for a feature the device lacks.
  VkPhysicalDeviceFeatures enable{};
  enable.shaderFloat64 = feats.shaderFloat64;
  enable.shaderInt64 = feats.shaderInt64;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qi;
  dci.pEnabledFeatures = &enable;
  VkResult r = vkCreateDevice(chosen, &dci, nullptr, &impl.device);
  if (r != VK_SUCCESS) {
    vkDestroyInstance(impl.instance, nullptr);
    return std::unexpected(vk_error("vkCreateDevice", r));
  }
  vkGetDeviceQueue(impl.device, family, 0, &impl.queue);
  VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets command buffers from this pool be reset one by one instead of only with the whole pool.
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = family;
  r = vkCreateCommandPool(impl.device, &cpi, nullptr, &impl.command_pool);
  if (r != VK_SUCCESS) {
    // The device must go before the instance it was created from.
    vkDestroyDevice(impl.device, nullptr);
    vkDestroyInstance(impl.instance, nullptr);
    return std::unexpected(vk_error("vkCreateCommandPool", r));
  }
  return {};
}

// Destroys what open_device made of a client that never ran work (the
// import's probe): the command pool, the device and the instance, so that no
// driver thread or queue outlives the probe.
void close_device(Client::Impl& I) {
  // Children go before their parents: the pool needs the device, and the device needs the
  // instance. The null checks let this run on a partly opened client.
  if (I.command_pool) vkDestroyCommandPool(I.device, I.command_pool, nullptr);
  if (I.device) vkDestroyDevice(I.device, nullptr);
  if (I.instance) vkDestroyInstance(I.instance, nullptr);
  // Cleared handles make a second call do nothing.
  I.command_pool = VK_NULL_HANDLE;
  I.device = VK_NULL_HANDLE;
  I.instance = VK_NULL_HANDLE;
}

// Memory types: device-local and host-visible together where the device has
// it (CPU devices, integrated and resizable-BAR GPUs), else device-local.
std::expected<void, std::string> choose_memory(Client::Impl& impl) {
  DeviceProps& P = impl.props;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // The size is arbitrary: the allowed memory types follow from the buffer's usage and flags, and
  // this buffer is never bound to memory.
  bi.size = 256;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer probe;
  if (VkResult r = vkCreateBuffer(impl.device, &bi, nullptr, &probe); r != VK_SUCCESS) {
    close_device(impl);
    return std::unexpected(vk_error("vkCreateBuffer", r));
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(impl.device, probe, &req);
  vkDestroyBuffer(impl.device, probe, nullptr);
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(impl.physical, &mp);
  uint32_t mapped_type = impl.find_memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                  VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  uint32_t local_type = impl.find_memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  bool mapped_ok = false;
  if (mapped_type != UINT32_MAX) {
    uint64_t heap = mp.memoryHeaps[mp.memoryTypes[mapped_type].heapIndex].size;
    // A discrete GPU may expose only a small window of its memory to the host, so its mapped heap
    // must hold at least 1 GiB. A 256 MiB window is refused and the plain device-local type is
    // used, while an integrated GPU with the same heap is accepted.
    mapped_ok = P.kind != DeviceKind::Discrete || heap >= (uint64_t(1) << 30);
  }
  if (mapped_ok) {
    impl.device_memory_type = mapped_type;
    impl.device_memory_mapped = true;
  } else if (local_type != UINT32_MAX) {
    impl.device_memory_type = local_type;
  } else {
    // Asks for no property at all, which any type the buffer allows satisfies.
    impl.device_memory_type = impl.find_memory(req.memoryTypeBits, 0);
  }
  // Has to follow the choice above, as it reads the heap of the chosen type.
  if (P.max_allocation == 0) P.max_allocation = mp.memoryHeaps[mp.memoryTypes[impl.device_memory_type].heapIndex].size;
  return {};
}

// The order matters: each step uses handles stored by earlier ones, create_device needs the
// features from read_props, and choose_memory reads the kind and max_allocation set there. A step
// that fails has already destroyed what was opened before it, so errors pass straight through.
std::expected<std::unique_ptr<Client::Impl>, std::string> open_device() {
  auto impl = std::make_unique<Client::Impl>();
  ZORV_CHECK(create_instance(*impl));
  ZORV_TRY(impl->physical, choose_device(impl->instance));
  const VkPhysicalDeviceFeatures feats = read_props(impl->physical, impl->props);
  ZORV_CHECK(create_device(*impl, feats));
  ZORV_CHECK(choose_memory(*impl));
  return impl;
}

std::once_flag g_once;
// Atomic because probe_device and default_props read it without going through g_once.
std::atomic<Client*> g_client{nullptr};
std::string g_error;
// The properties the probe found, kept so that capability queries made
// before the first device use need no device.
std::optional<DeviceProps> g_probed;

}  // namespace

// Opens a complete device, copies its properties and closes it again; the client later opens its
// own. A failure is returned but not remembered, so the first real use still makes its own
// attempt. Once a client exists there is nothing to probe.
std::expected<void, std::string> probe_device() {
  if (g_client.load()) return {};
  auto r = open_device();
  if (!r) return std::unexpected(r.error());
  g_probed = (*r)->props;
  close_device(**r);
  return {};
}

std::expected<Client*, std::string> try_active_client() {
  // A failed opening also uses up the flag: later calls do not retry but return the same g_error.
  // Concurrent first callers wait here until the outcome is set.
  std::call_once(g_once, [] {
    auto r = open_device();
    if (r) {
      // Never destroyed: device work may run until the process exits.
      g_client = new Client(std::move(*r));
      detail::watch_for_fork();
    } else {
      g_error = r.error();
    }
  });
  // Tested before the client is handed out, because a forked child inherits a non-null g_client
  // whose device belongs to the parent.
  if (opened_before_fork()) return std::unexpected(std::string(kForkedText));
  if (Client* c = g_client.load()) return c;
  return std::unexpected(g_error);
}

// Prefers the live client, then the probe's copy, and opens the device only when neither exists.
// That last path panics if no device can be opened.
const DeviceProps& default_props() {
  if (const Client* c = g_client.load()) return c->props();
  if (g_probed) return *g_probed;
  return active_client().props();
}

Client& active_client() {
  auto r = try_active_client();
  // The fork message stands on its own, so only opening failures get the prefix. The result is
  // dereferenced next, which relies on panic not returning.
  if (!r) panic(opened_before_fork() ? r.error() : "no Vulkan device could be opened: " + r.error());
  return **r;
}

}  // namespace zorv_device::runtime
