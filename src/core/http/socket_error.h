#pragma once
#include <string>

namespace korvex::http {

/// Winsock number users know for a POSIX errno (or the errno itself when there is none).
int WinsockCodeForErrno(int error);
/// Winsock number for a getaddrinfo result; systemErrno is used for EAI_SYSTEM.
int WinsockCodeForResolver(int gaiError, int systemErrno);
/// "Socket Error # <code>" CR LF description (empty when the code has none of its own).
std::string SocketErrorMessage(int winsockCode);

} // namespace korvex::http
