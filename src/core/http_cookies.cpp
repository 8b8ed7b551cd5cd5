/*
 * Keeps cookies from Set-Cookie values and builds the Cookie header for later requests, with
 * expiry, domain and path matching and a per-domain cap. Store and HeaderFor both take the mutex
 * and purge expired cookies before they search the list. useClock_ rises each time a cookie is set
 * or sent, which gives the least-recently-used order that eviction follows. nextOrder_ records
 * arrival for the header order, and a replaced cookie keeps its arrival number.
 */
#include "http_cookies.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace korvex::http {

namespace {

constexpr time_t kFarFuture = 7258118400; // 2200-01-01
// Capping Max-Age at a hundred 366-day years keeps now plus the offset within the clock's range.
constexpr long long kMaxAgeLimit = 100LL * 366 * 24 * 3600;

std::string Lower(std::string_view text) {
    std::string result(text);
    for (char &c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A host matches the domain itself or any name ending in "." plus the domain: "a.example.com"
// matches "example.com", but "notexample.com" does not.
bool DomainMatches(const std::string &host, const std::string &domain) {
    if (host == domain)
        return true;
    return host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// A prefix counts only at a path boundary. Cookie path "/a" matches "/a" and "/a/b" but not "/ab",
// and "/a/" matches "/a/b" because it ends in a slash.
bool PathMatches(std::string_view requestPath, std::string_view cookiePath) {
    if (requestPath.substr(0, cookiePath.size()) != cookiePath)
        return false;
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
           requestPath[cookiePath.size()] == '/';
}

// Takes the directory of the request path: "/a/b" gives "/a", while "/a", an empty path and a
// relative path all give "/".
std::string DefaultPath(std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/')
        return "/";
    const auto slash = requestPath.rfind('/');
    return slash == 0 ? "/" : std::string(requestPath.substr(0, slash));
}

} // namespace

// Tries each format in turn and takes the first one strptime accepts; text after the seconds, such
// as a zone name, is not checked.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
    const std::string copy(Trim(text));
    static const char *const formats[] = {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S",
                                          "%A, %d-%b-%y %H:%M:%S", "%a %b %d %H:%M:%S %Y"};
    for (const char *format : formats) {
        std::tm tm{};
        const char *end = strptime(copy.c_str(), format, &tm);
        if (end == nullptr)
            continue;
        time_t seconds = timegm(&tm);
        // timegm returns -1 both on failure and for the second before the epoch, so -1 is kept
        // when tm_year is 69.
        if (seconds == static_cast<time_t>(-1) && tm.tm_year != 69)
            continue;
        // The clock counts nanoseconds: years far off either way would overflow it.
        seconds = std::clamp<time_t>(seconds, 0, kFarFuture);
        return std::chrono::system_clock::from_time_t(seconds);
    }
    return std::nullopt;
}

void CookieJar::Store(std::string_view setCookie, std::string_view host, std::string_view requestPath,
                      Clock::time_point now) {
    if (Trim(setCookie).size() > kMaxCookieSize)
        return;
    std::string_view rest = setCookie;
    const auto firstEnd = rest.find(';');
    const std::string_view pair = rest.substr(0, firstEnd);
    rest = firstEnd == std::string_view::npos ? std::string_view() : rest.substr(firstEnd + 1);
    // Name and value come from the part before the first ';'. A part without '=' or with an empty
    // name drops the whole header.
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos)
        return;
    Cookie cookie;
    cookie.name = Trim(pair.substr(0, equals));
    cookie.value = Trim(pair.substr(equals + 1));
    if (cookie.name.empty())
        return;
    const std::string lowerHost = Lower(host);
    cookie.domain = lowerHost;
    cookie.path = DefaultPath(requestPath);

    std::optional<Clock::time_point> maxAgeExpiry;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view attribute = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto eq = attribute.find('=');
        const std::string key = Lower(Trim(attribute.substr(0, eq)));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : Trim(attribute.substr(eq + 1));
        // A Domain the host does not belong to rejects the whole cookie. An accepted one lets the
        // cookie match subdomains by clearing hostOnly.
        if (key == "domain" && !value.empty()) {
            std::string domain = Lower(value);
            if (domain.front() == '.')
                domain.erase(0, 1);
            if (domain.empty() || !DomainMatches(lowerHost, domain))
                return; // a cookie for another site
            cookie.domain = domain;
            cookie.hostOnly = false;
        } else if (key == "path") {
            cookie.path =
                !value.empty() && value.front() == '/' ? std::string(value) : DefaultPath(requestPath);
        } else if (key == "expires") {
            if (auto date = ParseHttpDate(value))
                cookie.expires = *date;
        } else if (key == "max-age" && !value.empty()) {
            long long seconds = 0;
            bool negative = value.front() == '-';
            std::string_view digits = negative ? value.substr(1) : value;
            // A malformed Max-Age is ignored and the remaining attributes are still read; twelve
            // digits fit in long long before the cap applies.
            if (digits.empty() || digits.size() > 12 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            for (char c : digits)
                seconds = seconds * 10 + (c - '0');
            seconds = std::min<long long>(seconds, kMaxAgeLimit);
            // Zero or negative sets the earliest time point, so the cookie counts as expired and
            // deletes a stored one with the same name, domain and path.
            maxAgeExpiry =
                negative || seconds == 0 ? Clock::time_point::min() : now + std::chrono::seconds(seconds);
        }
    }
    if (maxAgeExpiry)
        cookie.expires = *maxAgeExpiry; // Max-Age wins over Expires

    std::lock_guard lock(mutex_);
    DropExpired(now);
    // A cookie is identified by name, domain and path; a match is replaced in place.
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie &c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    const bool expired = cookie.expires && *cookie.expires <= now;
    if (same != cookies_.end()) {
        if (expired) {
            cookies_.erase(same);
        } else {
            cookie.order = same->order; // a replaced cookie keeps its place
            cookie.lastUsed = ++useClock_;
            *same = std::move(cookie);
        }
        return;
    }
    if (expired)
        return;
    std::vector<Cookie>::iterator oldest = cookies_.end();
    std::size_t sameDomain = 0;
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
        if (it->domain != cookie.domain)
            continue;
        ++sameDomain;
        if (oldest == cookies_.end() || it->lastUsed < oldest->lastUsed)
            oldest = it;
    }
    // At the limit, the least recently set or sent cookie of that domain is dropped. oldest is
    // valid here because sameDomain is then nonzero.
    if (sameDomain >= kMaxCookiesPerDomain)
        cookies_.erase(oldest);
    cookie.order = nextOrder_++;
    cookie.lastUsed = ++useClock_;
    cookies_.push_back(std::move(cookie));
}

