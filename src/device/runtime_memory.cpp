// The client's memory: memory types, host-visible staging buffers, device
// buffers (made, and destroyed with their last handle), and the buffer
// operations in stream order (create, write, fill, copy, read).
#include <algorithm>
#include <cstring>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/runtime_impl.hpp"

namespace zorv_device::runtime {

using detail::align_up;
using detail::HostBuffer;
using detail::kMinBufferBytes;
using detail::vk_check;
using detail::vk_error;
using zorv_core::error::panic;

// Returns the first memory type that type_bits allows and that has all the wanted flags, or
// UINT32_MAX when there is none, which callers must test. With type_bits 6, only types 1 and 2 are
// considered.
uint32_t Client::Impl::find_memory(uint32_t type_bits, VkMemoryPropertyFlags want) {
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(physical, &mp);
  for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
    if ((type_bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
  return UINT32_MAX;
}

// Host-visible staging memory is host memory: memory that runs out while it
// is made is a host allocation failure (vk_check), with nothing left behind.
HostBuffer Client::Impl::make_host_buffer(size_t bytes) {
  // Filled in step by step from null handles, so that destroy_host_buffer can undo it at whatever
  // point it stopped.
  HostBuffer hb;
  hb.bytes = bytes;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Vulkan refuses a buffer of size zero, hence the minimum; hb.bytes keeps the size asked for.
  bi.size = std::max<size_t>(bytes, kMinBufferBytes);
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  vk_check(vkCreateBuffer(device, &bi, nullptr, &hb.buffer), "vkCreateBuffer (host)");
  // Frees what exists before vk_check throws or panics. The buffer's own creation above does not
  // need it, as nothing has been made by then.
  auto made = [&](VkResult r, const char* what) {
    if (r != VK_SUCCESS) destroy_host_buffer(hb);
    vk_check(r, what);
  };
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, hb.buffer, &req);
  // Coherent memory is required because the mapped bytes are written and read without flush or
  // invalidate calls.
  uint32_t type = find_memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (type == UINT32_MAX) panic("no host-visible coherent memory type");
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = type;
  // A separate variable, copied to hb.memory only after success, so that the cleanup does not free
  // a handle left by a failed call.
  VkDeviceMemory memory;
  made(vkAllocateMemory(device, &ai, nullptr, &memory), "vkAllocateMemory (host)");
  hb.memory = memory;
  made(vkBindBufferMemory(device, hb.buffer, hb.memory, 0), "vkBindBufferMemory (host)");
  void* p = nullptr;
  // Mapped once and kept mapped for the buffer's whole life; freeing the memory ends the mapping.
  made(vkMapMemory(device, hb.memory, 0, VK_WHOLE_SIZE, 0, &p), "vkMapMemory (host)");
  hb.mapped = static_cast<uint8_t*>(p);
  return hb;
}

// Accepts a partly made buffer, and resets it so that a second call does nothing. The device must
// have finished with the buffer, as nothing here waits.
void Client::Impl::destroy_host_buffer(HostBuffer& hb) {
  if (hb.buffer) vkDestroyBuffer(device, hb.buffer, nullptr);
  if (hb.memory) vkFreeMemory(device, hb.memory, nullptr);
  hb = HostBuffer{};
}

// A null client_ means that create_empty gave up before filling the record in, so there is nothing
// to destroy. There is no wait for the device here: the handles kept in a batch's refs hold off
// this destructor while recorded commands still use the buffer.
Buffer::~Buffer() {
  count_in();
  // A buffer of a client copied into a forked child is left alone: its
  // device is the parent's.
  if (!client_ || opened_before_fork()) return;
  auto* impl = client_->impl_.get();
  // Views go before the buffer they were made from, and the buffer before the memory bound to it.
  for (uint64_t v : texel_views_)
    if (v) vkDestroyBufferView(impl->device, reinterpret_cast<VkBufferView>(v), nullptr);
  if (vk_buffer_) vkDestroyBuffer(impl->device, reinterpret_cast<VkBuffer>(vk_buffer_), nullptr);
  if (vk_memory_) vkFreeMemory(impl->device, reinterpret_cast<VkDeviceMemory>(vk_memory_), nullptr);
}

// The size is tested before anything is made, and too large a request is an error value, not a
// panic. The contents of the new buffer are not initialized.
PrimResult<BufferHandle> Client::create_empty(size_t bytes) {
  auto& I = *impl_;
  uint64_t limit = abflag::limit_override(capability::kOverrideMaxBinding, I.props.max_binding);
  if (bytes > limit) return std::unexpected(PrimError::BindingTooLarge("device_buffer", bytes, limit));
  std::lock_guard lk(I.mutex);
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Rounded up to whole 32-bit words and to at least 16 bytes: 18 becomes 20, while 0 and 3 become
  // 16. bytes_ keeps the requested size, and alloc_bytes_ takes this one, which the range checks
  // of the other operations use.
  bi.size = std::max<size_t>(align_up(bytes, 4), kMinBufferBytes);
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  // Usage is fixed at creation and texel_view may come at any later time, so every buffer gets the
  // flag where the device has texel buffers.
  if (I.props.texel_buffers) bi.usage |= VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Memory that runs out on the way (the buffer's record, its memory, its
  // mapping) is the caller's to give up on: an error value naming the memory
  // that ran out, with everything made so far destroyed. Any other failure is
  // an internal fault.
  auto buf = BufferHandle(new Buffer());  // destroys nothing until it is filled in below
  // Set only after the call that makes each has succeeded, so that failed() frees exactly what
  // exists.
  VkBuffer vb = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  auto failed = [&](VkResult r, const std::string& what) -> PrimResult<BufferHandle> {
    if (mem) vkFreeMemory(I.device, mem, nullptr);
    if (vb) vkDestroyBuffer(I.device, vb, nullptr);
    if (!detail::out_of_memory(r)) panic(vk_error("device allocation of " + std::to_string(bytes) + " bytes: " + what, r));
    using Memory = PrimError::Memory;
    // Only VK_ERROR_OUT_OF_DEVICE_MEMORY is reported as device memory; host memory and a mapping
    // that found no address space both count as host.
    return std::unexpected(PrimError::OutOfMemory("device_buffer", bytes,
                                                  r == VK_ERROR_OUT_OF_DEVICE_MEMORY ? Memory::Device : Memory::Host));
  };
  VkBuffer made_buffer;
  if (VkResult r = vkCreateBuffer(I.device, &bi, nullptr, &made_buffer); r != VK_SUCCESS)
    return failed(r, "vkCreateBuffer");
  vb = made_buffer;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(I.device, vb, &req);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = I.device_memory_type;
  VkDeviceMemory made_memory;
  VkResult r = vkAllocateMemory(I.device, &ai, nullptr, &made_memory);
  // The batches may hold the last handles to buffers already dropped by their users, and waiting
  // for them lets that memory go. The retry follows any failure of the first attempt, and happens
  // once.
  if (r != VK_SUCCESS) {
    // Give finished batches back and try once more before failing.
    I.sync_all();
    r = vkAllocateMemory(I.device, &ai, nullptr, &made_memory);
  }
  if (r != VK_SUCCESS) return failed(r, "vkAllocateMemory");
  mem = made_memory;
  if (r = vkBindBufferMemory(I.device, vb, mem, 0); r != VK_SUCCESS) return failed(r, "vkBindBufferMemory");
  void* mapped = nullptr;
  // Where device memory is mapped, the mapping lasts as long as the buffer. A null mapped_ is what
  // later sends reads and writes through staging memory.
  if (I.device_memory_mapped)
    if (r = vkMapMemory(I.device, mem, 0, VK_WHOLE_SIZE, 0, &mapped); r != VK_SUCCESS) return failed(r, "vkMapMemory");
  // From here the record owns the handles and its destructor frees them. Nothing after this line
  // can fail, so failed() and the destructor never both free the same objects.
  buf->client_ = this;
  buf->vk_buffer_ = reinterpret_cast<uint64_t>(vb);
  buf->vk_memory_ = reinterpret_cast<uint64_t>(mem);
  buf->bytes_ = bytes;
  buf->alloc_bytes_ = bi.size;
  buf->mapped_ = mapped;
  buf->id_ = I.next_buffer_id++;
  return buf;
}

// The mutex is not held across the two calls, since each takes it for itself. Empty data gives a
// buffer of the minimum size and no write.
PrimResult<BufferHandle> Client::create(std::span<const std::byte> data) {
  ZORV_TRY(auto buf, create_empty(data.size()));
  write(buf, 0, data);
  return buf;
}

// The data is copied before this returns, on both the direct and the staged path, so the caller
// may free it at once.
void Client::write(const BufferHandle& buf, size_t byte_offset, std::span<const std::byte> data) {
  write_with(buf, byte_offset, data.size(),
             [&](std::span<std::byte> dst) { std::memcpy(dst.data(), data.data(), data.size()); });
}

void Client::write_with(const BufferHandle& buf, size_t byte_offset, size_t bytes,
                        const std::function<void(std::span<std::byte>)>& produce) {
  const WriteTarget t{&buf, byte_offset, bytes};
  write_with(std::span<const WriteTarget>(&t, 1),
             [&](std::span<const std::span<std::byte>> dst) { produce(dst[0]); });
}

// Calls produce once, with one span per target in the same order, unless all targets are empty,
// when it is not called. It runs with the client's mutex held, so it must not call client
// operations that lock it. The bytes are uninitialized or old, and produce must write every one of
// them.
void Client::write_with(std::span<const WriteTarget> targets,
                        const std::function<void(std::span<const std::span<std::byte>>)>& produce) {
  if (std::all_of(targets.begin(), targets.end(), [](const WriteTarget& t) { return t.bytes == 0; })) return;
  auto& I = *impl_;
  // All targets are checked before the lock and before any is written, so a bad one leaves the
  // others untouched.
  for (const auto& t : targets)
    if (t.byte_offset + t.bytes > (*t.buf)->alloc_bytes_) panic("write past the end of a device buffer");
  std::lock_guard lk(I.mutex);
  std::vector<std::span<std::byte>> dst(targets.size());
  // One target without a mapping sends the whole group through staging. Idleness is asked under
  // the lock, which is kept while producing, so no other thread can queue work on these buffers
  // meanwhile.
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
  // The staging memory is taken and filled before the command's first
  // timestamp is recorded, so that what fails meanwhile records nothing.
  I.begin_if_needed();
  I.room_for_command(targets.size());
  size_t total = 0;
  for (const auto& t : targets) total += t.bytes;
  std::vector<std::pair<VkBuffer, size_t>> staged(targets.size());
  // An empty target keeps its place with a null span of length 0, so that produce's indices match
  // the targets.
  for (size_t i = 0; i < targets.size(); ++i) {
    uint8_t* p = nullptr;
    if (targets[i].bytes > 0) staged[i] = I.arena_alloc(targets[i].bytes, &p);
    dst[i] = {reinterpret_cast<std::byte*>(p), targets[i].bytes};
  }
  produce(dst);
  // The group is timed as one transfer: targets of 1000 and 3000 bytes count as 4000 units.
  if (total > 0) I.time_next(I.transfer_cost, double(total));
  bool any = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].bytes == 0) continue;
    I.stats.recorded_writes++;
    VkBufferCopy region{staged[i].second, targets[i].byte_offset, targets[i].bytes};
    vkCmdCopyBuffer(I.current.cmd, staged[i].first, reinterpret_cast<VkBuffer>((*targets[i].buf)->vk_buffer_), 1,
                    &region);
    // Keeps the buffer alive until the batch is done, even if the caller drops its handle right
    // after this call.
    I.current.refs.push_back(*targets[i].buf);
    any = true;
  }
  // One barrier closes the whole group and none stands between its copies, so the targets' ranges
  // must not overlap.
  if (any) I.after_command(I.transfer_cost, double(total));
}

