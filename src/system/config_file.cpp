#include "system/config_file.h"

#include "core/xdg_folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {
namespace {

// Writes all of data; false with errno set when the file refuses some of it.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::filesystem::path ConfigFolder() {
    const std::filesystem::path config = ConfigHome();
    return config.empty() ? std::filesystem::path("/.config") : config;
}

int OpenOwnFolder(const std::filesystem::path &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || TrustOfFolder(st) != FolderTrust::Own)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

ReplaceResult ReplaceFile(const std::filesystem::path &target, std::string_view bytes) {
    // Only a folder of the user's own is written in: one that is a link, another user's or open to
    // others' writes could have had anything planted in it, or send the file elsewhere.
    const int folder = OpenOwnFolder(target.parent_path().empty() ? "." : target.parent_path());
    if (folder < 0)
        return {false, errno};
    // Created with 0666 so the user's umask decides who may read it, as for any file the user makes
    // (mkstemp's 0600 widened by hand would override a stricter umask).
    const std::string name = target.filename().string();
    const std::string stem = "." + name + ".";
    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%d.%u.%u", static_cast<int>(::getpid()), attempt,
                      static_cast<unsigned>(std::rand()));
        temp = stem + suffix;
        fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        ::close(folder);
        return {false, error};
    }
    int error = 0;
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlinkat(folder, temp.c_str(), 0);
    ::close(folder);
    return {true, error};
}

} // namespace korvex
