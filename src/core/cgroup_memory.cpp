// The memory limit and usage of this process's control group. The reading rule: core/cgroup_memory.h.
#include "core/cgroup_memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velmora::core {
namespace {

using u64 = std::uint64_t;

// Where a process's group lies in one hierarchy, from a line of /proc/self/cgroup.
struct Membership {
    bool v1 = false;
    std::string path;
};

// A cgroup mount from a line of /proc/self/mountinfo.
struct Mount {
    bool v1 = false;
    std::string root;
    std::string point;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
    return parts;
}

bool has(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// "0::/path" (v2) and "N:...,memory,...:/path" (v1's controller, here memory); other lines are skipped.
std::vector<Membership> memberships(const std::string& proc_root, const std::string& controller) {
    std::vector<Membership> found;
    std::ifstream file(proc_root + "/self/cgroup");
    for (std::string line; std::getline(file, line);) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) found.push_back({false, path});
        else if (has(split(controllers, ','), controller)) found.push_back({true, path});
    }
    return found;
}

// "id parent dev root point options [optional fields] - fstype source super-options".
std::vector<Mount> cgroup_mounts(const std::string& proc_root, const std::string& controller) {
    std::vector<Mount> found;
    std::ifstream file(proc_root + "/self/mountinfo");
    for (std::string line; std::getline(file, line);) {
        const std::vector<std::string> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields.end() - dash < 4) continue;
        const std::string& fstype = dash[1];
        const bool v2 = fstype == "cgroup2", v1 = fstype == "cgroup" && has(split(dash[3], ','), controller);
        if (v1 || v2) found.push_back({v1, unescape(fields[3]), unescape(fields[4])});
    }
    return found;
}

// The path below the mount's root, without a trailing '/' ("" for the root itself); nullopt when
// the mount does not show the path, or the path climbs above it ("/../x": a group outside this
// process's cgroup namespace).
std::optional<std::string> below_root(const std::string& path, const std::string& root) {
    if (has(split(path, '/'), "..")) return std::nullopt;
    std::string rest;
    if (root == "/") rest = path;
    else if (path == root || path.rfind(root + "/", 0) == 0) rest = path.substr(root.size());
    else return std::nullopt;
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return rest;
}

// The group's folder and its ancestors' up to the mount point.
std::vector<std::string> folders_up(const std::string& point, std::string below) {
    std::vector<std::string> folders;
    for (;;) {
        folders.push_back(point + below);
        if (below.empty()) return folders;
        below.erase(below.rfind('/'));
    }
}

// Limits of 2^62 bytes or more, v1's "unlimited" among them, are none.
constexpr u64 kNoLimit = u64{1} << 62;

std::optional<u64> number_in(const std::string& path) {
    std::ifstream file(path);
    u64 value = 0;
    if (file >> value) return value;
    return std::nullopt;  // a missing file or "max"
}

std::optional<u64> limit_in(const std::string& path) {
    const auto value = number_in(path);
    if (value && *value < kNoLimit) return value;
    return std::nullopt;
}

std::optional<u64> stat_value(const std::string& folder, const std::string& key) {
    std::ifstream file(folder + "/memory.stat");
    std::string name;
    for (u64 value = 0; file >> name >> value;)
        if (name == key) return value;
    return std::nullopt;
}

struct MemoryFiles {
    const char* limit;
    const char* usage;
    const char* inactive_file;  // key in memory.stat
};
constexpr MemoryFiles kV2Files{"/memory.max", "/memory.current", "inactive_file"};
constexpr MemoryFiles kV1Files{"/memory.limit_in_bytes", "/memory.usage_in_bytes", "total_inactive_file"};

// Takes `limit` and the headroom it leaves beside the usage in `folder` into `memory`.
void bound_by(CgroupMemory& memory, u64 limit, const std::string& folder, const MemoryFiles& files) {
    const u64 usage = number_in(folder + files.usage).value_or(0);
    const u64 in_use = usage - std::min(usage, stat_value(folder, files.inactive_file).value_or(0));
    const u64 headroom = limit - std::min(limit, in_use);
    memory.limit = memory.limit == 0 ? limit : std::min(memory.limit, limit);
    memory.headroom = std::min(memory.headroom.value_or(headroom), headroom);
}

}  // namespace

std::vector<CgroupHierarchy> cgroup_hierarchies(const std::string& proc_root, const std::string& mount_prefix,
                                                const std::string& v1_controller) {
    const std::vector<Mount> mounts = cgroup_mounts(proc_root, v1_controller);
    std::vector<CgroupHierarchy> found;
    for (const Membership& member : memberships(proc_root, v1_controller)) {
        const Mount* best = nullptr;
        std::string below;
        for (const Mount& mount : mounts) {
            if (mount.v1 != member.v1 || (best && best->root.size() >= mount.root.size())) continue;
            if (const auto rest = below_root(member.path, mount.root)) {
                best = &mount;
                below = *rest;
            }
        }
        if (best) found.push_back({member.v1, folders_up(mount_prefix + best->point, below)});
    }
    return found;
}

CgroupMemory cgroup_memory(const std::vector<CgroupHierarchy>& hierarchies) {
    CgroupMemory memory;
    for (const CgroupHierarchy& hierarchy : hierarchies) {
        const MemoryFiles& files = hierarchy.v1 ? kV1Files : kV2Files;
        for (const std::string& folder : hierarchy.folders)
            if (const auto limit = limit_in(folder + files.limit)) bound_by(memory, *limit, folder, files);
        if (!hierarchy.v1 || hierarchy.folders.empty()) continue;
        const std::string& group = hierarchy.folders.front();
        const auto above = stat_value(group, "hierarchical_memory_limit");
        if (above && *above < kNoLimit) bound_by(memory, *above, group, files);
    }
    return memory;
}

}  // namespace velmora::core
