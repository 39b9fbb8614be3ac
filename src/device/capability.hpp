// What the active device can do, as the drivers ask for it. Each query reads
// the active client's properties afresh; tests can lower them on one thread
// through the switch overrides named below.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_device::capability {

// Override names (per-thread override map only, never the environment).
inline constexpr const char* kOverrideF64 = "ZORV_CAP_F64";                  // "0" hides float64
inline constexpr const char* kOverrideSubgroup = "ZORV_CAP_SUBGROUP";        // "0" hides subgroups
inline constexpr const char* kOverrideSubgroupWidth = "ZORV_CAP_SUBGROUP_WIDTH";
inline constexpr const char* kOverrideMaxShared = "ZORV_CAP_MAX_SHARED";
inline constexpr const char* kOverrideMaxWorkgroups = "ZORV_CAP_MAX_WORKGROUPS";
inline constexpr const char* kOverrideMaxBinding = "ZORV_CAP_MAX_BINDING";
inline constexpr const char* kOverrideLoopBudget = "ZORV_CAP_LOOP_BUDGET";

// Scalar kind code of the 64-bit float.
inline constexpr uint8_t kKindF64 = 11;

bool feature_enabled(uint8_t kind);
bool plane_supported();
uint32_t active_plane_width();
size_t active_max_shared_memory();
uint32_t gather_launch_width();
uint32_t max_workgroups_per_dim();
uint64_t max_binding_bytes();
// Loop iterations one kernel invocation may run in total (see DeviceProps::loop_budget).
uint32_t loop_budget();
// Host worker threads: ZORV_CPU_UNITS when it holds a valid count, else the
// CPUs this process may use (detected once, by detected_cpus()).
uint32_t cpu_launch_units();

// The CPUs the process may use: the CPUs of its affinity mask, no more than
// the smallest CPU quota of its cgroups (cgroup_dirs() below) where one is
// set; std::thread::hardware_concurrency() when the mask cannot be read, 8
// when that cannot tell either. Taken modulo 2^32, at least 1. Reads the
// system afresh on each call.
uint32_t detected_cpus();

// Whole CPUs that a cgroup CPU quota grants, quota / period rounded up (at
// least 1), from the text of a cgroup v2 `cpu.max` file ("QUOTA PERIOD" in
// microseconds, "max PERIOD" when there is no quota) or of the cgroup v1
// `cpu.cfs_quota_us` (-1 for none) and `cpu.cfs_period_us` files. No value
// when there is no quota or the text does not read as one.
std::optional<uint64_t> quota_cpus_v2(std::string_view cpu_max);
std::optional<uint64_t> quota_cpus_v1(std::string_view cfs_quota_us, std::string_view cfs_period_us);

// The directories whose CPU quotas bind the process, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: its own cgroup and each parent
// up to the root of the hierarchy's mount, deepest first, for the cgroup v2
// hierarchy (`v2`, holding `cpu.max`) and the cgroup v1 hierarchy of the
// "cpu" controller (`v1`, holding the cfs files). Empty where the process
// has no such hierarchy or it is not mounted.
struct CgroupDirs {
  std::vector<std::string> v2;
  std::vector<std::string> v1;
};
CgroupDirs cgroup_dirs(std::string_view proc_self_cgroup, std::string_view mountinfo);

}  // namespace zorv_device::capability
