#pragma once
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvex::http {

/// In-memory cookie store of one client (RFC 6265, public suffixes from libpsl); thread-safe.
/// Bounded as browsers bound theirs. The client speaks plain HTTP only, so Secure cookies are never kept.
class CookieJar {
  public:
    using Clock = std::chrono::system_clock;

    /// A Set-Cookie value longer than this (name, value and attributes) is ignored.
    static constexpr std::size_t kMaxCookieSize = 4096;
    /// Cookies kept for one registrable domain (or one host without one); a new one pushes out
    /// the least recently used of them.
    static constexpr std::size_t kMaxCookiesPerDomain = 180;
    /// Cookies kept in all; a new one pushes out the least recently used.
    static constexpr std::size_t kMaxCookies = 3000;
    /// The Cookie header's value never grows past this; the cookies that would not fit are not sent.
    static constexpr std::size_t kMaxHeaderSize = 8192;

    /// Takes one Set-Cookie header value received from host for a request to requestPath.
    void Store(std::string_view setCookie, std::string_view host, std::string_view requestPath,
               Clock::time_point now = Clock::now());

    /// "a=b; c=d" for a request to host and path; empty when no cookie matches.
    std::string HeaderFor(std::string_view host, std::string_view path, Clock::time_point now = Clock::now());

    /// Cookies held, expired ones that were not met yet included.
    std::size_t size();

  private:
    struct Cookie;
    using List = std::list<Cookie>;

    struct Site {
        List cookies; // least recently used first
    };

    struct Cookie {
        std::string name;
        std::string value;
        std::string domain; // lower case, no leading dot
        bool hostOnly = true;
        std::string path;
        std::optional<Clock::time_point> expires;
        unsigned long long order = 0; // arrival, for the order of the Cookie header
        std::string site;             // key of the Site that holds it
        List::iterator inSite;        // itself, in its Site's list
        std::list<List::iterator>::iterator inAll;
        std::multimap<Clock::time_point, List::iterator>::iterator inExpiry;
    };

    static std::string Key(const Cookie &cookie);
    void Erase(List::iterator cookie);
    void Touch(List::iterator cookie);
    void DropExpired(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Site> sites_;
    std::list<List::iterator> all_; // every cookie, least recently used first
    std::unordered_map<std::string, List::iterator> byKey_;
    std::multimap<Clock::time_point, List::iterator> expiry_;
    unsigned long long nextOrder_ = 0;
};

/// Parses a cookie date the way RFC 6265 (5.1.1) reads one; nullopt when unreadable.
/// Two-digit years 70-99 are 19xx and 0-69 20xx; dates outside 1970-2200 are clamped into it.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

} // namespace korvex::http