void Client::fill_u32(const BufferHandle& buf, size_t byte_offset, size_t bytes, uint32_t pattern) {
  if (bytes == 0) return;
  auto& I = *impl_;
  // vkCmdFillBuffer works in 32-bit words, so a fill of 6 bytes or one starting at offset 2
  // panics. The bound is the allocated size, so the rounded-up tail may be filled too.
  if (byte_offset % 4 || bytes % 4 || byte_offset + bytes > buf->alloc_bytes_) panic("invalid fill range");
  std::lock_guard lk(I.mutex);
  I.begin_if_needed();
  I.room_for_command(1);
  I.time_next(I.transfer_cost, double(bytes));
  vkCmdFillBuffer(I.current.cmd, reinterpret_cast<VkBuffer>(buf->vk_buffer_), byte_offset, bytes, pattern);
  I.current.refs.push_back(buf);
  I.after_command(I.transfer_cost, double(bytes));
}

// Only records the copy; later commands see its result through the barrier that after_command
// adds. Within one buffer the two ranges must not overlap, as vkCmdCopyBuffer requires.
void Client::copy(const BufferHandle& src, size_t src_offset, const BufferHandle& dst, size_t dst_offset,
                  size_t bytes) {
  if (bytes == 0) return;
  auto& I = *impl_;
  if (src_offset + bytes > src->alloc_bytes_ || dst_offset + bytes > dst->alloc_bytes_) panic("copy out of range");
  std::lock_guard lk(I.mutex);
  I.begin_if_needed();
  I.room_for_command(2);
  I.time_next(I.transfer_cost, double(bytes));
  VkBufferCopy region{src_offset, dst_offset, bytes};
  vkCmdCopyBuffer(I.current.cmd, reinterpret_cast<VkBuffer>(src->vk_buffer_),
                  reinterpret_cast<VkBuffer>(dst->vk_buffer_), 1, &region);
  I.current.refs.push_back(src);
  I.current.refs.push_back(dst);
  I.after_command(I.transfer_cost, double(bytes));
}

