#include "autostart.h"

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

bool WriteAll(int fd, const std::string &text) {
    const char *data = text.data();
    std::size_t size = text.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::filesystem::path AutostartFolder() {
    if (!FolderOverride().empty())
        return FolderOverride();
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config) / "autostart";
    const char *home = std::getenv("HOME");
    return std::filesystem::path(home && home[0] ? home : "/") / ".config" / "autostart";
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

    // Written beside the entry and renamed over it, so a session starting meanwhile never reads half a file.
    std::string temp = (target.parent_path() / ".korvex-ZF.desktop.XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        Fail();
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, entry) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        Fail();
    }
}

void RemoveAutostartEntry() noexcept {
    ::unlink(AutostartEntryPath().c_str());
}

} // namespace korvex
