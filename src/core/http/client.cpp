/*
 * Implements a blocking HTTP/1.1 GET client over non-blocking POSIX sockets. Fetch parses the
 * address and registers an eventfd through FetchScope, so Cancel, a stop token or the client's
 * destruction can wake its polls. It then tries an idle kept-alive connection for the same host
 * and port, and connects afresh if that connection proves stale before the response begins.
 * Connect resolves names on a detached thread and races staggered attempts over the addresses.
 * Exchange sends the request, feeds the ResponseParser, stores Set-Cookie headers and pools the
 * connection when it can be reused. The mutex guards the idle pool and the cancel descriptors
 * shared by concurrent fetches.
 */
#include "core/http/client.h"

#include "core/http/cookies.h"
#include "core/http/response_parser.h"
#include "core/http/socket_error.h"
#include "core/http/thread_signals.h"
#include "core/http/url.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvex::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ReturnIdle drops the oldest pooled connection beyond this count, so a ninth return closes the
// connection that went idle first.
constexpr std::size_t kMaxIdleConnections = 8;
// Size of the scratch buffer read into whenever the parser offers no body room.
constexpr std::size_t kReadChunk = 64 * 1024;

// Owns one descriptor and closes it on destruction; a moved-from object holds -1 after
// construction.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(FileDescriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping instead of closing hands the target's old descriptor to other, which closes it when
    // destroyed.
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

struct Connection {
    FileDescriptor socket;
    std::string key; // lower-case host and port
    SteadyClock::time_point idleSince;
};

/// A kept-alive connection turned out dead before the response began: try once on a fresh one.
struct StaleConnection {};

// Turns errno into the Winsock-style code whose message the user sees.
[[noreturn]] void ThrowSocketError(int error) {
    throw FetchError(SocketErrorMessage(WinsockCodeForErrno(error)));
}

enum class WaitResult { Ready, TimedOut, Cancelled };

/// Waits for events on fd or for the cancel signal; timeout < 0 waits without limit.
WaitResult Wait(int fd, short events, int cancelFd, std::chrono::milliseconds timeout) {
    // A negative timeout leaves waitMs at -1, which makes poll block until an event arrives.
    const bool limited = timeout.count() >= 0;
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        int waitMs = -1;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
            // Time left in whole milliseconds, rounded up and clamped to 0..2^30, so it fits
            // poll's int; a past deadline gives 0, and poll returns at once.
            waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
        }
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, waitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            ThrowSocketError(errno);
        }
        // The cancel descriptor is checked first, so a cancel wins even when the socket is ready
        // too.
        if (fds[1].revents != 0)
            return WaitResult::Cancelled;
        if (fds[0].revents != 0)
            return WaitResult::Ready;
        // A poll that ends before the deadline with nothing to report loops and recomputes the
        // time left.
        if (limited && SteadyClock::now() >= deadline)
            return WaitResult::TimedOut;
    }
}

/// Wait, with a cancel or the time running out thrown as the fetch's end.
void WaitOrThrow(int fd, short events, int cancelFd, std::chrono::milliseconds timeout) {
    switch (Wait(fd, events, cancelFd, timeout)) {
    case WaitResult::Cancelled:
        throw FetchCancelled();
    case WaitResult::TimedOut:
        throw FetchError(kReadTimeout);
    case WaitResult::Ready:
        break;
    }
}

/// A fetch without a deadline has this one.
constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

/// wait (< 0: no limit) shortened to what is left before until; a spent deadline leaves zero.
std::chrono::milliseconds WithinDeadline(std::chrono::milliseconds wait, SteadyClock::time_point until) {
    // Without a deadline the wait is unchanged, and -1 stays unlimited.
    if (until == kNoDeadline)
        return wait;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    const auto bounded = std::max(left, std::chrono::milliseconds(0));
    // For example, a 2000 ms wait with 500 ms left gives 500, and a wait of -1 gives 500 as well.
    // A spent deadline gives 0, which Wait reports as TimedOut after one poll.
    return wait.count() < 0 ? bounded : std::min(wait, bounded);
}

