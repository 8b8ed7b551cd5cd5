#pragma once
#include <string>

namespace korvex {

/// The running copy's end of the second-start channel: a datagram socket named after the
/// executable, beside the instance guard's lock file. Only the guard's owner listens.
class ShowRequestListener {
  public:
    /// Binds at once, replacing a socket left behind by a copy that died; never throws.
    explicit ShowRequestListener(const std::string &executableFileName);
    ~ShowRequestListener();
    ShowRequestListener(const ShowRequestListener &) = delete;
    ShowRequestListener &operator=(const ShowRequestListener &) = delete;

    /// The socket to watch for reading; -1 when it could not be made.
    int Descriptor() const { return fd_; }

    /// Reads every waiting message; true when one was a show request from this user's own process.
    bool TakeShowRequest();

  private:
    int fd_ = -1;
    std::string path_;
};

/// Asks the copy listening under executableFileName to show its main window; false when none does.
bool RequestShow(const std::string &executableFileName) noexcept;

} // namespace korvex
