#pragma once
// What korvex-cli prints: JSON lines and plain lines, with the site's control characters kept
// off the terminal.
#include "core/page_reading.h"
#include "core/watch_periods.h"
#include "core/watch_round.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvex::cli {

/// A control character in utf8 (C0 but tab, DEL, C1) becomes "?"; keepLineBreaks keeps "\n".
std::string TerminalSafe(std::string_view utf8, bool keepLineBreaks = false);

/// An error text for the terminal: CR LF becomes a plain line break, other controls "?".
std::string PlainLineBreaks(std::string text);

/// A JSON string (quoted) of Windows-1251 bytes, written as UTF-8.
std::string JsonString(const PageText &cp1251);

/// {"time": ..., "nick": ..., "state": ..., "activity": ...}; time is left out when not given.
std::string JsonState(std::optional<UnixTime> time, const PageText &nick, const NickState &state);

/// {"from": ..., "to": ..., "state": ...}
std::string JsonPeriod(const WatchPeriod &period);

/// Writes utf8 and a line break to stdout as it is: JSON, or text made terminal-safe already.
void PrintUtf8Line(const std::string &utf8);

/// Writes a Windows-1251 text from the site as a terminal-safe UTF-8 line.
void PrintLine(const PageText &cp1251);

} // namespace korvex::cli
