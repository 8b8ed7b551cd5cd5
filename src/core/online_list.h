#pragma once
#include "core/page_reading.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace korvex {

/// The watch list keeps at most this many bytes of an activity: a row without its cell end
/// would otherwise hold the rest of the page, once per watched nick.
inline constexpr std::size_t kWatchActivityLimit = 1000;

/// The first kWatchActivityLimit bytes of activity.
PageText WatchActivity(std::string_view activity);

/// For each nick, what the status check finds for it on page, cut to kWatchActivityLimit
/// bytes: its activity, or nothing when the nick has no row. One pass over the page whatever
/// the number of nicks, and no copy of the page beyond what it returns.
std::vector<std::optional<PageText>> OnlineActivities(std::string_view page,
                                                      const std::vector<PageText> &nicks);

} // namespace korvex
