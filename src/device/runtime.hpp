// The compute client: one Vulkan device per process, storage buffers, GLSL
// kernels compiled to SPIR-V at their first launch, and launches recorded into
// command buffers that are submitted in batches.
//
// Ordering contract: uploads, launches and read-backs take effect in the order
// they are issued; each sees every earlier write. A read-back flushes the batch
// and waits for it. A buffer whose last handle is dropped is destroyed only
// after every batch that used it has finished (batches hold handles).
#pragma once
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zorv_device::runtime {

using zorv_core::error::PrimError;
using zorv_core::error::PrimResult;

enum class ElemType : uint8_t { F32, F64, I32, U32 };

template <class T>
constexpr ElemType elem_of();
template <> constexpr ElemType elem_of<float>() { return ElemType::F32; }
template <> constexpr ElemType elem_of<double>() { return ElemType::F64; }
template <> constexpr ElemType elem_of<int32_t>() { return ElemType::I32; }
template <> constexpr ElemType elem_of<uint32_t>() { return ElemType::U32; }

constexpr size_t elem_size(ElemType t) { return t == ElemType::F64 ? 8 : 4; }
const char* elem_name(ElemType t);

enum class DeviceKind : uint8_t { Discrete, Integrated, Virtual, Cpu, Other };

struct DeviceProps {
  std::string name;
  DeviceKind kind = DeviceKind::Other;
  uint32_t vendor_id = 0;
  bool f64 = false;
  bool subgroup = false;          // basic + arithmetic + shuffle + ballot in compute
  uint32_t subgroup_size = 1;
  uint64_t max_shared_memory = 0;
  uint32_t max_workgroups[3] = {1, 1, 1};
  uint32_t max_workgroup_size[3] = {1, 1, 1};
  uint32_t max_invocations = 1;
  uint64_t max_binding = 0;       // maxStorageBufferRange
  uint32_t max_storage_buffers = 0;
  uint64_t storage_align = 16;
  uint64_t max_allocation = 0;
  // Read-only texel bindings (Access::Texel) with 4 x 32-bit texels, float
  // and unsigned; how many texels one such binding may hold.
  bool texel_buffers = false;
  uint64_t max_texel_elements = 0;
  bool preserve_f32 = false;      // SignedZeroInfNanPreserve
  bool preserve_f64 = false;
  // Loop iterations one invocation may run in total, over all its loops.
  // llvmpipe (lavapipe) stops every loop of an invocation once 65,535
  // iterations have run, silently: kernels whose serial work could pass that
  // must split it across invocations or launches. UINT32_MAX where no such
  // limit is known.
  uint32_t loop_budget = UINT32_MAX;
};

class Client;

// A device buffer. Owned through shared handles; the memory is freed when the
// last handle (including those held by in-flight batches) goes away.
class Buffer {
 public:
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  size_t bytes() const { return bytes_; }       // requested size (may be 0)
  uint64_t id() const { return id_; }

  // A count of bytes out of a buffer pool (the pool's live bytes): a pool
  // that hands the buffer out adds `bytes` to `live` (count_out), and they
  // come off again when the buffer goes back to a pool (count_in) or is
  // destroyed outside one, on whatever thread drops its last handle. Only
  // the pool's holder touches a buffer that is in use, and nothing else can
  // reach one that is being destroyed; the count itself is atomic.
  void count_out(std::shared_ptr<std::atomic<uint64_t>> live, uint64_t bytes) {
    live->fetch_add(bytes, std::memory_order_relaxed);
    out_of_pool_ = {std::move(live), bytes};
  }
  void count_in() {
    if (out_of_pool_.live) out_of_pool_.live->fetch_sub(out_of_pool_.bytes, std::memory_order_relaxed);
    out_of_pool_ = {};
  }

 private:
  friend class Client;
  Buffer() = default;
  struct OutOfPool {
    std::shared_ptr<std::atomic<uint64_t>> live;
    uint64_t bytes = 0;
  };
  OutOfPool out_of_pool_;
  Client* client_ = nullptr;
  uint64_t vk_buffer_ = 0;   // VkBuffer
  uint64_t vk_memory_ = 0;   // VkDeviceMemory
  size_t bytes_ = 0;
  size_t alloc_bytes_ = 0;
  void* mapped_ = nullptr;   // non-null when host-visible
  uint64_t id_ = 0;
  uint64_t texel_views_[2] = {0, 0};  // VkBufferView over the whole buffer: float, unsigned texels
};
using BufferHandle = std::shared_ptr<Buffer>;

struct Dim3 {
  uint32_t x = 1, y = 1, z = 1;
};

// One kernel parameter bound to a range of a buffer, in elements.
struct Binding {
  BufferHandle buffer;
  uint64_t offset = 0;
  uint64_t len = 0;
};

struct Scalar {
  enum class Kind : uint8_t { U32, I32, F32, F64 } kind;
  union {
    uint32_t u;
    int32_t i;
    float f;
    double d;
  };
  Scalar(uint32_t v) : kind(Kind::U32), u(v) {}
  Scalar(int32_t v) : kind(Kind::I32), i(v) {}
  Scalar(float v) : kind(Kind::F32), f(v) {}
  Scalar(double v) : kind(Kind::F64), d(v) {}
};

// Read-write bindings are declared `coherent`, so that invocations of one
// workgroup can exchange data through them across memoryBarrierBuffer() and
// barrier().
//
// Texel: a read-only binding of 4 x 32-bit texels (type "vec4": floats,
// "uvec4": unsigned integers) read with TEXEL(b, i) (texelFetch; 0 past the
// bound buffer). Only on devices with `texel_buffers`, and at most
// `max_texel_elements` texels from the start of the buffer. CPU devices read
// texels with vector gathers, where a storage-buffer load is a loop over the
// invocations of a subgroup.
enum class Access : uint8_t { Read, Write, ReadWrite, Texel };

// A binding's GLSL element type: "F" (the launch's element type), a scalar or
// vector type ("float", "double", "uint", "int", "vec4", "dvec4", ...), or the
// name of a compile-time option whose value is such a type (options are
// defined before the bindings in the generated header). Lengths and offsets
// count elements of that type.
//
// In kernels: LEN(b) bound length, AT(b, i) unchecked element, LOAD(b, i)
// checked read (0 at or past LEN), STORE(b, i, v) checked write (dropped past
// LEN), S(name) a scalar; BASE(b) is the binding's element offset and
// RAW(b, j) the element at absolute index j, for loops that hoist the offset;
// TEXEL(b, j) the texel at absolute index j of a texel binding.
struct BindingDecl {
  const char* name;
  const char* type;
  Access access;
};

struct ScalarDecl {
  const char* name;
  const char* type;   // "F", "float", "double", "uint", "int"
};

// The identity record of a kernel: its name, the GLSL file that holds it (a
// file may hold several kernels, each under `#ifdef KERNEL_<name>`), and its
// parameters in order. With the element type, the compile-time options and
// the workgroup size it keys the compiled pipeline.
struct KernelDef {
  const char* name;
  const char* file;
  std::vector<BindingDecl> bindings;
  std::vector<ScalarDecl> scalars;
};

struct Define {
  std::string name;
  std::string value;
};

struct ClientStats {
  uint64_t compiles = 0;      // SPIR-V compilations
  uint64_t pipelines = 0;     // pipelines created
  uint64_t launches = 0;
  uint64_t submits = 0;
  uint64_t waits = 0;
  uint64_t direct_writes = 0; // uploads copied straight into mapped memory
  uint64_t recorded_writes = 0;
  uint64_t reads = 0;          // read-backs of a device buffer's bytes to the host
  uint64_t cache_loads = 0;    // SPIR-V read from ZORV_SHADER_CACHE_DIR instead of compiled
};

class Client {
 public:
  const DeviceProps& props() const;

  // Buffers. Sizes over the device's largest storage binding are refused.
  PrimResult<BufferHandle> create_empty(size_t bytes);
  PrimResult<BufferHandle> create(std::span<const std::byte> data);
  void write(const BufferHandle& buf, size_t byte_offset, std::span<const std::byte> data);
  // Writes `bytes` bytes that `produce` forms in the span it is given: the
  // buffer's own mapped memory when nothing queued uses the buffer (no staging
  // copy), else staging memory copied in stream order. `produce` must write
  // every byte and must not call the client.
  void write_with(const BufferHandle& buf, size_t byte_offset, size_t bytes,
                  const std::function<void(std::span<std::byte>)>& produce);
  // The same for several ranges at once, formed by one call of `produce`
  // (spans in the order of `targets`).
  struct WriteTarget {
    const BufferHandle* buf;
    size_t byte_offset, bytes;
  };
  void write_with(std::span<const WriteTarget> targets,
                  const std::function<void(std::span<const std::span<std::byte>>)>& produce);
  std::vector<std::byte> read(const BufferHandle& buf, size_t byte_offset, size_t bytes);
  void read_into(const BufferHandle& buf, size_t byte_offset, std::span<std::byte> out);
  // Calls `use` with `bytes` bytes of the buffer once all queued work has
  // finished: the buffer's own mapped memory when it has one (no copy), else
  // a read-back copy. The span is valid only during the call; nothing may
  // write the buffer meanwhile.
  void read_with(const BufferHandle& buf, size_t byte_offset, size_t bytes,
                 const std::function<void(std::span<const std::byte>)>& use);
  // Fills a byte range with a repeated 32-bit pattern, in stream order.
  void fill_u32(const BufferHandle& buf, size_t byte_offset, size_t bytes, uint32_t pattern);
  // Copies bytes between buffers, in stream order.
  void copy(const BufferHandle& src, size_t src_offset, const BufferHandle& dst, size_t dst_offset,
            size_t bytes);

  // Queues one launch. Refuses (as GeometryOverflow) grids and workgroup sizes
  // over the device limits, and queues nothing (Interrupted) once watched work
  // was asked to stop (device/interrupt.hpp); a binding that reaches past its
  // buffer or a parameter list that does not match the kernel is an internal
  // fault. Before it records, the host waits while the batches in flight hold
  // more than the pace allows, looking for a request to stop as it waits.
  // The launch's work is the one a StatedWork open on this thread states for
  // its kernel and type (a launch block's, device/launch_blocks.hpp), else
  // its invocations.
  PrimResult<void> launch(const KernelDef& kernel, ElemType elem, Dim3 groups, Dim3 wg,
                          std::span<const Binding> bindings, std::span<const Scalar> scalars = {},
                          std::span<const Define> defines = {});
  PrimResult<void> launch(const KernelDef& kernel, ElemType elem, Dim3 groups, Dim3 wg,
                          std::initializer_list<Binding> bindings, std::initializer_list<Scalar> scalars = {},
                          std::span<const Define> defines = {}) {
    return launch(kernel, elem, groups, wg, std::span<const Binding>(bindings.begin(), bindings.size()),
                  std::span<const Scalar>(scalars.begin(), scalars.size()), defines);
  }
  // The work units one launch of `kernel` in `elem` should hold so that it
  // takes about kLaunchTime of this device's time: from the device time per
  // unit its launches have taken (each kernel is measured in the units its
  // launch blocks state: rows x columns, rows x trees x levels, ...), or,
  // before one has been measured (or on a device without timestamps), 2^22
  // units. The launch-block mechanism (device/launch_blocks.hpp) sizes
  // caller-sized work by it.
  double launch_work_budget(const KernelDef& kernel, ElemType elem);
  // Whether launch_work_budget comes from measured launches of `kernel` in
  // `elem` (false before the first is measured and without timestamps).
  bool launch_cost_known(const KernelDef& kernel, ElemType elem);
  // Submits the recorded work and waits until the device has finished it,
  // in slices that each end in a look for a request to stop: Interrupted,
  // naming `where`, when watched work was asked to stop (what is in flight
  // goes on, and the next wait waits for it). A read-back after it waits for
  // its own copy alone; work that may have queued long device time settles
  // before it reads, so that a stop is seen while the device works.
  PrimResult<void> settle(std::string_view where);
  // Submits the recorded work without waiting.
  void flush();
  // Submits and waits until the device is idle.
  void sync();

  ClientStats stats() const;
  // The commands over 100 ms of device time measured since the last call
  // (kernel name, or "(transfer)", and ns), longest first, at most 16.
  std::vector<std::pair<std::string, double>> take_slow_commands();

  // The SPIR-V of a kernel variant (compiling it if needed); for tests and tools.
  std::vector<uint32_t> spirv(const KernelDef& kernel, ElemType elem, std::span<const Define> defines = {});

  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  ~Client();

 private:
  friend class Buffer;
  // Waits in slices, each ending in a look for a stop naming `where`, while
  // the batches in flight are over the pace (all: until none is in flight).
  PrimResult<void> wait_in_slices(std::string_view where, bool all);
  std::unique_ptr<Impl> impl_;
};

// The work of the launches of one kernel in one element type on the calling
// thread while the statement is open: a launch block's, stated by the
// mechanism that sized the block (device/launch_blocks.hpp), so that the
// kernel's measured time per unit follows its blocks' own units.
// Statements nest; the innermost one that names a launch's kernel and type
// counts.
class StatedWork {
 public:
  StatedWork(const KernelDef& kernel, ElemType elem, double work);
  ~StatedWork();
  StatedWork(const StatedWork&) = delete;
  StatedWork& operator=(const StatedWork&) = delete;
  // The work stated for a launch of `kernel` in `elem` on this thread, or 0.
  static double of(const KernelDef& kernel, ElemType elem);

 private:
  const KernelDef* kernel_;
  ElemType elem_;
  double work_;
  StatedWork* outer_;
};

// The compute client of the default device, opened at the first device use
// of the process and kept for the whole process. Creation failure (no loader,
// no device) panics; the import's probe has made sure a device exists.
Client& active_client();

// Like active_client, but reports a failure as a message instead: no device,
// or a client opened before this process was forked (kForkedText).
std::expected<Client*, std::string> try_active_client();

// Whether the default device can be opened: opens it as active_client would,
// keeps its properties and closes it again (device, queue and instance), so
// that no driver thread is left behind. The module import calls it.
std::expected<void, std::string> probe_device();

// The properties of the default device: the open client's, else the probe's
// (no device needed), else those of a client opened for the purpose.
const DeviceProps& default_props();

// True in a process made by fork() after the client was opened: the copied
// client belongs to the parent's device (its driver threads exist only
// there), so this process refuses device work, and the buffers it inherited
// are abandoned rather than destroyed. A child forked before the first device
// use opens a device of its own.
bool opened_before_fork();

// The refusal of device work in such a child.
inline constexpr std::string_view kForkedText =
    "zorv's device was opened before this process was forked from its parent and cannot be used in the child: "
    "start worker processes with the 'spawn' start method (multiprocessing.get_context(\"spawn\")), or fork before "
    "the parent's first device call";

}  // namespace zorv_device::runtime
