#pragma once
// A TCP server inside the test process, on an ephemeral 127.0.0.1 port: each accepted
// connection runs the case's script, which reads requests and sends exactly the bytes it wants.
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvex::testing {

using namespace std::chrono_literals;

class ScriptedServer;

/// One accepted connection as the script sees it.
class Peer {
  public:
    Peer(ScriptedServer &server, int fd) : server_(server), fd_(fd) {}
    ~Peer() { Close(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    ScriptedServer &server() { return server_; }

    /// The next request head (through the empty line), recorded by the server; nullopt on close or time-out.
    std::optional<std::string> ReadRequest(std::chrono::milliseconds timeout = 5s);
    /// False once the client has gone away.
    bool Send(std::string_view bytes) {
        while (!bytes.empty() && fd_ >= 0) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return fd_ >= 0;
    }
    /// Closes with a reset (RST) instead of an orderly close.
    void Reset() {
        if (fd_ < 0)
            return;
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }
    /// Waits until the client closes its side (or the time-out); true when it did.
    bool WaitForClientClose(std::chrono::milliseconds timeout = 5s) {
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            if (::recv(fd_, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
        return false;
    }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    ScriptedServer &server_;
    int fd_;
    std::string pending_;
};

class ScriptedServer {
  public:
    /// script(peer, index of the connection from 0); runs on a thread of its own per connection.
    using Script = std::function<void(Peer &, int)>;

    explicit ScriptedServer(Script script, int backlog = 16) : script_(std::move(script)) {
        listener_ = ListenOnLoopback(backlog, 0, port_);
        if (listener_ < 0)
            throw std::runtime_error("test server cannot listen");
        if (script_)
            acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~ScriptedServer() {
        stopping_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        for (auto &t : workers_)
            t.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int listener() const { return listener_; }

    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int Connections() const { return connections_; }

    /// Waits until at least count requests arrived (bounded); true when they did.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    }

  private:
    friend class Peer;

    void Record(std::string request) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        changed_.notify_all();
    }

    void AcceptLoop() {
        // Bounded: the server lives only as long as its test.
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int index = connections_++;
            workers_.emplace_back([this, fd, index] {
                Peer peer(*this, fd);
                script_(peer, index);
            });
        }
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
};

inline std::optional<std::string> Peer::ReadRequest(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        if (const auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
            std::string request = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            server_.Record(request);
            return request;
        }
        if (fd_ < 0 || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

/// A listener that never accepts, its queue filled: the kernel drops further handshakes, so a connect hangs.
class FullBacklog {
  public:
    FullBacklog() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 8 && !hangs; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            pollfd p{fd, POLLOUT, 0};
            hangs = ::poll(&p, 1, 200) == 0;
        }
    }
    ~FullBacklog() {
        for (int fd : fillers_)
            ::close(fd);
    }
    FullBacklog(const FullBacklog &) = delete;
    FullBacklog &operator=(const FullBacklog &) = delete;

    ScriptedServer server{nullptr, 0};
    bool hangs = false;

  private:
    std::vector<int> fillers_;
};

inline constexpr const char *kNoHangingConnect = "this kernel completes loopback handshakes past the backlog";

} // namespace korvex::testing
