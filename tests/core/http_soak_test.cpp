// A long run of one client: whatever each fetch takes, it gives back.
#include "core/http/client.h"
#include "support/loopback_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

// A sanitizer's own bookkeeping grows the resident set, so the memory bound holds only without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEX_UNDER_SANITIZER 1
#endif
#endif

namespace korvex {

using http::FetchCancelled;
using http::FetchError;
using http::HttpClient;
namespace {

using namespace std::chrono_literals;

/// One thread serving every connection from a poll loop, so that thousands of connections
/// leave no thread stacks behind to blur the memory figures. Bounded by its owner's lifetime.
class LoopServer {
  public:
    // Each reply is a fixed 4-byte "soak" response. With closeAfterReply, it carries Connection:
    // close and the socket is closed after it is sent.
    explicit LoopServer(bool closeAfterReply, std::chrono::microseconds replyDelay = {})
        : reply_(closeAfterReply ? "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nsoak"
                                 : "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsoak"),
          closeAfterReply_(closeAfterReply), replyDelay_(replyDelay) {
        listener_ = ListenOnLoopback(64, SOCK_NONBLOCK, port_);
        if (listener_ < 0)
            throw std::runtime_error("test server cannot listen");
        // The loop thread starts only after the listener exists, since Run polls listener_ from
        // its first pass.
        thread_ = std::thread([this] { Run(); });
    }
    ~LoopServer() {
        // Run checks stopping_ at least every 20 ms, so the join waits at most about one poll.
        stopping_ = true;
        thread_.join();
        // Connections are closed only after the join, because connections_ is touched by the loop
        // thread until Run returns.
        for (const auto &[fd, connection] : connections_)
            ::close(fd);
        ::close(listener_);
    }

    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The count is copied into the atomic open_ at the end of each loop, so it can be read from
    // the test thread while the map itself stays with the loop thread.
    std::size_t OpenConnections() const { return open_; }

  private:
    using Clock = std::chrono::steady_clock;

    // pending holds bytes of a request head not yet ended; replyAt is when the oldest unanswered
    // request may be answered.
    struct Connection {
        std::string pending;
        int due = 0; // requests read and not answered yet
        Clock::time_point replyAt;
    };

    void Run() {
        while (!stopping_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            // The wait is capped at 20 ms so that stopping_ is noticed, and is cut shorter for a
            // reply that falls due sooner.
            auto wakeAt = Clock::now() + 20ms;
            for (const auto &[fd, connection] : connections_) {
                fds.push_back({fd, POLLIN, 0});
                if (connection.due > 0)
                    wakeAt = std::min(wakeAt, connection.replyAt);
            }
            const auto wait = std::max(Clock::duration::zero(), wakeAt - Clock::now());
            // The seconds field can stay 0 because the wait never exceeds 20 ms.
            const timespec timeout{0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()};
            ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
            if (fds[0].revents != 0)
                for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                    connections_[fd];
            // Index 0 is the listener, so connection entries start at 1.
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents != 0)
                    Read(fds[i].fd);
            SendDue();
            open_ = connections_.size();
        }
    }
    // Each CR LF CR LF ends one request; a request body is not expected. Pipelined requests just
    // raise due.
    void Read(int fd) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Nothing is ready yet, or the call was interrupted, so the connection stays open.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // Zero means the client closed; any other failure also ends the connection.
        if (n <= 0) {
            ::close(fd);
            connections_.erase(fd);
            return;
        }
        Connection &connection = connections_[fd];
        connection.pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = connection.pending.find("\r\n\r\n"); end != std::string::npos;
             end = connection.pending.find("\r\n\r\n")) {
            connection.pending.erase(0, end + 4);
            // The delay starts only for the first unanswered request, so requests behind it are
            // answered at the same moment.
            if (connection.due++ == 0)
                connection.replyAt = Clock::now() + replyDelay_;
        }
    }
    void SendDue() {
        const auto now = Clock::now();
        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection &connection = it->second;
            bool keep = true;
            // Each pass answers one due request. A short send or close-after-reply ends the loop
            // and drops the connection.
            for (; keep && connection.due > 0 && connection.replyAt <= now; --connection.due) {
                // The reply is small enough for any socket buffer.
                const ssize_t sent = ::send(it->first, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                keep = sent == static_cast<ssize_t>(reply_.size()) && !closeAfterReply_;
            }
            if (keep) {
                ++it;
                continue;
            }
            ::close(it->first);
            // erase returns the next entry, so iteration continues safely after the removal.
            it = connections_.erase(it);
        }
    }

    const std::string reply_;
    const bool closeAfterReply_;
    const std::chrono::microseconds replyDelay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> open_{0};
    std::map<int, Connection> connections_;
    std::thread thread_;
};

// The iterator holds a descriptor on /proc/self/fd while it counts, but it does so on every call,
// so two counts still compare equally.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

