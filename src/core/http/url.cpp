/*
 * Splits a plain http address into host, port, request target and path, and rebuilds the Host
 * header from that result. ParseAddress throws FetchError through Malformed on any shape it
 * refuses, so callers get either a filled RequestAddress or an exception.
 */
#include "core/http/url.h"

#include "core/http/client.h"

#include <algorithm>
#include <cctype>

namespace korvex::http {

namespace {

// Only the text side is lower-cased, so prefix must already be lower case; a text shorter than the
// prefix never matches.
bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

[[noreturn]] void Malformed(const std::string &address) {
    throw FetchError("Invalid address: " + address);
}

} // namespace

RequestAddress ParseAddress(const std::string &address) {
    std::string rest = address;
    // The fragment never leaves the machine.
    if (const auto hash = rest.find('#'); hash != std::string::npos)
        rest.resize(hash);
    // This runs before the authority is searched, so a backslash ends the authority just as a
    // slash does.
    std::replace(rest.begin(), rest.end(), '\\', '/');

    std::size_t pos = 0;
    // An address with no scheme is read as host and path from its first character; any other
    // scheme is refused.
    if (StartsWithNoCase(rest, "http://"))
        pos = 7;
    else if (rest.find("://") != std::string::npos)
        Malformed(address);

    const std::size_t authorityEnd = rest.find_first_of("/?", pos);
    std::string authority =
        rest.substr(pos, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - pos);
    // User info up to the last '@' is dropped and never sent.
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);

    RequestAddress result;
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            Malformed(address);
        result.host = authority.substr(1, close - 1);
        result.ipv6Literal = true;
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                Malformed(address);
            portText = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        result.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (result.host.empty())
        Malformed(address);
    if (!portText.empty()) {
        // Capping the port at five digits keeps std::stoi from overflowing; the range check then
        // refuses 0 and anything above 65535.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                                [](unsigned char c) { return std::isdigit(c) != 0; }))
            Malformed(address);
        result.port = std::stoi(portText);
        if (result.port < 1 || result.port > 65535)
            Malformed(address);
    }

    result.target = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
    // A bare host or a query alone still yields a target that starts with '/', so "host?q" becomes
    // "/?q".
    if (result.target.empty() || result.target.front() == '?')
        result.target.insert(0, "/");
    result.path = result.target.substr(0, result.target.find('?'));
    return result;
}

// Puts back the brackets that ParseAddress stripped from an IPv6 literal.
std::string HostHeaderValue(const RequestAddress &address) {
    std::string value = address.ipv6Literal ? "[" + address.host + "]" : address.host;
    if (address.port != 80)
        value += ":" + std::to_string(address.port);
    return value;
}

} // namespace korvex::http
