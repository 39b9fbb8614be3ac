// Host allocations of the device client and the pool made to fail on purpose,
// one at a time: a command (a launch, a copy, a fill, a staged write) whose
// host allocation fails throws std::bad_alloc having recorded nothing, so the
// device never runs it; one that returns has recorded itself whole. A buffer
// given back to a pool that has no memory to cache it is let go, without an
// exception. This binary's operator new fails the n-th allocation the arming
// thread makes (the driver's threads are never failed; its recording on this
// thread allocates with malloc).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "device/device_array.hpp"
#include "device/launch.hpp"
#include "device/pool.hpp"
#include "kernels/layer_check.hpp"

namespace {
thread_local uint64_t t_fail_at = 0;  // 0: nothing fails
thread_local uint64_t t_seen = 0;
}  // namespace

// The other forms of the C++ runtime (new[], nothrow) call these two. GCC
// warns of free() on memory from operator new once it sees both bodies: they
// are malloc and free here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (t_fail_at != 0 && ++t_seen == t_fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace zorv_device;
using namespace zorv_kernels::layer_check;
using device_array::DeviceArray;
using runtime::BufferHandle;
using runtime::ElemType;

namespace {
runtime::Client& C() { return runtime::active_client(); }

// The n-th allocation of this thread from here on fails, for the scope.
class FailNth {
 public:
  explicit FailNth(uint64_t n) {
    t_seen = 0;
    t_fail_at = n;
  }
  ~FailNth() { t_fail_at = 0; }
};

// Commands put in the batch ahead of the one under test, 0 to kAhead of them
// (each a fill of `scratch`: one buffer handle and one cost in the batch's
// lists): the lists are full at some count, so that recording the command
// under test grows them there.
constexpr size_t kAhead = 70;

// `command` run after each count of commands ahead, from the state `reset()`
// makes, with its 1st, 2nd, ... host allocation failed until it returns; once
// the device has run everything, `check(ran, where)` judges what the run left
// (`ran`: it returned; one that threw must have recorded nothing). The number
// of runs that threw.
int fail_each_allocation(const BufferHandle& scratch, const std::function<void()>& reset,
                         const std::function<void()>& command,
                         const std::function<void(bool, const std::string&)>& check) {
  int threw = 0;
  for (size_t ahead = 0; ahead <= kAhead; ++ahead) {
    for (uint64_t n = 1; n < 1000; ++n) {
      C().sync();
      reset();
      for (size_t i = 0; i < ahead; ++i) C().fill_u32(scratch, 0, 4, uint32_t(i));
      bool failed = false;
      {
        FailNth fail(n);
        try {
          command();
        } catch (const std::bad_alloc&) {
          failed = true;
        }
      }
      C().sync();
      check(!failed, "allocation " + std::to_string(n) + " failed, " + std::to_string(ahead) + " ahead");
      if (!failed) break;
      ++threw;
    }
  }
  return threw;
}
}  // namespace

TEST(FailedAllocations, ALaunchThatThrowsRecordedNothing) {
  pool::BufferPool pool(C());
  std::vector<float> zeros(300, 0.0f);
  auto a = *DeviceArray<float>::from_host(pool, zeros);
  auto scratch = *DeviceArray<uint32_t>::empty(pool, 1);
  auto d = launch_dims_1d(300, 64);
  auto add_one = [&] { ASSERT_TRUE(C().launch(CheckAddInfo, ElemType::F32, d.count, d.size, {a.bind()}, {1.0f})); };
  add_one();  // compiled and its pipeline made before any allocation fails
  float runs = 1;
  const int threw = fail_each_allocation(
      scratch.handle, [] {}, add_one, [&](bool ran, const std::string& where) {
        runs += ran;
        for (float v : a.to_host(pool)) ASSERT_EQ(v, runs) << where;
      });
  EXPECT_GT(threw, int(kAhead));  // the launch allocates, and each of those failed it
}

TEST(FailedAllocations, CopiesFillsAndStagedWritesThatThrowRecordedNothing) {
  pool::BufferPool pool(C());
  const size_t n = 256;
  const std::vector<uint32_t> before(n, 7u);
  auto src = *DeviceArray<uint32_t>::from_host(pool, std::vector<uint32_t>(n, 9u));
  auto dst = *DeviceArray<uint32_t>::from_host(pool, before);
  auto scratch = *DeviceArray<uint32_t>::empty(pool, 1);
  auto write = [&](const std::vector<uint32_t>& v) {
    C().write(dst.handle, 0, std::as_bytes(std::span<const uint32_t>(v)));
  };
  struct Command {
    const char* name;
    std::function<void()> run;
    std::vector<uint32_t> after;
  };
  const std::vector<Command> commands = {
      {"copy", [&] { C().copy(src.handle, 0, dst.handle, 0, n * 4); }, std::vector<uint32_t>(n, 9u)},
      {"fill", [&] { C().fill_u32(dst.handle, 0, n * 4, 5u); }, std::vector<uint32_t>(n, 5u)},
      // The fill of the scratch buffer in front makes the write staged
      // through the batch.
      {"staged write",
       [&] {
         C().fill_u32(scratch.handle, 0, 4, 1u);
         write(std::vector<uint32_t>(n, 3u));
       },
       std::vector<uint32_t>(n, 3u)},
  };
  int total = 0;
  for (const Command& c : commands) {
    c.run();  // once unarmed: every pipeline made
    const int threw = fail_each_allocation(
        scratch.handle, [&] { write(before); }, c.run, [&](bool ran, const std::string& where) {
          ASSERT_EQ(dst.to_host(pool), ran ? c.after : before) << c.name << ": " << where;
        });
    total += threw;
  }
  // The batch's lists grew for one of them at some count ahead (a batch
  // recycled from longer work may hold room for all).
  EXPECT_GT(total, 0);
}

TEST(FailedAllocations, ABufferThePoolCannotCacheIsLetGo) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::empty(pool, 123);  // a size class the pool has not seen
  EXPECT_GT(pool.live_bytes(), 0u);
  {
    FailNth fail(1);
    a.release(pool);
  }
  EXPECT_EQ(pool.live_bytes(), 0u);
  EXPECT_EQ(pool.free_total(), 0u);
  auto b = DeviceArray<float>::empty(pool, 123);  // made afresh
  ASSERT_TRUE(b);
  EXPECT_EQ(pool.misses, 2u);
}