long ResidentBytes() {
    // The second field of statm is the resident set in pages, hence the multiplication by the page
    // size.
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

/// Calls Cancel() on the client once per round, a chosen time after the round starts.
class Canceller {
  public:
    // thread_ is declared last, so the mutex, condition variable and flags exist before Run starts
    // using them.
    explicit Canceller(HttpClient &client) : client_(client), thread_([this] { Run(); }) {}
    ~Canceller() {
        {
            std::lock_guard lock(mutex_);
            // stopping_ is set under the lock so Run cannot miss the wakeup between checking its
            // condition and waiting.
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // The test arms once per fetch and calls WaitFired before arming again, so a delay is never
    // overwritten before it has fired.
    void Arm(std::chrono::microseconds delay) {
        std::lock_guard lock(mutex_);
        delay_ = delay;
        armed_ = true;
        changed_.notify_all();
    }
    /// Waits until this round's Cancel() has been called.
    void WaitFired() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !armed_; });
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return armed_ || stopping_; });
            if (stopping_)
                return;
            const auto delay = delay_;
            // The lock is released during the sleep and the Cancel call, so Arm and WaitFired are
            // not blocked by them.
            lock.unlock();
            std::this_thread::sleep_for(delay);
            client_.Cancel();
            lock.lock();
            // armed_ is cleared only after Cancel has returned, which is what lets WaitFired
            // report that the cancel has happened.
            armed_ = false;
            changed_.notify_all();
        }
    }

    HttpClient &client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::microseconds delay_{0};
    bool armed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

/// "soak", or "<cancelled>", or the failure text.
std::string Fetch(HttpClient &client, const std::string &address) {
    try {
        return client.Get(address);
    } catch (const FetchCancelled &) {
        return "<cancelled>";
    } catch (const FetchError &e) {
        return e.what();
    }
}

TEST(HttpClientSoak, ThousandsOfFetchesGiveBackTheirDescriptorsAndMemory) {
    LoopServer keepAlive(false);
    LoopServer closing(true);
    // Answers after a while, so that a cancel at a random moment mostly meets a fetch under way.
    LoopServer slow(false, 1000us);
    // Counted after the three listeners are open, so the final count should equal this one once
    // every client connection is closed.
    const std::size_t descriptorsBefore = OpenDescriptors();
    std::mt19937 random(7); // fixed, so that a failing run can be repeated
    // Cancel moments range up to 1.5 ms against a 1 ms reply delay, so some cancels come after the
    // reply and the fetch still returns "soak".
    std::uniform_int_distribution<int> moment(0, 1500);
    long residentBefore = 0;
    std::size_t cancelled = 0;
    {
        auto client = std::make_unique<HttpClient>();
        // The canceller is declared after the client, so it is destroyed first and never calls
        // Cancel on a destroyed client.
        Canceller canceller(*client);
        const auto rounds = [&](int keptAlive, int closed, int cancelledAtRandom) {
            for (int i = 0; i < keptAlive; ++i)
                ASSERT_EQ(Fetch(*client, keepAlive.Base() + "/k"), "soak") << "kept-alive fetch " << i;
            for (int i = 0; i < closed; ++i)
                ASSERT_EQ(Fetch(*client, closing.Base() + "/c"), "soak") << "closed fetch " << i;
            for (int i = 0; i < cancelledAtRandom; ++i) {
                canceller.Arm(std::chrono::microseconds(moment(random)));
                const std::string outcome = Fetch(*client, slow.Base() + "/x");
                // The test waits for this round's cancel to fire even when the fetch has already
                // ended, so a late cancel cannot reach the next fetch.
                canceller.WaitFired();
                ASSERT_TRUE(outcome == "soak" || outcome == "<cancelled>") << outcome;
                cancelled += outcome == "<cancelled>";
            }
        };
        // A short warm-up of each kind first, so that the allocator's first growth is not counted.
        rounds(100, 100, 100);
        residentBefore = ResidentBytes();
        // Only cancels from the measured rounds are counted in the report.
        cancelled = 0;
        rounds(10000, 2000, 1000);
        const long grown = ResidentBytes() - residentBefore;
        std::cout << "resident memory grew by " << grown / 1024 << " KiB; " << cancelled
                  << " of 1000 fetches were cut short by their cancel\n";
#ifndef KORVEX_UNDER_SANITIZER
        // The resident set may grow by less than 2 MiB over 13,000 fetches.
        EXPECT_LT(grown, 2 * 1024 * 1024);
#endif
    }
    // The client is gone: the servers see every connection closed.
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         keepAlive.OpenConnections() + closing.OpenConnections() + slow.OpenConnections() != 0 &&
         std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(keepAlive.OpenConnections() + closing.OpenConnections() + slow.OpenConnections(), 0u);
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

} // namespace
} // namespace korvex
