/*
 * Finds the user's home and XDG folders from the environment and the passwd entry, and judges
 * whether a folder may hold the user's private files. TrustOfFolder classifies a stat result.
 * OpenOwnFolderAt opens without following a link and then judges the descriptor itself, so the
 * check and the later use concern the same folder. FolderTrustText words each verdict to follow a
 * path.
 */
#include "core/xdg_folders.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace korvex {
namespace {

// Relative values are ignored, as the XDG base-directory rules ask; an empty one counts as unset.
const char *AbsoluteEnv(const char *name) {
    const char *value = std::getenv(name);
    // An empty value starts with '\0', not '/', so it counts as unset.
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::filesystem::path XdgHome(const char *variable, const char *underHome) {
    if (const char *value = AbsoluteEnv(variable))
        return value;
    const std::filesystem::path home = HomeFolder();
    // Without a home the result is empty, never a relative ".config".
    return home.empty() ? home : home / underHome;
}

} // namespace

std::filesystem::path HomeFolder() {
    if (const char *home = AbsoluteEnv("HOME"))
        return home;
    // The passwd entry of the real uid is used only when HOME is not absolute; a relative pw_dir
    // is rejected as well.
    if (const passwd *pw = ::getpwuid(::getuid());
        pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return {};
}

std::filesystem::path ConfigHome() {
    return XdgHome("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path DataHome() {
    return XdgHome("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path CacheHome() {
    return XdgHome("XDG_CACHE_HOME", ".cache");
}

FolderTrust TrustOfFolder(const struct stat &st) {
    // Checks run in order: link, non-folder, owner against the effective uid, then group or other
    // write bits. A folder of mode 0775 owned by the user gives OthersMayWrite.
    if (S_ISLNK(st.st_mode))
        return FolderTrust::Link;
    if (!S_ISDIR(st.st_mode))
        return FolderTrust::NotAFolder;
    if (st.st_uid != ::geteuid())
        return FolderTrust::OthersOwnIt;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return FolderTrust::OthersMayWrite;
    return FolderTrust::Own;
}

FolderTrust TrustOfFolder(const std::filesystem::path &path) {
    struct stat st {};
    // Any lstat failure is reported as Missing.
    if (::lstat(path.c_str(), &st) != 0)
        return FolderTrust::Missing;
    return TrustOfFolder(st);
}

int OpenOwnFolderAt(int parent, const std::filesystem::path &name, FolderTrust &trust) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        const int error = errno;
        // What stands there says why; a link or a file fails the open without telling which.
        if (error == ENOENT)
            trust = FolderTrust::Missing;
        else
            trust = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? TrustOfFolder(st)
                                                                                   : FolderTrust::Own;
        errno = error;
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        trust = FolderTrust::Own;
        errno = error;
        return -1;
    }
    trust = TrustOfFolder(st);
    // Anything but Own closes the descriptor and reports EACCES.
    if (trust != FolderTrust::Own) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

std::string_view FolderTrustText(FolderTrust trust) {
    switch (trust) {
    case FolderTrust::Own:
        return "is the user's own";
    case FolderTrust::Missing:
        return "does not exist";
    case FolderTrust::Link:
        return "is a link";
    case FolderTrust::NotAFolder:
        return "is not a folder";
    case FolderTrust::OthersOwnIt:
        return "belongs to another user";
    case FolderTrust::OthersMayWrite:
        return "may be written by other users";
    }
    // Reached only for a value outside the enumerators.
    return "cannot be used";
}

} // namespace korvex
