// What the active device can do, as the drivers ask for it. Each query reads
// the active client's properties afresh; tests can lower them on one thread
// through the switch overrides named below.
#pragma once
#include <cstddef>
#include <cstdint>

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
uint32_t cpu_launch_units();

}  // namespace zorv_device::capability
