/*
 * Gives the configuration code its file primitives, each acting on a name inside an already opened
 * folder descriptor. ModeAt looks without following links, OpenRegularFileAt opens only regular
 * files, and ReplaceFileAt swaps in new contents through a temporary file and a rename. Callers
 * hold the descriptors these return in Descriptor, which closes them.
 */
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
    // A short write returns how many bytes went out and the rest is sent again: 10 bytes taken as
    // 4, then 6.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A zero return would loop forever, so it counts as a failure.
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

Descriptor::~Descriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

int OpenOwnFolder(const std::filesystem::path &folder) {
    FolderTrust trust = FolderTrust::Own;
    // An empty path means the current folder.
    return OpenOwnFolderAt(AT_FDCWD, folder.empty() ? std::filesystem::path(".") : folder, trust);
}

mode_t ModeAt(int folder, const std::string &name) {
    struct stat st {};
    // Any failure of fstatat, not only a missing name, reads as nothing there.
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mode
                                                                          : static_cast<mode_t>(-1);
}

std::string_view NotAFileText(mode_t mode) {
    if (S_ISLNK(mode))
        return "is a link";
    if (S_ISDIR(mode))
        return "is a folder";
    if (S_ISFIFO(mode))
        return "is a FIFO";
    return "is not a regular file";
}

int OpenRegularFileAt(int folder, const std::string &name, int access) {
    // Looked at first, so that nothing else is ever opened: opening a device can act on it.
    const mode_t mode = ModeAt(folder, name);
    if (mode != static_cast<mode_t>(-1) && !S_ISREG(mode)) {
        errno = ELOOP;
        return -1;
    }
    // O_NOFOLLOW refuses a link put there since the look, and O_NONBLOCK keeps a FIFO swapped in
    // from blocking the open.
    const int fd = ::openat(folder, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    // Checked again on what was opened, as the name may have changed since the look.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

ReplaceResult ReplaceFileAt(int folder, const std::string &name, std::string_view bytes) {
    // Created with 0666 so the user's umask decides who may read it, as for any file the user makes
    // (mkstemp's 0600 widened by hand would override a stricter umask).
    const std::string stem = "." + name + ".";
    std::string temp;
    int fd = -1;
    // O_EXCL never reuses an existing file: a taken name gives EEXIST and another attempt, up to
    // 100, while any other error stops at once.
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%d.%u.%u", static_cast<int>(::getpid()), attempt,
                      static_cast<unsigned>(std::rand()));
        temp = stem + suffix;
        fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // Nothing was made, so created is false with the last open's errno.
    if (fd < 0)
        return {false, errno};
    int error = 0;
    // Synced before the rename, so the name never points at contents not yet on disk; only the
    // first error is kept.
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
        error = errno;
    // The temporary file goes on every failure, the rename's included.
    if (error != 0)
        ::unlinkat(folder, temp.c_str(), 0);
    return {true, error};
}

} // namespace korvex
