#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::http {

/// In-memory cookie store of one client; thread-safe. Bounded as browsers bound theirs.
class CookieJar {
  public:
    using Clock = std::chrono::system_clock;

    /// A Set-Cookie value longer than this (name, value and attributes) is ignored.
    static constexpr std::size_t kMaxCookieSize = 4096;
    /// Cookies kept for one domain; a new one pushes out the least recently used.
    static constexpr std::size_t kMaxCookiesPerDomain = 180;

    /// Takes one Set-Cookie header value received from host for a request to requestPath.
    void Store(std::string_view setCookie, std::string_view host, std::string_view requestPath,
               Clock::time_point now = Clock::now());

    /// "a=b; c=d" for a request to host and path; empty when no cookie matches.
    std::string HeaderFor(std::string_view host, std::string_view path, Clock::time_point now = Clock::now());

    /// Cookies held, expired ones that were not met yet included.
    std::size_t size();

  private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain; // lower case, no leading dot
        bool hostOnly = true;
        std::string path;
        std::optional<Clock::time_point> expires;
        unsigned long long order = 0;    // arrival, for the order of the Cookie header
        unsigned long long lastUsed = 0; // set or sent
    };

    void DropExpired(Clock::time_point now);

    std::mutex mutex_;
    std::vector<Cookie> cookies_;
    unsigned long long nextOrder_ = 0;
    unsigned long long useClock_ = 0;
};

/// Parses an HTTP date (RFC 1123, RFC 850 or asctime form); nullopt when unreadable.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

} // namespace korvex::http
