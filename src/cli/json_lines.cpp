/*
 * Turns Windows-1251 text from the site into what korvex-cli prints: terminal-safe UTF-8 lines, or
 * one-line JSON objects. JsonState and JsonPeriod build their objects by string concatenation,
 * with JsonString quoting any site text and FormatUtc writing times. PrintLine converts to UTF-8
 * and runs the result through TerminalSafe before PrintUtf8Line writes it. PrintUtf8Line writes
 * whatever it is given unchanged.
 */
#include "cli/json_lines.h"

#include "core/cp1251.h"
#include "core/online_list.h"

#include <cstdio>

namespace korvex::cli {

// Answers come from the site: a control character in them would reach the terminal as an escape
// sequence that retitles the window, erases lines or writes the clipboard.
std::string TerminalSafe(std::string_view utf8, bool keepLineBreaks) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // C1 controls are two bytes in UTF-8 (C2 80 to C2 9F), so both bytes become a single "?"
        // and i skips the second one; "a\xC2\x9Bb" becomes "a?b".
        if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            out += '?'; // U+0080..U+009F
            ++i;
        } else if ((c < 0x20 && c != '\t' && !(keepLineBreaks && c == '\n')) || c == 0x7F) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string PlainLineBreaks(std::string text) {
    // The search resumes at the replaced position, and the "\n" put there cannot begin another
    // "\r\n". A lone CR is left for TerminalSafe to turn into "?".
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.replace(at, 2, "\n");
    return TerminalSafe(text, true);
}

std::string JsonString(const PageText &cp1251) {
    std::string out = "\"";
    for (const char c : Cp1251ToUtf8(cp1251)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string JsonState(std::optional<UnixTime> time, const PageText &nick, const NickState &state) {
    std::string line = "{";
    if (time)
        line += "\"time\": \"" + FormatUtc(*time) + "\", ";
    line += "\"nick\": " + JsonString(nick) + ", \"state\": \"" + std::string(StateName(state.state)) +
            "\", \"activity\": " +
            (state.state == WatchState::Online ? JsonString(WatchActivity(state.activity)) : "null") + "}";
    return line;
}

std::string JsonPeriod(const WatchPeriod &period) {
    return "{\"from\": \"" + FormatUtc(period.from) + "\", \"to\": \"" + FormatUtc(period.to) +
           "\", \"state\": \"" + std::string(PeriodKindName(period.kind)) + "\"}";
}

// Performs no conversion or filtering, so callers must pass JSON or text that TerminalSafe has
// already processed.
void PrintUtf8Line(const std::string &utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
}

void PrintLine(const PageText &cp1251) {
    PrintUtf8Line(TerminalSafe(Cp1251ToUtf8(cp1251)));
}

} // namespace korvex::cli
