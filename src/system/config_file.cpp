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

ReplaceResult ReplaceFile(const std::filesystem::path &target, std::string_view bytes) {
    // Created with 0666 so the user's umask decides who may read it, as for any file the user makes
    // (mkstemp's 0600 widened by hand would override a stricter umask).
    const std::string stem = (target.parent_path() / ("." + target.filename().string() + ".")).string();
    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%d.%u.%u", static_cast<int>(::getpid()), attempt,
                      static_cast<unsigned>(std::rand()));
        temp = stem + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return {false, errno};
    int error = 0;
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temp.c_str());
    return {true, error};
}

} // namespace korvex
