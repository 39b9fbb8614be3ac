// Batches: commands are recorded into one command buffer with a barrier
// after each (and a timestamp pair around some), submitted without waiting
// once a batch holds about kBatchTime of expected device work
// (runtime_impl.hpp), and recycled once their fence has signalled, their
// timestamps then measuring each timed command. A batch owns the
// host-visible arena and the descriptor sets its commands use, and holds
// handles of the buffers they touch. Also the pace's test, flush, sync and
// the client's counters.
#include <algorithm>
#include <new>

#include "device/interrupt.hpp"
#include "device/runtime_impl.hpp"

namespace zorv_device::runtime {

using detail::align_up;
using detail::Batch;
using detail::HostBuffer;
using detail::kArenaChunk;
using detail::kBatchCommands;
using detail::kBatchTime;
using detail::kMaxInFlight;
using detail::kQueueTime;
using detail::kDescriptorsPerPool;
using detail::kSetsPerPool;
using detail::vk_check;
using detail::vk_error;
using zorv_core::error::panic;

VkQueryPool Client::Impl::new_stamp_pool() {
  if (!free_stamp_pools.empty()) {
    VkQueryPool p = free_stamp_pools.back();
    free_stamp_pools.pop_back();
    return p;
  }
  VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = 2 * kBatchCommands;
  VkQueryPool p;
  vk_check(vkCreateQueryPool(device, &qi, nullptr, &p), "vkCreateQueryPool");
  return p;
}

Batch Client::Impl::new_batch() {
  Batch b;
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = command_pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  vk_check(vkAllocateCommandBuffers(device, &ai, &b.cmd), "vkAllocateCommandBuffers");
  VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  vk_check(vkCreateFence(device, &fi, nullptr, &b.fence), "vkCreateFence");
  if (timestamps) b.stamps = new_stamp_pool();
  return b;
}

void Client::Impl::begin_if_needed() {
  if (current.recording) return;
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
  if (timestamps) vkCmdResetQueryPool(current.cmd, current.stamps, 0, 2 * kBatchCommands);
  current.recording = true;
}

namespace {
// Capacity for `n` more items, grown geometrically (a reserve of size + n
// alone would reallocate at every command).
template <class T>
void room_for(std::vector<T>& v, size_t n) {
  if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}
}  // namespace

void Client::Impl::room_for_command(size_t buffers) {
  room_for(current.refs, buffers);
  room_for(current.costs, 1);
}

void Client::Impl::read_stamps(VkQueryPool pool, const std::vector<detail::CommandCost>& costs) {
  for (const detail::CommandCost& c : costs) {
    if (c.query < 0) continue;
    uint64_t t[2];
    if (vkGetQueryPoolResults(device, pool, uint32_t(c.query), 2, sizeof t, t, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
      continue;
    // A timed command's interval holds the closing timestamp's own cost
    // (a CPU driver drains its queue for it): the shortest interval seen,
    // about that cost alone, is taken off, but never more than half the
    // interval nor more than kStampCostMax (the first intervals seen are
    // commands of their own, not the cost alone).
    const double raw = double((t[1] - t[0]) & tick_mask) * tick_ns;
    stamp_floor = std::min(stamp_floor, raw);
    const double ns = raw - std::min({stamp_floor, 0.5 * raw, detail::kStampCostMax});
    c.cost->measured(ns, c.units);
    if (ns > detail::kSlowCommand) {
      slow.emplace_back(c.name ? c.name : "(transfer)", ns);
      std::sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      if (slow.size() > detail::kSlowKept) slow.pop_back();
    }
  }
}

void Client::Impl::measure(Batch& b) {
  if (!timestamps) return;
  if (in_flight.empty()) measure_pending();
  if (!b.submitted || b.queries == 0) return;
  if (in_flight.empty()) {
    read_stamps(b.stamps, b.costs);
    return;
  }
  // The device still runs later batches: their driver would answer only once
  // they have finished. The stamps wait, and the batch takes a fresh pool.
  if (pending_stamps.size() >= detail::kPendingStamps) {
    free_stamp_pools.push_back(pending_stamps.front().pool);
    pending_stamps.pop_front();
  }
  pending_stamps.push_back({b.stamps, std::move(b.costs)});
  b.costs = {};
  b.stamps = new_stamp_pool();
}

void Client::Impl::measure_pending() {
  while (!pending_stamps.empty()) {
    detail::Stamps p = std::move(pending_stamps.front());
    pending_stamps.pop_front();
    read_stamps(p.pool, p.costs);
    free_stamp_pools.push_back(p.pool);
  }
}

void Client::Impl::recycle(Batch& b) {
  measure(b);
  for (auto p : b.pools) {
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
  b.refs.clear();
  b.commands = 0;
  b.queries = 0;
  b.open_query = -1;
  b.costs.clear();
  b.expected_ns = 0;
  b.unmeasured = false;
  b.recording = false;
  b.submitted = false;
  vkResetFences(device, 1, &b.fence);
  vkResetCommandBuffer(b.cmd, 0);
  free_batches.push_back(std::move(b));
}

void Client::Impl::wait_batch(Batch& b) {
  VkResult r = vkWaitForFences(device, 1, &b.fence, VK_TRUE, UINT64_MAX);
  stats.waits++;
  if (r != VK_SUCCESS) panic(vk_error("device read-back of DeviceArray handle: vkWaitForFences", r));
}

void Client::Impl::retire_finished() {
  while (!in_flight.empty() && vkGetFenceStatus(device, in_flight.front().fence) == VK_SUCCESS) {
    Batch b = std::move(in_flight.front());
    in_flight.pop_front();
    recycle(b);
  }
}

void Client::Impl::submit_current() {
  if (!current.recording) return;
  if (current.commands == 0) {
    // Nothing recorded: end the empty command buffer and keep it for reuse.
    vk_check(vkEndCommandBuffer(current.cmd), "vkEndCommandBuffer");
    current.recording = false;
    vkResetCommandBuffer(current.cmd, 0);
    return;
  }
  // The batch's place in flight is made first: a submitted batch that the
  // host could not track would be reused while the device still ran it.
  in_flight.emplace_back();
  try {
    vk_check(vkEndCommandBuffer(current.cmd), "vkEndCommandBuffer");
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &current.cmd;
    vk_check(vkQueueSubmit(queue, 1, &si, current.fence), "vkQueueSubmit");
  } catch (...) {
    in_flight.pop_back();
    throw;
  }
  stats.submits++;
  current.recording = false;
  current.submitted = true;
  in_flight.back() = std::move(current);
  current = Batch{};
  // A backstop on the resources in flight; launches wait for the pace before
  // they record (Client::launch).
  while (in_flight.size() > kMaxInFlight) retire_oldest();
}

double Client::Impl::queued_ns() const {
  double ns = 0;
  for (const auto& b : in_flight) ns += b.expected_ns;
  return ns;
}

bool Client::Impl::over_pace() const {
  for (const auto& b : in_flight)
    if (b.unmeasured) return true;
  return in_flight.size() > kMaxInFlight || (in_flight.size() > 1 && queued_ns() > kQueueTime);
}

void Client::Impl::sync_all() {
  submit_current();
  while (!in_flight.empty()) retire_oldest();
}

void Client::Impl::retire_oldest() {
  wait_batch(in_flight.front());
  Batch b = std::move(in_flight.front());
  in_flight.pop_front();
  recycle(b);
}

bool Client::Impl::idle() {
  retire_finished();
  return in_flight.empty() && current.commands == 0;
}

void Client::Impl::barrier() {
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                     VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(current.cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT |
                           VK_PIPELINE_STAGE_HOST_BIT,
                       0, 1, &mb, 0, nullptr, 0, nullptr);
}

void Client::Impl::time_next(Cost& cost, double units) {
  current.open_query = -1;
  if (!timestamps) return;
  if (cost.timed >= detail::kTimedFirst && cost.expect(units) < detail::kTimedAlways &&
      ++cost.untimed < detail::kTimedEvery)
    return;
  cost.timed++;
  cost.untimed = 0;
  current.open_query = int32_t(current.queries);
  current.queries += 2;
  vkCmdWriteTimestamp(current.cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, current.stamps, uint32_t(current.open_query));
}

void Client::Impl::after_command(Cost& cost, double units, const char* name, bool transfer) {
  barrier();
  const int32_t query = current.open_query;
  if (query >= 0)
    vkCmdWriteTimestamp(current.cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, current.stamps, uint32_t(query) + 1);
  current.open_query = -1;
  if (transfer) units = std::max(units, detail::kMinTransferBytes);
  current.costs.push_back({&cost, units, name, query});
  current.expected_ns += timestamps ? cost.expect(units) : kBatchTime / kBatchCommands;
  current.commands++;
  // A kind not measured yet ends its batch; the next launch waits until the
  // device has finished it (over_pace), and its stamps are read then.
  if (timestamps && cost.ns_per_unit < 0) current.unmeasured = true;
  // The command is recorded and counted: a full batch that cannot be put in
  // flight now (no host memory for its place) stays the current one, to be
  // submitted after a later command, so that the command's call does not
  // fail for work that will run.
  if (current.commands >= kBatchCommands || current.expected_ns >= kBatchTime) {
    try {
      submit_current();
    } catch (const std::bad_alloc&) {
    }
  }
}

std::pair<VkBuffer, size_t> Client::Impl::arena_alloc(size_t bytes, uint8_t** ptr) {
  size_t align = std::max<size_t>(props.storage_align, 16);
  if (bytes > kArenaChunk / 4) {
    current.dedicated.reserve(current.dedicated.size() + 1);  // the buffer made is kept whatever runs out
    HostBuffer hb = make_host_buffer(bytes);
    current.dedicated.push_back(hb);
    *ptr = hb.mapped;
    return {hb.buffer, 0};
  }
  for (;;) {
    if (current.arena_index < current.arenas.size()) {
      HostBuffer& a = current.arenas[current.arena_index];
      size_t off = align_up(current.arena_cursor, align);
      if (off + bytes <= a.bytes) {
        current.arena_cursor = off + bytes;
        *ptr = a.mapped + off;
        return {a.buffer, off};
      }
      current.arena_index++;
      current.arena_cursor = 0;
      continue;
    }
    current.arenas.reserve(current.arenas.size() + 1);
    if (!free_arenas.empty()) {
      current.arenas.push_back(free_arenas.back());
      free_arenas.pop_back();
    } else {
      current.arenas.push_back(make_host_buffer(kArenaChunk));
    }
  }
}

VkDescriptorSet Client::Impl::alloc_set(VkDescriptorSetLayout layout) {
  for (;;) {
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
      ci.poolSizeCount = props.texel_buffers ? 2 : 1;
      ci.pPoolSizes = ps;
      vk_check(vkCreateDescriptorPool(device, &ci, nullptr, &pool), "vkCreateDescriptorPool");
    }
    current.pools.push_back(pool);
    current.pool_index = current.pools.size() - 1;
    current.sets_in_pool = 0;
  }
}

ClientStats Client::stats() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->stats;
}

std::vector<std::pair<std::string, double>> Client::take_slow_commands() {
  std::lock_guard lk(impl_->mutex);
  return std::exchange(impl_->slow, {});
}

PrimResult<void> Client::wait_in_slices(std::string_view where, bool all) {
  auto& I = *impl_;
  for (;;) {
    // The oldest batch (the newest, to wait for all: the queue runs them in
    // order), waited for without the client's lock: a look for a stop may
    // run the interpreter's signal handlers.
    VkFence fence = VK_NULL_HANDLE;
    {
      std::lock_guard lk(I.mutex);
      if (all) I.submit_current();
      // The fences are asked only where the batches counted are past the
      // pace (most launches are not), so a launch costs no driver call here.
      auto done = [&] { return all ? I.in_flight.empty() : !I.over_pace(); };
      if (done()) return {};
      I.retire_finished();
      if (done()) return {};
      fence = all ? I.in_flight.back().fence : I.in_flight.front().fence;
    }
    vkWaitForFences(I.device, 1, &fence, VK_TRUE, detail::kPaceSliceNs);
    ZORV_CHECK(interrupt::check(where));
  }
}

PrimResult<void> Client::settle(std::string_view where) {
  ZORV_CHECK(interrupt::check(where));
  return wait_in_slices(where, true);
}

void Client::flush() {
  std::lock_guard lk(impl_->mutex);
  impl_->submit_current();
}

void Client::sync() {
  std::lock_guard lk(impl_->mutex);
  impl_->sync_all();
}

}  // namespace zorv_device::runtime
