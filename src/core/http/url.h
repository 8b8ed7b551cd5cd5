#pragma once
#include <string>

namespace korvex::http {

/// Where a GET goes and what its request line carries.
struct RequestAddress {
    std::string host; ///< as written in the address, brackets of an IPv6 literal removed
    int port = 80;
    std::string target; ///< path and query as given, backslashes turned into slashes, never empty
    std::string path;   ///< target without its query, for cookie matching
    bool ipv6Literal = false;
};

/// Splits "http://host[:port]/path?query#fragment"; throws FetchError on a malformed address.
RequestAddress ParseAddress(const std::string &address);

/// Value of the Host header: the host, plus ":port" only when the port is not 80.
std::string HostHeaderValue(const RequestAddress &address);

} // namespace korvex::http
