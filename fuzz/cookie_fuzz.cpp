// Arbitrary Set-Cookie values, one a line, into one cookie store, and each line also read as a date.
#include "core/http/cookies.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using korvex::http::CookieJar;
    if (size < 1)
        return 0;
    // First byte: how far the clock moves on between lines, so that expiry is met along the way.
    const auto step = std::chrono::seconds(data[0]);
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const auto start = CookieJar::Clock::from_time_t(1700000000);
    auto now = start;

    CookieJar jar;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        if (const auto date = korvex::http::ParseHttpDate(line)) {
            // Dates are clamped into what the clock can hold.
            if (*date < CookieJar::Clock::from_time_t(0) || *date > CookieJar::Clock::from_time_t(7258118400))
                std::abort();
        }
        jar.Store(line, "www.korvex.localhost", "/users/wall.php", now);
        const std::string header = jar.HeaderFor("www.korvex.localhost", "/users/wall.php", now);
        // Never a control byte, never past the header's limit.
        if (header.size() > CookieJar::kMaxHeaderSize ||
            std::any_of(header.begin(), header.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return (byte < 0x20 && byte != '\t') || byte == 0x7F;
            }))
            std::abort();
        // localhost is a public suffix: no cookie of this host may reach another site below it.
        for (const char *other : {"other.localhost", "localhost"})
            if (!jar.HeaderFor(other, "/users/wall.php", now).empty())
                std::abort();
        now += step;
        // One host, one registrable domain: one share of the store.
        if (jar.size() > CookieJar::kMaxCookiesPerDomain)
            std::abort();
    }
    return 0;
}
