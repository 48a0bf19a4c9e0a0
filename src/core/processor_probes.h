// What the machine offers the gate kernels: the instruction set they run in (the processor's and
// the operating system's support, narrowed by VELMORA_KERNELS or by set_kernel_path, declared in
// core/gate_application.h) and the size of the processor's last-level cache. Internal to gate
// application.
#pragma once

#include "core/gate_application.h"
#include "core/gate_kernels.h"

#include <cstdint>

namespace velmora::core {

// The kernel table of `path`: the baseline one for a path this build has no kernels for. The
// table is chosen by the build alone; whether this machine can run it is kernel_path_available's
// question.
VELMORA_CORE_API const kernels::KernelTable& kernel_table(KernelPath path);

// The size of the processor's largest data cache as the system describes it (the first
// processor's caches in sysfs: the highest level that holds data), read once; 0 when unknown.
VELMORA_CORE_API std::uint64_t last_level_cache_bytes();

}  // namespace velmora::core
