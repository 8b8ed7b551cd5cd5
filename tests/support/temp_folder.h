#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvex::testing {

/// A fresh folder removed at the end of the test.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvex-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

/// A copy of a program in a fresh folder that every user may enter, for running it as another user:
/// the build folder may lie where only its owner can go (a clone in root's home).
class ProgramCopy {
  public:
    explicit ProgramCopy(const std::filesystem::path &program) : path_(folder_.path() / program.filename()) {
        std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
        std::filesystem::copy_file(program, path_);
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
    }
    const std::filesystem::path &path() const { return path_; }

  private:
    TempFolder folder_;
    std::filesystem::path path_;
};

/// Runs check as an ordinary user: permission bits do not stop root, so as root it runs in a child
/// process that has dropped to "nobody". The result of check is the result.
inline bool RunUnprivileged(const std::function<bool()> &check) {
    if (::geteuid() != 0)
        return check();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace korvex::testing
