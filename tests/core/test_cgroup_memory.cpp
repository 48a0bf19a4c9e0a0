// Unit tests of the cgroup memory reading over fake trees of files: cgroup v2, v1's memory
// controller and both at once, limits on the group or an ancestor, none, "max", a group at its
// namespace's root and mounts whose root is not "/".
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_cgroup_root.h"
#include "harness.h"
#include "core/cgroup_memory.h"

using namespace velmora::core;
namespace fs = std::filesystem;

namespace {

using u64 = std::uint64_t;

// A line of mountinfo, with optional fields before the separator as the kernel writes them.
std::string mount(const std::string& root, const std::string& point, const std::string& fstype,
                  const std::string& options) {
    // Fields in kernel order: mount ID, parent ID, major:minor, the mount's root within its
    // hierarchy, mount point, mount options, one optional field, the "-" separator, then
    // file-system type, source (here the type again) and super options, which for cgroup v1 name
    // the controllers.
    return "30 23 0:26 " + root + " " + point + " rw,nosuid,nodev shared:9 - " + fstype + " " + fstype + " " +
           options + "\n";
}
// A cgroup2 mount; root defaults to "/", and a longer root models a mount made from inside a
// group.
std::string v2_mount(const std::string& point, const std::string& root = "/") {
    return mount(root, point, "cgroup2", "rw,nsdelegate");
}
// A v1 mount; the default options name the memory controller, and a caller passes other options to
// model a hierarchy with other or extra controllers.
std::string v1_mount(const std::string& point, const std::string& root = "/", const std::string& options = "rw,memory") {
    return mount(root, point, "cgroup", options);
}
// Lines that must not be taken for a memory hierarchy: a proc mount and a v1 hierarchy holding
// only cpu; the "no cgroup mount" case expects no limit when only these are mounted.
const std::string kOtherMounts = mount("/", "/proc", "proc", "rw") + v1_mount("/sys/fs/cgroup/cpu", "/", "rw,cpu");

const std::string kUnlimited = "9223372036854771712";  // v1's "unlimited" with 4 KiB pages
// A v1 memory.stat holding just the keys the cases vary: total_inactive_file, and
// hierarchical_memory_limit, which carries a limit set above the group even when that ancestor's
// folder lies outside the mount, as in the cpu,memory case.
std::string v1_stat(const std::string& hierarchical, const std::string& inactive = "0") {
    return "cache 0\nrss 4096\ntotal_inactive_file " + inactive + "\nhierarchical_memory_limit " + hierarchical + "\n";
}

// The memory hierarchies of a fake root.
struct FakeTree : FakeCgroupRoot {
    using FakeCgroupRoot::FakeCgroupRoot;
    // Reads proc from the fake root and passes the fake root as the prefix, so mount points from
    // mountinfo resolve to folders below the temporary folder.
    std::vector<CgroupHierarchy> hierarchies() const { return cgroup_hierarchies(root + "/proc", root); }
};

// One scenario and the result expected from cgroup_memory; a limit of 0 and no headroom both stand
// for no limit found.
struct Case {
    const char* name;
    std::string cgroup;
    std::string mountinfo;
    Files files;
    u64 limit;
    std::optional<u64> headroom;
};

// The group's folder below the v2 mount point and below the v1 memory mount point, ending in "/"
// so file names can be appended.
const std::string kV2Group = "sys/fs/cgroup/batch/job7/";
const std::string kV1Group = "sys/fs/cgroup/memory/batch/job7/";

// Worked expectations: the first case gives 1000000 - 300000 + 100000 = 800000; the second takes
// the least limit min(3000, 5000) = 3000 and the least headroom min(3000 - 1000, 5000 - 4500) =
// 500; the first v1 case gives 4096000 - 1500000 + 500000 = 3096000; the hybrid with both limited
// takes min(5000, 6000) = 5000 and min(5000 - 0, 6000 - 5500) = 500. In mountinfo "\040" is the
// escaped space of "my job".
const std::vector<Case> kCases = {
    {"v2, a limit on the group; inactive file pages count as free",
     "0::/batch/job7\n", kOtherMounts + v2_mount("/sys/fs/cgroup"),
     {{kV2Group + "memory.max", "1000000\n"},
      {kV2Group + "memory.current", "300000\n"},
      {kV2Group + "memory.stat", "anon 200000\nfile 100000\ninactive_file 100000\n"},
      {"sys/fs/cgroup/batch/memory.max", "max\n"}},
     1000000, 800000},
    {"v2, the least limit on the group, the least headroom on an ancestor (siblings use it)",
     "0::/batch/job7\n", v2_mount("/sys/fs/cgroup"),
     {{kV2Group + "memory.max", "3000\n"},
      {kV2Group + "memory.current", "1000\n"},
      {"sys/fs/cgroup/batch/memory.max", "5000\n"},
      {"sys/fs/cgroup/batch/memory.current", "4500\n"}},
     3000, 500},
    {"v2, usage above the limit leaves nothing",
     "0::/batch/job7\n", v2_mount("/sys/fs/cgroup"),
     {{"sys/fs/cgroup/batch/memory.max", "5000\n"}, {"sys/fs/cgroup/batch/memory.current", "6000\n"}},
     5000, 0},
    {"v2, \"max\" everywhere", "0::/batch/job7\n", v2_mount("/sys/fs/cgroup"),
     {{kV2Group + "memory.max", "max\n"}, {kV2Group + "memory.current", "1000\n"},
      {"sys/fs/cgroup/batch/memory.max", "max\n"}},
     0, std::nullopt},
    {"no files", "0::/batch/job7\n", v2_mount("/sys/fs/cgroup"), {}, 0, std::nullopt},
    {"no cgroup mount", "0::/batch/job7\n", kOtherMounts, {{kV2Group + "memory.max", "1000\n"}}, 0, std::nullopt},
    {"v2 at its namespace's root reads the mount's root and nothing below",
     "0::/\n", v2_mount("/sys/fs/cgroup"),
     {{"sys/fs/cgroup/memory.max", "2000\n"},
      {"sys/fs/cgroup/memory.current", "500\n"},
      {"sys/fs/cgroup/other/memory.max", "100\n"}},
     2000, 1500},
    {"v2 mounted from a group: its folder is below the mount point, not at the full path",
     "0::/docker/abc/inner\n", v2_mount("/sys/fs/cgroup", "/docker/abc"),
     {{"sys/fs/cgroup/inner/memory.max", "700\n"},
      {"sys/fs/cgroup/docker/abc/inner/memory.max", "1\n"}},
     700, 700},
    {"v2 mounted twice: the mount with the longer root",
     "0::/batch/job7\n", v2_mount("/mnt/my\\040job", "/batch/job7") + v2_mount("/sys/fs/cgroup"),
     {{"mnt/my job/memory.max", "900\n"}},
     900, 900},
    {"v1, a limit on the group",
     "4:memory:/batch/job7\n2:cpu:/\n1:name=systemd:/batch\n", kOtherMounts + v1_mount("/sys/fs/cgroup/memory"),
     {{kV1Group + "memory.limit_in_bytes", "4096000\n"},
      {kV1Group + "memory.usage_in_bytes", "1500000\n"},
      {kV1Group + "memory.stat", v1_stat("4096000", "500000")},
      {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", kUnlimited + "\n"},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", kUnlimited + "\n"}},
     4096000, 3096000},
    {"v1, a limit on an ancestor",
     "4:memory:/batch/job7\n", v1_mount("/sys/fs/cgroup/memory"),
     {{kV1Group + "memory.limit_in_bytes", kUnlimited + "\n"},
      {kV1Group + "memory.usage_in_bytes", "50\n"},
      {kV1Group + "memory.stat", v1_stat("3000")},
      {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "3000\n"},
      {"sys/fs/cgroup/memory/batch/memory.usage_in_bytes", "2900\n"}},
     3000, 100},
    {"v1 with cpu beside memory, mounted from a group: the limit above the mount's root",
     "3:cpu,memory:/ns/job\n", v1_mount("/sys/fs/cgroup/cpu,memory", "/ns", "rw,cpu,memory"),
     {{"sys/fs/cgroup/cpu,memory/job/memory.limit_in_bytes", kUnlimited + "\n"},
      {"sys/fs/cgroup/cpu,memory/job/memory.usage_in_bytes", "600\n"},
      {"sys/fs/cgroup/cpu,memory/job/memory.stat", v1_stat("2000")}},
     2000, 1400},
    {"v1 unlimited", "4:memory:/batch/job7\n", v1_mount("/sys/fs/cgroup/memory"),
     {{kV1Group + "memory.limit_in_bytes", kUnlimited + "\n"},
      {kV1Group + "memory.usage_in_bytes", "5083136\n"},
      {kV1Group + "memory.stat", v1_stat(kUnlimited)}},
     0, std::nullopt},
    {"hybrid, the unified mount without the memory controller: v1's limit",
     "4:memory:/batch/job7\n0::/batch/job7\n",
     v1_mount("/sys/fs/cgroup/memory") + v2_mount("/sys/fs/cgroup/unified"),
     {{kV1Group + "memory.limit_in_bytes", "8000\n"}, {kV1Group + "memory.usage_in_bytes", "1000\n"}},
     8000, 7000},
    {"hybrid, both limited: the least limit of one and the least headroom of the other",
     "0::/batch/job7\n4:memory:/batch/job7\n",
     v2_mount("/sys/fs/cgroup/unified") + v1_mount("/sys/fs/cgroup/memory"),
     {{"sys/fs/cgroup/unified/batch/job7/memory.max", "5000\n"},
      {"sys/fs/cgroup/unified/batch/job7/memory.current", "0\n"},
      {kV1Group + "memory.limit_in_bytes", "6000\n"},
      {kV1Group + "memory.usage_in_bytes", "5500\n"}},
     5000, 500},
};

// Prints an absent headroom as "none" so a failure message can show it.
std::string text(std::optional<u64> value) { return value ? std::to_string(*value) : "none"; }

}  // namespace

