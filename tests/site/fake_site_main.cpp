// korvex-fake-site: serves the fake Korvex site on 127.0.0.1 until SIGINT or SIGTERM.
#include "fake_site.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace {

// Prints the option summary to out; --help sends it to stdout, and every bad command line sends it
// to stderr before exiting with code 64.
void usage(FILE *out) {
    std::fputs("Usage: korvex-fake-site [--port N] [--list-size BYTES] [--delay MS] [--log-requests]\n"
               "                        [--cycle NICK [--cycle-offline SECONDS] [--cycle-online SECONDS]]\n"
               "  --port N                 port on 127.0.0.1 (default 18631, 0 picks a free one)\n"
               "  --list-size BYTES        pad the on-line list to about BYTES bytes\n"
               "  --delay MS               hold every response back MS milliseconds\n"
               "  --log-requests           print each request target on a line of its own\n"
               "  --cycle NICK             take NICK (UTF-8) off-line and on-line in turn, from off-line,\n"
               "                           with an activity that changes while on-line\n"
               "  --cycle-offline SECONDS  how long NICK stays off-line (default 120)\n"
               "  --cycle-online SECONDS   how long NICK stays on-line (default 60)\n",
               out);
}

// Accepts only a whole decimal number from 0 to max. For --port, "65536" fails on max, "12x" fails
// on its leftover byte, "" fails because end stays at text, and "-5" fails on the first-byte test,
// since strtoul would otherwise wrap it to a huge value. value is written even when the parse
// fails.
bool parseNumber(const char *text, unsigned long max, unsigned long &value) {
    char *end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-' && value <= max;
}

// Request observer for --log-requests. The static mutex serialises the print and the flush so each
// target comes out as one whole line, flushed at once for a reader on a pipe.
void LogRequest(const std::string &target) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::printf("%s\n", target.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    unsigned long port = 18631;
    unsigned long listSize = 0;
    unsigned long delayMs = 0;
    bool logRequests = false;
    std::string cycleNick;
    unsigned long cycleOffline = 120;
    unsigned long cycleOnline = 60;
    // Arguments are read left to right. A flag that takes a value consumes the next argument, and
    // a repeated flag overwrites the earlier value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            usage(stdout);
            return 0;
        }
        if (arg == "--log-requests") {
            logRequests = true;
            continue;
        }
        if (arg == "--cycle") {
            // --cycle needs a non-empty nick after it; a missing or empty one is a usage error.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                usage(stderr);
                return 64;
            }
            cycleNick = argv[++i];
            continue;
        }
        // Maps each numeric flag to the variable it sets; nullptr marks an unknown flag, which
        // falls into the usage error below.
        unsigned long *target = arg == "--port"            ? &port
                                : arg == "--list-size"     ? &listSize
                                : arg == "--delay"         ? &delayMs
                                : arg == "--cycle-offline" ? &cycleOffline
                                : arg == "--cycle-online"  ? &cycleOnline
                                                           : nullptr;
        // Ports are capped at 65535, so the uint16_t cast when the site is built cannot truncate;
        // every other number is capped at 2^31.
        const unsigned long max = target == &port ? 65535 : 1ul << 31;
        // The two cycle spans must also be above zero, so a cycle with a zero-length phase is
        // refused.
        const bool span = target == &cycleOffline || target == &cycleOnline;
        if (target == nullptr || i + 1 >= argc || !parseNumber(argv[i + 1], max, *target) ||
            (span && *target == 0)) {
            usage(stderr);
            return 64;
        }
        ++i;
    }

    // Block the signals before any thread starts, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // Construction already starts serving. It throws when the port cannot be listened on, and
        // the catch reports that with exit code 1.
        korvex::testsite::FakeSite site(static_cast<std::uint16_t>(port));
        site.setOnlineListPadding(listSize);
        site.setDelay(std::chrono::milliseconds(delayMs));
        if (logRequests)
            site.setRequestObserver(LogRequest);
        if (!cycleNick.empty())
            site.setOnlineCycle(
                cycleNick, std::chrono::seconds(cycleOffline), std::chrono::seconds(cycleOnline),
                {"Читает стену пользователя Иван", "Пишет новую заметку", "Играет в викторину"});
        // Reports the port actually bound, which differs from the requested one when --port 0 let
        // the system choose.
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(site.port()));
        std::fflush(stdout);
        int signal = 0;
        // Parks the main thread until SIGINT or SIGTERM arrives. Leaving the try block then
        // destroys site, stopping the server before main returns 0.
        sigwait(&stopSignals, &signal);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvex-fake-site: %s\n", e.what());
        return 1;
    }
    return 0;
}
