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

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/host_parallel.hpp"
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

// Pacing. The host runs ahead of the device by a bounded amount of device
// time, so that a read-back waits for little more than that and the device
// always has the next work queued behind what it runs. Commands' device times
// are measured from timestamps the batch records around some of them, and
// expected for the next command of the same kind (Cost). A batch is submitted
// once it holds kBatchTime of expected work or kBatchCommands commands; before
// a launch is recorded, the host waits, looking for a request to stop, while
// the batches in flight hold more than kQueueTime (one batch may always be in
// flight, however long). A command of a kind not measured yet counts as long:
// it ends its batch, and the host waits for the device to finish it, so that
// its time is known from then on. A single long command is its caller's to
// split (device/launch_blocks.hpp).
inline constexpr uint32_t kBatchCommands = 256;
inline constexpr size_t kMaxInFlight = 8;
inline constexpr double kBatchTime = 40e6;   // ns
inline constexpr double kQueueTime = 500e6;  // ns
// How long the pace's wait for a batch lasts between two looks for a
// request to stop.
inline constexpr uint64_t kPaceSliceNs = 20'000'000;
// The expected time of a command whose kind has not been measured.
inline constexpr double kUnmeasured = 1e15;  // ns
// Launches of fewer invocations than this cost about as much as this many:
// their time is mostly the launch's own.
inline constexpr double kMinInvocations = 4096;
// Launches whose work the caller sizes (Client::launch_work_budget): the
// device time one should take, and the work units of the first launches of
// a kernel, before its time per unit is known (and on devices without
// timestamps). A CPU device's dispatch ends when its slowest worker thread
// has finished its share of the workgroups: a launch much shorter than this
// pays that wait (and its workers' wake-up) often enough to show, the more so
// on a loaded machine.
inline constexpr double kLaunchTime = 500e6;  // ns
inline constexpr double kFirstLaunchWork = double(1 << 22);
// Likewise transfers of fewer bytes.
inline constexpr double kMinTransferBytes = 65536;
// Only some commands are timed: those of a kind timed fewer than kTimedFirst
// times, those expected to take kTimedAlways or more, and one in kTimedEvery
// of the others; the untimed ones are expected from the timed ones of their
// kind. A CPU driver answers a batch's timestamps only once its queue is
// idle (it holds the queue while a batch runs), so finished batches' stamps
// are read when no batch is in flight (Impl::measure_pending), and at most
// kPendingStamps batches' stamps wait for that.
inline constexpr uint32_t kTimedFirst = 2;
inline constexpr uint32_t kTimedEvery = 64;
inline constexpr double kTimedAlways = 50e6;  // ns
inline constexpr size_t kPendingStamps = 32;
// The most a timestamp's own cost is taken to be.
inline constexpr double kStampCostMax = 2e6;  // ns

// The expected device time of one kind of command (a kernel in one element
// type: ns per work unit, by default an invocation; transfers: ns per byte),
// from its measured commands: the first measure is taken as it is, and so is
// a faster one from a command at least as long as the longest measured so
// far (a short command's time is mostly its own fixed cost, so the first,
// small launches of a kernel overstate its time per unit); any other faster
// one moves the expectation halfway and a slower one a quarter of the way, so
// that one command slowed by a busy host does not shrink the next blocks at
// once.
struct Cost {
  double ns_per_unit = -1;  // < 0: not measured yet
  double longest_ns = 0;    // the longest command measured
  uint32_t timed = 0;       // commands of this kind timed so far
  uint32_t untimed = 0;     // untimed since the last timed one
  double expect(double units) const { return ns_per_unit < 0 ? kUnmeasured : ns_per_unit * units; }
  void measured(double ns, double units) {
    const double per = ns / units;
    if (ns_per_unit < 0 || (per < ns_per_unit && ns >= longest_ns)) ns_per_unit = per;
    else ns_per_unit += (per - ns_per_unit) * (per < ns_per_unit ? 0.5 : 0.25);
    longest_ns = std::max(longest_ns, ns);
  }
};

// One recorded command: what it is expected to cost, and its kernel's name
// (null for transfers).
struct CommandCost {
  Cost* cost;
  double units;
  const char* name;
  int32_t query;  // its first timestamp (the second follows); < 0: untimed
};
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

// A finished batch's timestamps, read once the device is idle.
struct Stamps {
  VkQueryPool pool = VK_NULL_HANDLE;
  std::vector<CommandCost> costs;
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
  // Timestamps: a pair around each timed command, `queries` used so far;
  // the next command's first one, if it is timed (open_query >= 0).
  VkQueryPool stamps = VK_NULL_HANDLE;
  uint32_t queries = 0;
  int32_t open_query = -1;
  std::vector<CommandCost> costs;
  double expected_ns = 0;
  bool unmeasured = false;  // holds a command of a kind not measured yet
};

struct PipelineEntry {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
};

