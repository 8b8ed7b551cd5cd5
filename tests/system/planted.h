#pragma once
// Helpers of the tests that plant links, FIFOs and folders where the program keeps its files.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvex::testing {

// Runs check in a child process that must end within a bound: a read blocked on a FIFO never does.
// The check's result is the result; nothing when the child had to be killed.
inline std::optional<bool> EndsInTime(const std::function<bool()> &check) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(check() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the test keeps to see that nothing was changed: names, kinds, link targets, bytes, modes, inodes.
inline std::string Snapshot(const std::filesystem::path &folder) {
    std::string seen;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        seen += entry.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
        if (S_ISLNK(st.st_mode))
            seen += " -> " + std::filesystem::read_symlink(entry.path()).string();
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            seen += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        seen += "\n";
    }
    return seen;
}

} // namespace korvex::testing
