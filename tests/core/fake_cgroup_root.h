// A fake file-system root for the cgroup tests: proc/self/cgroup, proc/self/mountinfo and the given
// files below a new temporary folder, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using Files = std::vector<std::pair<std::string, std::string>>;  // path below the fake root, text

struct FakeCgroupRoot {
    FakeCgroupRoot(const std::string& cgroup, const std::string& mountinfo, const Files& files) {
        std::string pattern = (std::filesystem::temp_directory_path() / "cgroup-XXXXXX").string();
        root = mkdtemp(pattern.data());
        write("proc/self/cgroup", cgroup);
        write("proc/self/mountinfo", mountinfo);
        for (const auto& [path, text] : files) write(path, text);
    }
    ~FakeCgroupRoot() { std::filesystem::remove_all(root); }
    FakeCgroupRoot(const FakeCgroupRoot&) = delete;
    FakeCgroupRoot& operator=(const FakeCgroupRoot&) = delete;
    void write(const std::string& path, const std::string& text) const {
        const std::filesystem::path file = std::filesystem::path(root) / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::string root;
};