// Blocks until the work recorded so far has finished, so the bytes reflect every earlier
// operation. The mutex is held throughout, and other threads' client calls that need it wait as
// well.
void Client::read_into(const BufferHandle& buf, size_t byte_offset, std::span<std::byte> out) {
  if (out.empty()) return;
  auto& I = *impl_;
  if (byte_offset + out.size() > buf->alloc_bytes_) panic("device read-back of DeviceArray handle: range past the buffer");
  std::lock_guard lk(I.mutex);
  I.stats.reads++;
  // No copy command is needed here: once sync_all has returned, the mapping shows the final bytes.
  if (buf->mapped_) {
    I.sync_all();
    std::memcpy(out.data(), static_cast<uint8_t*>(buf->mapped_) + byte_offset, out.size());
    return;
  }
  I.begin_if_needed();
  I.room_for_command(1);
  uint8_t* p = nullptr;
  auto [stage, off] = I.arena_alloc(out.size(), &p);
  I.time_next(I.transfer_cost, double(out.size()));
  VkBufferCopy region{byte_offset, off, out.size()};
  vkCmdCopyBuffer(I.current.cmd, reinterpret_cast<VkBuffer>(buf->vk_buffer_), stage, 1, &region);
  I.current.refs.push_back(buf);
  I.after_command(I.transfer_cost, double(out.size()));
  // The staging bytes belong to the last batch; copy them out after its wait
  // and before it is recycled.
  I.submit_current();
  // Batches are finished oldest first. The one with the copy was submitted last and the lock keeps
  // others from adding more, so it is the one left when the size is 1.
  while (!I.in_flight.empty()) {
    I.wait_batch(I.in_flight.front());
    if (I.in_flight.size() == 1) std::memcpy(out.data(), p, out.size());
    // Taken out of in_flight before it is recycled, so that the queue no longer counts a batch
    // that has finished.
    detail::Batch b = std::move(I.in_flight.front());
    I.in_flight.pop_front();
    I.recycle(b);
  }
}

