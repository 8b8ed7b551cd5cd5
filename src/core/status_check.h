#pragma once
#include "core/page_reading.h"

#include <string_view>

namespace korvex {

enum class StatusOutcome { NoSuchMember, Blocked, Offline, Activity };

struct StatusAnswer {
    StatusOutcome outcome;
    PageText text; // Windows-1251, what the answer field shows
};

/// What the member named by nick is doing on the site: two wall fetches and the on-line list.
/// nick is read again at each step; fetch failures propagate as http::FetchError.
StatusAnswer CheckStatus(const Fetcher &fetch, const TextSource &nick);

/// Fixed texts of the check, Windows-1251.
namespace status_texts {
const PageText &Waiting();
const PageText &NoSuchMember();
const PageText &Blocked();
const PageText &Offline();
} // namespace status_texts

/// The marks the check looks for in the site's pages; the watch round reads the same pages.
namespace status_marks {
inline constexpr std::string_view kRowOpening = "<td class=\"nobdr\"><b>";
inline constexpr std::string_view kAfterNick = "</b>";
inline constexpr std::string_view kCellEnd = "</td>";
inline constexpr std::string_view kHeadingEnd = "</h1>";
const PageText &Blocked();            // Windows-1251
const PageText &OwnListActivity();    // the row the list shows for whoever reads it
const PageText &OwnListReplacement(); // what the check says instead
} // namespace status_marks

} // namespace korvex
