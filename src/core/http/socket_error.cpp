/*
 * Translates POSIX errno values and getaddrinfo results into Winsock error numbers, and turns
 * those numbers into user-facing messages. WinsockCodeForResolver hands EAI_SYSTEM to
 * WinsockCodeForErrno, and SocketErrorMessage formats the result of either.
 */
#include "core/http/socket_error.h"

#include <cerrno>
#include <netdb.h>

namespace korvex::http {

// Maps each listed errno to one Winsock number; any errno not listed is returned unchanged instead
// of being refused.
int WinsockCodeForErrno(int error) {
    switch (error) {
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
        return 10024;
    case EWOULDBLOCK:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case EOPNOTSUPP:
        return 10045;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    // A write to a connection the peer has reset is WSAECONNRESET on Windows.
    case EPIPE:
    case ECONNRESET:
        return 10054;
    case ENOBUFS:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
        return 10058;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    // Passed-through errno values match none of the cases in SocketErrorMessage, so their message
    // carries no description text.
    default:
        return error;
    }
}

// Only EAI_AGAIN, EAI_FAIL and EAI_SYSTEM have their own mapping. systemErrno is read only for
// EAI_SYSTEM, where the resolver's cause is in errno, and every other result counts as no such
// host.
int WinsockCodeForResolver(int gaiError, int systemErrno) {
    switch (gaiError) {
    case EAI_AGAIN:
        return 11002;
    case EAI_FAIL:
        return 11003;
    case EAI_SYSTEM:
        return WinsockCodeForErrno(systemErrno);
    default:
        return 11001; // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY and the like: no such host
    }
}

// Always writes the code and a CR LF. For a code outside the listed ones the text stays empty, so
// the result ends right after the line break. For example, 10061 gives "Socket Error #
// 10061\r\nConnection refused.".
std::string SocketErrorMessage(int winsockCode) {
    const char *text = "";
    switch (winsockCode) {
    case 10050:
        text = "Network is down.";
        break;
    case 10051:
        text = "Network is unreachable.";
        break;
    case 10053:
        text = "Software caused connection abort.";
        break;
    case 10054:
        text = "Connection reset by peer.";
        break;
    case 10058:
        text = "Cannot send after socket shutdown.";
        break;
    case 10060:
        text = "Connection timed out.";
        break;
    case 10061:
        text = "Connection refused.";
        break;
    case 10064:
        text = "Host is down.";
        break;
    case 10065:
        text = "No route to host.";
        break;
    case 11001:
        text = "Host not found.";
        break;
    case 11002:
        text = "Non-authoritative host not found.";
        break;
    default:
        break;
    }
    return "Socket Error # " + std::to_string(winsockCode) + "\r\n" + text;
}

} // namespace korvex::http