SocketAddress Loopback(int port) {
    SocketAddress loopback;
    auto *in = reinterpret_cast<sockaddr_in *>(&loopback.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback.length = sizeof(sockaddr_in);
    return loopback;
}

/// A look-up running on its own thread; whoever is done with it last frees it.
struct PendingLookup {
    std::mutex mutex;
    Resolution result;
    // A failed eventfd leaves -1 here, which ResolveCancellable checks before starting the thread.
    FileDescriptor done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

/// The resolver may block for its own time-outs, far longer than a cancel may take.
Resolution ResolveCancellable(const Resolver &resolver, const std::string &host, int port, int cancelFd,
                              SteadyClock::time_point until) {
    // Shared ownership keeps the struct alive for the detached thread after a caller that was
    // cancelled or timed out has returned.
    auto pending = std::make_shared<PendingLookup>();
    if (pending->done.get() < 0)
        ThrowSocketError(errno);
    // The lambda copies resolver and host because the thread can outlive this call's arguments.
    auto run = [pending, resolver, host, port] {
        Resolution result;
        try {
            result = resolver(host, port);
        } catch (...) {
            // Any exception from the resolver becomes EAI_FAIL, so the waiting caller still gets
            // an answer.
            result.error = EAI_FAIL;
        }
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(result);
        const uint64_t one = 1;
        // The eventfd is written after the result is stored under the lock, which wakes the poll
        // in WaitOrThrow.
        [[maybe_unused]] auto written = ::write(pending->done.get(), &one, sizeof one);
    };
    try {
        const NewThreadsTakeNoSignals noSignals;
        std::thread(run).detach();
    } catch (const std::system_error &) {
        run(); // no thread to spare: look up here, uncancellable
    }
    // The only limit is the fetch's deadline. A cancel throws FetchCancelled here while the thread
    // finishes on its own and frees the struct.
    WaitOrThrow(pending->done.get(), POLLIN, cancelFd, WithinDeadline(std::chrono::milliseconds(-1), until));
    // Taking the lock pairs with the thread's, so the result is read only once it is fully
    // written.
    std::lock_guard lock(pending->mutex);
    return std::move(pending->result);
}

std::vector<SocketAddress> Lookup(const RequestAddress &address, const Resolver &resolver, int cancelFd,
                                  SteadyClock::time_point until) {
    // Reserved names: always this machine, the resolver is never asked.
    if (IsLoopbackName(address.host))
        return {Loopback(address.port)};
    // A numeric address is used as given, without asking the resolver.
    if (SocketAddress literal; ResolveLiteral(address.host, address.port, literal))
        return {literal};
    // An empty resolver falls back to SystemResolve.
    Resolution resolution = ResolveCancellable(resolver ? resolver : Resolver(SystemResolve), address.host,
                                               address.port, cancelFd, until);
    if (resolution.error != 0)
        throw FetchError(
            SocketErrorMessage(WinsockCodeForResolver(resolution.error, resolution.systemError)));
    // A look-up that succeeds with no addresses still fails the fetch, through
    // SocketErrorMessage's code 11001.
    if (resolution.addresses.empty())
        throw FetchError(SocketErrorMessage(11001));
    return InterleaveFamilies(resolution.addresses);
}

/// Whether text ends with end, white space after it allowed.
bool EndsWithText(std::string_view text, std::string_view end) {
    // For example, text "...</html>\r\n" with end "</html>" ends with it once the trailing \r\n is
    // cut. Text that is all white space gives npos and false.
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return last != std::string_view::npos && text.substr(0, last + 1).ends_with(end);
}

// Milliseconds until until, for poll, clamped to 0..2^30; a past time gives 0.
int PollMs(SteadyClock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

} // namespace

// Holds the state that every fetch of one client shares: settings, cookies, the idle pool and the
// cancel descriptors.
struct HttpClient::Impl {
    explicit Impl(HttpSettings s) : settings(std::move(s)) {}

    /// Registers one fetch so that Cancel() can reach it.
    class FetchScope {
      public:
        // The eventfd is registered under the mutex so that CancelAll, which writes under the same
        // mutex, sees it.
        explicit FetchScope(Impl &impl) : impl_(impl), cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
            if (cancel_.get() < 0)
                ThrowSocketError(errno);
            std::lock_guard lock(impl_.mutex);
            impl_.cancelFds.push_back(cancel_.get());
        }
        // Unregistering happens in the body, before cancel_ is closed, so CancelAll never writes
        // to a closed descriptor; the notify wakes the destructor's wait.
        ~FetchScope() {
            std::lock_guard lock(impl_.mutex);
            std::erase(impl_.cancelFds, cancel_.get());
            impl_.noFetches.notify_all();
        }
        FetchScope(const FetchScope &) = delete;
        FetchScope &operator=(const FetchScope &) = delete;
        int cancelFd() const { return cancel_.get(); }

      private:
        Impl &impl_;
        FileDescriptor cancel_;
    };

    std::string Fetch(const std::string &address, std::stop_token stop, SteadyClock::time_point deadline);
    std::unique_ptr<Connection> TakeIdle(const std::string &key);
    void ReturnIdle(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> Connect(const RequestAddress &address, std::string key, int cancelFd,
                                        SteadyClock::time_point until);
    std::string BuildRequest(const RequestAddress &address);
    std::string Exchange(std::unique_ptr<Connection> connection, const RequestAddress &address,
                         const std::string &request, int cancelFd, bool reused,
                         SteadyClock::time_point until);
    void CancelAll();

    HttpSettings settings;
    CookieJar cookies;
    std::mutex mutex;
    std::condition_variable noFetches;
    // One eventfd per fetch in progress; the destructor waits until this is empty.
    std::vector<int> cancelFds;
    // Oldest first: ReturnIdle appends, and TakeIdle searches from the back.
    std::vector<std::unique_ptr<Connection>> idle;
};

// Drops aged connections, takes the newest one with the same key and checks that it is still
// quiet; a connection that fails the check is closed and the search repeats.
std::unique_ptr<Connection> HttpClient::Impl::TakeIdle(const std::string &key) {
    for (;;) {
        std::unique_ptr<Connection> candidate;
        std::vector<std::unique_ptr<Connection>> aged; // closed outside the lock
        {
            std::lock_guard lock(mutex);
            const auto now = SteadyClock::now();
            // Connections idle longer than maxIdle move to aged, which closes them after the lock
            // is released.
            for (auto &c : idle)
                if (now - c->idleSince > settings.maxIdle)
                    aged.push_back(std::move(c));
            // Removes the empty slots the moves left behind.
            std::erase(idle, nullptr);
            auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto &c) { return c->key == key; });
            if (it == idle.rend())
                return nullptr;
            candidate = std::move(*it);
            // std::next(it).base() is the forward iterator of the element it points to.
            idle.erase(std::next(it).base());
        }
        // An idle connection has nothing to say; readable means closed by the server (or junk).
        pollfd fd{candidate->socket.get(), POLLIN, 0};
        // A zero-timeout poll returning 0 means nothing is readable, so the connection can be
        // reused; otherwise candidate closes at the end of this iteration.
        if (::poll(&fd, 1, 0) == 0)
            return candidate;
    }
}

