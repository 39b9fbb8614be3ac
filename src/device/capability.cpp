#include "device/capability.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "device/abflag.hpp"
#include "device/runtime.hpp"

namespace zorv_device::capability {

namespace {
const runtime::DeviceProps& props() { return runtime::default_props(); }

bool hidden(const char* name) {
  // Only the per-thread override map can hide a feature; the check goes
  // through var() with the override present, so the environment is not read.
  return abflag::limit_override(name, 1) == 0;
}

// Parses an optional "+" and ASCII digits into a non-zero u32.
std::optional<uint32_t> parse_units(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return uint32_t(v);
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII digits alone into a u64; no value for anything else or an overflow.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> whole_cpus(std::optional<uint64_t> quota, std::optional<uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return std::max<uint64_t>(1, *quota / *period + (*quota % *period != 0));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool has_item(std::string_view list, std::string_view item) {
  for (auto part : split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// A path field of mountinfo, whose blanks and backslashes are written as
// octal escapes ("\040").
std::string unescape(std::string_view s) {
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Mount {
  std::string root;
  std::string point;
};

// The first mount of mountinfo that `wanted(fstype, super_options)` picks.
template <class Wanted>
std::optional<Mount> find_mount(std::string_view mountinfo, Wanted wanted) {
  for (auto line : split(mountinfo, '\n')) {
    const auto fields = split(trim(line), ' ');
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    if (wanted(fields[dash + 1], fields[dash + 3])) return Mount{unescape(fields[3]), unescape(fields[4])};
  }
  return std::nullopt;
}

// The cgroup directory of `path` under `mount` and each of its parents up
// to the mount's root, deepest first; none when the path lies outside what
// the mount shows.
std::vector<std::string> dirs_up(std::string_view path, const Mount& mount) {
  for (auto part : split(path, '/')) {
    if (part == "..") return {};  // above the namespace's root
  }
  std::string_view root = mount.root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return {};
  std::string_view rel = path.substr(root.size());
  if (!rel.empty() && rel.front() != '/') return {};
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  std::string_view point = mount.point;
  while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
  std::vector<std::string> out;
  for (;;) {
    out.push_back(std::string(point) + std::string(rel));
    if (rel.empty()) return out;
    rel = rel.substr(0, rel.rfind('/'));
  }
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream text;
  text << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return std::move(text).str();
}

// CPUs in the calling thread's affinity mask, with a set grown until the
// kernel's mask fits in it.
std::optional<uint64_t> affinity_cpus() {
  for (size_t cpus = 1024; cpus <= (size_t(1) << 24); cpus *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return std::nullopt;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int n = CPU_COUNT_S(bytes, set.get());
      if (n <= 0) return std::nullopt;
      return uint64_t(n);
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// The smallest CPU quota of the process's cgroups, in whole CPUs.
std::optional<uint64_t> quota_cpus() {
  const auto cgroup = read_file("/proc/self/cgroup");
  const auto mountinfo = read_file("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return std::nullopt;
  const CgroupDirs dirs = cgroup_dirs(*cgroup, *mountinfo);
  std::optional<uint64_t> least;
  const auto take = [&](std::optional<uint64_t> q) {
    if (q && (!least || *q < *least)) least = q;
  };
  for (const auto& d : dirs.v2) {
    if (auto t = read_file(d + "/cpu.max")) take(quota_cpus_v2(*t));
  }
  for (const auto& d : dirs.v1) {
    auto quota = read_file(d + "/cpu.cfs_quota_us");
    auto period = read_file(d + "/cpu.cfs_period_us");
    if (quota && period) take(quota_cpus_v1(*quota, *period));
  }
  return least;
}
}  // namespace

std::optional<uint64_t> quota_cpus_v2(std::string_view cpu_max) {
  const auto fields = split(trim(cpu_max), ' ');
  if (fields.size() != 2) return std::nullopt;
  return whole_cpus(parse_u64(fields[0]), parse_u64(fields[1]));
}

std::optional<uint64_t> quota_cpus_v1(std::string_view cfs_quota_us, std::string_view cfs_period_us) {
  return whole_cpus(parse_u64(trim(cfs_quota_us)), parse_u64(trim(cfs_period_us)));
}

CgroupDirs cgroup_dirs(std::string_view proc_self_cgroup, std::string_view mountinfo) {
  CgroupDirs out;
  const auto v2_mount = find_mount(mountinfo, [](std::string_view type, std::string_view) { return type == "cgroup2"; });
  const auto v1_mount = find_mount(mountinfo, [](std::string_view type, std::string_view super) {
    return type == "cgroup" && has_item(super, "cpu");
  });
  for (auto line : split(proc_self_cgroup, '\n')) {
    // HIERARCHY:CONTROLLERS:PATH, the path possibly holding colons itself.
    const size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const auto id = line.substr(0, a);
    const auto controllers = line.substr(a + 1, b - a - 1);
    const auto path = line.substr(b + 1);
    if (path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      if (v2_mount && out.v2.empty()) out.v2 = dirs_up(path, *v2_mount);
    } else if (has_item(controllers, "cpu")) {
      if (v1_mount && out.v1.empty()) out.v1 = dirs_up(path, *v1_mount);
    }
  }
  return out;
}

uint32_t detected_cpus() {
  uint64_t n = 0;
  if (auto a = affinity_cpus()) {
    n = *a;
  } else {
    n = std::thread::hardware_concurrency();
    if (n == 0) n = 8;
  }
  // The quota is read from files: a read that cannot be made (no memory
  // for it) leaves the affinity count.
  try {
    if (auto q = quota_cpus()) n = std::min(n, *q);
  } catch (...) {
  }
  const uint32_t m = uint32_t(n);
  return m == 0 ? 1u : m;
}

bool feature_enabled(uint8_t kind) {
  if (kind != kKindF64) return false;
  if (hidden(kOverrideF64)) return false;
  return props().f64;
}

bool plane_supported() {
  if (hidden(kOverrideSubgroup)) return false;
  return props().subgroup;
}

uint32_t active_plane_width() {
  return uint32_t(abflag::limit_override(kOverrideSubgroupWidth, props().subgroup_size));
}

size_t active_max_shared_memory() {
  return size_t(abflag::limit_override(kOverrideMaxShared, props().max_shared_memory));
}

uint32_t gather_launch_width() { return 256; }

uint32_t max_workgroups_per_dim() {
  return uint32_t(abflag::limit_override(kOverrideMaxWorkgroups, props().max_workgroups[0]));
}

uint32_t loop_budget() { return uint32_t(abflag::limit_override(kOverrideLoopBudget, props().loop_budget)); }

uint64_t max_binding_bytes() { return abflag::limit_override(kOverrideMaxBinding, props().max_binding); }

uint32_t cpu_launch_units() {
  if (auto v = abflag::var("ZORV_CPU_UNITS")) {
    if (auto n = parse_units(*v)) return *n;
  }
  static const uint32_t detected = detected_cpus();
  return detected;
}

}  // namespace zorv_device::capability