void CookieJar::DropExpired(Clock::time_point now) {
    std::erase_if(cookies_, [&](const Cookie &c) { return c.expires && *c.expires <= now; });
}

std::size_t CookieJar::size() {
    std::lock_guard lock(mutex_);
    return cookies_.size();
}

std::string CookieJar::HeaderFor(std::string_view host, std::string_view path, Clock::time_point now) {
    const std::string lowerHost = Lower(host);
    std::lock_guard lock(mutex_);
    DropExpired(now);
    std::vector<const Cookie *> matching;
    // One tick marks every cookie in this header as used at the same moment.
    const unsigned long long used = ++useClock_;
    for (Cookie &c : cookies_) {
        // Host-only cookies need the exact host; the others also match subdomains.
        const bool hostOk = c.hostOnly ? lowerHost == c.domain : DomainMatches(lowerHost, c.domain);
        if (hostOk && PathMatches(path, c.path)) {
            c.lastUsed = used;
            matching.push_back(&c);
        }
    }
    // Longer paths first, then the order of arrival.
    std::stable_sort(matching.begin(), matching.end(), [](const Cookie *a, const Cookie *b) {
        if (a->path.size() != b->path.size())
            return a->path.size() > b->path.size();
        return a->order < b->order;
    });
    std::string header;
    for (const Cookie *c : matching) {
        if (!header.empty())
            header += "; ";
        header += c->name;
        header += '=';
        header += c->value;
    }
    return header;
}

} // namespace korvex::http
