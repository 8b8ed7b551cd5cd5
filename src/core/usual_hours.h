#pragma once
#include "core/watch_periods.h"

#include <array>
#include <string>
#include <vector>

namespace korvex {

/// One hour of one weekday in local time, summed over the weeks looked at.
struct UsualCell {
    int weekday = 1; // 1 Monday .. 7 Sunday
    int hour = 0;    // 0..23
    UnixTime observedSeconds = 0;
    UnixTime onlineSeconds = 0;
    /// The share of the observed time that was on-line, 0 when nothing was observed.
    double onlineShare() const {
        return observedSeconds > 0 ? static_cast<double>(onlineSeconds) / static_cast<double>(observedSeconds)
                                   : 0.0;
    }
    bool operator==(const UsualCell &) const = default;
};

/// Monday 0:00 first, Sunday 23:00 last: index (weekday - 1) * 24 + hour.
using UsualHours = std::array<UsualCell, 7 * 24>;

/// How far back the usual hours look.
inline constexpr UnixTime kUsualHoursSpan = 8 * 7 * 86400;

/// The usual hours of one member within [from, to) from the same rows and stretches as WatchPeriods.
/// Time is split at the local hour boundaries the C library gives (TZ), so a day of a clock change has
/// its 23 or 25 hours, each in the cell its local hour names.
UsualHours ComputeUsualHours(const std::vector<HistoryRow> &rows,
                             const std::vector<ObservedStretch> &stretches, UnixTime from, UnixTime to);

/// The cells as one line of words: "Обычно в сети: будни 19–23, сб–вс 11–14 и 20–23". An hour counts
/// when at least half of at least an hour observed was on-line; weekdays with the same hours share them.
std::string UsualHoursText(const UsualHours &cells);

} // namespace korvex
