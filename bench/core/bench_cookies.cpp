// Time to store 18,000 cookies offered by 100 hosts (180 each, every host its own site), then
// one Cookie header for each host; median of 7 rounds, each on a fresh store.
#include "core/http/cookies.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main() {
    using korvex::http::CookieJar;
    using Clock = std::chrono::steady_clock;
    // 100 hosts with 180 cookies each gives the 18,000 offered. How many the jar keeps depends on
    // its limits, and the "kept" line reports that against kMaxCookies.
    constexpr int kHosts = 100;
    constexpr int kPerHost = 180;
    // Domain cookies of each host's own site, built before the clock starts.
    std::vector<std::string> hosts;
    // Holds one vector of cookie lines per host, indexed like hosts, so the store loop pairs
    // lines[h] with hosts[h].
    std::vector<std::vector<std::string>> lines(kHosts);
    for (int h = 0; h < kHosts; ++h) {
        const std::string site = "site" + std::to_string(h) + ".ru";
        hosts.push_back("www." + site);
        for (int c = 0; c < kPerHost; ++c)
            lines[h].push_back("cookie" + std::to_string(c) + "=value" + std::to_string(c) +
                               "; Path=/; Max-Age=86400; Domain=" + site);
    }
    // Every Store and HeaderFor call gets one fixed time. A Max-Age of 86400 cannot lapse during
    // the run, and the rounds stay comparable.
    const auto now = CookieJar::Clock::now();
    std::vector<double> storing;
    std::vector<double> sending;
    std::size_t kept = 0;
    std::size_t headerBytes = 0;
    for (int round = 0; round < 7; ++round) {
        // Each round gets a new jar, so it stores into an empty store instead of replacing the
        // last round's cookies.
        CookieJar jar;
        const auto start = Clock::now();
        for (int h = 0; h < kHosts; ++h)
            for (const std::string &line : lines[h])
                jar.Store(line, hosts[h], "/index.php", now);
        const auto stored = Clock::now();
        // Reset so that the printed byte count is the last round's alone.
        headerBytes = 0;
        for (const std::string &host : hosts)
            headerBytes += jar.HeaderFor(host, "/index.php", now).size();
        const auto sent = Clock::now();
        storing.push_back(std::chrono::duration<double, std::milli>(stored - start).count());
        sending.push_back(std::chrono::duration<double, std::milli>(sent - stored).count());
        kept = jar.size();
    }
    // Sorting the 7 round times puts the median at index 3 and the fastest and slowest at front
    // and back.
    std::sort(storing.begin(), storing.end());
    std::sort(sending.begin(), sending.end());
    std::printf("CookieJar: %d cookies from %d hosts\n", kHosts * kPerHost, kHosts);
    std::printf("storing all:       %.2f ms median (%.2f - %.2f)\n", storing[3], storing.front(),
                storing.back());
    std::printf("one header a host: %.2f ms median for %d headers (%zu bytes in all)\n", sending[3], kHosts,
                headerBytes);
    std::printf("kept: %zu (store limit %zu)\n", kept, CookieJar::kMaxCookies);
    std::printf("target (storing under 100 ms): %s\n", storing[3] < 100 ? "met" : "NOT met");
    return 0;
}
