#include "system/instance_guard.h"

#include "core/xdg_folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {

namespace {

// A real folder (no link) of this user's that no one else may enter: another local user who could
// plant or read it could hold the lock or take the second-start channel.
bool PrivateFolder(const struct stat &st) {
    return TrustOfFolder(st) == FolderTrust::Own && (st.st_mode & 07777) == 0700;
}

bool PrivateFolder(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && PrivateFolder(st);
}

// Makes path a private folder when it is missing; one of this user's own with a wider mode is narrowed,
// on the folder opened, never through a link.
bool MakePrivateFolder(const std::string &path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool made = fstat(fd, &st) == 0 && TrustOfFolder(st) == FolderTrust::Own;
    if (made && (st.st_mode & 07777) != 0700)
        made = fchmod(fd, 0700) == 0 && fstat(fd, &st) == 0;
    close(fd);
    return made && PrivateFolder(st);
}

std::string AbsoluteEnv(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

} // namespace

std::string InstanceFolder() {
    if (const std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
        !runtime.empty() && PrivateFolder(runtime))
        return runtime;
    if (const std::string folder = "/tmp/korvex-" + std::to_string(getuid()); MakePrivateFolder(folder))
        return folder;
    // /tmp is everyone's: someone may have taken the name first. The user's cache folder is not.
    const std::string cache = CacheHome().string();
    if (cache.empty())
        return {};
    mkdir(cache.c_str(), 0700);
    if (const std::string folder = cache + "/korvex"; MakePrivateFolder(folder))
        return folder;
    return {};
}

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
    made_ = true;
    owner_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

InstanceGuard::~InstanceGuard() {
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

} // namespace korvex