void HttpClient::Impl::ReturnIdle(std::unique_ptr<Connection> connection) {
    // The connection is stamped before the lock is taken, which keeps the critical section short.
    connection->idleSince = SteadyClock::now();
    std::lock_guard lock(mutex);
    idle.push_back(std::move(connection));
    // Erasing begin() closes the connection that was returned longest ago.
    if (idle.size() > kMaxIdleConnections)
        idle.erase(idle.begin());
}

// Writes 1 to every registered eventfd, which wakes each current fetch's poll; a fetch that starts
// later registers a new eventfd and is untouched.
void HttpClient::Impl::CancelAll() {
    std::lock_guard lock(mutex);
    const uint64_t one = 1;
    for (int fd : cancelFds)
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

// Staggered attempts over the resolved addresses (RFC 8305): a host whose first address
// swallows handshakes is still reached over the next one.
std::unique_ptr<Connection> HttpClient::Impl::Connect(const RequestAddress &address, std::string key,
                                                      int cancelFd, SteadyClock::time_point until) {
    // The look-up is bounded only by until, not by connectTimeout.
    const std::vector<SocketAddress> targets = Lookup(address, settings.resolver, cancelFd, until);
    // The connect phase ends at the earlier of connectTimeout from now and the fetch deadline.
    const auto deadline = std::min(SteadyClock::now() + settings.connectTimeout, until);
    std::vector<FileDescriptor> attempts;
    std::size_t next = 0;
    auto nextStart = SteadyClock::now();
    int lastError = ECONNREFUSED;
    FileDescriptor winner;
    while (winner.get() < 0) {
        // Starts another attempt when none is pending or connectAttemptDelay has passed; a socket
        // or connect error moves on to the next address at once. With three addresses whose first
        // never answers, the second starts at 250 ms and the third at 500 ms.
        while (next < targets.size() && (attempts.empty() || SteadyClock::now() >= nextStart)) {
            const SocketAddress &target = targets[next++];
            FileDescriptor socket(
                ::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
            if (socket.get() < 0) {
                lastError = errno;
                continue;
            }
            int rc;
            do {
                rc = ::connect(socket.get(), reinterpret_cast<const sockaddr *>(&target.storage),
                               target.length);
            } while (rc < 0 && errno == EINTR);
            // A connect that completes at once wins without polling.
            if (rc == 0) {
                winner = std::move(socket);
                break;
            }
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            attempts.push_back(std::move(socket));
            nextStart = SteadyClock::now() + settings.connectAttemptDelay;
        }
        if (winner.get() >= 0)
            break;
        // Nothing pending after the start loop means every started address failed, so the last
        // error is reported.
        if (attempts.empty())
            ThrowSocketError(lastError);
        if (SteadyClock::now() >= deadline)
            throw FetchError(deadline == until ? kReadTimeout : "Connect timed out.");

        std::vector<pollfd> fds;
        fds.reserve(attempts.size() + 1);
        for (const FileDescriptor &attempt : attempts)
            fds.push_back({attempt.get(), POLLOUT, 0});
        fds.push_back({cancelFd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(),
                                 PollMs(next < targets.size() ? std::min(deadline, nextStart) : deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            ThrowSocketError(errno);
        }
        // The cancel eventfd is the last entry of fds.
        if (fds.back().revents != 0)
            throw FetchCancelled();
        // Walks backwards, so erasing attempts[i] leaves the entries not yet visited aligned with
        // their fds indices.
        for (std::size_t i = attempts.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            // SO_ERROR gives the outcome of the non-blocking connect that poll reported as
            // writable.
            if (::getsockopt(attempts[i].get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0)
                error = errno;
            if (error == 0) {
                winner = std::move(attempts[i]); // the others close as they go out of scope
                break;
            }
            lastError = error;
            attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
            nextStart = SteadyClock::now(); // a failure lets the next address go at once
        }
    }
    const int on = 1;
    ::setsockopt(winner.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(winner);
    connection->key = std::move(key);
    return connection;
}

// Builds a header-only request; the Cookie line is added only when the jar holds cookies for this
// host and path.
std::string HttpClient::Impl::BuildRequest(const RequestAddress &address) {
    std::string request;
    request.reserve(256 + address.target.size());
    request += "GET ";
    request += address.target;
    request += " HTTP/1.1\r\nContent-Type: ";
    request += settings.contentType;
    request += "\r\nHost: ";
    request += HostHeaderValue(address);
    request += "\r\nAccept: ";
    request += settings.accept;
    request += "\r\nUser-Agent: ";
    request += settings.userAgent;
    request += "\r\n";
    if (const std::string cookie = cookies.HeaderFor(address.host, address.path); !cookie.empty()) {
        request += "Cookie: ";
        request += cookie;
        request += "\r\n";
    }
    request += "\r\n";
    return request;
}

// Sends the whole request, then reads until the parser is complete or the peer closes. It pools or
// closes the connection and returns the accepted body, or throws.
std::string HttpClient::Impl::Exchange(std::unique_ptr<Connection> connection, const RequestAddress &address,
                                       const std::string &request, int cancelFd, bool reused,
                                       SteadyClock::time_point until) {
    const int fd = connection->socket.get();
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            WaitOrThrow(fd, POLLOUT, cancelFd, WithinDeadline(std::chrono::milliseconds(-1), until));
            continue;
        }
        // On a reused connection a send failure becomes StaleConnection, so Fetch retries on a
        // fresh connection; that second Exchange passes reused=false, so a retry happens at most
        // once.
        if (reused)
            throw StaleConnection{};
        ThrowSocketError(errno);
    }

    ResponseParser parser(ResponseLimits{settings.maxLineLength, settings.maxHeadSize, settings.maxBodySize});
    const auto buffer = std::make_unique<char[]>(kReadChunk);
    // anyByte tells a stale kept connection from a response cut off midway; leftover marks bytes
    // read past this response, which keep the connection out of the pool.
    bool anyByte = false;
    bool cookiesTaken = false;
    bool leftover = false;
    while (!parser.complete()) {
        // Checked before each read, since a site that keeps a byte always waiting never lets a wait run out.
        if (SteadyClock::now() >= until)
            throw FetchError(kReadTimeout);
        // A refused response's body is read only to keep the connection in step, so its waits are short.
        const bool refusedBody = parser.headComplete() && !parser.accepted();
        // A refused body waits errorBodyWait and an accepted one waits readTimeout, where 0
        // becomes -1 (unlimited). Both are then cut to the deadline: readTimeout 0 with 3 s to the
        // deadline waits 3000 ms.
        std::chrono::milliseconds wait = settings.readTimeout;
        if (refusedBody)
            wait = settings.errorBodyWait;
        else if (wait.count() == 0)
            wait = std::chrono::milliseconds(-1);
        WaitOrThrow(fd, POLLIN, cancelFd, WithinDeadline(wait, until));
        // The body is read where it is kept, so its bytes are not copied once more.
        const std::span<char> room = parser.BodyRoom();
        // When the parser offers room, bytes go straight into the body; otherwise they go to the
        // scratch buffer for Feed.
        const ssize_t n =
            room.empty() ? ::recv(fd, buffer.get(), kReadChunk, 0) : ::recv(fd, room.data(), room.size(), 0);
        if (n < 0) {
            // A spurious wake-up loops back to the deadline check and waits again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            // An error before any response byte on a reused connection is treated as a stale
            // connection.
            if (!anyByte && reused)
                throw StaleConnection{};
            if (parser.headComplete() && !parser.accepted()) {
                parser.Close(); // a drain cut off by a reset still reports the status line
                break;
            }
            ThrowSocketError(errno);
        }
        // On end of stream, Close lets the parser settle whether the response ended there or was
        // cut short.
        if (n == 0) {
            if (!anyByte && reused)
                throw StaleConnection{};
            parser.Close();
        } else if (!room.empty()) {
            anyByte = true;
            parser.BodyWritten(static_cast<std::size_t>(n));
            leftover = false;
        } else {
            anyByte = true;
            const std::size_t used = parser.Feed(buffer.get(), static_cast<std::size_t>(n));
            // Feed taking fewer bytes than were read means data past this response.
            leftover = used < static_cast<std::size_t>(n);
        }
        // A parser failure ends the fetch with the parser's own error text.
        if (parser.failed())
            throw FetchError(parser.error());
        // Cookies are stored once, as soon as the head is complete, refused responses included.
        if (!cookiesTaken && parser.headComplete()) {
            cookiesTaken = true;
            // Header names are compared case-insensitively, as HTTP requires.
            for (const auto &[name, value] : parser.headers())
                if (name.size() == 10 && strncasecmp(name.c_str(), "Set-Cookie", 10) == 0)
                    cookies.Store(value, address.host, address.path);
        }
        // After end of stream the loop stops even if the parser is incomplete; the checks below
        // decide what that means.
        if (n == 0)
            break;
    }
    // The connection is pooled before a refusal is thrown, so a fully drained refused response
    // still leaves it reusable; otherwise it closes when connection goes out of scope.
    if (parser.keepAlive() && !leftover)
        ReturnIdle(std::move(connection));
    // A refused response fails with its status line as the error text.
    if (!parser.accepted())
        throw FetchError(parser.statusLine());
    if (parser.truncated() && settings.rejectCutShortBodies)
        throw FetchError(kPageCutShort);
    std::string &body = parser.body();
    // Only a body ended by the close is checked against closedBodyEnd.
    if (parser.endedByClose() && !settings.closedBodyEnd.empty() &&
        !EndsWithText(body, settings.closedBodyEnd))
        throw FetchError(kPageCutShort);
    // A body of unknown length had the whole limit reserved; a copy of one that fills less than
    // half of it is cheaper than holding the rest for as long as the caller keeps the page. The
    // room a whole announced body leaves (its last huge page) is kept: a copy would fault it all again.
    constexpr std::size_t kKeptRoom = std::size_t{4} << 20;
    // For example, with a 64 MiB capacity and a 1 MiB body, capacity exceeds 1 + 4 MiB and 1 MiB
    // is at most 32 MiB, so the body is shrunk.
    if (body.capacity() > body.size() + kKeptRoom && body.size() <= settings.maxBodySize / 2)
        body.shrink_to_fit();
    // Moves the body out of the parser instead of copying it.
    return std::move(body);
}

std::string HttpClient::Impl::Fetch(const std::string &address, std::stop_token stop,
                                    SteadyClock::time_point deadline) {
    const RequestAddress target = ParseAddress(address);
    // The pool key is the lower-cased host and port, for example "Example.ORG" on port 80 gives
    // "example.org:80".
    std::string key = target.host + ":" + std::to_string(target.port);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    // The earlier of the caller's deadline and fetchDeadline from now; a caller deadline 10 s away
    // with a 90 s fetchDeadline gives 10 s.
    const SteadyClock::time_point until =
        std::min(deadline, settings.fetchDeadline.count() > 0 ? SteadyClock::now() + settings.fetchDeadline
                                                              : kNoDeadline);
    // scope is declared before onStop, so the callback is unregistered before the eventfd it
    // writes to closes.
    FetchScope scope(*this);
    // A stop wakes the waits through the same signal as Cancel(); one requested already ends the
    // fetch here, before a kept connection is written to or a new one is opened.
    const std::stop_callback onStop(stop, [fd = scope.cancelFd()] {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    });
    if (stop.stop_requested())
        throw FetchCancelled();
    // A pooled connection is tried first.
    std::unique_ptr<Connection> connection = TakeIdle(key);
    if (connection) {
        try {
            return Exchange(std::move(connection), target, BuildRequest(target), scope.cancelFd(), true,
                            until);
        } catch (const StaleConnection &) {
            // The server dropped the kept connection as we spoke: once more on a fresh one.
        }
    }
    // A fresh connection's Exchange is not marked reused, so any failure on it is reported to the
    // caller.
    connection = Connect(target, key, scope.cancelFd(), until);
    return Exchange(std::move(connection), target, BuildRequest(target), scope.cancelFd(), false, until);
}

// Only the two time-outs differ from the defaults.
HttpSettings BackgroundClientSettings() {
    HttpSettings settings;
    settings.readTimeout = kBackgroundReadTimeout;
    settings.fetchDeadline = kBackgroundFetchDeadline;
    return settings;
}

HttpClient::HttpClient(HttpSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

// Cancels every fetch, then waits until each FetchScope has unregistered, so Impl is not destroyed
// under a running fetch; a fetch that starts after CancelAll is waited for, not cancelled.
HttpClient::~HttpClient() {
    impl_->CancelAll();
    std::unique_lock lock(impl_->mutex);
    impl_->noFetches.wait(lock, [&] { return impl_->cancelFds.empty(); });
}

// Forwards to Impl::Fetch, which combines until with fetchDeadline.
std::string HttpClient::Get(const std::string &address, std::stop_token stop, SteadyClock::time_point until) {
    return impl_->Fetch(address, std::move(stop), until);
}

void HttpClient::Cancel() {
    impl_->CancelAll();
}

const HttpSettings &HttpClient::settings() const {
    return impl_->settings;
}

} // namespace korvex::http