// The slowest commands measured since they were last taken (for tests):
// those over kSlowCommand, longest first, at most kSlowKept.
inline constexpr double kSlowCommand = 100e6;  // ns
inline constexpr size_t kSlowKept = 16;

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
  using Cost = detail::Cost;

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
  // Timestamps on the compute queue, and their tick in ns; without them
  // every command is expected to take kBatchTime / kBatchCommands.
  bool timestamps = false;
  double tick_ns = 1;
  uint64_t tick_mask = ~0ull;
  Cost transfer_cost;  // per byte
  double stamp_floor = 1e18;  // the shortest timed interval so far, ns
  std::unordered_map<uint64_t, Cost> kernel_costs;  // by kernel record and element type
  Cost& kernel_cost(const KernelDef& k, ElemType elem) {
    return kernel_costs[uint64_t(reinterpret_cast<uintptr_t>(&k)) * 4 + uint64_t(elem)];
  }
  std::vector<std::pair<std::string, double>> slow;
  std::deque<detail::Stamps> pending_stamps;  // finished batches' stamps, oldest first
  std::vector<VkQueryPool> free_stamp_pools;
  std::vector<HostBuffer> free_arenas;
  std::vector<VkDescriptorPool> free_pools;

  std::unordered_map<std::string, std::vector<uint32_t>> spirv_cache;
  std::unordered_map<std::string, PipelineEntry> pipeline_cache;
  std::unordered_map<std::string, std::pair<VkDescriptorSetLayout, VkPipelineLayout>> layouts;
  ClientStats stats;
  // One compiler for every compile (making one sets up the GLSL front end
  // afresh, a large part of a small kernel's compile).
  shaderc::Compiler compiler;
  // Compiles under way or finished and not yet taken (runtime_shader.cpp),
  // by variant key: left by a call that was interrupted while it waited. At
  // most one runs at a time, on its Background thread; their ends are
  // waited for when the client goes.
  struct PendingCompile {
    shaderc_compilation_status status = shaderc_compilation_status_success;
    std::vector<uint32_t> spirv;
    std::string message;
    // The text the SPIR-V is compiled from, for the copy kept on disk.
    std::string identity;
    std::unique_ptr<host_parallel::Background> job;
  };
  std::unordered_map<std::string, std::unique_ptr<PendingCompile>> compiling;

  ~Impl() = default;

  // ---- memory (runtime_memory.cpp) ----
  uint32_t find_memory(uint32_t type_bits, VkMemoryPropertyFlags want);
  HostBuffer make_host_buffer(size_t bytes);
  void destroy_host_buffer(HostBuffer& hb);

  // ---- batches (runtime_batch.cpp) ----
  Batch new_batch();
  void begin_if_needed();
  // Room in the current batch for one more command that touches `buffers`
  // buffers (their handles and the command's cost), made before anything of
  // the command is recorded: once recording starts nothing allocates, so a
  // host allocation that fails never leaves a recorded command whose buffers
  // the batch does not hold.
  void room_for_command(size_t buffers);
  // Returns a finished batch's resources for reuse.
  void recycle(Batch& b);
  // Takes a finished batch's timestamps into the costs of its commands:
  // at once when no batch is in flight, else once none is (measure_pending).
  void measure(Batch& b);
  void measure_pending();
  void read_stamps(VkQueryPool pool, const std::vector<detail::CommandCost>& costs);
  VkQueryPool new_stamp_pool();
  void wait_batch(Batch& b);
  void retire_finished();
  void submit_current();
  void sync_all();
  // Waits for the oldest batch in flight and recycles it.
  void retire_oldest();
  bool idle();
  void barrier();
  // Before a command of `units` units of `cost` is recorded (after
  // begin_if_needed): its first timestamp, if it is one of those timed.
  void time_next(Cost& cost, double units);
  // Ends a command of `units` units of `cost` (a launch, or a transfer of
  // `units` bytes): its barrier and closing timestamp, and the batch's
  // submission when it is full.
  void after_command(Cost& cost, double units, const char* name = nullptr, bool transfer = true);
  // The batches in flight's expected device time.
  double queued_ns() const;
  // Whether the batches in flight hold more than the pace allows (or a
  // command of a kind not measured yet, which the next launch waits for).
  bool over_pace() const;
  // Host-visible bytes in the current batch's arena (parameters, small staging).
  std::pair<VkBuffer, size_t> arena_alloc(size_t bytes, uint8_t** ptr);
  VkDescriptorSet alloc_set(VkDescriptorSetLayout layout);

  // ---- kernels (runtime_shader.cpp) ----
  std::string_view source_of(std::string_view file);
  std::string preamble(const KernelDef& k, ElemType elem, std::span<const Define> defines);
  std::string variant_key(const KernelDef& k, ElemType elem, std::span<const Define> defines);
  // The kernel's SPIR-V, compiled at its first use; Interrupted when a stop
  // was asked for while the compile ran (which then goes on for the next
  // call).
  PrimResult<const std::vector<uint32_t>*> compile(const KernelDef& k, ElemType elem, std::span<const Define> defines);

  // ---- pipelines and launches (runtime_launch.cpp) ----
  // The buffer's view as 4 x 32-bit texels (float or unsigned), made at its
  // first texel binding and kept with the buffer.
  VkBufferView texel_view(Buffer& buf, bool uint_texels);
  std::pair<VkDescriptorSetLayout, VkPipelineLayout> layout_for(const std::vector<VkDescriptorType>& types);
  PrimResult<const PipelineEntry*> pipeline(const KernelDef& k, ElemType elem, Dim3 wg,
                                            std::span<const Define> defines);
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
