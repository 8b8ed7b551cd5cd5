#pragma once
// Resident memory of this process and every process it started (Qt WebEngine's helpers included).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace korvex::bench {

inline long StatusKib(int pid, const char *field) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return 0;
    char line[256];
    long kib = 0;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            kib = std::strtol(line + length + 1, nullptr, 10);
    std::fclose(file);
    return kib;
}

inline int ParentOf(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return -1;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = '\0';
    const char *close = std::strrchr(text, ')'); // the name may hold blanks and parentheses
    int parent = -1;
    if (close)
        std::sscanf(close + 1, " %*c %d", &parent);
    return parent;
}

/// This process and every process it started, and they in turn.
inline std::vector<int> ProcessTree() {
    std::multimap<int, int> children;
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *entry = readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid > 0)
                children.emplace(ParentOf(pid), pid);
        }
        closedir(proc);
    }
    std::vector<int> tree{static_cast<int>(getpid())};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it)
            tree.push_back(it->second);
    }
    return tree;
}

/// The summed VmRSS of the process tree, in MiB.
inline double TreeRssMib() {
    long kib = 0;
    for (const int pid : ProcessTree())
        kib += StatusKib(pid, "VmRSS");
    return kib / 1024.0;
}

} // namespace korvex::bench
