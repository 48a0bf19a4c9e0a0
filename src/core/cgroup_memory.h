// The memory limit and usage of the control group this process is in, read from its files.
//
// Reading rule. `<proc>/self/cgroup` gives the process's group per hierarchy: the cgroup v2 line
// "0::/path", and a cgroup v1 line whose controllers include memory ("4:memory:/path",
// "4:cpu,memory:/path"). `<proc>/self/mountinfo` gives where each hierarchy is mounted: fstype
// cgroup2, or cgroup with the super option "memory". A mount shows the hierarchy from its own root
// (4th field; not "/" inside a cgroup namespace or for a bind mount of a group), so the group's
// folder is mount point + (path minus mount root); among the mounts whose root holds the path, the
// one with the longest root is read. A group at its namespace's root (a container) reads the mount's
// root. Every level from the group's folder up to the mount point bounds the process:
//   v2: memory.max ("max": none) and memory.current, less inactive_file of memory.stat;
//   v1: memory.limit_in_bytes and memory.usage_in_bytes, less total_inactive_file of memory.stat,
//       and at the group hierarchical_memory_limit of memory.stat, which also covers ancestors
//       above the mount's root.
// A limit of 2^62 bytes or more is none (v1 writes "unlimited" as the largest long rounded down to
// pages). The limit is the least over all levels of both hierarchies (a hybrid machine mounts v1
// controllers beside a unified v2 mount); the headroom is the least of limit - usage over the levels
// that have a limit, where inactive file pages, which the kernel reclaims before it fails a
// request, count as free. A missing file gives nothing: no limit, or usage 0.
#pragma once

#include "core/export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::core {

// One memory hierarchy that holds this process: its group's folder first, then each ancestor's up
// to and including the mount point.
struct CgroupHierarchy {
    bool v1 = false;
    std::vector<std::string> folders;
};

// The hierarchies that bound this process's memory, read from `<proc_root>/self/cgroup` and
// `<proc_root>/self/mountinfo`; `mount_prefix` is put before every mount point (empty for the real
// system; a temporary folder for a fake tree). With another `v1_controller` ("cpu"), the v1
// hierarchy taken is that controller's, by the same rule; the v2 one is taken whatever it is.
VELMORA_CORE_API std::vector<CgroupHierarchy> cgroup_hierarchies(const std::string& proc_root = "/proc",
                                                                 const std::string& mount_prefix = "",
                                                                 const std::string& v1_controller = "memory");

struct CgroupMemory {
    std::uint64_t limit = 0;                // the least limit in bytes; 0: none
    std::optional<std::uint64_t> headroom;  // the least limit - usage; nullopt when no limit
};

// The limit and the headroom of the given hierarchies, read now.
VELMORA_CORE_API CgroupMemory cgroup_memory(const std::vector<CgroupHierarchy>& hierarchies);

}  // namespace velmora::core
