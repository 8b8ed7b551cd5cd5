#include "system/settings_file.h"

#include "system/config_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex {
namespace {

std::filesystem::path &FolderOverride() {
    static std::filesystem::path folder;
    return folder;
}

std::string IoErrorText(int error) {
    return "I/O error " + std::to_string(error);
}

// Where a chain of symbolic links at path ends (path itself when it is none); the end need not exist.
std::filesystem::path FinalTarget(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)))
            return path;
        const std::filesystem::path link = std::filesystem::read_symlink(path, error);
        if (error)
            return path;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path;
}

} // namespace

std::filesystem::path SettingsFolder() {
    if (!FolderOverride().empty())
        return FolderOverride();
    return ConfigFolder();
}

void SetSettingsFolderForTesting(const std::filesystem::path &folder) {
    FolderOverride() = folder;
}

std::filesystem::path SettingsFilePath() {
    return SettingsFolder() / "HacTPOUKU.ini";
}

std::optional<std::int32_t> ReadSliderPosition() {
    // Read and write access is asked for on purpose: a file the user may not write is not read either.
    const int fd = ::open(SettingsFilePath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    unsigned char record[4];
    std::size_t got = 0;
    int error = 0;
    while (got < sizeof record) {
        const ssize_t n = ::read(fd, record + got, sizeof record - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (error != 0)
        throw SettingsIoError(IoErrorText(error));
    if (got < sizeof record)
        throw SettingsIoError("Read beyond end of file");
    const std::uint32_t value = std::uint32_t{record[0]} | std::uint32_t{record[1]} << 8 |
                                std::uint32_t{record[2]} << 16 | std::uint32_t{record[3]} << 24;
    return static_cast<std::int32_t>(value);
}

void WriteSliderPosition(std::int32_t position) {
    std::error_code ignored;
    std::filesystem::create_directories(SettingsFilePath().parent_path(), ignored);
    // A link stays a link: what it points to is replaced.
    const std::filesystem::path target = FinalTarget(SettingsFilePath());
    // Creating the file would fail for a folder or a file the user may not write, and so the
    // write ends silently, even though a rename into the folder could still succeed.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || ::access(target.c_str(), W_OK) != 0))
        return;

    // The new record replaces the old one only once it is complete, so a full disk never leaves
    // an empty file behind.
    const auto value = static_cast<std::uint32_t>(position);
    const char record[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                            static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    const ReplaceResult result = ReplaceFile(target, std::string_view(record, sizeof record));
    if (result.created && result.error != 0)
        throw SettingsIoError(IoErrorText(result.error));
}

} // namespace korvex
