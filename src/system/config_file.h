#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace korvex {

/// The folder of the user's configuration (ConfigHome()); /.config, where nothing can be written,
/// when there is no home at all.
std::filesystem::path ConfigFolder();

/// A file descriptor, closed when it goes; -1 holds none.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

/// The folder opened without following a link when it is the user's own (TrustOfFolder), else -1
/// with errno set; the caller closes it.
int OpenOwnFolder(const std::filesystem::path &folder);

/// What stands at name in the folder, never followed: -1 when nothing, else its st_mode.
mode_t ModeAt(int folder, const std::string &name);

/// Why what has that mode is neither read nor written: "is a link", "is a folder", ...
std::string_view NotAFileText(mode_t mode);

/// Opens name in the folder with access (O_RDONLY, O_WRONLY, O_RDWR) when it is a regular file: never
/// through a link, never blocking on a FIFO or a device put there. Else -1, errno ELOOP for what is not
/// a regular file and the open's own error otherwise; the caller closes it.
int OpenRegularFileAt(int folder, const std::string &name, int access);

/// How replacing a file went: created is false when not even the temporary file could be made;
/// error is the errno of the first failure after that (0 when the file was replaced).
struct ReplaceResult {
    bool created = false;
    int error = 0;
};

/// Writes bytes to a temporary file in the folder (a descriptor of the user's own, OpenOwnFolder),
/// fsyncs it and renames it over name, so a failure at any step leaves what name held before. The
/// temporary file never stays behind. A link at name is replaced, never followed: callers refuse one.
ReplaceResult ReplaceFileAt(int folder, const std::string &name, std::string_view bytes);

} // namespace korvex
