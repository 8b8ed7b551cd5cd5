/*
 * Works out quiet hours in local time and builds the one summary shown when they end. IsQuiet
 * reduces a time to its local minute of the day, QuietEnd asks mktime for the next local end, and
 * QuietSummary groups held-back presence changes by nick and formats them with local clock times.
 */
#include "core/quiet_hours.h"

#include "core/cp1251.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

namespace korvex {
namespace {

std::tm Local(UnixTime time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

int MinuteOfDay(UnixTime time) {
    const std::tm local = Local(time);
    return local.tm_hour * 60 + local.tm_min;
}

bool QuietAtMinute(const QuietHours &quiet, int minute) {
    // Equal ends mean no quiet hours at all, not a full day.
    if (!quiet.on || quiet.fromMinute == quiet.toMinute)
        return false;
    if (quiet.fromMinute < quiet.toMinute)
        return minute >= quiet.fromMinute && minute < quiet.toMinute;
    // Across midnight: with 23:00 to 08:00, minute 1410 (23:30) and minute 120 (02:00) are both
    // quiet.
    return minute >= quiet.fromMinute || minute < quiet.toMinute; // across midnight
}

std::string Clock(UnixTime time) {
    const std::tm local = Local(time);
    char text[8];
    // "HH:MM" and its terminating NUL need 6 of the 8 bytes.
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

} // namespace

bool IsQuiet(const QuietHours &quiet, UnixTime time) {
    return QuietAtMinute(quiet, MinuteOfDay(time));
}

UnixTime QuietEnd(const QuietHours &quiet, UnixTime time) {
    if (!IsQuiet(quiet, time))
        return time;
    // The wall clock is asked, not counted: a day of 23 or 25 hours ends its quiet hours on time.
    std::tm local = Local(time);
    // At or past toMinute means the evening part, so the end is tomorrow: at 23:30 (1410 >= 480)
    // it is tomorrow 08:00, at 02:00 today 08:00; mktime normalizes a day past the month's end.
    if (local.tm_hour * 60 + local.tm_min >= quiet.toMinute)
        ++local.tm_mday;
    local.tm_hour = quiet.toMinute / 60;
    local.tm_min = quiet.toMinute % 60;
    local.tm_sec = 0;
    // -1 lets mktime decide whether summer time applies at the end moment itself.
    local.tm_isdst = -1;
    const UnixTime end = static_cast<UnixTime>(std::mktime(&local));
    // If mktime yields no later time, for example its -1 on failure, the end is one minute on.
    return end > time ? end : time + 60;
}

std::string QuietSummary(const std::vector<QuietChange> &changes) {
    std::vector<PageText> order;
    std::map<PageText, std::vector<const QuietChange *>> byNick;
    for (const QuietChange &change : changes) {
        // Changes with no presence change or with choice None are never told.
        if (change.change == PresenceChange::None || change.choice == NotifyChoice::None)
            continue;
        // byNick keeps pointers into changes, so changes must not change during the call; order
        // keeps each nick's first appearance.
        auto &list = byNick[change.nick];
        if (list.empty())
            order.push_back(change.nick);
        list.push_back(&change);
    }
    // Who is on-line now comes first: that is what the user may still act on. No verb with a gender:
    // a nick does not tell who is behind it.
    std::vector<std::string> online;
    std::vector<std::string> gone;
    for (const PageText &nick : order) {
        // The choice on the member's last change decides whether goings are told for all of that
        // member's changes.
        const bool goings = byNick[nick].back()->choice == NotifyChoice::InAndOut;
        std::vector<std::string> parts;
        std::optional<UnixTime> came;
        for (const QuietChange *change : byNick[nick]) {
            // A coming opens a visit and the next going closes it: 01:10 then 01:55 gives "в сети
            // 01:10–01:55", equal minutes give "в сети в 04:21".
            if (change->change == PresenceChange::CameOnline) {
                came = change->time;
            } else if (came) {
                const std::string from = Clock(*came);
                const std::string to = Clock(change->time);
                parts.push_back(from == to ? "в сети в " + from : "в сети " + from + "–" + to);
                came.reset();
            } else if (goings) {
                parts.push_back("не в сети с " + Clock(change->time));
            }
        }
        if (came)
            parts.push_back("в сети с " + Clock(*came));
        if (parts.empty())
            continue;
        std::string member = Cp1251ToUtf8(nick) + ":";
        for (std::size_t i = 0; i < parts.size(); ++i)
            member += (i == 0 ? " " : ", ") + parts[i];
        (came ? online : gone).push_back(std::move(member));
    }
    online.insert(online.end(), gone.begin(), gone.end());
    std::string text;
    for (std::size_t i = 0; i < online.size(); ++i)
        text += (i == 0 ? "" : "\n") + online[i];
    return text;
}

} // namespace korvex
