// The default number of threads of a pass (the reading rule: core/thread_count.h).
#include "core/thread_count.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace velmora::core {
namespace {

using u64 = std::uint64_t;

// ceil(quota / period) of one level; 0 for none or an unreadable pair.
unsigned quota_cpus(long long quota, long long period) {
    // A quota or period of zero or less, including v1's -1 for no quota, gives 0, which the
    // callers read as no limit at this level.
    if (quota <= 0 || period <= 0) return 0;
    // Ceiling division. For example, quota 150000 over period 100000 gives (150000 + 99999) /
    // 100000 = 2 CPUs. Both values are positive here, so the sum fits in u64.
    const u64 cpus = (static_cast<u64>(quota) + static_cast<u64>(period) - 1) / static_cast<u64>(period);
    return static_cast<unsigned>(std::min<u64>(cpus, kMaxPassThreads));
}

// cgroup v2's cpu.max: "max period" (none) or "quota period".
unsigned v2_quota(const std::string& folder) {
    std::ifstream file(folder + "/cpu.max");
    std::string quota;
    long long period = 0;
    // A missing file, an unreadable pair or the literal "max" means no quota at this level.
    if (!(file >> quota >> period) || quota == "max") return 0;
    char* end = nullptr;
    const long long value = std::strtoll(quota.c_str(), &end, 10);
    // The quota token must be a number to its last character, so a token such as "12x" is ignored
    // as unreadable instead of read as 12.
    return *end == '\0' ? quota_cpus(value, period) : 0;
}

// cgroup v1's cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
unsigned v1_quota(const std::string& folder) {
    std::ifstream quota_file(folder + "/cpu.cfs_quota_us"), period_file(folder + "/cpu.cfs_period_us");
    long long quota = 0, period = 0;
    // Both files must parse. If either is missing or malformed, this level counts as having no
    // quota.
    if (!(quota_file >> quota) || !(period_file >> period)) return 0;
    return quota_cpus(quota, period);
}

}  // namespace

unsigned parse_thread_count(const char* text, bool list) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    // Only blanks may come before the first digit, so a sign ("+4", "-1") or an empty value makes
    // the whole text invalid.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    u64 value = 0;
    // The value saturates at 2^32, so a long run of digits cannot overflow u64. For example,
    // "99999999999" stops at 2^32 and is then clamped to kMaxPassThreads.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) value = std::min<u64>(value * 10 + static_cast<u64>(*p - '0'), u64{1} << 32);
    while (*p == ' ' || *p == '\t') ++p;
    // After the digits and trailing blanks, the text must end, or in list mode reach a comma.
    // "4,2" gives 4 only when list is set, and "4 x" is always rejected. "0" passes this test but
    // returns 0, so it counts as unset.
    if (*p != '\0' && !(list && *p == ',')) return 0;
    return static_cast<unsigned>(std::min<u64>(value, kMaxPassThreads));
}

unsigned cgroup_cpu_quota(const std::vector<CgroupHierarchy>& hierarchies) {
    unsigned least = 0;
    for (const CgroupHierarchy& hierarchy : hierarchies) {
        for (const std::string& folder : hierarchy.folders) {
            const unsigned cpus = hierarchy.v1 ? v1_quota(folder) : v2_quota(folder);
            // Levels without a quota are skipped, and the smallest non-zero quota over every
            // folder of every hierarchy wins.
            if (cpus != 0) least = least == 0 ? cpus : std::min(least, cpus);
        }
    }
    return least;
}

unsigned usable_cpus() {
    unsigned cpus = 0;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask of the calling process is counted first. The online-CPU count is used only
    // when this is unavailable or fails.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
#endif
#if defined(_SC_NPROCESSORS_ONLN)
    if (cpus == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        if (online > 0) cpus = static_cast<unsigned>(online);
    }
#endif
    // The result is never 0, even when neither source answers.
    if (cpus == 0) cpus = 1;
    if (const unsigned quota = cgroup_cpu_quota(cgroup_hierarchies("/proc", "", "cpu"))) cpus = std::min(cpus, quota);
    return std::min(cpus, kMaxPassThreads);
}

unsigned default_pass_threads() {
    // The package's own variable takes precedence and must be a single count. OMP_NUM_THREADS is
    // consulted only when it is absent or invalid.
    if (const unsigned n = parse_thread_count(std::getenv("VELMORA_NUM_THREADS"), false)) return n;
    if (const unsigned n = parse_thread_count(std::getenv("OMP_NUM_THREADS"), true)) return n;
    return usable_cpus();
}

}  // namespace velmora::core
