// Peak memory and wall time of "korvex-cli id Ivan" against loopback servers that misbehave,
// next to the bare process's peak. Usage: bench_misbehaving PATH/TO/korvex-cli
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Three cases follow from the fields. A non-empty unit is streamed after head until sending fails.
// An empty unit with hold waits for the client to hang up. With neither, the connection closes
// right after head.
struct Behaviour {
    const char *name;
    std::string head;  // sent once after the request
    std::string unit;  // then sent again and again while the client reads, when not empty
    bool hold = false; // after the head, keep the connection open until the client hangs up
};

/// Serves one behaviour to every connection, one connection at a time, on an ephemeral 127.0.0.1 port.
/// Bounded: each connection ends when the client hangs up or after 30 s, the server with its owner.
class MisbehavingServer {
  public:
    // Keeps a reference, so the Behaviour must outlive the server; in main it sits in the
    // behaviours vector for the whole loop.
    explicit MisbehavingServer(const Behaviour &behaviour) : behaviour_(behaviour) {
        listener_ = ListenOnLoopback(16, 0, port_);
        if (listener_ < 0) {
            std::perror("listen");
            std::exit(1);
        }
        thread_ = std::thread([this] { Run(); });
    }
    // stopping_ ends Serve's send and hold loops and Run's accept loop. ReadRequest does not check
    // stopping_, but its 5 s deadline bounds it.
    ~MisbehavingServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    // Serve runs inline on this thread, so a second connection waits in the backlog until the
    // first is closed.
    void Run() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            Serve(fd);
            ::close(fd);
        }
    }
    // Returns true only when a blank line ends the request headers within 5 s. A peer close, a
    // read error or the deadline gives false.
    bool ReadRequest(int fd) {
        std::string pending;
        char buffer[4096];
        const auto deadline = Clock::now() + 5s;
        while (pending.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        return pending.find("\r\n\r\n") != std::string::npos;
    }
    // Loops over partial writes. It returns false as soon as one send fails, for example once the
    // client has hung up.
    bool Send(int fd, const std::string &bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The request is read first, then head is sent, then unit is streamed or the hold is kept.
    void Serve(int fd) {
        if (!ReadRequest(fd) || !Send(fd, behaviour_.head))
            return;
        const auto deadline = Clock::now() + 30s;
        if (!behaviour_.unit.empty()) {
            // The loop body is empty because the condition itself sends each unit. The loop stops
            // on stop, on the 30 s deadline or on a failed send.
            while (!stopping_ && Clock::now() < deadline && Send(fd, behaviour_.unit)) {
            }
            return;
        }
        char buffer[4096];
        // With hold, polls until recv reports the client's close or error. Without hold, the
        // function returns and Run closes the socket at once.
        while (behaviour_.hold && !stopping_ && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
                return;
        }
    }

    const Behaviour &behaviour_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// peakKiB, seconds and exitCode are filled from the child's resource usage, the wall clock and its
// wait status.
struct Run {
    long peakKiB = 0;
    double seconds = 0;
    int exitCode = -1;
    std::string message; // first line of what it wrote to stderr
};

/// Runs the command with its output captured; killed after 60 s so that a run always ends.
Run Measure(const std::vector<std::string> &command) {
    int errPipe[2];
    // O_CLOEXEC closes the pipe's original ends at exec. The child's dup2 copy on STDERR_FILENO
    // does not carry that flag, so it stays open in korvex-cli.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const auto start = Clock::now();
    const pid_t child = ::fork();
    // In the child, stdout goes to /dev/null and stderr to the pipe. execv takes command[0] as a
    // path with no PATH search. Exit code 127 reports an exec failure.
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        std::vector<char *> argv;
        for (const std::string &arg : command)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    Run run;
    std::string err;
    char buffer[4096];
    int status = 0;
    rusage usage{};
    // Each pass waits up to 100 ms for stderr output. It keeps appending only while err is under
    // 4096 bytes, so at most about 8 KiB is held. wait4 with WNOHANG reaps the child together with
    // its resource usage. After 60 s, SIGKILL is sent on each pass until the child is reaped.
    for (;;) {
        pollfd p{errPipe[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::read(errPipe[0], buffer, sizeof buffer);
            if (n > 0 && err.size() < 4096)
                err.append(buffer, static_cast<std::size_t>(n));
        }
        if (::wait4(child, &status, WNOHANG, &usage) == child)
            break;
        if (Clock::now() - start > 60s)
            ::kill(child, SIGKILL);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(errPipe[0]);
    // ru_maxrss from wait4 is the child's peak resident size, in KiB on Linux.
    run.peakKiB = usage.ru_maxrss;
    // A death by signal is reported as 128 plus the signal number, the shell convention; a SIGKILL
    // at 60 s shows as 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.message = err.substr(0, err.find('\n'));
    // Control bytes such as a trailing '\r' become '.', so each message prints on its own table
    // row.
    for (char &c : run.message)
        if (static_cast<unsigned char>(c) < 0x20)
            c = '.';
    return run;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH/TO/korvex-cli\n", argv[0]);
        // 64 is EX_USAGE from sysexits.h.
        return 64;
    }
    const std::string cli = argv[1];
    const std::string kilobyte(1024, 'k');
    const std::vector<Behaviour> behaviours = {
        {"header lines without end (1 KB each)", "HTTP/1.1 200 OK\r\n", "X-Filler: " + kilobyte + "\r\n"},
        {"Set-Cookie lines without end", "HTTP/1.1 200 OK\r\n", "Set-Cookie: c" + kilobyte + "=v\r\n"},
        {"100 Continue without end", "", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"body without end, Content-Length: 999999999999",
         "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", kilobyte},
        {"chunked body without end, chunks of 1 KiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400\r\n" + kilobyte + "\r\n"},
        {"chunked body without end, chunks of 50,000 B",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "c350\r\n" + std::string(50000, 'c') + "\r\n"},
        {"chunked body without end, chunks of 65,000 B",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "fde8\r\n" + std::string(65000, 'c') + "\r\n"},
        {"body without end, read until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kilobyte},
        {"1-byte chunks, 16,000-byte extensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1;" + std::string(16000, 'e') + "\r\nx\r\n"},
        {"refused, body without end", "HTTP/1.1 404 Not Found\r\nContent-Length: 999999999999\r\n\r\n",
         kilobyte},
        {"status line of control bytes", std::string("\0\xff garbage \x01\r\n\r\n", 16), ""},
        {"XYZ 200 OK, then a body", "XYZ 200 OK\r\nContent-Length: 2\r\n\r\nok", "", true},
        {"500 refused, then chunk size zz",
         "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", true},
        {"404 refused, then a 20,000-byte chunk-size line",
         "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(20000, '1') + "\r\n",
         "", true},
    };

    // The --help run serves as the baseline, and every later peak is reported as its excess over
    // this one.
    const Run bare = Measure({cli, "--help"});
    std::printf("korvex-cli id Ivan against misbehaving loopback servers\n");
    std::printf("bare process (korvex-cli --help): %ld KiB peak\n\n", bare.peakKiB);
    std::printf("%-52s %10s %10s %8s %4s  %s\n", "server does", "peak KiB", "over bare", "wall s", "exit",
                "message");
    // 80 MiB in KiB, that is 81,920.
    constexpr long kBudgetKiB = (64 + 16) * 1024;
    bool met = true;
    for (const Behaviour &behaviour : behaviours) {
        // Each behaviour gets a new server and port. The server is destroyed, and its thread
        // joined, after that one run.
        MisbehavingServer server(behaviour);
        const Run run =
            Measure({cli, "--site-host", "korvex.localhost:" + std::to_string(server.port()), "id", "Ivan"});
        const long over = run.peakKiB - bare.peakKiB;
        // met stays false once any run goes over the memory budget or takes more than 20 s.
        met = met && over <= kBudgetKiB && run.seconds <= 20;
        std::printf("%-52s %10ld %7.1f MiB %8.3f %4d  %s\n", behaviour.name, run.peakKiB, over / 1024.0,
                    run.seconds, run.exitCode, run.message.c_str());
    }
    std::printf("\ntarget (each peak at most 64 MiB of body + 16 MiB over bare, each run within 20 s): %s\n",
                met ? "met" : "NOT met");
    return 0;
}
