/*
 * Keeps the cookies one client receives and builds its Cookie header from them. Store parses a
 * Set-Cookie value, checks its Domain against the host and the public suffix list, and files the
 * cookie under its site. HeaderFor picks the cookies that match a host and path and puts them in
 * order. Each stored cookie lives in its site's list and is also reached through all_, byKey_ and,
 * when it has an expiry, expiry_, each holding iterators into that list, so removals go through
 * Erase. Both public methods take the mutex and drop expired cookies first.
 */
#include "core/http/cookies.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <libpsl.h>

namespace korvex::http {

namespace {

constexpr time_t kFarFuture = 7258118400; // 2200-01-01
// One hundred years of 366 days, in seconds: the cap on a Max-Age value.
constexpr long long kMaxAgeLimit = 100LL * 366 * 24 * 3600;

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 0x7F from reaching tolower
// as negative values.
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

bool IsIpAddress(const std::string &host) {
    // Sixteen bytes hold either parsed form; only whether a parse succeeded is used.
    std::array<unsigned char, 16> address;
    return inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

// An address matches only itself; a name also matches the domains above it.
bool DomainMatches(const std::string &host, const std::string &domain) {
    if (host == domain)
        return true;
    // Example: host a.example.com with domain example.com: the last 11 bytes match and the byte
    // before them is a dot, so true; badexample.com fails the dot test.
    return !IsIpAddress(host) && host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// Stored paths always start with '/' (DefaultPath or the Path check in Store), so back() has a
// byte to read. Example: /docs matches /docs and /docs/web but not /docsfoo; /docs/ matches
// /docs/x through its trailing slash.
bool PathMatches(std::string_view requestPath, std::string_view cookiePath) {
    if (requestPath.substr(0, cookiePath.size()) != cookiePath)
        return false;
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
           requestPath[cookiePath.size()] == '/';
}

// The request path up to its last slash: /a/b/c gives /a/b, /a gives /, and an empty path or one
// without a leading '/' gives /.
std::string DefaultPath(std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/')
        return "/";
    const auto slash = requestPath.rfind('/');
    return slash == 0 ? "/" : std::string(requestPath.substr(0, slash));
}

/// Debian's list: the newest of libpsl's built-in data and the publicsuffix package's file.
const psl_ctx_t *PublicSuffixes() {
    // Built once, on first use; a local static's initialisation is thread-safe, and later calls
    // share the list.
    static const psl_ctx_t *const list = [] {
        const psl_ctx_t *latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list;
}

/// Unlisted top-level names (localhost, example) count as public suffixes, as in browsers.
bool IsPublicSuffix(const std::string &domain) {
    return psl_is_public_suffix(PublicSuffixes(), domain.c_str()) != 0;
}

/// Which share of the store a cookie for domain counts against: its registrable domain, or the
/// host itself for an address or a public suffix.
std::string SiteOf(const std::string &domain) {
    if (IsIpAddress(domain))
        return domain;
    // libpsl gives null when domain has no registrable part, as for a public suffix itself; the
    // domain then stands as its own site.
    const char *registrable = psl_registrable_domain(PublicSuffixes(), domain.c_str());
    return registrable ? std::string(registrable) : domain;
}

/// Control bytes other than tab: RFC 6265bis ignores a cookie line that holds any.
bool HasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// RFC 6265 5.1.1: tokens between delimiters, each taken by the first field still missing that it fits.
bool IsDateDelimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

/// minDigits to maxDigits digits at the front of token, then anything but a digit; -1 otherwise.
int LeadingNumber(std::string_view token, std::size_t minDigits, std::size_t maxDigits, std::size_t &used) {
    used = 0;
    int value = 0;
    while (used < token.size() && IsDigit(token[used])) {
        if (++used > maxDigits)
            return -1;
        value = value * 10 + (token[used - 1] - '0');
    }
    return used >= minDigits ? value : -1;
}

// Example: "9:05:07" gives 9, 5 and 7; bytes after the seconds are allowed. A failed try can leave
// hour or minute set, but ParseHttpDate returns nullopt unless a later token parses as a whole
// time and overwrites them.
bool ParseTime(std::string_view token, int &hour, int &minute, int &second) {
    int *const fields[] = {&hour, &minute, &second};
    for (int i = 0; i < 3; ++i) {
        std::size_t used = 0;
        *fields[i] = LeadingNumber(token, 1, 2, used);
        if (*fields[i] < 0)
            return false;
        token.remove_prefix(used);
        if (i < 2) {
            if (token.empty() || token.front() != ':')
                return false;
            token.remove_prefix(1);
        }
    }
    return true;
}

// Only the first three letters count, in any case: "October" and "OCT" both give 9, numbered from
// 0 as std::tm wants.
int MonthOf(std::string_view token) {
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() < 3)
        return -1;
    const std::string prefix = Lower(token.substr(0, 3));
    for (int i = 0; i < 12; ++i)
        if (prefix == months[i])
            return i;
    return -1;
}

} // namespace

// Example "Wed, 21 Oct 2015 07:28:00 GMT": "Wed" and "GMT" fit no field, 07:28:00 is the time, 21
// the day, Oct the month, and 2015 the year, since the day is already taken.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
    int hour = -1, minute = -1, second = -1, day = -1, month = -1, year = -1;
    bool haveTime = false;
    while (!text.empty()) {
        while (!text.empty() && IsDateDelimiter(static_cast<unsigned char>(text.front())))
            text.remove_prefix(1);
        std::size_t length = 0;
        while (length < text.size() && !IsDateDelimiter(static_cast<unsigned char>(text[length])))
            ++length;
        const std::string_view token = text.substr(0, length);
        text.remove_prefix(length);
        if (token.empty())
            continue;
        std::size_t used = 0;
        // The order of tries decides: in "2015 Oct 21", 2015 has four digits and so is no day; it
        // becomes the year, leaving 21 for the day.
        if (!haveTime && ParseTime(token, hour, minute, second)) {
            haveTime = true;
        } else if (day < 0 && LeadingNumber(token, 1, 2, used) >= 0) {
            day = LeadingNumber(token, 1, 2, used);
        } else if (month < 0 && MonthOf(token) >= 0) {
            month = MonthOf(token);
        } else if (year < 0 && LeadingNumber(token, 2, 4, used) >= 0) {
            year = LeadingNumber(token, 2, 4, used);
        }
    }
    // Two-digit years: 94 gives 1994 and 15 gives 2015; a year never seen stays -1 and fails
    // below.
    if (year >= 70 && year <= 99)
        year += 1900;
    else if (year >= 0 && year <= 69)
        year += 2000;
    if (!haveTime || day < 1 || day > 31 || month < 0 || year < 1601 || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    // timegm reads tm as UTC, so the machine's time zone never enters.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The clock counts nanoseconds: years far off either way would overflow it.
    const time_t seconds = std::clamp<time_t>(timegm(&tm), 0, kFarFuture);
    return std::chrono::system_clock::from_time_t(seconds);
}

std::string CookieJar::Key(const Cookie &cookie) {
    // Names and paths hold no NUL: a cookie line with a control byte is never stored.
    std::string key = cookie.name;
    key += '\0';
    key += cookie.domain;
    key += '\0';
    key += cookie.path;
    return key;
}

// A line that is too long, holds a control byte, has no '=' or no name, names a refused Domain or
// carries Secure drops the cookie; an unknown or unreadable attribute is only skipped.
void CookieJar::Store(std::string_view setCookie, std::string_view host, std::string_view requestPath,
                      Clock::time_point now) {
    if (Trim(setCookie).size() > kMaxCookieSize || HasControlByte(setCookie))
        return;
    std::string_view rest = setCookie;
    const auto firstEnd = rest.find(';');
    const std::string_view pair = rest.substr(0, firstEnd);
    rest = firstEnd == std::string_view::npos ? std::string_view() : rest.substr(firstEnd + 1);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos)
        return;
    Cookie cookie;
    cookie.name = Trim(pair.substr(0, equals));
    cookie.value = Trim(pair.substr(equals + 1));
    if (cookie.name.empty())
        return;
    const std::string lowerHost = Lower(host);
    // Until a Domain attribute says otherwise, the cookie belongs to the request's host only.
    cookie.domain = lowerHost;
    cookie.path = DefaultPath(requestPath);

    std::optional<std::string> domainAttribute;
    std::optional<Clock::time_point> maxAgeExpiry;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view attribute = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto eq = attribute.find('=');
        const std::string key = Lower(Trim(attribute.substr(0, eq)));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : Trim(attribute.substr(eq + 1));
        if (key == "domain" && !value.empty()) {
            std::string domain = Lower(value);
            // Domain=.example.com and Domain=example.com mean the same.
            if (domain.front() == '.')
                domain.erase(0, 1);
            domainAttribute = std::move(domain); // the last one counts
        } else if (key == "path") {
            // A Path not starting with '/' falls back to the default.
            cookie.path =
                !value.empty() && value.front() == '/' ? std::string(value) : DefaultPath(requestPath);
        } else if (key == "expires") {
            if (auto date = ParseHttpDate(value))
                cookie.expires = *date;
        } else if (key == "max-age" && !value.empty()) {
            long long seconds = 0;
            bool negative = value.front() == '-';
            std::string_view digits = negative ? value.substr(1) : value;
            // At most 12 digits keep the sum far inside long long before the cap; anything else is
            // skipped as if the attribute were absent.
            if (digits.empty() || digits.size() > 12 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            for (char c : digits)
                seconds = seconds * 10 + (c - '0');
            seconds = std::min<long long>(seconds, kMaxAgeLimit);
            // Zero or negative means delete: time_point::min lies before any now, so the cookie
            // counts as expired. Example: Max-Age=3600 expires an hour after now.
            maxAgeExpiry =
                negative || seconds == 0 ? Clock::time_point::min() : now + std::chrono::seconds(seconds);
        } else if (key == "secure") {
            return; // it may only travel over HTTPS, which this client never speaks
        }
    }
    if (maxAgeExpiry)
        cookie.expires = *maxAgeExpiry; // Max-Age wins over Expires
    if (domainAttribute && !domainAttribute->empty() && *domainAttribute != lowerHost) {
        // A domain cookie needs a name (not an address) below the domain, and a domain that is
        // not a public suffix: "com" would reach every site under it.
        if (IsIpAddress(lowerHost) || IsPublicSuffix(*domainAttribute) ||
            !DomainMatches(lowerHost, *domainAttribute))
            return;
        cookie.domain = std::move(*domainAttribute);
        cookie.hostOnly = false;
    } else if (domainAttribute && !domainAttribute->empty() && !IsIpAddress(lowerHost) &&
               !IsPublicSuffix(lowerHost)) {
        cookie.hostOnly = false; // Domain= the host itself: its subdomains too
    }
    // Taken from the final domain, so a domain cookie and the host-only cookies of hosts below it
    // land in one site.
    cookie.site = SiteOf(cookie.domain);

    std::lock_guard lock(mutex_);
    // Expired cookies go first, so a stale one with the same key is not replaced as if live and
    // counts against no limit.
    DropExpired(now);
    const std::string key = Key(cookie);
    const bool expired = cookie.expires && *cookie.expires <= now;
    // An expired line matching a stored cookie only deletes it, which is how a server clears a
    // cookie; one matching nothing is ignored.
    if (auto same = byKey_.find(key); same != byKey_.end()) {
        cookie.order = same->second->order; // a replaced cookie keeps its place
        Erase(same->second);
        if (expired)
            return;
    } else if (expired) {
        return;
    } else {
        cookie.order = nextOrder_++;
    }
    // Room is made for exactly one: a full site loses its least recently used cookie, and
    // otherwise a full jar loses its least recently used one overall.
    if (auto site = sites_.find(cookie.site);
        site != sites_.end() && site->second.cookies.size() >= kMaxCookiesPerDomain)
        Erase(site->second.cookies.begin()); // the site keeps others, so its entry stays
    else if (all_.size() >= kMaxCookies)
        Erase(all_.front());
    Site &site = sites_[cookie.site];
    // Read before cookie is moved into the list.
    const bool expires = cookie.expires.has_value();
    const auto when = cookie.expires.value_or(Clock::time_point{});
    const auto it = site.cookies.insert(site.cookies.end(), std::move(cookie));
    // Filled in after insertion, since they point at the element itself; a cookie without expiry
    // holds expiry_.end(), which Erase tests.
    it->inSite = it;
    it->inAll = all_.insert(all_.end(), it);
    it->inExpiry = expires ? expiry_.emplace(when, it) : expiry_.end();
    byKey_.emplace(key, it);
}

// The cookie leaves each index before its list element, since Key(*cookie) and the element's own
// iterators need it alive; a site left empty is removed.
void CookieJar::Erase(List::iterator cookie) {
    all_.erase(cookie->inAll);
    if (cookie->inExpiry != expiry_.end())
        expiry_.erase(cookie->inExpiry);
    byKey_.erase(Key(*cookie));
    const auto site = sites_.find(cookie->site);
    site->second.cookies.erase(cookie);
    if (site->second.cookies.empty())
        sites_.erase(site);
}

// Moves the cookie to the recently used end of its site's list and of all_; splice keeps iterators
// valid, so byKey_, expiry_ and the cookie's fields need no change.
void CookieJar::Touch(List::iterator cookie) {
    auto &list = sites_.find(cookie->site)->second.cookies;
    list.splice(list.end(), list, cookie);
    all_.splice(all_.end(), all_, cookie->inAll);
}

void CookieJar::DropExpired(Clock::time_point now) {
    // expiry_ is sorted by time, so the loop stops at the first cookie still live.
    while (!expiry_.empty() && expiry_.begin()->first <= now)
        Erase(expiry_.begin()->second);
}

std::size_t CookieJar::size() {
    std::lock_guard lock(mutex_);
    return all_.size();
}

std::string CookieJar::HeaderFor(std::string_view host, std::string_view path, Clock::time_point now) {
    const std::string lowerHost = Lower(host);
    std::lock_guard lock(mutex_);
    DropExpired(now);
    // Every cookie that can match the host counts against the host's own site.
    const auto site = sites_.find(SiteOf(lowerHost));
    if (site == sites_.end())
        return {};
    std::vector<List::iterator> matching;
    for (auto it = site->second.cookies.begin(); it != site->second.cookies.end(); ++it) {
        // A host-only cookie needs the exact host; a domain cookie also takes names below its
        // domain.
        const bool hostOk = it->hostOnly ? lowerHost == it->domain : DomainMatches(lowerHost, it->domain);
        if (hostOk && PathMatches(path, it->path))
            matching.push_back(it);
    }
    // Longer paths first, then the order of arrival.
    std::sort(matching.begin(), matching.end(), [](List::iterator a, List::iterator b) {
        // Example: /a/b comes before /a, and two cookies with /a go oldest first.
        if (a->path.size() != b->path.size())
            return a->path.size() > b->path.size();
        return a->order < b->order;
    });
    std::string header;
    for (const List::iterator c : matching) {
        // Counts the "; " separator and the '=': the first cookie that would pass kMaxHeaderSize
        // ends the header, even if a later one is shorter.
        const std::size_t grown =
            header.size() + (header.empty() ? 0 : 2) + c->name.size() + 1 + c->value.size();
        if (grown > kMaxHeaderSize)
            break; // as curl does: the rest is not sent
        if (!header.empty())
            header += "; ";
        header += c->name;
        header += '=';
        header += c->value;
        // Sent cookies become recently used; Touch only splices, so the iterators in matching stay
        // valid.
        Touch(c);
    }
    return header;
}

} // namespace korvex::http