// Each case builds its own tree, removed when the iteration ends, so no case sees another's files.
TEST(cgroup_memory_over_fake_trees) {
    for (const Case& c : kCases) {
        const FakeTree tree(c.cgroup, c.mountinfo, c.files);
        const CgroupMemory memory = cgroup_memory(tree.hierarchies());
        // One check per case; the message carries the case's name and the values actually read,
        // since CHECK alone would print only the condition.
        CHECK_MSG(memory.limit == c.limit && memory.headroom == c.headroom,
                  std::string(c.name) + ": limit " + std::to_string(memory.limit) + ", headroom " +
                      text(memory.headroom));
    }
}

// The v1 group "/ns/x/" under a mount whose root is "/ns" becomes "x" below the mount point, with
// the trailing slash dropped; the v2 group "/a/b" under root "/" keeps both levels.
TEST(hierarchies_list_the_group_then_each_ancestor_up_to_the_mount_point) {
    const FakeTree tree("0::/a/b\n4:memory:/ns/x/\n",
                        v2_mount("/sys/fs/cgroup/unified") + v1_mount("/sys/fs/cgroup/memory", "/ns"), {});
    const std::vector<CgroupHierarchy> found = tree.hierarchies();
    const std::string m = tree.root + "/sys/fs/cgroup/";
    CHECK(found.size() == 2);
    // Stops on a wrong count so the indexing below stays within the vector.
    if (found.size() != 2) return;
    CHECK(!found[0].v1 && found[0].folders ==
                              std::vector<std::string>({m + "unified/a/b", m + "unified/a", m + "unified"}));
    CHECK(found[1].v1 && found[1].folders == std::vector<std::string>({m + "memory/x", m + "memory"}));
}

TEST(a_path_outside_every_mount_root_reads_nothing) {
    // "/nsa" is not below "/ns"; a group moved out of its namespace's root reads as "/../x".
    const FakeTree tree("4:memory:/nsa/x\n0::/../x\n",
                        v1_mount("/sys/fs/cgroup/memory", "/ns") + v2_mount("/sys/fs/cgroup"),
                        {{"sys/fs/x/memory.max", "1000\n"}});
    // Neither path lies below its mount's root, so no hierarchy is returned and the stray
    // memory.max under sys/fs/x is never reached.
    CHECK(tree.hierarchies().empty());
}

// Exit status 0 only when every test passed, as run_all returns it.
int main() { return harness::run_all(); }
