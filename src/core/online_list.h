#pragma once
#include "page_reading.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvex {

/// Every member row of one on-line list page, read in a single pass: nick -> activity, the
/// own-list activity already replaced, as the status check cuts it (the first row of a nick wins).
std::unordered_map<PageText, PageText> ReadOnlineList(std::string_view page);

/// For each nick, what the status check finds for it on page: its activity, or nothing when
/// the nick has no row. One pass over the page whatever the number of nicks.
std::vector<std::optional<PageText>> OnlineActivities(std::string_view page,
                                                      const std::vector<PageText> &nicks);

} // namespace korvex
