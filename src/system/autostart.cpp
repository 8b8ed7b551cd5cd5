#include "system/autostart.h"

#include "system/config_file.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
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

constexpr const char *kEntryName = "korvex-ZF.desktop";

[[noreturn]] void Fail() {
    throw std::runtime_error("Failed to set data for 'korvex-ZF'");
}

// The Exec value for one program path: quoted as an argument (", `, $ and \ escaped), % doubled
// for the field-code rule, then the backslashes and control characters escaped once more as a
// string value, which a reader undoes first.
std::string ExecValue(const std::string &path) {
    std::string quoted = "\"";
    for (const char ch : path) {
        if (ch == '"' || ch == '`' || ch == '$' || ch == '\\')
            quoted += '\\';
        quoted += ch;
        if (ch == '%')
            quoted += '%';
    }
    quoted += '"';
    std::string value;
    for (const char ch : quoted) {
        switch (ch) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += ch;
        }
    }
    return value;
}

} // namespace

std::filesystem::path AutostartFolder() {
    if (!FolderOverride().empty())
        return FolderOverride();
    return ConfigFolder() / "autostart";
}

void SetAutostartFolderForTesting(const std::filesystem::path &folder) {
    FolderOverride() = folder;
}

std::filesystem::path AutostartEntryPath() {
    return AutostartFolder() / kEntryName;
}

void AddAutostartEntry(const std::filesystem::path &executablePath) {
    std::error_code error;
    std::filesystem::create_directories(AutostartFolder(), error);
    if (error)
        Fail();
    // What the session starts is decided in a folder of the user's own alone, and a link, FIFO or
    // folder standing where the entry goes is neither written through nor replaced.
    const Descriptor folder(OpenOwnFolder(AutostartFolder()));
    if (!folder)
        Fail();
    if (const mode_t mode = ModeAt(folder.get(), kEntryName);
        mode != static_cast<mode_t>(-1) && !S_ISREG(mode))
        Fail();

    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Korvex. Зарфель\n"
                              "Exec=" +
                              ExecValue(executablePath.string()) +
                              "\n"
                              "X-GNOME-Autostart-enabled=true\n";

    // Replaced whole, so a session starting meanwhile never reads half a file.
    const ReplaceResult result = ReplaceFileAt(folder.get(), kEntryName, entry);
    if (!result.created || result.error != 0)
        Fail();
}

void RemoveAutostartEntry() noexcept {
    // Only the name goes: a link there is removed, never what it leads to.
    if (const Descriptor folder(OpenOwnFolder(AutostartFolder())); folder)
        ::unlinkat(folder.get(), kEntryName, 0);
}

} // namespace korvex
