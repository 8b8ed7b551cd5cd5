// Ten keep-alive fetches of a 1 MiB page from a loopback server in this process, by one HttpClient
// and by one curl invocation fetching the same ten addresses, side by side.
#include "core/http/client.h"
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using korvex::http::HttpClient;

namespace {

// 1 << 20 bytes is 1 MiB. Main compares each Get result against this size to catch a short page.
constexpr std::size_t kPageSize = 1u << 20;
constexpr int kFetches = 10;
constexpr int kRounds = 5;

/// Answers every request on every connection with the page; keeps connections open.
class PageServer {
  public:
    // The page is kPageSize bytes of 'k'. reply_ is built once with headers and page, so every
    // request is answered from one prepared buffer.
    PageServer() : page_(kPageSize, 'k') {
        listener_ = ListenOnLoopback(16, 0, port_);
        // A negative descriptor means listening failed, and the whole benchmark then exits with
        // status 1.
        if (listener_ < 0) {
            std::perror("listen");
            std::exit(1);
        }
        reply_ = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
                 std::to_string(kPageSize) + "\r\n\r\n" + page_;
        acceptor_ = std::thread([this] { Accept(); });
    }
    // stopping_ is set first so the acceptor and each worker leave their 50 ms poll loops. The
    // acceptor is joined before the workers, so workers_ no longer grows while it is walked.
    ~PageServer() {
        stopping_ = true;
        acceptor_.join();
        for (auto &t : workers_)
            t.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    // The 50 ms poll timeout makes the loop recheck stopping_ at least that often. Each accepted
    // connection gets its own thread, kept in workers_ for the destructor to join.
    void Accept() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    // Requests can arrive split over several reads or several in one read. pending collects the
    // bytes, and each complete header block, ended by a blank line, is removed and answered with
    // the whole reply.
    void Serve(int fd) {
        std::string pending;
        char buffer[4096];
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // recv gives 0 when the client has closed and a negative value on error; either one
            // ends this connection.
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                pending.erase(0, end + 4);
                // send may write fewer bytes than asked, so this loops until all of reply_ is out.
                // MSG_NOSIGNAL makes a closed peer fail the send instead of raising SIGPIPE.
                for (std::size_t sent = 0; sent < reply_.size();) {
                    const ssize_t s = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                    if (s <= 0) {
                        ::close(fd);
                        return;
                    }
                    sent += static_cast<std::size_t>(s);
                }
            }
        }
        ::close(fd);
    }

    std::string page_;
    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// Takes its argument by value so the sort leaves the caller's vector alone. For 5 rounds, index 2
// is the middle value; for an even count, size/2 picks the upper of the two middles.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    PageServer server;
    std::vector<std::string> addresses;
    for (int i = 0; i < kFetches; ++i)
        addresses.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/page" +
                            std::to_string(i) + ".html");
    // -w prints curl's own time for each transfer, so its process start can be told apart.
    std::string curl = "curl -s -w '%{time_total}\\n'";
    for (const auto &a : addresses)
        curl += " -o /dev/null " + a;

    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> theirTransfers;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        {
            // The client lives in its own block so that destroying it is inside the timed span.
            korvex::http::HttpClient client;
            for (const auto &a : addresses)
                if (client.Get(a).size() != kPageSize) {
                    std::fprintf(stderr, "short page\n");
                    return 1;
                }
        }
        ours.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

        start = std::chrono::steady_clock::now();
        FILE *pipe = ::popen(curl.c_str(), "r");
        double transfers = 0;
        int transfersSeen = 0;
        // Reads one time_total in seconds per transfer. transfersSeen counts them, so a curl run
        // that printed fewer than ten is caught below.
        for (double seconds; pipe && std::fscanf(pipe, "%lf", &seconds) == 1; ++transfersSeen)
            transfers += seconds;
        // A failed popen, a nonzero exit status or a count other than kFetches aborts the
        // benchmark with status 1.
        if (!pipe || ::pclose(pipe) != 0 || transfersSeen != kFetches) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        theirs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The sum of curl's transfer times, in ms, leaves out the process start and exit that
        // theirs includes.
        theirTransfers.push_back(transfers * 1000);
    }
    const double a = Median(ours);
    const double b = Median(theirs);
    std::printf("10 fetches of a 1 MiB page over one keep-alive connection (median of %d rounds)\n", kRounds);
    const double c = Median(theirTransfers);
    std::printf("  HttpClient: %8.2f ms\n  curl:       %8.2f ms (its own transfer times: %.2f ms)\n", a, b,
                c);
    // A ratio below 1 means HttpClient took less time than curl. The second ratio compares against
    // the transfers alone.
    std::printf("  ratio ours/curl: %.2f (against curl's transfer times alone: %.2f)\n", a / b, a / c);
    return 0;
}
