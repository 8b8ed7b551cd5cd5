#include "instance_guard.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {

namespace {

std::string InstanceFolder() {
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        return runtime;
    // Without a runtime folder, a per-user folder that only its owner may enter.
    std::string folder = "/tmp/korvex-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return {};
    return folder;
}

} // namespace

std::string InstanceFile(const std::string &executableFileName, std::string_view suffix) {
    const std::string folder = InstanceFolder();
    if (folder.empty() || executableFileName.empty() || executableFileName.find('/') != std::string::npos)
        return {};
    return folder + "/" + executableFileName + std::string(suffix);
}

InstanceGuard::InstanceGuard(const std::string &executableFileName) {
    const std::string path = InstanceFile(executableFileName, ".lock");
    if (path.empty())
        return;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    owner_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

InstanceGuard::~InstanceGuard() {
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

} // namespace korvex
