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
    return AutostartFolder() / "korvex-ZF.desktop";
}

void AddAutostartEntry(const std::filesystem::path &executablePath) {
    const std::filesystem::path target = AutostartEntryPath();
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error)
        Fail();

    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Korvex. Зарфель\n"
                              "Exec=" +
                              ExecValue(executablePath.string()) +
                              "\n"
                              "X-GNOME-Autostart-enabled=true\n";

    // Replaced whole, so a session starting meanwhile never reads half a file.
    const ReplaceResult result = ReplaceFile(target, entry);
    if (!result.created || result.error != 0)
        Fail();
}

void RemoveAutostartEntry() noexcept {
    const std::filesystem::path entry = AutostartEntryPath();
    if (const int folder = OpenOwnFolder(entry.parent_path()); folder >= 0) {
        ::unlinkat(folder, entry.filename().c_str(), 0);
        ::close(folder);
    }
}

} // namespace korvex