// On the mapped path, use sees the buffer's own memory without a copy, and only while it runs.
// Otherwise it gets a temporary copy made by read.
void Client::read_with(const BufferHandle& buf, size_t byte_offset, size_t bytes,
                       const std::function<void(std::span<const std::byte>)>& use) {
  // use is still called, with an empty span, unlike write_with, which skips its callback when
  // there is nothing to write.
  if (bytes == 0) {
    use({});
    return;
  }
  if (byte_offset + bytes > buf->alloc_bytes_) panic("device read-back of DeviceArray handle: range past the buffer");
  if (buf->mapped_) {
    {
      // The lock ends with this block, so use may call the client itself. Nothing then holds off
      // other writers, and the buffer must not be written until use returns.
      std::lock_guard lk(impl_->mutex);
      impl_->stats.reads++;
      impl_->sync_all();
    }
    use({static_cast<const std::byte*>(buf->mapped_) + byte_offset, bytes});
    return;
  }
  // The read is counted inside read_into on this path, so the counter is not touched here.
  const std::vector<std::byte> copy = read(buf, byte_offset, bytes);
  use(copy);
}

std::vector<std::byte> Client::read(const BufferHandle& buf, size_t byte_offset, size_t bytes) {
  std::vector<std::byte> out(bytes);
  read_into(buf, byte_offset, out);
  return out;
}

}  // namespace zorv_device::runtime
