#pragma once
#include "core/watch_gap.h"
#include "core/watch_notify.h"

#include <string>
#include <vector>

namespace korvex {

/// "Не беспокоить с 23:00 до 08:00": local minutes of the day; across midnight when from > to.
struct QuietHours {
    bool on = false;
    int fromMinute = 23 * 60;
    int toMinute = 8 * 60;
    bool operator==(const QuietHours &) const = default;
};

/// Whether time falls within the quiet hours, in the local time zone of the process (summer time
/// included). From is in, to is out; equal ends mean none.
bool IsQuiet(const QuietHours &quiet, UnixTime time);

/// When the quiet hours that hold at time end (the next local time at toMinute); time itself when
/// they do not hold.
UnixTime QuietEnd(const QuietHours &quiet, UnixTime time);

/// A change kept back during the quiet hours, with what the user is told of its member.
struct QuietChange {
    PageText nick; // Windows-1251
    UnixTime time = 0;
    PresenceChange change = PresenceChange::None;
    NotifyChoice choice = NotifyChoice::InAndOut;
};

/// The title of the one notification that sums up the quiet hours.
inline constexpr const char *kQuietSummaryTitle = "Пока было тихо";

/// Its body, in UTF-8, a line a member: "Мария: в сети с 07:40", "Иван: в сети 01:10–01:55, не в сети
/// с 03:00", a visit within one minute "в сети в 04:21". Members on-line at the end come first, then
/// the others in the order of their first change. Each member's choice decides what is told: goings
/// only for "о входе и выходе", nothing for "нет". Empty when nothing is to be told.
std::string QuietSummary(const std::vector<QuietChange> &changes);

} // namespace korvex
