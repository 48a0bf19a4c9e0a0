// How many threads the passes of core/parallel.h use when no count is set: the package's variable
// VELMORA_NUM_THREADS, else OMP_NUM_THREADS (the convention users already follow for numeric
// libraries), else the CPUs this process may use.
//
// Reading rule. A variable holds a positive integer, blanks around it allowed; OMP_NUM_THREADS may
// hold a comma-separated list (one count per nesting level), of which the first is read. A value
// that is not a positive integer is ignored, as if unset; a count above kMaxPassThreads is read as
// kMaxPassThreads. The CPUs the process may use are those of its affinity mask, bounded by its
// cgroup's CPU quota: the least over the group and its ancestors of ceil(quota / period), from
// cpu.max ("max" or "quota period") in cgroup v2 and cpu.cfs_quota_us (-1: none) over
// cpu.cfs_period_us in v1's cpu controller.
#pragma once

#include "core/export.h"

#include "core/cgroup_memory.h"

#include <vector>

namespace velmora::core {

// More threads than this are never made, whatever a variable says.
inline constexpr unsigned kMaxPassThreads = 256;

// The count `text` holds (`list`: the first of a comma-separated list); 0 when it is null or holds
// no positive integer.
VELMORA_CORE_API unsigned parse_thread_count(const char* text, bool list);

// The CPU quota of the given cpu hierarchies (cgroup_hierarchies(..., "cpu")), in whole CPUs
// rounded up; 0 when there is none.
VELMORA_CORE_API unsigned cgroup_cpu_quota(const std::vector<CgroupHierarchy>& hierarchies);

// The CPUs this process may use now (at least 1).
VELMORA_CORE_API unsigned usable_cpus();

// The count the rule above gives, read now (at least 1, at most kMaxPassThreads).
VELMORA_CORE_API unsigned default_pass_threads();

}  // namespace velmora::core
