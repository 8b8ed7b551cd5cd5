#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace korvex::http {

/// One address a host name resolved to, port included.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
};

/// What a name look-up gave: addresses in the resolver's order, or a getaddrinfo error code.
struct Resolution {
    int error = 0;       ///< 0 or an EAI_* code
    int systemError = 0; ///< errno for EAI_SYSTEM
    std::vector<SocketAddress> addresses;
};

/// Looks up host for a TCP connection to port. May block; the client runs it on a thread of its
/// own and abandons it when the fetch is cancelled, so it must not refer to the client.
using Resolver = std::function<Resolution(const std::string &host, int port)>;

/// "localhost" or a name under ".localhost" of letters, digits, '-' and '.' (any case, a trailing dot
/// allowed): always this machine (RFC 6761), so the resolver is never asked. The one rule of what is
/// this machine, for the client, the watch policy and korvex-cli's --site-host.
bool IsLoopbackName(std::string_view host);

/// A site host, "name" or "name:port" (1 to 65535), whose name IsLoopbackName. An address literal never
/// is: the site's pages are asked of "www." + host.
bool IsLocalSite(std::string_view host);

/// getaddrinfo.
Resolution SystemResolve(const std::string &host, int port);

/// The address itself when host is an IPv4 or IPv6 literal; nothing to wait for.
bool ResolveLiteral(const std::string &host, int port, SocketAddress &address);

/// Alternates the families, starting with the family of the first address, each family kept
/// in its own order (RFC 8305, section 4).
std::vector<SocketAddress> InterleaveFamilies(const std::vector<SocketAddress> &addresses);

} // namespace korvex::http
