// The fake site for the tests of the real program, changed while it runs: each line read from
// standard input, "online NICK ACTIVITY..." or "offline NICK" (UTF-8), changes who is on-line.
// Ends at the end of its input or after the seconds given, whichever comes first.
// Usage: watch-fake-site PORT [SECONDS]
#include "fake_site.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("Usage: watch-fake-site PORT [SECONDS]\n", stderr);
        return 64;
    }
    const int port = std::atoi(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
    try {
        korvex::testsite::FakeSite site(static_cast<std::uint16_t>(port));
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(site.port()));
        std::fflush(stdout);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string pending;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 200) <= 0)
                continue;
            char buffer[512];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
                 pending.erase(0, end + 1)) {
                std::istringstream line(pending.substr(0, end));
                std::string command, nick, activity;
                line >> command >> nick;
                std::getline(line >> std::ws, activity);
                if (command == "online")
                    site.setOnline(nick, activity);
                else if (command == "offline")
                    site.setOnline(nick, std::nullopt);
                else
                    std::fprintf(stderr, "watch-fake-site: unknown command %s\n", command.c_str());
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "watch-fake-site: %s\n", e.what());
        return 1;
    }
    return 0;
}
