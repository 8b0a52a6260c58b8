// What the benchmark reads about a contender from /proc: the processes of its
// tree, their CPU time and their memory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct Memory {
    std::int64_t rssKb = 0;
    std::int64_t pssKb = 0;
    std::int64_t privateDirtyKb = 0;
};

// Fields of /proc/PID/stat after the command name, which may hold spaces and
// parentheses of its own: the last ')' ends it.
inline std::vector<std::string> statFields(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// `root` and every process below it, found through the parent links.
inline std::vector<int> processTree(int root)
{
    std::multimap<int, int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto fields = statFields(std::stoi(name));
        if (fields.size() > 1) {
            children.emplace(std::stoi(fields[1]), std::stoi(name));
        }
    }
    std::vector<int> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) {
            tree.push_back(it->second);
        }
    }
    return tree;
}

// User plus system time of all threads of the processes, in seconds.
inline double cpuSeconds(const std::vector<int>& pids)
{
    std::uint64_t ticks = 0;
    for (int pid : pids) {
        const auto fields = statFields(pid);
        // utime and stime are fields 14 and 15 of the whole line.
        if (fields.size() > 12) {
            ticks += std::stoull(fields[11]) + std::stoull(fields[12]);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline std::int64_t fieldKb(const std::string& file, const std::string& key)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::stoll(line.substr(key.size()));
        }
    }
    return 0;
}

inline std::int64_t residentKb(const std::vector<int>& pids)
{
    std::int64_t total = 0;
    for (int pid : pids) {
        total += fieldKb("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
    }
    return total;
}

inline Memory memory(const std::vector<int>& pids)
{
    Memory total;
    for (int pid : pids) {
        const std::string file = "/proc/" + std::to_string(pid) + "/smaps_rollup";
        total.rssKb += fieldKb(file, "Rss:");
        total.pssKb += fieldKb(file, "Pss:");
        total.privateDirtyKb += fieldKb(file, "Private_Dirty:");
    }
    return total;
}

}  // namespace bench
