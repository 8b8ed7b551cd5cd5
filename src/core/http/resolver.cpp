/*
 * Decides whether a host name means this machine, turns a host and port into socket addresses, and
 * orders those addresses for connecting. IsLocalSite builds on IsLoopbackName. SystemResolve asks
 * getaddrinfo and ResolveLiteral parses an address literal without a look-up; both yield
 * SocketAddress values whose storage already holds the port, and InterleaveFamilies reorders a
 * list of them.
 */
#include "core/http/resolver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace korvex::http {

// Lower-cases ASCII letters only, whatever the locale; a trailing dot is dropped, so "LocalHost."
// counts. A bare ".localhost" fails the length test and "a_b.localhost" the character test.
bool IsLoopbackName(std::string_view host) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (!lower.empty() && lower.back() == '.')
        lower.pop_back();
    constexpr std::string_view suffix = ".localhost";
    return lower == "localhost" ||
           (lower.size() > suffix.size() && lower.ends_with(suffix) &&
            lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos);
}

bool IsLocalSite(std::string_view host) {
    // The first colon splits name from port, so an IPv6 literal such as "::1" gets port ":1",
    // which from_chars refuses. Examples: "localhost:8080" is true; "localhost:0", "localhost:"
    // and "localhost:80x" are false.
    const std::size_t colon = host.find(':');
    if (colon == std::string_view::npos)
        return IsLoopbackName(host);
    const std::string_view port = host.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535 &&
           IsLoopbackName(host.substr(0, colon));
}

Resolution SystemResolve(const std::string &host, int port) {
    Resolution result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(port);
    result.error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (result.error != 0) {
        // Read at once, before another call can change errno.
        result.systemError = errno;
        return result;
    }
    for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
        // An entry larger than sockaddr_storage cannot be copied into one and is skipped.
        if (entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        result.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    return result;
}

bool ResolveLiteral(const std::string &host, int port, SocketAddress &address) {
    // Zeroed first, so the unused bytes of storage are zero and a failed parse leaves length 0.
    address = {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        address.length = sizeof(sockaddr_in);
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        address.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

std::vector<SocketAddress> InterleaveFamilies(const std::vector<SocketAddress> &addresses) {
    if (addresses.empty())
        return {};
    // Example: [v6 a, v6 b, v4 c] gives [v6 a, v4 c, v6 b]; any family other than the first
    // address's goes to the other list.
    const int firstFamily = addresses.front().family();
    std::vector<SocketAddress> first;
    std::vector<SocketAddress> other;
    for (const SocketAddress &address : addresses)
        (address.family() == firstFamily ? first : other).push_back(address);
    std::vector<SocketAddress> result;
    result.reserve(addresses.size());
    for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size())
            result.push_back(first[i]);
        if (i < other.size())
            result.push_back(other[i]);
    }
    return result;
}

} // namespace korvex::http
