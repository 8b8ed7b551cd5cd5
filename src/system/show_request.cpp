/*
 * Carries a show request from a later start to the running copy over a Unix datagram socket named
 * by InstanceFile with ".socket". The listener binds it after removing a stale socket of this
 * user's, and TakeShowRequest drains it without waiting, counting only the exact text from a
 * process of the same uid. RequestShow sends that text once, to a socket it has checked is this
 * user's, and the destructor closes and unlinks it.
 */
#include "system/show_request.h"

#include "system/instance_guard.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvex {
namespace {

constexpr std::string_view kShowRequest = "show";

std::string SocketPath(const std::string &executableFileName) {
    return InstanceFile(executableFileName, ".socket");
}

bool FillAddress(sockaddr_un &address, const std::string &path) {
    // A path as long as sun_path leaves no room for its closing zero, so it is refused rather than
    // cut.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

ShowRequestListener::ShowRequestListener(const std::string &executableFileName) {
    sockaddr_un address{};
    const std::string path = SocketPath(executableFileName);
    if (!FillAddress(address, path))
        return;
    // The guard's owner alone gets here, so a socket already there belongs to a copy that died.
    // Anything else at that name is left alone, and the channel is simply missing.
    struct stat st {};
    // Binding onto a name that exists fails, so a stale socket must go first; anything not a
    // socket of this uid is kept.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid() || ::unlink(path.c_str()) != 0)
            return;
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // Each message then carries its sender's credentials, filled in by the kernel.
    const int on = 1;
    // Set before any message can arrive, so each one carries credentials.
    if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Set only once bound, so the destructor unlinks only a socket this object made.
    path_ = path;
    ::chmod(path_.c_str(), 0600);
}

ShowRequestListener::~ShowRequestListener() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    ::unlink(path_.c_str());
}

bool ShowRequestListener::TakeShowRequest() {
    bool asked = false;
    // Reads until recvmsg fails, with EAGAIN once the queue is empty; several waiting requests
    // give one true.
    while (fd_ >= 0) {
        char buffer[64];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // drained
        }
        // A message cut to 64 bytes, or with its credentials cut, is skipped.
        if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
            continue;
        bool fromThisUser = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            // Only a block of exactly one ucred is read; the last such block decides.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred sender{};
                std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
                fromThisUser = sender.uid == ::getuid();
            }
        }
        // Exactly the four bytes: "show" followed by a newline does not count.
        if (fromThisUser && std::string_view(buffer, static_cast<std::size_t>(n)) == kShowRequest)
            asked = true;
    }
    return asked;
}

bool RequestShow(const std::string &executableFileName) noexcept {
    sockaddr_un address{};
    const std::string path = SocketPath(executableFileName);
    if (!FillAddress(address, path))
        return false;
    // Told only to a socket of this user's own.
    struct stat st {};
    // lstat judges a link there itself, not what it leads to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // MSG_DONTWAIT fails at once on a full queue instead of waiting; a name with no socket bound
    // also fails.
    const ssize_t sent = ::sendto(fd, kShowRequest.data(), kShowRequest.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::close(fd);
    // A datagram goes whole or not at all, so the full length means it was sent.
    return sent == static_cast<ssize_t>(kShowRequest.size());
}

} // namespace korvex
