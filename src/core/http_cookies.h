#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::http {

/// In-memory cookie store of one client; thread-safe.
class CookieJar {
  public:
    using Clock = std::chrono::system_clock;

    /// Takes one Set-Cookie header value received from host for a request to requestPath.
    void Store(std::string_view setCookie, std::string_view host, std::string_view requestPath,
               Clock::time_point now = Clock::now());

    /// "a=b; c=d" for a request to host and path; empty when no cookie matches.
    std::string HeaderFor(std::string_view host, std::string_view path, Clock::time_point now = Clock::now());

  private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain; // lower case, no leading dot
        bool hostOnly = true;
        std::string path;
        std::optional<Clock::time_point> expires;
        unsigned long long order = 0;
    };

    std::mutex mutex_;
    std::vector<Cookie> cookies_;
    unsigned long long nextOrder_ = 0;
};

/// Parses an HTTP date (RFC 1123, RFC 850 or asctime form); nullopt when unreadable.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

} // namespace korvex::http
