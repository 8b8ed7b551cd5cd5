// The watch list's one-pass reading of an on-line list page against the status check's own cut of the
// same page, nick by nick; and the wall heading cuts on the same bytes.
// Input: up to eight nicks, one a line, then an empty line, then the page. The nicks of the page's first
// rows are watched too, so that most inputs have rows to find.
#include "core/cp1251.h"
#include "core/nick_lookup.h"
#include "core/online_list.h"
#include "core/status_check.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvex::PageText;
using namespace korvex::status_marks;

constexpr std::size_t kMaxNicks = 8;
constexpr std::size_t kMaxRowNicks = 8;

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The nick of each of the page's first row openings, as the one-pass reading would take it.
void AddRowNicks(std::string_view page, std::vector<PageText> &nicks) {
    std::size_t at = page.find(kRowOpening);
    for (std::size_t n = 0; n < kMaxRowNicks && at != std::string_view::npos; ++n) {
        const std::size_t start = at + kRowOpening.size();
        const std::size_t end = page.find(kAfterNick, start);
        if (end == std::string_view::npos)
            return;
        nicks.emplace_back(page.substr(start, end - start));
        at = page.find(kRowOpening, start);
    }
}

void CheckOnlineList(const PageText &page, const std::vector<PageText> &nicks) {
    const std::vector<std::optional<PageText>> found = korvex::OnlineActivities(page, nicks);
    if (found.size() != nicks.size())
        std::abort();
    for (std::size_t i = 0; i < nicks.size(); ++i) {
        const PageText &nick = nicks[i];
        // Walls on which the nick exists and is not blocked; the list is the page under test.
        const korvex::Fetcher fetch = [&](const std::string &address) -> PageText {
            if (Contains(address, "usersonline"))
                return page;
            return "<h1>wall: 1 " + nick + "</h1>";
        };
        const korvex::StatusAnswer expected = korvex::CheckStatus(fetch, [&] { return nick; });
        switch (expected.outcome) {
        case korvex::StatusOutcome::Offline:
            if (found[i].has_value())
                std::abort();
            break;
        case korvex::StatusOutcome::Activity:
            if (!found[i].has_value() || *found[i] != korvex::WatchActivity(expected.text))
                std::abort();
            break;
        default:
            break; // a nick holding the blocked mark: its wall says blocked, the list is never read
        }
    }
}

void CheckWallCuts(const PageText &page, const std::vector<PageText> &nicks) {
    if (const auto nick = korvex::NumberToNick(page)) {
        if (Contains(*nick, kHeadingEnd) || !Contains(page, *nick))
            std::abort();
    }
    for (const PageText &nick : nicks) {
        const PageText tail = " " + nick + PageText(kHeadingEnd);
        if (const auto number = korvex::NickToNumber(page, nick)) {
            // The number is what stands before the first " NICK</h1>" after the heading.
            if (Contains(*number, tail) || !Contains(page, *number + tail))
                std::abort();
        }
    }
}

// A heading made from a number and a nick is read back as them, whatever page follows.
void CheckWallRoundTrip(const PageText &page, const std::vector<PageText> &nicks, const PageText &marker) {
    const PageText number = std::to_string(page.size() * 7919 + nicks.size());
    for (const PageText &nick : nicks) {
        const PageText wall = marker + ": " + number + " " + nick + PageText(kHeadingEnd) + page;
        const auto gotNumber = korvex::NickToNumber(wall, nick);
        if (!gotNumber || *gotNumber != number)
            std::abort();
        const auto gotNick = korvex::NumberToNick(wall);
        if (!gotNick || (!Contains(nick, kHeadingEnd) && *gotNick != nick))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    std::vector<PageText> nicks;
    while (nicks.size() < kMaxNicks) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos || end == 0) {
            if (end == 0)
                rest.remove_prefix(1);
            break;
        }
        nicks.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    const PageText page(rest);
    AddRowNicks(page, nicks);

    CheckOnlineList(page, nicks);
    CheckWallCuts(page, nicks);
    // The heading as the site writes it; a lookup that no longer reads it is a fault of its own.
    static const PageText marker = [] {
        PageText m = korvex::Utf8ToCp1251("<h1>Стена пользователя");
        if (korvex::NumberToNick(m + ": 1 x</h1>") != PageText("x"))
            std::abort();
        return m;
    }();
    CheckWallRoundTrip(page, nicks, marker);
    return 0;
}
