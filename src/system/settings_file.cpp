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

constexpr const char *kFileName = "HacTPOUKU.ini";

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
    return SettingsFolder() / kFileName;
}

std::optional<std::int32_t> ReadSliderPosition() {
    // Only in a folder of the user's own: one that others may write in could hold anything.
    const Descriptor folder(OpenOwnFolder(SettingsFolder()));
    if (!folder)
        return std::nullopt;
    // Read and write access is asked for on purpose: a file the user may not write is not read either.
    const Descriptor file(OpenRegularFileAt(folder.get(), kFileName, O_RDWR));
    if (!file)
        return std::nullopt;
    const int fd = file.get();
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
    std::filesystem::create_directories(SettingsFolder(), ignored);
    // A folder that is not the user's own loses the setting, as one that refuses writing does.
    const Descriptor folder(OpenOwnFolder(SettingsFolder()));
    if (!folder)
        return;
    // A link, a FIFO, a folder or a device standing there is neither written through nor replaced.
    if (const mode_t mode = ModeAt(folder.get(), kFileName); mode != static_cast<mode_t>(-1)) {
        if (!S_ISREG(mode))
            throw SettingsIoError(SettingsFilePath().string() + " " + std::string(NotAFileText(mode)) +
                                  "; the setting is not written");
        // A file the user may not write is left as it is without a word, though a rename into the
        // folder could still replace it.
        if (!Descriptor(OpenRegularFileAt(folder.get(), kFileName, O_WRONLY)))
            return;
    }

    // The new record replaces the old one only once it is complete, so a full disk never leaves
    // an empty file behind.
    const auto value = static_cast<std::uint32_t>(position);
    const char record[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                            static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    const ReplaceResult result =
        ReplaceFileAt(folder.get(), kFileName, std::string_view(record, sizeof record));
    if (result.created && result.error != 0)
        throw SettingsIoError(IoErrorText(result.error));
}

} // namespace korvex
